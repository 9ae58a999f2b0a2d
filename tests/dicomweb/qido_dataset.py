#!/usr/bin/env python3
"""Writes the small patient set of the QIDO-RS tests into a folder.

Study k has UID ROOT.k, its series ROOT.k.s, their objects ROOT.k.s.i, so the
tests can name the expected answers by number.
"""
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.8.498.77"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"

# (patient name, patient id, study date, referring physician, charset, series modalities and object counts)
STUDIES = [
    ("SMITH^JOHN", "P1", "20200101", "HOUSE^GREGORY", None, [("CT", 1)]),
    ("SMYTHE^JANE", "P2", "20200215", "WILSON^JAMES", None, [("MR", 1)]),
    ("M\u00dcLLER^HANS", "P3", "20210310", "", "ISO_IR 100", [("CT", 1)]),
    ("\u0394\u0399\u039f\u039d\u03a5\u03a3\u0399\u039f\u03a3", "G&R", "20210601", "", "ISO_IR 126", [("US", 1)]),
    ("JONES^MARY", "P5", "20191231", "HOUSE^GREGORY", None, [("CT", 1), ("MR", 2)]),
]


def write(folder, k, study, s, modality, i):
    name, pid, date, physician, charset, _ = study
    uid = f"{ROOT}.{k}.{s}.{i}"
    ds = Dataset()
    if charset:
        ds.SpecificCharacterSet = charset
    ds.SOPClassUID = SECONDARY_CAPTURE
    ds.SOPInstanceUID = uid
    ds.StudyInstanceUID = f"{ROOT}.{k}"
    ds.SeriesInstanceUID = f"{ROOT}.{k}.{s}"
    ds.PatientName = name
    ds.PatientID = pid
    ds.PatientBirthDate = "19851224" if k == 3 else "19700101"
    ds.PatientSex = ("M", "F", "O", "O", "F")[k - 1]
    ds.StudyDate = date
    ds.StudyTime = "101010"
    ds.StudyID = str(k)
    ds.AccessionNumber = f"A{k}"
    ds.ReferringPhysicianName = physician
    ds.StudyDescription = f"Study {k}"
    ds.Modality = modality
    ds.SeriesDescription = f"{modality} series {s}"
    ds.SeriesNumber = s
    ds.InstanceNumber = i
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = SECONDARY_CAPTURE
    ds.file_meta.MediaStorageSOPInstanceUID = uid
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(f"{folder}/{k}.{s}.{i}.dcm", write_like_original=False)


def main():
    folder = sys.argv[1]
    for k, study in enumerate(STUDIES, start=1):
        for s, (modality, count) in enumerate(study[5], start=1):
            for i in range(1, count + 1):
                write(folder, k, study, s, modality, i)


if __name__ == "__main__":
    main()
