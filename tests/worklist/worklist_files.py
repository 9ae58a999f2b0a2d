#!/usr/bin/python3
"""Worklist files for DCMTK's wlmscpfs and the answers of worklist queries,
both through pydicom, so the server's answers are compared with a reference
that shares no code with it.

  worklist_files.py write FOLDER < STEPS.json   one worklist file per step (UTF-8, ISO_IR 192)
  worklist_files.py read FILE...                the answers as a JSON list of flat objects

A step is a JSON object with the keys below (TOP_KEYS and STEP_KEYS).
"""
import json
import os
import sys

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian

TOP_KEYS = ("PatientName", "PatientID", "PatientBirthDate", "PatientSex", "AccessionNumber", "StudyInstanceUID",
            "RequestedProcedureID", "RequestedProcedureDescription")
STEP_KEYS = ("Modality", "ScheduledStationAETitle", "ScheduledProcedureStepStartDate",
             "ScheduledProcedureStepStartTime", "ScheduledProcedureStepDescription", "ScheduledProcedureStepID",
             "ScheduledPerformingPhysicianName", "ScheduledProcedureStepStatus")


def write(folder):
    steps = json.load(sys.stdin)
    os.makedirs(folder, exist_ok=True)
    for number, step in enumerate(steps, 1):
        dataset = Dataset()
        dataset.SpecificCharacterSet = "ISO_IR 192"
        for key in TOP_KEYS:
            setattr(dataset, key, step.get(key, ""))
        item = Dataset()
        for key in STEP_KEYS:
            setattr(item, key, step.get(key, ""))
        dataset.ScheduledProcedureStepSequence = Sequence([item])
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.31"
        meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        dataset.file_meta = meta
        dataset.is_little_endian = True
        dataset.is_implicit_VR = False
        dataset.save_as(os.path.join(folder, "step%05d.wl" % number), write_like_original=False)
    print(json.dumps(len(steps)))


def text(dataset, keyword):
    value = dataset.get(keyword)
    return "" if value is None else str(value).strip()


def read(paths):
    answers = []
    for path in sorted(paths):
        dataset = pydicom.dcmread(path, force=True)
        answer = {key: text(dataset, key) for key in TOP_KEYS}
        answer["SpecificCharacterSet"] = text(dataset, "SpecificCharacterSet")
        items = list(dataset.get("ScheduledProcedureStepSequence") or [])
        for key in STEP_KEYS:
            answer[key] = text(items[0], key) if items else ""
        answers.append(answer)
    print(json.dumps(answers, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        read(sys.argv[2:])
