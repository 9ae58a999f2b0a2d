#!/usr/bin/python3
"""Writes the object image test objects into the folder given as argument:
a 256 x 128 CT, a JPEG 2000 CT whose code stream is cut short and a PDF."""
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.data import get_testdata_file
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CT = "1.2.840.10008.5.1.4.1.1.2"


def wide_ct(path):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = CT
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.SOPClassUID = CT
    ds.Modality = "CT"
    ds.PatientName = "Wide^Picture"
    ds.PatientID = "WIDE1"
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.StudyDate = "20240102"
    ds.SeriesNumber = "1"
    ds.InstanceNumber = "1"
    ds.ImagePositionPatient = "-100\\-50\\25"
    ds.ImageOrientationPatient = "1\\0\\0\\0\\1\\0"
    ds.SliceThickness = "2.5"
    ds.PixelSpacing = "0.5\\0.5"
    ds.Rows = 128
    ds.Columns = 256
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.WindowCenter = "2000"
    ds.WindowWidth = "2000"
    # Every pixel a visible grey: the picture never blends into a black band.
    y, x = np.mgrid[0:128, 0:256]
    ds.PixelData = (1500 + (x + y * 256) * 1000 // (128 * 256)).astype("<u2").tobytes()
    ds.save_as(path, write_like_original=False)


def truncated_jpeg2000(path):
    ds = pydicom.dcmread(get_testdata_file("693_J2KI.dcm"))
    stream = next(generate_pixel_data_frame(ds.PixelData))
    ds.PixelData = encapsulate([stream[: len(stream) // 2]])
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.save_as(path)


def pdf_object(folder):
    pdf = folder + "/document.pdf"
    with open(pdf, "wb") as out:
        out.write(b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                  b"2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
                  b"trailer << /Root 1 0 R >>\n%%EOF\n")
    subprocess.run(["pdf2dcm", "+pn", "Pdf^Document", "+pi", "PDF1", pdf, folder + "/document.dcm"], check=True)


folder = sys.argv[1]
wide_ct(folder + "/wide.dcm")
truncated_jpeg2000(folder + "/truncated_j2k.dcm")
pdf_object(folder)
