#!/usr/bin/env python3
"""Times the phases of one-query associations against a DICOM server,
without the start-up of a tool process in the figures: connect and
A-ASSOCIATE-AC, one C-ECHO (or a study-level C-FIND with the given keys),
A-RELEASE-RP. Prints one line per phase: median and 90th percentile in ms.

  association_phases.py PORT CALLED_AE CALLING_AE RUNS [PatientID]
"""

import os
import socket
import statistics
import struct
import sys
import time

# The PDU reading and item packing of the tests' DICOM peer.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from silent_dicom_peer import item, read_pdu  # noqa: E402

IMPLICIT_LE = b"1.2.840.10008.1.2"
VERIFICATION = b"1.2.840.10008.1.1"
STUDY_ROOT_FIND = b"1.2.840.10008.5.1.4.1.2.2.1"


def padded(value, even_pad=b" "):
    return value + even_pad if len(value) % 2 else value


def association_request(called, calling):
    contexts = b""
    for context_id, abstract in ((1, VERIFICATION), (3, STUDY_ROOT_FIND)):
        body = struct.pack(">BBBB", context_id, 0, 0, 0) + item(0x30, abstract) + item(0x40, IMPLICIT_LE)
        contexts += item(0x20, body)
    user = item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.826.0.1.3680043.10.5434.99")
    body = (struct.pack(">HH", 1, 0) + called.ljust(16).encode() + calling.ljust(16).encode() + bytes(32)
            + item(0x10, b"1.2.840.10008.3.1.1.1") + contexts + item(0x50, user))
    return struct.pack(">BBI", 0x01, 0, len(body)) + body


def element(group, number, value):
    return struct.pack("<HHI", group, number, len(value)) + value


def command(elements):
    body = b"".join(element(0, number, value) for number, value in elements)
    return element(0, 0, struct.pack("<I", len(body))) + body


def pdata(context_id, control, data):
    pdv = struct.pack(">IBB", len(data) + 2, context_id, control) + data
    return struct.pack(">BBI", 0x04, 0, len(pdv)) + pdv


def command_status(pdu_body):
    """The Status of a command PDV in a P-DATA-TF body; None for a data set."""
    offset = 0
    while offset < len(pdu_body):
        length, _, control = struct.unpack(">IBB", pdu_body[offset:offset + 6])
        data = pdu_body[offset + 6:offset + 4 + length]
        offset += 4 + length
        if not control & 1:
            continue
        position = 0
        while position < len(data):
            group, number, size = struct.unpack("<HHI", data[position:position + 8])
            if group == 0 and number == 0x0900:
                return struct.unpack("<H", data[position + 8:position + 10])[0]
            position += 8 + size
    return None


def exchange(sock, requests):
    sock.sendall(requests)
    while True:
        kind, body = read_pdu(sock)
        if kind != 0x04:
            raise ConnectionError("PDU type %d instead of data" % kind)
        status = command_status(body)
        if status is not None and status not in (0xFF00, 0xFF01):
            return status


def echo_request():
    return pdata(1, 3, command([(0x0002, padded(VERIFICATION, b"\0")), (0x0100, struct.pack("<H", 0x0030)),
                                (0x0110, struct.pack("<H", 1)), (0x0800, struct.pack("<H", 0x0101))]))


def find_request(patient_id):
    keys = (element(0x0008, 0x0020, b"") + element(0x0008, 0x0052, b"STUDY ") + element(0x0010, 0x0010, b"")
            + element(0x0010, 0x0020, padded(patient_id.encode())) + element(0x0020, 0x000D, b""))
    return (pdata(3, 3, command([(0x0002, padded(STUDY_ROOT_FIND, b"\0")), (0x0100, struct.pack("<H", 0x0020)),
                                 (0x0110, struct.pack("<H", 1)), (0x0700, struct.pack("<H", 0)),
                                 (0x0800, struct.pack("<H", 0x0000))]))
            + pdata(3, 2, keys))


def one_association(port, called, calling, request):
    times = []
    start = time.perf_counter()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(association_request(called, calling))
    kind, _ = read_pdu(sock)
    if kind != 0x02:
        raise ConnectionError("association not accepted (PDU type %d)" % kind)
    times.append(time.perf_counter())
    status = exchange(sock, request)
    if status != 0:
        raise ConnectionError("status 0x%04X" % status)
    times.append(time.perf_counter())
    sock.sendall(struct.pack(">BBI", 0x05, 0, 4) + bytes(4))
    kind, _ = read_pdu(sock)
    times.append(time.perf_counter())
    sock.close()
    return [1000 * (later - earlier) for earlier, later in zip([start] + times, times)]


def main():
    port, called, calling, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    patient_id = sys.argv[5] if len(sys.argv) > 5 else None
    request = find_request(patient_id) if patient_id else echo_request()
    phases = [[], [], [], []]
    for _ in range(runs):
        measured = one_association(port, called, calling, request)
        for phase, value in zip(phases, measured + [sum(measured)]):
            phase.append(value)
    names = ("associate", "C-FIND" if patient_id else "C-ECHO", "release", "whole")
    for name, values in zip(names, phases):
        values.sort()
        print("%s %.2f %.2f" % (name, statistics.median(values), values[int(len(values) * 0.9)]))


if __name__ == "__main__":
    main()
