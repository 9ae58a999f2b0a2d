#!/usr/bin/python3
"""Fills the stores of the UPS-RS bench.

  populate.py workitems URL N
      POSTs N scheduled workitems (Part 10 bodies made with pydicom) to
      URL/workitems over one kept-alive connection; fails on any answer but 201.
  populate.py studies FOLDER N
      Writes N one-instance studies (small Secondary Capture objects, no
      pixels) into FOLDER, for the reference server."""
import http.client
import io
import os
import sys
import urllib.parse

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

UPS_PUSH = "1.2.840.10008.5.1.4.34.6.1"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"


def part10(dataset, sop_class):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = dataset.SOPInstanceUID
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    dataset.file_meta = meta
    dataset.is_little_endian, dataset.is_implicit_VR = True, False
    buffer = io.BytesIO()
    pydicom.dcmwrite(buffer, dataset, write_like_original=False)
    return buffer.getvalue()


def patient(number):
    """Name and ID: a hundred patients, the first thirty named BENCHA^...,
    the others BENCHB^...; bench/ups/worklist_items.py uses the same."""
    index = number % 100
    return "%s^PATIENT%03d" % ("BENCHA" if index < 30 else "BENCHB", index), "PAT%03d" % index


def person(number):
    dataset = Dataset()
    dataset.PatientName, dataset.PatientID = patient(number)
    return dataset


def workitems(url, count):
    target = urllib.parse.urlparse(url)
    connection = http.client.HTTPConnection(target.hostname, target.port)
    for number in range(count):
        dataset = person(number)
        dataset.SOPInstanceUID = generate_uid()
        dataset.ProcedureStepState = "SCHEDULED"
        dataset.ProcedureStepLabel = "BENCH STEP %d" % number
        dataset.ScheduledProcedureStepPriority = "MEDIUM"
        dataset.ScheduledProcedureStepStartDateTime = "202701%02d%02d0000" % (1 + number % 28, number % 24)
        connection.request("POST", target.path + "/workitems", body=part10(dataset, UPS_PUSH),
                           headers={"Content-Type": "application/dicom", "Accept": "application/dicom+json"})
        answer = connection.getresponse()
        answer.read()
        if answer.status != 201:
            sys.exit("workitem %d: %d" % (number, answer.status))


def studies(folder, count):
    os.makedirs(folder, exist_ok=True)
    for number in range(count):
        dataset = person(number)
        dataset.SOPClassUID = SECONDARY_CAPTURE
        dataset.SOPInstanceUID = generate_uid()
        dataset.StudyInstanceUID = generate_uid()
        dataset.SeriesInstanceUID = generate_uid()
        dataset.Modality = "OT"
        dataset.StudyDate = "202701%02d" % (1 + number % 28)
        with open(os.path.join(folder, "%05d.dcm" % number), "wb") as f:
            f.write(part10(dataset, SECONDARY_CAPTURE))


if __name__ == "__main__":
    {"workitems": workitems, "studies": studies}[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
