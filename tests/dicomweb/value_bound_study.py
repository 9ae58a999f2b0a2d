#!/usr/bin/python3
"""Writes a study of two MR images of pydicom's MR_small.dcm into a folder:
mr8.dcm, its values brought into 8 unsigned bits (a lossy JPEG copy keeps
them), and mr16.dcm, its 16-bit signed values 127..2145 as they are (an MR
image has no Modality LUT that could carry them into 8 bits: no JPEG
baseline copy of it is made). FIRST (8 or 16) names the one that is
instance 1. With --damaged, a third object, damaged.dcm, instance 3: the
JPEG-LS copy of MR_small whose Rows say 32 while its stream holds 64 rows
(it is stored as it is; only decoding finds it out). Prints the UIDs as one
JSON object.

usage: value_bound_study.py FOLDER FIRST [--damaged]"""
import json, os, sys

import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid


def with_uids(dataset, study, series, number):
    dataset.StudyInstanceUID = study
    dataset.SeriesInstanceUID = series
    dataset.SOPInstanceUID = generate_uid()
    dataset.file_meta.MediaStorageSOPInstanceUID = dataset.SOPInstanceUID
    dataset.InstanceNumber = number
    return dataset


def main():
    folder, first = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    study, series = generate_uid(), generate_uid()
    numbers = {"8": 1, "16": 2} if first == "8" else {"8": 2, "16": 1}

    wide = with_uids(pydicom.dcmread(get_testdata_file("MR_small.dcm")), study, series, numbers["16"])
    values = wide.pixel_array.astype(numpy.int32)
    wide.save_as(os.path.join(folder, "mr16.dcm"), write_like_original=False)

    narrow = with_uids(pydicom.dcmread(get_testdata_file("MR_small.dcm")), study, series, numbers["8"])
    scaled = (values - values.min()) * 255 // (values.max() - values.min())
    for keyword in ("SmallestImagePixelValue", "LargestImagePixelValue", "WindowCenter", "WindowWidth"):
        if keyword in narrow:
            delattr(narrow, keyword)
    narrow.BitsAllocated, narrow.BitsStored, narrow.HighBit, narrow.PixelRepresentation = 8, 8, 7, 0
    narrow.PixelData = scaled.astype(numpy.uint8).tobytes()
    narrow["PixelData"].VR = "OB"
    narrow.save_as(os.path.join(folder, "mr8.dcm"), write_like_original=False)

    uids = {"study": study, "series": series, "mr8": narrow.SOPInstanceUID, "mr16": wide.SOPInstanceUID}
    if "--damaged" in sys.argv:
        damaged = with_uids(pydicom.dcmread(get_testdata_file("MR_small_jpeg_ls_lossless.dcm")), study, series, 3)
        damaged.Rows = 32
        damaged.save_as(os.path.join(folder, "damaged.dcm"), write_like_original=False)
        uids["damaged"] = damaged.SOPInstanceUID
    print(json.dumps(uids))


if __name__ == "__main__":
    main()
