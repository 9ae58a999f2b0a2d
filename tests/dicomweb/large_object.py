#!/usr/bin/env python3
"""Writes a large uncompressed multi-frame object as a sparse file.

usage: large_object.py PATH STUDY SERIES SOP FRAMES [--implicit]

Rows and Columns 1024, 16 bits: 2 MiB a frame; Explicit VR Little Endian, or
Implicit VR Little Endian with --implicit. Only the header and the first
eight bytes of every 64th frame and of the last one are written (each the
frame number, eight times as one byte); the rest of the Pixel Data is a hole
of the file system, so the file takes almost no disk space.
"""
import os
import struct
import sys

from pydicom.uid import ImplicitVRLittleEndian

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_fixtures import base  # noqa: E402

ROWS = COLUMNS = 1024
FRAME_BYTES = ROWS * COLUMNS * 2


def marked_frames(frames):
    return sorted(set(range(1, frames + 1, 64)) | {frames})


def main():
    path, study, series, sop, frames = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    implicit = "--implicit" in sys.argv[6:]
    ds = base(sop, frames, ROWS, COLUMNS, 16)
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.PatientID = ""
    del ds.PatientName
    if implicit:
        ds.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian
        ds.is_implicit_VR = True
    ds.save_as(path, write_like_original=False)
    length = FRAME_BYTES * frames
    with open(path, "r+b") as stream:
        stream.seek(0, 2)
        if implicit:
            stream.write(struct.pack("<HHI", 0x7FE0, 0x0010, length))
        else:
            stream.write(struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OW", 0, length))
        start = stream.tell()
        for frame in marked_frames(frames):
            stream.seek(start + (frame - 1) * FRAME_BYTES)
            stream.write(bytes([frame % 256]) * 8)
        stream.truncate(start + length)
    print(start)


if __name__ == "__main__":
    main()
