#!/usr/bin/python3
"""Objects of the objects bench, written into the folder given.

whole.dcm: a video object of about 200 MB (one fragment) for the whole-file
download. video.dcm: a video of 256 MiB in three fragments, its payload (the
fragments joined) in video.payload. Prints the SOP Instance UIDs as JSON.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rest"))
from make_objects_fixtures import write_video  # noqa: E402

import pydicom  # noqa: E402

MPEG4 = "1.2.840.10008.1.2.4.102"


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    whole = os.path.join(folder, "whole.dcm")
    write_video(whole, MPEG4, [200 * 1000 * 1000], 11)
    third = (256 * 1024 * 1024 // 3) & ~1
    video = os.path.join(folder, "video.dcm")
    payload = write_video(video, MPEG4, [third, third, 256 * 1024 * 1024 - 2 * third], 13)
    with open(os.path.join(folder, "video.payload"), "wb") as out:
        out.write(payload)
    uids = {name: str(pydicom.dcmread(path, stop_before_pixels=True).SOPInstanceUID)
            for name, path in (("whole", whole), ("video", video))}
    print(json.dumps(dict(uids, border=third)))


if __name__ == "__main__":
    main()
