#!/usr/bin/env python3
"""Compares the frames a viewer decoded with pydicom's decoding of a file.

usage: viewer_pixels.py ORIGINAL FOLDER

FOLDER holds frame-<n>.bin, the decoded pixels of frame n as the viewer's
typed array held them (little endian, samples interleaved). Prints one JSON
line per frame: its number, whether the pixels are equal and the largest
difference of one sample.
"""
import json
import os
import sys

import numpy
import pydicom


def frames_of(dataset):
    pixels = dataset.pixel_array
    count = int(dataset.get("NumberOfFrames", 1) or 1)
    return [pixels] if count == 1 else list(pixels)


def main():
    original, folder = sys.argv[1], sys.argv[2]
    dataset = pydicom.dcmread(original)
    for number, expected in enumerate(frames_of(dataset), start=1):
        path = os.path.join(folder, f"frame-{number}.bin")
        if not os.path.exists(path):
            print(json.dumps({"frame": number, "equal": False, "missing": True}))
            continue
        with open(path, "rb") as stream:
            decoded = numpy.frombuffer(stream.read(), dtype=expected.dtype.newbyteorder("<"))
        flat = expected.astype(expected.dtype.newbyteorder("<")).reshape(-1)
        same_size = decoded.size == flat.size
        difference = int(numpy.max(numpy.abs(decoded.astype(numpy.int64) - flat.astype(numpy.int64)))) if same_size else -1
        print(json.dumps({"frame": number, "equal": same_size and difference == 0, "samples": int(decoded.size),
                          "expected": int(flat.size), "difference": difference}))


if __name__ == "__main__":
    main()
