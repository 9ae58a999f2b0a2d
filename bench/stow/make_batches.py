#!/usr/bin/python3
"""Packs the .dcm files of a folder, in name order, into multipart/related
bodies of BATCH parts each (application/dicom, boundary BOUNDARY), written
as OUT_FOLDER/batch-NNN.bin.

usage: make_batches.py FOLDER BATCH OUT_FOLDER BOUNDARY"""
import os
import sys

folder, batch, out, boundary = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].encode()
os.makedirs(out, exist_ok=True)
names = sorted(name for name in os.listdir(folder) if name.endswith(".dcm"))
for number, first in enumerate(range(0, len(names), batch)):
    body = bytearray()
    for name in names[first:first + batch]:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        body += b"--" + boundary + b"\r\nContent-Type: application/dicom\r\n"
        body += b"Content-Length: %d\r\n\r\n" % len(data) + data + b"\r\n"
    body += b"--" + boundary + b"--\r\n"
    with open(os.path.join(out, "batch-%03d.bin" % number), "wb") as f:
        f.write(body)
