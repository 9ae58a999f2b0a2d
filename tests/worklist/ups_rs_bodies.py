#!/usr/bin/python3
"""Request bodies and answer readers of the UPS-RS tests (pydicom), so the
server's DICOM is made and read by code that shares nothing with it.

  ups_rs_bodies.py make OUT FORM ATTRIBUTES_JSON
      FORM: file (Part 10), bare (data set alone), base64 (file, base64).
      ATTRIBUTES_JSON maps keywords to texts, lists of such maps
      (sequences) or null (an empty attribute).
  ups_rs_bodies.py read FILE TYPE
      TYPE: json, binary or xml-count; prints {keyword: text} of the top level.
  ups_rs_bodies.py parts FILE CONTENT_TYPE
      Splits a multipart answer with the email parser; prints one line per
      part: {"content-type", "content-length", "size", "attributes"}.
"""
import base64
import email
import io
import json
import sys

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset

UPS_PUSH = "1.2.840.10008.5.1.4.34.6.1"


def dataset(attributes):
    ds = Dataset()
    for keyword, value in attributes.items():
        if isinstance(value, list):
            value = [dataset(item) for item in value]
        setattr(ds, keyword, value)
    return ds


def make(out, form, attributes):
    ds = dataset(attributes)
    buffer = io.BytesIO()
    if form == "bare":
        ds.is_little_endian, ds.is_implicit_VR = True, False
        pydicom.dcmwrite(buffer, ds, write_like_original=True)
    else:
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = UPS_PUSH
        meta.MediaStorageSOPInstanceUID = attributes.get("SOPInstanceUID", "1.2.3")
        meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        ds.file_meta = meta
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.preamble = b"\0" * 128
        pydicom.dcmwrite(buffer, ds, write_like_original=False)
    data = buffer.getvalue()
    if form == "base64":
        data = base64.b64encode(data)
    with open(out, "wb") as f:
        f.write(data)


def texts(ds):
    result = {}
    for element in ds:
        if element.VR == "SQ" or not element.keyword:
            continue
        value = element.value
        if isinstance(value, (list, pydicom.multival.MultiValue)):
            value = "\\".join(str(v) for v in value)
        result[element.keyword] = str(value) if value is not None else ""
    return result


def read(data, kind):
    if kind == "json":
        return texts(Dataset.from_json(data.decode("utf-8")))
    if kind == "binary":
        return texts(pydicom.dcmread(io.BytesIO(data), force=True))
    raise SystemExit("unknown kind " + kind)


def parts(data, content_type):
    message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + data)
    for part in message.get_payload():
        body = part.get_payload(decode=True)
        kind = "json" if part["content-type"] == "application/dicom+json" else "binary"
        print(json.dumps({"content-type": part["content-type"], "content-length": part["content-length"],
                          "size": len(body), "attributes": read(body, kind)}))


def main():
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
    elif command == "read":
        with open(sys.argv[2], "rb") as f:
            print(json.dumps(read(f.read(), sys.argv[3])))
    elif command == "parts":
        with open(sys.argv[2], "rb") as f:
            parts(f.read(), sys.argv[3])


if __name__ == "__main__":
    main()
