#!/usr/bin/python3
"""Writes N studies of one small instance each (10,000 by default) into a
folder: patients named from 100 family names (so one family name matches
about 1 % of the studies), IDs P00000..., study dates spread over 2010-2024.
Prints the UID of the first study.

usage: make_studies.py FOLDER [N]"""
import os
import random
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.8.498.79"
FAMILIES = [a + b for a in ("AN", "BER", "COL", "DAV", "EV", "FOR", "GAR", "HAR", "IV", "JEN")
            for b in ("DERS", "TON", "LEY", "MAN", "SEN", "WOOD", "RICK", "BURG", "FIELD", "HOLM")]
GIVEN = ["ANNA", "BEN", "CARL", "DORA", "EMIL", "FRIDA", "GUS", "HELGA", "IDA", "JON"]

folder = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
os.makedirs(folder, exist_ok=True)
rng = random.Random(11)
for n in range(count):
    uid = f"{ROOT}.{n}"
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = uid + ".1.1"
    ds.StudyInstanceUID = uid
    ds.SeriesInstanceUID = uid + ".1"
    ds.PatientName = f"{FAMILIES[n % 100]}^{rng.choice(GIVEN)}"
    ds.PatientID = f"P{n:05d}"
    ds.PatientBirthDate = f"19{rng.randint(30, 99)}0101"
    ds.PatientSex = rng.choice("MF")
    ds.StudyDate = f"{rng.randint(2010, 2024)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
    ds.StudyTime = "120000"
    ds.AccessionNumber = f"A{n}"
    ds.StudyID = str(n)
    ds.StudyDescription = "Bench study"
    ds.ReferringPhysicianName = "BENCH^DOCTOR"
    ds.Modality = rng.choice(["CT", "MR", "US", "CR"])
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.Rows = ds.Columns = 8
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = bytes(64)
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(os.path.join(folder, f"{n:05d}.dcm"), write_like_original=False)
print(f"{ROOT}.0")
