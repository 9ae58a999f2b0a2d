#!/usr/bin/python3
"""Writes one study of COUNT objects stored in Implicit VR Little Endian, as
modalities send them: 2048 x 2048 16-bit grey (8 MiB a object), every object's
pixels its own, new UIDs. Prints the study UID.

usage: implicit_study.py FOLDER COUNT"""
import os
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ImplicitVRLittleEndian, generate_uid

SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
SIZE = 2048


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    study, series = generate_uid(), generate_uid()
    ramp = np.arange(SIZE * SIZE, dtype=np.uint32)
    for number in range(1, count + 1):
        ds = Dataset()
        ds.SOPClassUID = SECONDARY_CAPTURE
        ds.SOPInstanceUID = generate_uid()
        ds.StudyInstanceUID = study
        ds.SeriesInstanceUID = series
        ds.PatientName = "IMPLICIT^STUDY"
        ds.PatientID = "IMPLICIT"
        ds.Modality = "OT"
        ds.InstanceNumber = number
        ds.Rows = ds.Columns = SIZE
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 0
        ds.PixelData = ((ramp * number) % 65536).astype("<u2").tobytes()
        ds.file_meta = FileMetaDataset()
        ds.file_meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
        ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        ds.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian
        ds.is_little_endian = True
        ds.is_implicit_VR = True
        ds.save_as(os.path.join(folder, "%04d.dcm" % number), write_like_original=False)
    print(study)


if __name__ == "__main__":
    main()
