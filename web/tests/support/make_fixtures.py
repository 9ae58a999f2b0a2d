#!/usr/bin/python3
"""DICOM files of the front-end's end-to-end tests, written into the folder
given, with a manifest.json describing the studies.

Studies: DOE^JOHN (CT of three objects, a Basic Text SR and a pdf2dcm PDF),
DOE^JANE (MR of two objects), ROE^RICHARD (CR), ZED^ULTRA (US, RGB),
MULTI^FRAME (an MR of ten frames), VIDEO^CLIP (an MPEG-4 video), and with --pages N, N small
CT studies PAGE^P001... on consecutive days of 2023 for paging and sorting.
"""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.data import get_testdata_file
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CR_CLASS = "1.2.840.10008.5.1.4.1.1.1"
US_CLASS = "1.2.840.10008.5.1.4.1.1.6.1"
CT_CLASS = "1.2.840.10008.5.1.4.1.1.2"
SR_CLASS = "1.2.840.10008.5.1.4.1.1.88.11"


def patient(ds, name, pid, sex, dob):
    ds.PatientName = name
    ds.PatientID = pid
    ds.PatientSex = sex
    ds.PatientBirthDate = dob


def study(ds, uid, date, accession, description):
    ds.StudyInstanceUID = uid
    ds.StudyDate = date
    ds.StudyTime = "101500"
    ds.AccessionNumber = accession
    ds.StudyDescription = description
    ds.StudyID = "1"


def fresh(ds, series_uid, number, series_number, description):
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.SeriesInstanceUID = series_uid
    ds.InstanceNumber = number
    ds.SeriesNumber = series_number
    ds.SeriesDescription = description
    ds.SeriesDate = ds.StudyDate
    ds.SeriesTime = "101600"


def new_dataset(sop_class, modality):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID = sop_class
    ds.Modality = modality
    return ds


