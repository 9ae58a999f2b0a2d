#!/usr/bin/python3
"""Fixtures of the objects resource tests, written into the folder given.

pdf.raw / pdf.dcm: a 1000-byte PDF (even, so pdf2dcm adds no pad byte) and
its Encapsulated PDF object. video100.dcm, video102.dcm: video objects whose
payload (video100.payload, video102.payload) is known random bytes split into
three fragments of unequal length. With --large also large.dcm, a video of
256 MiB in three fragments. The charset files and CT/MR samples are copied.
"""
import os
import random
import shutil
import struct
import subprocess
import sys

import pydicom
from pydicom.data import get_charset_files, get_testdata_file
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import generate_uid

VIDEO_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.4.1"  # Video Photographic Image Storage


def write_pdf(folder):
    head = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n"
    tail = b"%%EOF\n"
    body = head + b"%" + b"x" * (1000 - len(head) - len(tail) - 2) + b"\n" + tail
    assert len(body) == 1000
    raw = os.path.join(folder, "pdf.raw")
    with open(raw, "wb") as out:
        out.write(body)
    subprocess.run(["pdf2dcm", "--title", "Report", "--patient-name", "Doc^Pdf", "--patient-id", "PDF1",
                    "--generate", raw, os.path.join(folder, "pdf.dcm")], check=True)


def item(data):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(data)) + data


def write_video(path, transfer_syntax, fragment_sizes, seed):
    generator = random.Random(seed)
    fragments = [generator.randbytes(size) for size in fragment_sizes]
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = VIDEO_CLASS
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = transfer_syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = VIDEO_CLASS
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = "Video^Test"
    ds.PatientID = "VID" + transfer_syntax[-3:]
    ds.Modality = "XC"
    ds.StudyDate = "20240101"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "YBR_PARTIAL_420"
    ds.PlanarConfiguration = 0
    ds.NumberOfFrames = 1
    ds.Rows = 16
    ds.Columns = 16
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = item(b"") + b"".join(item(fragment) for fragment in fragments)
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(path, write_like_original=False)
    return b"".join(fragments)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    write_pdf(folder)
    for syntax, name, seed in (("1.2.840.10008.1.2.4.100", "video100", 100),
                               ("1.2.840.10008.1.2.4.102", "video102", 102)):
        payload = write_video(os.path.join(folder, name + ".dcm"), syntax, [3000, 5002, 1998], seed)
        with open(os.path.join(folder, name + ".payload"), "wb") as out:
            out.write(payload)
    if "--large" in sys.argv:
        third = (256 * 1024 * 1024 // 3) & ~1
        sizes = [third, third, 256 * 1024 * 1024 - 2 * third]
        write_video(os.path.join(folder, "large.dcm"), "1.2.840.10008.1.2.4.102", sizes, 7)
    for name in ("chrFren.dcm", "chrX1.dcm", "chrX2.dcm", "chrH32.dcm"):
        shutil.copy(get_charset_files(name)[0], os.path.join(folder, name))
    for name in ("CT_small.dcm", "MR_small.dcm"):
        shutil.copy(get_testdata_file(name), os.path.join(folder, name))


if __name__ == "__main__":
    main()
