#!/usr/bin/python3
"""Decodes frames that came as bare JPEG bitstreams with dcmdjpeg and compares
them with the stored frames: each is put in a copy of the stored object as
its only frame, in the transfer syntax the bitstream's own frame header names
(lossless process 14 or baseline), decoded by dcmdjpeg, and its samples
compared with those of the stored frame.

usage: jpeg_frames_check.py STORED FRAMES PART..."""
import os, subprocess, sys, tempfile

import pydicom
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, JPEGBaseline8Bit, JPEGLosslessSV1


def syntax_of(stream):
    """The syntax of a JPEG bitstream by its start-of-frame marker."""
    at = 2
    while at + 4 <= len(stream):
        marker = stream[at + 1]
        if marker == 0xC3:
            return JPEGLosslessSV1
        if marker in (0xC0, 0xC1):
            return JPEGBaseline8Bit
        at += 2 + int.from_bytes(stream[at + 2:at + 4], "big")
    raise ValueError("no start-of-frame marker")


def stored_frame(ds, number):
    size = ds.Rows * ds.Columns * ds.SamplesPerPixel * ds.BitsAllocated // 8
    return ds.PixelData[(number - 1) * size:number * size]


def main():
    stored, numbers, parts = sys.argv[1], [int(n) for n in sys.argv[2].split(",")], sys.argv[3:]
    original = pydicom.dcmread(stored)
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for number, part in zip(numbers, parts):
            stream = open(part, "rb").read()
            if not stream.startswith(b"\xff\xd8"):
                print(f"frame {number}: not a JPEG bitstream")
                failures += 1
                continue
            ds = pydicom.dcmread(stored)
            ds.NumberOfFrames = 1
            ds.file_meta.TransferSyntaxUID = syntax_of(stream)
            ds.PixelData = encapsulate([stream])
            ds["PixelData"].is_undefined_length = True
            ds["PixelData"].VR = "OB"
            wrapped, decoded = os.path.join(work, "wrapped.dcm"), os.path.join(work, "decoded.dcm")
            ds.save_as(wrapped, write_like_original=False)
            result = subprocess.run(["dcmdjpeg", wrapped, decoded], capture_output=True, text=True)
            if result.returncode != 0:
                print(f"frame {number}: dcmdjpeg failed: {result.stderr}")
                failures += 1
                continue
            samples = pydicom.dcmread(decoded).PixelData[:len(stored_frame(original, number))]
            if samples != stored_frame(original, number):
                print(f"frame {number}: dcmdjpeg decodes other samples than the stored frame's")
                failures += 1
    if len(parts) != len(numbers):
        print(f"{len(parts)} parts for {len(numbers)} frames")
        failures += 1
    print(f"{failures} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
