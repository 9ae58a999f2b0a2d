#!/usr/bin/python3
"""Objects for bench/codecs/hostile-streams-bench, made by real tools
(dcmcjpeg, dcmcjpls, gdcmconv, dcmcrle) from generated images, then edited
the way a hostile sender with the store right would: the DICOM structure
intact, the stream's header and the data set claiming a huge image over a
few bytes, a scan cut short with its end marker put back, a DCT stream
whose precision says 16. Beside them valid large and flat images, which
must still decode.

    make_streams.py FOLDER [SIDE]     (SIDE: the claimed size, 32768)

Prints one line per object: file name, kind.
"""
import os
import struct
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid

FOLDER = sys.argv[1]
SIDE = int(sys.argv[2]) if len(sys.argv) > 2 else 32768
STUDY = generate_uid()


def image(path, rows, columns, bits, pixels):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = SecondaryCaptureImageStorage
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = STUDY
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientID = "HOSTILE"
    ds.PatientName = "Hostile^Streams"
    ds.Modality = "OT"
    ds.StudyDate = "20240101"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits, bits, bits - 1
    ds.PixelRepresentation = 0
    ds.PixelData = pixels.astype(np.uint8 if bits == 8 else np.uint16).tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def gradient(rows, columns, bits):
    y, x = np.mgrid[0:rows, 0:columns]
    noise = np.random.default_rng(7).integers(0, 4, size=(rows, columns))
    return np.clip((x * 7 + y * 3) % (1 << bits) + noise, 0, (1 << bits) - 1)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def frame_of(ds):
    return next(generate_pixel_data_frame(ds.PixelData))


def save(ds, stream, name, kind, side=None):
    if side:
        ds.Rows = ds.Columns = side
    ds.PixelData = encapsulate([stream])
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.save_as(os.path.join(FOLDER, name))
    print(name, kind)


def segments(stream):
    """(marker, offset of its segment) of a JPEG stream up to its first scan."""
    at = 2
    while True:
        marker = stream[at + 1]
        yield marker, at
        if marker == 0xDA:
            return
        at += 2 + struct.unpack(">H", stream[at + 2:at + 4])[0]


def frame_header(stream):
    return next(at for marker, at in segments(stream) if marker in (0xC0, 0xC1, 0xC2, 0xC3, 0xF7))


def with_size(stream, side):
    at = frame_header(stream)
    edited = bytearray(stream)
    edited[at + 5:at + 9] = struct.pack(">HH", side, side)
    return bytes(edited)


def with_precision(stream, precision):
    edited = bytearray(stream)
    edited[frame_header(stream) + 4] = precision
    return bytes(edited)


def cut_scan(stream, kept):
    """The first `kept` bytes of the scan, then the end-of-image marker."""
    start = next(at for marker, at in segments(stream) if marker == 0xDA)
    start += 2 + struct.unpack(">H", stream[start + 2:start + 4])[0]
    cut = stream[:start + kept].rstrip(b"\xff")
    return cut + b"\xff\xd9"


def j2k_with_size(stream, side):
    """The image and tile size marker says side x side in one tile."""
    edited = bytearray(stream)
    for offset in (8, 12, 24, 28):  # Xsiz, Ysiz, XTsiz, YTsiz after SOC and the marker
        edited[offset:offset + 4] = struct.pack(">I", side)
    return bytes(edited)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    work = FOLDER.rstrip("/") + "-sources"
    os.makedirs(work, exist_ok=True)
    src = lambda name: os.path.join(work, name)
    image(src("grey8.dcm"), 256, 256, 8, gradient(256, 256, 8))
    image(src("grey16.dcm"), 256, 256, 16, gradient(256, 256, 16))
    image(src("grey12.dcm"), 256, 256, 16, gradient(256, 256, 12))
    run("dcmcjpeg", "+eb", src("grey8.dcm"), src("baseline.dcm"))
    run("dcmcjpeg", "+e1", src("grey16.dcm"), src("lossless.dcm"))
    run("dcmcjpeg", "+ee", src("grey12.dcm"), src("extended.dcm"))
    run("dcmcjpls", src("grey16.dcm"), src("jpegls.dcm"))
    run("gdcmconv", "--j2k", src("grey16.dcm"), src("j2k.dcm"))
    run("dcmcrle", src("grey8.dcm"), src("rle.dcm"))
    read = lambda name: pydicom.dcmread(src(name))

    # A few kilobytes, or bytes, claiming SIDE x SIDE.
    ds = read("baseline.dcm")
    save(ds, cut_scan(with_size(frame_of(ds), SIDE), 1400), "huge_jpeg_baseline.dcm", "huge JPEG baseline", SIDE)
    ds = read("lossless.dcm")
    save(ds, cut_scan(with_size(frame_of(ds), SIDE), 1400), "huge_jpeg_lossless.dcm", "huge JPEG lossless", SIDE)
    ds = read("jpegls.dcm")
    save(ds, cut_scan(with_size(frame_of(ds), SIDE), 40), "huge_jpegls.dcm", "huge JPEG-LS", SIDE)
    ds = read("j2k.dcm")
    save(ds, j2k_with_size(frame_of(ds)[:300], SIDE) + b"\xff\xd9", "huge_j2k.dcm", "huge JPEG 2000", SIDE)
    ds = read("rle.dcm")
    save(ds, frame_of(ds)[:2000], "huge_rle.dcm", "huge RLE", SIDE)
    # The whole stream of a 256 x 256 image under the huge header.
    ds = read("jpegls.dcm")
    save(ds, with_size(frame_of(ds), SIDE), "huge_jpegls_whole.dcm", "huge JPEG-LS, whole scan", SIDE)
    ds = read("j2k.dcm")
    save(ds, j2k_with_size(frame_of(ds), SIDE), "huge_j2k_whole.dcm", "huge JPEG 2000, whole stream", SIDE)
    # Cut-short scans with their end marker put back; a DCT stream of precision 16.
    ds = read("baseline.dcm")
    save(ds, cut_scan(frame_of(ds), 3000), "cut_baseline.dcm", "cut JPEG baseline")
    ds = read("lossless.dcm")
    save(ds, cut_scan(frame_of(ds), 20000), "cut_lossless.dcm", "cut JPEG lossless")
    ds = read("extended.dcm")
    save(ds, with_precision(frame_of(ds), 16), "extended_precision16.dcm", "JPEG extended precision 16")

    # Valid: 8192 x 8192 16-bit, and a flat (all zero) 4096 x 4096, in each codec.
    if os.environ.get("BENCH_LARGE", "1") == "1":
        image(src("large.dcm"), 8192, 8192, 16, gradient(8192, 8192, 16))
        image(src("flat.dcm"), 4096, 4096, 16, np.zeros((4096, 4096), dtype=np.int64))
        for source, label in (("large.dcm", "8192x8192 16-bit"), ("flat.dcm", "flat 4096x4096")):
            stem = source[:-4]
            for tool, syntax in ((["dcmcjpeg", "+e1"], "JPEG lossless"), (["dcmcjpls"], "JPEG-LS"),
                                 (["gdcmconv", "--j2k"], "JPEG 2000"), (["dcmcrle"], "RLE")):
                name = "%s_%s.dcm" % (stem, syntax.replace(" ", "_").replace("-", "").lower())
                run(*tool, src(source), src(name))
                # An object of its own: the tools keep the source's UIDs.
                ds = pydicom.dcmread(src(name))
                ds.SeriesInstanceUID = generate_uid()
                ds.SOPInstanceUID = generate_uid()
                ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
                ds.save_as(os.path.join(FOLDER, name))
                print(name, "%s %s" % (label, syntax))


main()
