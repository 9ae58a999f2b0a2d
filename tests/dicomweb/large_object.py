#!/usr/bin/env python3
"""Writes a large uncompressed multi-frame object as a sparse file.

usage: large_object.py PATH STUDY SERIES SOP FRAMES

Rows and Columns 1024, 16 bits: 2 MiB a frame. Only the header and the first
eight bytes of every 64th frame and of the last one are written (each the
frame number, eight times as one byte); the rest of the Pixel Data is a hole
of the file system, so the file takes almost no disk space.
"""
import struct
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
ROWS = COLUMNS = 1024
FRAME_BYTES = ROWS * COLUMNS * 2


def marked_frames(frames):
    return sorted(set(range(1, frames + 1, 64)) | {frames})


def main():
    path, study, series, sop, frames = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    ds = Dataset()
    ds.SOPClassUID = SECONDARY_CAPTURE
    ds.SOPInstanceUID = sop
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.Modality = "OT"
    ds.PatientID = ""
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.NumberOfFrames = frames
    ds.Rows = ROWS
    ds.Columns = COLUMNS
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
    ds.file_meta.MediaStorageSOPInstanceUID = sop
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    length = FRAME_BYTES * frames
    with open(path, "r+b") as stream:
        stream.seek(0, 2)
        stream.write(struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OW", 0, length))
        start = stream.tell()
        for frame in marked_frames(frames):
            stream.seek(start + (frame - 1) * FRAME_BYTES)
            stream.write(bytes([frame % 256]) * 8)
        stream.truncate(start + length)
    print(start)


if __name__ == "__main__":
    main()
