#!/usr/bin/python3
"""Prints, as one JSON list, the attributes of DICOM files that a C-FIND
answer about them must carry, read with pydicom (an independent reader).

Usage: expected_attributes.py FILE...
Text values are pydicom's decoding with the file's own character set;
absent attributes are empty texts.
"""
import json
import sys

import pydicom

TEXT_KEYWORDS = [
    "PatientID", "PatientName", "PatientSex", "PatientBirthDate",
    "StudyInstanceUID", "StudyDate", "StudyTime", "AccessionNumber", "StudyDescription", "StudyID",
    "ReferringPhysicianName", "InstitutionName",
    "SeriesInstanceUID", "Modality", "SeriesDescription", "SeriesDate", "SeriesTime", "BodyPartExamined",
    "SOPInstanceUID", "SOPClassUID", "ContentDate", "ContentTime",
]
NUMBER_KEYWORDS = ["SeriesNumber", "InstanceNumber"]


def text_of(dataset, keyword):
    value = dataset.get(keyword)
    if value is None:
        return ""
    if isinstance(value, pydicom.multival.MultiValue):
        return "\\".join(str(part) for part in value)
    return str(value)


def number_of(dataset, keyword):
    value = dataset.get(keyword)
    if value is None or str(value).strip() == "":
        return ""
    return str(int(value))


def main(paths):
    records = []
    for path in paths:
        dataset = pydicom.dcmread(path, stop_before_pixels=True)
        record = {"path": path}
        for keyword in TEXT_KEYWORDS:
            record[keyword] = text_of(dataset, keyword)
        for keyword in NUMBER_KEYWORDS:
            record[keyword] = number_of(dataset, keyword)
        records.append(record)
    json.dump(records, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1:])