def synthetic(sop_class, modality, rows, cols, rgb=False, frames=1):
    ds = new_dataset(sop_class, modality)
    ds.Rows, ds.Columns = rows, cols
    y, x = np.mgrid[0:rows, 0:cols]
    if rgb:
        ds.SamplesPerPixel = 3
        ds.PhotometricInterpretation = "RGB"
        ds.PlanarConfiguration = 0
        ds.BitsAllocated = ds.BitsStored = 8
        ds.HighBit = 7
        pixels = np.stack([(x * 255 // cols), (y * 255 // rows), np.full_like(x, 128)], axis=-1).astype(np.uint8)
    else:
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 12
        ds.HighBit = 11
        ds.PixelRepresentation = 0
        pixels = ((x + y) * 4095 // (rows + cols)).astype(np.uint16)
        if frames > 1:
            ds.NumberOfFrames = frames
            pixels = np.stack([(pixels + i * 300) % 4096 for i in range(frames)]).astype(np.uint16)
        ds.WindowCenter = 2048
        ds.WindowWidth = 4096
    ds.PixelSpacing = [0.5, 0.5]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.ImagePositionPatient = [0, 0, 0]
    ds.PixelData = pixels.tobytes()
    return ds


def video(fragment):
    """A video object (MPEG-4 AVC) whose payload is the one fragment given."""
    ds = new_dataset("1.2.840.10008.5.1.4.1.1.77.1.4.1", "XC")
    ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.102"
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "YBR_PARTIAL_420"
    ds.PlanarConfiguration = 0
    ds.NumberOfFrames = 1
    ds.Rows = ds.Columns = 16
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    item = lambda data: struct.pack("<HHI", 0xFFFE, 0xE000, len(data)) + data
    ds.PixelData = item(b"") + item(fragment)
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    return ds


def save(ds, folder, name):
    path = os.path.join(folder, name)
    ds.save_as(path, write_like_original=False)
    return path


def text_report():
    ds = new_dataset(SR_CLASS, "SR")
    ds.ValueType = "CONTAINER"
    ds.ContinuityOfContent = "SEPARATE"
    ds.CompletionFlag = "COMPLETE"
    ds.VerificationFlag = "UNVERIFIED"
    title = Dataset()
    title.CodeValue, title.CodingSchemeDesignator, title.CodeMeaning = "11528-7", "LN", "Radiology Report"
    ds.ConceptNameCodeSequence = [title]
    finding = Dataset()
    finding.RelationshipType, finding.ValueType, finding.TextValue = "CONTAINS", "TEXT", "No findings."
    ds.ContentSequence = [finding]
    return ds


def main(folder, pages):
    os.makedirs(folder, exist_ok=True)
    manifest = {"studies": []}

    def add(name, pid, date, modality, files, series, objects):
        manifest["studies"].append({"patient": name, "id": pid, "date": date, "modality": modality,
                                    "files": files, "series": series, "objects": objects})

    # DOE^JOHN: CT x3, SR, PDF in one study.
    john = generate_uid()
    files = []
    ct_series = generate_uid()
    for number in (1, 2, 3):
        ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
        patient(ds, "DOE^JOHN", "P-JOHN", "M", "19700102")
        study(ds, john, "20240315", "ACC-JOHN", "CT chest")
        fresh(ds, ct_series, number, 1, "Chest axial")
        files.append(save(ds, folder, f"john-ct{number}.dcm"))
    ds = text_report()
    patient(ds, "DOE^JOHN", "P-JOHN", "M", "19700102")
    study(ds, john, "20240315", "ACC-JOHN", "CT chest")
    fresh(ds, generate_uid(), 1, 2, "Report")
    files.append(save(ds, folder, "john-sr.dcm"))
    pdf = os.path.join(folder, "report.pdf")
    with open(pdf, "wb") as out:
        out.write(b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                  b"2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
    raw = os.path.join(folder, "john-pdf-raw.dcm")
    subprocess.run(["pdf2dcm", "--title", "Referral", "--generate", pdf, raw], check=True, capture_output=True)
    ds = pydicom.dcmread(raw)
    patient(ds, "DOE^JOHN", "P-JOHN", "M", "19700102")
    study(ds, john, "20240315", "ACC-JOHN", "CT chest")
    fresh(ds, generate_uid(), 1, 3, "Referral letter")
    ds.Modality = "DOC"
    files.append(save(ds, folder, "john-pdf.dcm"))
    os.remove(raw)
    add("DOE^JOHN", "P-JOHN", "20240315", "CT", files, 3, 5)
    manifest["pdf"] = pdf

    # DOE^JANE: MR x2.
    jane = generate_uid()
    files = []
    mr_series = generate_uid()
    for number in (1, 2):
        ds = pydicom.dcmread(get_testdata_file("MR_small.dcm"))
        patient(ds, "DOE^JANE", "P-JANE", "F", "19820420")
        study(ds, jane, "20240110", "ACC-JANE", "MR head")
        fresh(ds, mr_series, number, 1, "T1 axial")
        files.append(save(ds, folder, f"jane-mr{number}.dcm"))
    add("DOE^JANE", "P-JANE", "20240110", "MR", files, 1, 2)

    for name, pid, sex, date, modality, maker, label in (
            ("ROE^RICHARD", "P-ROE", "M", "20231201", "CR",
             lambda: synthetic(CR_CLASS, "CR", 256, 200), "Chest PA"),
            ("ZED^ULTRA", "P-ZED", "F", "20240201", "US",
             lambda: synthetic(US_CLASS, "US", 120, 160, rgb=True), "Abdomen"),
            ("MULTI^FRAME", "P-MULTI", "O", "20240220", "MR",
             lambda: synthetic("1.2.840.10008.5.1.4.1.1.4", "MR", 64, 64, frames=10), "Cine")):
        ds = maker()
        patient(ds, name, pid, sex, "19600101")
        study(ds, generate_uid(), date, "ACC-" + pid[2:], label)
        fresh(ds, generate_uid(), 1, 1, label)
        add(name, pid, date, modality, [save(ds, folder, pid.lower() + ".dcm")], 1, 1)

    # VIDEO^CLIP: a video whose payload is 4000 known bytes.
    payload = bytes(range(256)) * 15 + bytes(160)
    ds = video(payload)
    patient(ds, "VIDEO^CLIP", "V-CLIP", "F", "19900101")
    study(ds, generate_uid(), "20230601", "ACC-CLIP", "Endoscopy")
    fresh(ds, generate_uid(), 1, 1, "Endoscopy clip")
    add("VIDEO^CLIP", "V-CLIP", "20230601", "XC", [save(ds, folder, "v-clip.dcm")], 1, 1)
    manifest["videoBytes"] = len(payload)

    for page in range(1, pages + 1):
        ds = synthetic(CT_CLASS, "CT", 8, 8)
        day = np.datetime64("2023-01-01") + np.timedelta64(page - 1, "D")
        date = str(day).replace("-", "")
        patient(ds, f"PAGE^P{page:03d}", f"PG{page:03d}", "O", "19900101")
        study(ds, generate_uid(), date, f"ACC-PG{page:03d}", "Paging")
        fresh(ds, generate_uid(), 1, 1, "Paging")
        add(f"PAGE^P{page:03d}", f"PG{page:03d}", date, "CT", [save(ds, folder, f"page{page:03d}.dcm")], 1, 1)

    with open(os.path.join(folder, "manifest.json"), "w") as out:
        json.dump(manifest, out, indent=1)


if __name__ == "__main__":
    pages = int(sys.argv[sys.argv.index("--pages") + 1]) if "--pages" in sys.argv else 0
    main(sys.argv[1], pages)
