#!/usr/bin/python3
"""Writes multiframe.dcm into the folder given as argument: 4 frames of 48
rows and 64 columns, 16-bit MONOCHROME2, black with a bright square that
moves by frame, so that every frame draws differently."""
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.2.1125.79"
SC = "1.2.840.10008.5.1.4.1.1.7.3"  # Multi-frame Grayscale Word Secondary Capture

ds = Dataset()
ds.file_meta = FileMetaDataset()
ds.file_meta.MediaStorageSOPClassUID = SC
ds.file_meta.MediaStorageSOPInstanceUID = ROOT + ".3"
ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.SOPClassUID = SC
ds.SOPInstanceUID = ROOT + ".3"
ds.StudyInstanceUID = ROOT + ".1"
ds.SeriesInstanceUID = ROOT + ".2"
ds.Modality = "OT"
ds.PatientName = "Frames^Test"
ds.PatientID = "FRAMES"
ds.SeriesNumber = "1"
ds.InstanceNumber = "1"
ds.Rows = 48
ds.Columns = 64
ds.NumberOfFrames = 4
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = "MONOCHROME2"
ds.BitsAllocated = 16
ds.BitsStored = 16
ds.HighBit = 15
ds.PixelRepresentation = 0
ds.WindowCenter = "2000"
ds.WindowWidth = "4000"
frames = np.zeros((4, 48, 64), dtype="<u2")
for k in range(4):
    frames[k, 4 + k * 10:14 + k * 10, 4 + k * 14:14 + k * 14] = 4000
ds.PixelData = frames.tobytes()
ds.save_as(sys.argv[1] + "/multiframe.dcm", write_like_original=False)
