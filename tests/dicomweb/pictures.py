#!/usr/bin/python3
"""Opens the pictures of an answer with Pillow and describes each as a JSON
line: its part headers, format, width and height, byte size, a digest of its
bytes, the brightest grey value of the picture and of its left and right
eighths (black when the picture is letterboxed at the sides).

usage: pictures.py BODY [BOUNDARY]   (no boundary: the body is one picture)"""
import hashlib, io, json, sys

from PIL import Image

from multipart_parts import parts


def describe(headers, data):
    picture = Image.open(io.BytesIO(data))
    picture.load()
    grey = picture.convert("L")
    width, height = grey.size
    side = max(1, width // 8)
    left = grey.crop((0, 0, side, height)).getextrema()[1]
    right = grey.crop((width - side, 0, width, height)).getextrema()[1]
    return {"headers": headers, "format": picture.format, "width": width, "height": height, "size": len(data),
            "sha": hashlib.sha256(data).hexdigest(), "brightest": grey.getextrema()[1],
            "sides": max(left, right)}


def main():
    body = open(sys.argv[1], "rb").read()
    answers = parts(body, sys.argv[2]) if len(sys.argv) > 2 else [({}, body)]
    for headers, data in answers:
        print(json.dumps(describe(headers, data)))


main()
