#!/usr/bin/python3
"""Prints, as one JSON object keyed by file name, what pydicom (an independent
reader) finds in the worklist and UPS data sets written by the server.

Usage: read_worklist_datasets.py FILE...
"""
import json
import os
import sys

import pydicom


def text(dataset, keyword):
    value = dataset.get(keyword)
    return "" if value is None else str(value)


def code(item):
    return {k: text(item, k) for k in ("CodeValue", "CodingSchemeDesignator", "CodingSchemeVersion", "CodeMeaning")}


def items(dataset, keyword):
    return list(dataset.get(keyword) or [])


def describe(dataset):
    found = {k: text(dataset, k) for k in (
        "SpecificCharacterSet", "PatientName", "PatientID", "PatientBirthDate", "PatientSex", "PatientWeight",
        "AdmissionID", "AccessionNumber", "StudyInstanceUID", "RequestedProcedureID",
        "RequestedProcedureDescription", "ReferringPhysicianName", "RequestingPhysician", "SOPClassUID",
        "SOPInstanceUID", "ProcedureStepState", "InputReadinessState", "ProcedureStepLabel",
        "ScheduledProcedureStepPriority", "ScheduledProcedureStepID", "ScheduledProcedureStepStartDateTime",
        "ScheduledProcedureStepModificationDateTime")}
    found["PregnancyStatus"] = dataset.get("PregnancyStatus")
    found["HasAllergies"] = "Allergies" in dataset
    found["RequestedProcedureCodes"] = [code(i) for i in items(dataset, "RequestedProcedureCodeSequence")]
    found["ScheduledSteps"] = [
        dict({k: text(i, k) for k in ("Modality", "ScheduledStationAETitle", "ScheduledProcedureStepStartDate",
                                      "ScheduledProcedureStepStartTime", "ScheduledPerformingPhysicianName",
                                      "ScheduledProcedureStepDescription", "ScheduledProcedureStepID",
                                      "ScheduledProcedureStepStatus")},
             ProtocolCodes=[code(c) for c in items(i, "ScheduledProtocolCodeSequence")])
        for i in items(dataset, "ScheduledProcedureStepSequence")]
    found["Requests"] = [
        dict({k: text(i, k) for k in ("RequestedProcedureID", "AccessionNumber", "RequestedProcedureDescription",
                                      "StudyInstanceUID")},
             Codes=[code(c) for c in items(i, "RequestedProcedureCodeSequence")])
        for i in items(dataset, "ReferencedRequestSequence")]
    found["ScheduledPerformers"] = [
        {k: text(i, k) for k in ("HumanPerformerName", "HumanPerformerOrganization")}
        for i in items(dataset, "ScheduledHumanPerformersSequence")]
    found["Performed"] = [
        {"End": text(i, "PerformedProcedureStepEndDateTime"),
         "WorkitemCodes": [code(c) for c in items(i, "PerformedWorkitemCodeSequence")],
         "ActualPerformers": [text(p, "HumanPerformerName") for p in items(i, "ActualHumanPerformersSequence")],
         "OutputItems": len(items(i, "OutputInformationSequence")),
         "HasOutput": "OutputInformationSequence" in i}
        for i in items(dataset, "UnifiedProcedureStepPerformedProcedureSequence")]
    found["WorkitemCodes"] = [code(i) for i in items(dataset, "ScheduledWorkitemCodeSequence")]
    found["Progress"] = [
        {"Canceled": text(i, "ProcedureStepCancellationDateTime"),
         "Reasons": [code(c) for c in items(i, "ProcedureStepDiscontinuationReasonCodeSequence")]}
        for i in items(dataset, "ProcedureStepProgressInformationSequence")]
    return found


def main(paths):
    result = {}
    for path in paths:
        result[os.path.basename(path)] = describe(pydicom.dcmread(path, force=True))
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1:])
