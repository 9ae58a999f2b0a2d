#!/usr/bin/python3
"""Writes a study of N objects of about 512 KB each into a folder: pydicom's
CT_small scaled to 512 x 512 16-bit pixels, one series, new UIDs. SCALE 1
keeps CT_small's own 128 x 128 pixels (its size, about 39 KB).

usage: make_study.py FOLDER N [SCALE]"""
import os, sys

import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid

folder, count = sys.argv[1], int(sys.argv[2])
scale = int(sys.argv[3]) if len(sys.argv) > 3 else 4
os.makedirs(folder, exist_ok=True)
template = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
pixels = numpy.kron(template.pixel_array, numpy.ones((scale, scale), dtype=template.pixel_array.dtype))
study, series = generate_uid(), generate_uid()
for number in range(1, count + 1):
    dataset = template.copy()
    dataset.Rows, dataset.Columns = pixels.shape
    dataset.PixelData = pixels.tobytes()
    dataset.StudyInstanceUID = study
    dataset.SeriesInstanceUID = series
    dataset.SOPInstanceUID = generate_uid()
    dataset.file_meta.MediaStorageSOPInstanceUID = dataset.SOPInstanceUID
    dataset.InstanceNumber = number
    dataset.save_as(os.path.join(folder, "%04d.dcm" % number), write_like_original=False)
print(study)
