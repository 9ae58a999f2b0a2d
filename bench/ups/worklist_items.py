#!/usr/bin/python3
"""The worklist of bench/ups: N items with the patients and dates that
bench/ups_rs/populate.py gives its workitems (its patient(), start day
1 + number % 28 of January 2027, hour number % 24), as modality worklist
files (.wl) for DCMTK's wlmscpfs.

usage: worklist_items.py FOLDER N"""
import os
import sys

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ups_rs"))
from populate import patient  # noqa: E402

folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
for number in range(count):
    item = Dataset()
    item.PatientName, item.PatientID = patient(number)
    item.AccessionNumber = "ACC%05d" % number
    item.StudyInstanceUID = generate_uid()
    item.RequestedProcedureID = "RP%05d" % number
    item.RequestedProcedureDescription = "BENCH PROCEDURE"
    step = Dataset()
    step.Modality = "CT"
    step.ScheduledStationAETitle = "CT1"
    step.ScheduledProcedureStepStartDate = "202701%02d" % (1 + number % 28)
    step.ScheduledProcedureStepStartTime = "%02d0000" % (number % 24)
    step.ScheduledProcedureStepDescription = "BENCH STEP %d" % number
    step.ScheduledProcedureStepID = "SPS%05d" % number
    item.ScheduledProcedureStepSequence = [step]
    item.file_meta = FileMetaDataset()
    item.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    item.is_little_endian, item.is_implicit_VR = True, False
    pydicom.dcmwrite(os.path.join(folder, "%05d.wl" % number), item, write_like_original=True)
