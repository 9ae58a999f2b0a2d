#!/usr/bin/python3
"""Checks the WADO-RS metadata, bulk data and frame answers of the server
against pydicom's reading of the files that were stored.

usage: bulk_check.py metadata BASE_URL FILE...   JSON (every BulkDataURI followed) and XML of each file
       bulk_check.py frames BASE_URL FILE...     frames 1, 1,3 and 2,1 in each mode
       bulk_check.py conversions BASE_URL FILE... frames 2,4 of native 16-bit files in compressed syntaxes
       bulk_check.py same BASE_URL OTHER_BASE_URL FILE...  frames 1 and 2,1 give the same bytes from both
Prints one line per failed check ("FAIL ...") and exits 1 when any failed.
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
import warnings
import xml.etree.ElementTree as ElementTree

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.encaps import generate_pixel_data_frame

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from multipart_parts import parts  # noqa: E402

warnings.filterwarnings("ignore")
failures = []

BULK_TAGS = (0x7FE00010, 0x00420011)
NUMBER_VRS = ("DS", "IS", "FL", "FD", "US", "SS", "UL", "SL", "UV", "SV")
BINARY_VRS = ("OB", "OW", "OF", "OD", "OL", "OV", "UN")
EXPLICIT_LE = "1.2.840.10008.1.2.1"


def fail(text):
    failures.append(text)
    print("FAIL " + text)


def fetch(url, accept):
    request = urllib.request.Request(url, headers={"Accept": accept})
    try:
        with urllib.request.urlopen(request) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def multipart(headers, body):
    boundary = headers.get("content-type", "").split("boundary=")[-1].split(";")[0].strip('"')
    if not body:
        return []
    # A preamble (some servers start with a line break) is no part.
    start = body.find(b"--" + boundary.encode())
    return list(parts(body[start:], boundary)) if start >= 0 else []


def instance_url(base, ds):
    return f"{base}/studies/{ds.StudyInstanceUID}/series/{ds.SeriesInstanceUID}/instances/{ds.SOPInstanceUID}"


def frame_count(ds):
    return int(ds.get("NumberOfFrames", 1) or 1)


def normalized(element):
    value = element.value
    if value is None or value == "" or value == b"" or value == []:
        return None
    values = list(value) if isinstance(value, (list, pydicom.multival.MultiValue)) else [value]
    if element.VR in NUMBER_VRS:
        return [round(float(v), 4) for v in values]
    if element.VR in BINARY_VRS:
        return bytes(value)
    if element.VR == "PN" and not str(value).strip("^= "):
        return None
    return [str(v).rstrip(" \0") for v in values]


def compare(stored, received, where):
    for element in stored:
        tag = int(element.tag)
        if element.tag.group in (2, 0xFFFC) or element.tag.is_private or tag in BULK_TAGS or tag == 0x00080005:
            continue
        if element.tag not in received:
            if normalized(element) is not None:
                fail(f"{where}: {element.tag} missing")
            continue
        other = received[element.tag]
        if element.VR == "SQ":
            if len(element.value) != len(other.value):
                fail(f"{where}: {element.tag} has {len(other.value)} items, not {len(element.value)}")
                continue
            for index, (a, b) in enumerate(zip(element.value, other.value)):
                compare(a, b, f"{where} {element.tag}[{index}]")
        elif normalized(element) != normalized(other):
            fail(f"{where}: {element.tag} {normalized(other)!r} instead of {normalized(element)!r}")


def stored_bulk_parts(ds, tag):
    if tag == 0x7FE00010 and ds.file_meta.TransferSyntaxUID.is_compressed:
        return list(generate_pixel_data_frame(ds.PixelData, frame_count(ds)))
    return [ds[tag].value]


def check_metadata(base, path):
    ds = pydicom.dcmread(path)
    name = os.path.basename(path)
    status, headers, body = fetch(instance_url(base, ds) + "/metadata", "application/dicom+json")
    if status != 200 or headers.get("content-type") != "application/dicom+json":
        return fail(f"{name}: metadata answered {status} {headers.get('content-type')}")
    try:
        objects = json.loads(body.decode("utf-8"))
    except UnicodeDecodeError as error:
        return fail(f"{name}: metadata is not UTF-8: {error}")
    if len(objects) != 1:
        return fail(f"{name}: {len(objects)} objects")
    links = {}

    def keep_link(tag, vr, uri):
        links[int(pydicom.tag.Tag(tag))] = uri
        return b""

    received = Dataset.from_json(objects[0], bulk_data_uri_handler=keep_link)
    charset = received.get("SpecificCharacterSet")
    if charset not in (None, "ISO_IR 192"):
        fail(f"{name}: Specific Character Set {charset}")
    compare(ds, received, name)
    for tag in BULK_TAGS:
        if tag in ds and tag not in links:
            fail(f"{name}: no BulkDataURI for {tag:08X}")
    for tag, uri in links.items():
        status, headers, body = fetch(uri, 'multipart/related; type="application/octet-stream"')
        values = [data for _, data in multipart(headers, body)]
        if status != 200 or values != stored_bulk_parts(ds, tag):
            fail(f"{name}: {uri} answered {status} with {len(values)} parts not equal to the element")

    status, headers, body = fetch(instance_url(base, ds) + "/metadata", "application/dicom+xml")
    found = multipart(headers, body)
    if status != 200 or len(found) != 1:
        return fail(f"{name}: XML metadata answered {status} with {len(found)} parts")
    root = ElementTree.fromstring(found[0][1])
    tags = {attribute.get("tag") for attribute in root.iter("DicomAttribute")}
    if root.tag != "NativeDicomModel" or "7FE00010" in tags or "00420011" in tags:
        fail(f"{name}: XML part is {root.tag} with bulk attributes {tags & {'7FE00010', '00420011'}}")
    if ds.SOPInstanceUID not in found[0][1].decode("utf-8"):
        fail(f"{name}: XML part without the SOP Instance UID")


def raw_copy(path):
    """The file decoded by gdcmconv --raw."""
    out = tempfile.NamedTemporaryFile(suffix=".dcm", delete=False).name
    subprocess.run(["gdcmconv", "--raw", path, out], check=True)
    decoded = pydicom.dcmread(out)
    os.unlink(out)
    return decoded


def native_frame(ds, number):
    data = ds.PixelData
    if ds.BitsAllocated == 1:
        pixels = ds.Rows * ds.Columns * ds.SamplesPerPixel
        bits = np.unpackbits(np.frombuffer(data, np.uint8), bitorder="little")
        frame = bits[(number - 1) * pixels:number * pixels]
        return np.packbits(frame, bitorder="little").tobytes()
    size = ds.Rows * ds.Columns * ds.SamplesPerPixel * ds.BitsAllocated // 8
    return data[(number - 1) * size:number * size]


def check_frames(base, path):
    ds = pydicom.dcmread(path)
    name = os.path.basename(path)
    syntax = ds.file_meta.TransferSyntaxUID
    compressed = syntax.is_compressed
    frames = frame_count(ds)
    lists = ["1", "1,3" if frames >= 3 else "1", "2,1" if frames >= 2 else "1"]
    stored = list(generate_pixel_data_frame(ds.PixelData, frames)) if compressed else None
    decoded = raw_copy(path) if compressed else ds
    modes = [("stored", 'multipart/related; type="application/octet-stream"; transfer-syntax=*'),
             ("own syntax", f'multipart/related; type="application/octet-stream"; transfer-syntax={syntax}')]
    if not name.startswith("SC_rgb"):
        modes.append(("decoded", 'multipart/related; type="application/octet-stream"'))
        modes.append(("explicit", f'multipart/related; type="application/octet-stream"; transfer-syntax={EXPLICIT_LE}'))
    for mode, accept in modes:
        for frame_list in lists:
            numbers = [int(n) for n in frame_list.split(",")]
            status, headers, body = fetch(f"{instance_url(base, ds)}/frames/{frame_list}", accept)
            found = multipart(headers, body)
            where = f"{name} frames {frame_list} {mode}"
            if status != 200 or len(found) != len(numbers):
                fail(f"{where}: {status} with {len(found)} parts")
                continue
            as_stored = mode in ("stored", "own syntax") and compressed
            for number, (part_headers, data) in zip(numbers, found):
                expected = stored[number - 1] if as_stored else native_frame(decoded, number)
                kind = part_headers.get("content-type", "")
                wanted_syntax = str(syntax) if as_stored else None
                if data != expected:
                    fail(f"{where}: frame {number} differs ({len(data)} bytes, {len(expected)} expected)")
                if wanted_syntax and not kind.endswith("transfer-syntax=" + wanted_syntax):
                    fail(f"{where}: part typed {kind}")
                if not as_stored and not kind.startswith("application/octet-stream; transfer-syntax=1.2.840.10008.1.2"):
                    fail(f"{where}: part typed {kind}")


def check_conversions(base, path):
    """Frames of a native 16-bit file asked in compressed forms come back in
    that syntax, one part each; RLE parts decode to the stored frame."""
    from pydicom.pixel_data_handlers.rle_handler import _rle_decode_frame

    ds = pydicom.dcmread(path)
    name = os.path.basename(path)
    rows = [
        ('multipart/related; type="image/jpeg"', "image/jpeg; transfer-syntax=1.2.840.10008.1.2.4.70"),
        ('multipart/related; type="image/jls"', "image/jls; transfer-syntax=1.2.840.10008.1.2.4.80"),
        # Any syntax of an image type: that type as without the parameter,
        # never the stored samples under its name.
        ('multipart/related; type="image/jpeg"; transfer-syntax=*', "image/jpeg; transfer-syntax=1.2.840.10008.1.2.4.70"),
        ('multipart/related; type="image/jls"; transfer-syntax=*', "image/jls; transfer-syntax=1.2.840.10008.1.2.4.80"),
        ('multipart/related; type="image/jp2"; transfer-syntax=*', "image/jp2; transfer-syntax=1.2.840.10008.1.2.4.90"),
        ('multipart/related; type="image/dicom-rle"; transfer-syntax=*',
         "image/dicom-rle; transfer-syntax=1.2.840.10008.1.2.5"),
        ('multipart/related; type="application/octet-stream"; transfer-syntax=1.2.840.10008.1.2.5',
         "image/dicom-rle; transfer-syntax=1.2.840.10008.1.2.5"),
        # The older name some viewers still send.
        ('multipart/related; type="image/x-dicom-rle"', "image/dicom-rle; transfer-syntax=1.2.840.10008.1.2.5"),
        ('multipart/related; type="application/octet-stream"; transfer-syntax=1.2.3.4',
         "application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1"),
        # Native frames are little endian whatever uncompressed syntax is asked,
        # and labelled Explicit VR Little Endian (never implicit over the web).
        ('multipart/related; type="application/octet-stream"; transfer-syntax=1.2.840.10008.1.2.2',
         "application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1"),
        ('multipart/related; type="application/octet-stream"; transfer-syntax=1.2.840.10008.1.2',
         "application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1"),
    ]
    for accept, part_type in rows:
        status, headers, body = fetch(f"{instance_url(base, ds)}/frames/2,4", accept)
        found = multipart(headers, body)
        where = f"{name} frames 2,4 as {accept}"
        if status != 200 or len(found) != 2:
            fail(f"{where}: {status} with {len(found)} parts")
            continue
        for number, (part_headers, data) in zip((2, 4), found):
            if part_headers.get("content-type") != part_type:
                fail(f"{where}: part typed {part_headers.get('content-type')}")
            if "rle" in part_type:
                decoded = _rle_decode_frame(data, ds.Rows, ds.Columns, 1, 16)
                pixels = bytes(decoded)  # pydicom gives the samples little endian
                if pixels != native_frame(ds, number):
                    fail(f"{where}: RLE frame {number} does not decode to the stored frame")
            elif "jpeg" in part_type or "jls" in part_type:
                if not data.startswith(b"\xff\xd8"):
                    fail(f"{where}: frame {number} is no JPEG bitstream")
            elif "jp2" in part_type:
                if not data.startswith(b"\xff\x4f\xff\x51"):
                    fail(f"{where}: frame {number} is no JPEG 2000 code stream")
            elif data != native_frame(ds, number):
                fail(f"{where}: frame {number} differs")


def check_same(base, other, path):
    """Another server holding the same file gives the same frame bytes,
    uncompressed by default and as stored with transfer-syntax=*."""
    ds = pydicom.dcmread(path)
    name = os.path.basename(path)
    frames = frame_count(ds)
    accepts = ['multipart/related; type="application/octet-stream"; transfer-syntax=*']
    if ds.file_meta.TransferSyntaxUID not in ("1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"):
        accepts.append('multipart/related; type="application/octet-stream"')
    for accept in accepts:
        for frame_list in ["1"] + (["2,1"] if frames >= 2 else []):
            target = f"/studies/{ds.StudyInstanceUID}/series/{ds.SeriesInstanceUID}/instances/{ds.SOPInstanceUID}/frames/{frame_list}"
            answers = []
            for server in (base, other):
                status, headers, body = fetch(server + target, accept)
                answers.append((status, [data for _, data in multipart(headers, body)]))
            if answers[0] != answers[1]:
                fail(f"{name} frames {frame_list} as {accept}: {answers[0][0]} with {len(answers[0][1])} parts, "
                     f"the other {answers[1][0]} with {len(answers[1][1])} parts, "
                     f"sizes {[len(d) for d in answers[0][1]]} and {[len(d) for d in answers[1][1]]}")


def main():
    command, base, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    if command == "same":
        for path in files[1:]:
            check_same(base, files[0], path)
        print(f"{len(failures)} failures")
        sys.exit(1 if failures else 0)
    for path in files:
        {"metadata": check_metadata, "frames": check_frames, "conversions": check_conversions}[command](base, path)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
