#!/usr/bin/python3
"""Writes one multi-frame object of N frames of 512 x 512 16-bit pixels (200
by default) into a folder as native.dcm, and the same frames under another
SOP Instance UID as to-compress.dcm. Prints the study, series and the two SOP
Instance UIDs.

usage: make_frames.py FOLDER [N]"""
import os
import sys

import numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

folder = sys.argv[1]
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200
os.makedirs(folder, exist_ok=True)
y, x = numpy.mgrid[0:512, 0:512]
pixels = numpy.stack([((x * 3 + y * 5 + 40 * n) % 4096) for n in range(frames)]).astype("<u2")
study, series = generate_uid(), generate_uid()
uids = []
for name in ("native", "to-compress"):
    uid = generate_uid()
    uids.append(uid)
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = uid
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
    ds.PatientName, ds.PatientID, ds.Modality = "FRAMES^BENCH", "FRAMES", "OT"
    ds.NumberOfFrames = frames
    ds.Rows, ds.Columns = 512, 512
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelData = pixels.tobytes()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = uid
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(os.path.join(folder, name + ".dcm"), write_like_original=False)
print(study, series, *uids)
