#!/usr/bin/python3
"""Writes the multi-frame fixtures of the frame and bulk data tests into a folder.

frames16.dcm: 4 frames of 16-bit grey, 32 x 24, every frame different;
frames16-<name>.dcm: copies of it to be compressed by the test (their own UIDs);
bits1.dcm: 3 frames of 1-bit data, 5 x 5 pixels (25 bits: frames 2 and 3
start inside a byte).
usage: frame_fixtures.py FOLDER
"""
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.8.498.78"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"


def base(uid, frames, rows, columns, bits):
    ds = Dataset()
    ds.SOPClassUID = SECONDARY_CAPTURE
    ds.SOPInstanceUID = uid
    ds.StudyInstanceUID = ROOT + ".1"
    ds.SeriesInstanceUID = ROOT + ".1.1"
    ds.PatientName = "FRAMES^TEST"
    ds.PatientID = "FRAMES"
    ds.Modality = "OT"
    ds.NumberOfFrames = frames
    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
    ds.file_meta.MediaStorageSOPInstanceUID = uid
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    return ds


def main():
    folder = sys.argv[1]
    rng = np.random.default_rng(7)
    pixels = (rng.integers(0, 4096, size=(4, 24, 32)) + np.arange(4)[:, None, None] * 1000).astype("<u2")
    for index, name in enumerate(["", "-jpegll", "-jpegls", "-rle", "-j2k"]):
        ds = base(f"{ROOT}.1.1.{index + 1}", 4, 24, 32, 16)
        ds.InstanceNumber = index + 1
        ds.PixelData = pixels.tobytes()
        ds.save_as(f"{folder}/frames16{name}.dcm", write_like_original=False)

    bits = rng.integers(0, 2, size=3 * 25).astype(np.uint8)
    ds = base(f"{ROOT}.1.1.9", 3, 5, 5, 1)
    ds.InstanceNumber = 9
    ds.PixelData = np.packbits(bits, bitorder="little").tobytes() + b"\0" * (len(np.packbits(bits)) % 2)
    ds.save_as(f"{folder}/bits1.dcm", write_like_original=False)


if __name__ == "__main__":
    main()
