#!/usr/bin/python3
"""Splits a multipart/related answer into its parts and describes each as a
JSON line: its headers, its size, its SOP Instance UID and transfer syntax,
and the tags in which pydicom reads it otherwise than the reference object
of the same UID.

usage: multipart_parts.py BODY BOUNDARY [--raw] [--stored=FOLDER] REFERENCE...
--stored compares each part's bytes with the stored file of its UID; --raw decodes each part with gdcmconv --raw and compares the pixel data with
the reference's (converted parts)."""
import hashlib, io, json, os, subprocess, sys, tempfile, warnings

import pydicom


def parts(body, boundary):
    delimiter = b"--" + boundary.encode()
    pieces = body.split(b"\r\n" + delimiter)
    first = pieces[0]
    assert first.startswith(delimiter), "body does not start with the boundary"
    pieces[0] = first[len(delimiter):]
    for piece in pieces:
        if piece.startswith(b"--"):
            break
        head, _, data = piece[2:].partition(b"\r\n\r\n")
        headers = {}
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        yield headers, data


def differences(a, b, compare_pixels):
    """Tags whose values differ between two data sets."""
    tags = []
    for element in a:
        if element.tag == 0xFFFCFFFC:  # trailing padding, not part of the object
            continue
        if element.tag == 0x7FE00010 and not compare_pixels:
            continue
        if element.tag not in b or b[element.tag].value != element.value:
            tags.append(str(element.tag))
    return tags + [str(element.tag) for element in b if element.tag not in a]


def main():
    warnings.simplefilter("ignore")  # the output is read line by line as JSON
    arguments = sys.argv[1:]
    raw = "--raw" in arguments
    stored = {}
    for argument in arguments:
        if argument.startswith("--stored="):
            for folder, _, names in os.walk(argument[len("--stored="):]):
                for name in names:
                    path = os.path.join(folder, name)
                    try:
                        stored[str(pydicom.dcmread(path, stop_before_pixels=True).SOPInstanceUID)] = path
                    except Exception:  # a file a test broke on purpose
                        pass
    arguments = [a for a in arguments if not a.startswith("--")]
    body = open(arguments[0], "rb").read()
    references = {}
    for path in arguments[2:]:
        dataset = pydicom.dcmread(path)
        references[str(dataset.SOPInstanceUID)] = (path, dataset)
    for headers, data in parts(body, arguments[1]):
        dataset = pydicom.dcmread(io.BytesIO(data))
        uid = str(dataset.SOPInstanceUID)
        path, reference = references.get(uid, (None, None))
        described = {
            "headers": headers,
            "size": len(data),
            "sop": uid,
            "transferSyntax": str(dataset.file_meta.TransferSyntaxUID),
            "sameAsStoredFile": uid in stored and hashlib.sha256(open(stored[uid], "rb").read()).digest()
            == hashlib.sha256(data).digest(),
            "differences": differences(reference, dataset, reference.file_meta.TransferSyntaxUID
                                       == dataset.file_meta.TransferSyntaxUID) if reference is not None else ["all"],
        }
        if raw and reference is not None:
            with tempfile.TemporaryDirectory() as folder:
                part = os.path.join(folder, "part.dcm")
                decoded = os.path.join(folder, "raw.dcm")
                open(part, "wb").write(data)
                done = subprocess.run(["gdcmconv", "--raw", part, decoded], capture_output=True)
                described["samePixels"] = done.returncode == 0 and (
                    pydicom.dcmread(decoded).PixelData == reference.PixelData)
        print(json.dumps(described))


if __name__ == "__main__":
    main()
