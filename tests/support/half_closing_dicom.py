#!/usr/bin/env python3
"""A DICOM client that asks for a study by C-GET, shuts its sending side down
(shutdown(SHUT_WR)) and never reads what the server sends back.

Usage: half_closing_dicom.py HOST PORT FROM CALLING CALLED STUDY_UID COUNT
       half_closing_dicom.py --echo HOST PORT FROM CALLING CALLED

COUNT associations are requested one after the other from the local address
FROM. Each accepted one gets a C-GET of the study (the C-STORE sub-operations
come on a Secondary Capture context it offers to take), then the shutdown.
The shutdown comes once the server's first bytes are there (they are looked
at, not read), so that the server is at work when the input ends. It prints
"accepted=N rejected=N closed=N" (closed: no answer to the request)
and holds its connections, unread, until its standard input ends; exiting
then with input unread resets them.

With --echo it requests one association for verification only, releases it
once accepted and prints the same line.
"""
import socket
import struct
import sys

GET_STUDY_ROOT = "1.2.840.10008.5.1.4.1.2.2.3"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
VERIFICATION = "1.2.840.10008.1.1"
IMPLICIT = "1.2.840.10008.1.2"
EXPLICIT = "1.2.840.10008.1.2.1"


def item(kind, value):
    return struct.pack(">BBH", kind, 0, len(value)) + value


def uid(text):
    return text.encode()


def context(number, abstract, syntaxes):
    value = struct.pack(">BBBB", number, 0, 0, 0) + item(0x30, uid(abstract))
    for syntax in syntaxes:
        value += item(0x40, uid(syntax))
    return item(0x20, value)


def associate_request(calling, called, contexts, roles):
    value = struct.pack(">HH", 1, 0) + called.ljust(16).encode() + calling.ljust(16).encode() + bytes(32)
    value += item(0x10, uid("1.2.840.10008.3.1.1.1"))
    value += b"".join(contexts)
    user = item(0x51, struct.pack(">I", 16384)) + item(0x52, uid("1.2.826.0.1.3680043.10.77.99"))
    for abstract in roles:
        user += item(0x54, struct.pack(">H", len(abstract)) + uid(abstract) + bytes([0, 1]))
    value += item(0x50, user)
    return struct.pack(">BBI", 1, 0, len(value)) + value


def element(group, number, value):
    if len(value) % 2:
        value += b"\0"
    return struct.pack("<HHI", group, number, len(value)) + value


def command(elements):
    body = b"".join(elements)
    return element(0, 0, struct.pack("<I", len(body))) + body


def pdata(context_id, header, data):
    pdv = struct.pack(">IBB", len(data) + 2, context_id, header) + data
    return struct.pack(">BBI", 4, 0, len(pdv)) + pdv


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def answer_type(connection):
    """The type of the PDU that answers the request; 0 when none came."""
    try:
        head = read_exactly(connection, 6)
        if head is None:
            return 0
        if read_exactly(connection, struct.unpack(">I", head[2:])[0]) is None:
            return 0
        return head[0]
    except OSError:
        return 0


def connect(host, port, source):
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.bind((source, 0))
    connection.settimeout(20)
    connection.connect((host, port))
    return connection


def c_get(study):
    header = command([
        element(0, 0x0002, uid(GET_STUDY_ROOT)),
        element(0, 0x0100, struct.pack("<H", 0x0010)),
        element(0, 0x0110, struct.pack("<H", 1)),
        element(0, 0x0700, struct.pack("<H", 0)),
        element(0, 0x0800, struct.pack("<H", 0)),
    ])
    identifier = element(0x0008, 0x0052, b"STUDY ") + element(0x0020, 0x000D, uid(study))
    return pdata(1, 0x03, header) + pdata(1, 0x02, identifier)


def main():
    arguments = sys.argv[1:]
    echo = arguments[:1] == ["--echo"]
    if echo:
        host, port, source, calling, called = arguments[1:6]
        study, count = None, 1
        contexts, roles = [context(1, VERIFICATION, [IMPLICIT])], []
    else:
        host, port, source, calling, called, study, count = arguments[:7]
        count = int(count)
        contexts = [context(1, GET_STUDY_ROOT, [IMPLICIT]), context(3, SECONDARY_CAPTURE, [EXPLICIT, IMPLICIT])]
        roles = [SECONDARY_CAPTURE]
    held = []
    counts = {"accepted": 0, "rejected": 0, "closed": 0}
    for _ in range(count):
        connection = connect(host, int(port), source)
        connection.sendall(associate_request(calling, called, contexts, roles))
        kind = answer_type(connection)
        if kind == 2:
            counts["accepted"] += 1
            if echo:
                connection.sendall(struct.pack(">BBII", 5, 0, 4, 0))
                answer_type(connection)
                connection.close()
            else:
                connection.sendall(c_get(study))
                # Once the server has begun to send the study (looked at,
                # not read), so that it is at work when the input ends.
                try:
                    connection.recv(1, socket.MSG_PEEK)
                except OSError:
                    pass
                connection.shutdown(socket.SHUT_WR)
                held.append(connection)
        else:
            counts["rejected" if kind == 3 else "closed"] += 1
            connection.close()
    print(" ".join("%s=%d" % pair for pair in counts.items()), flush=True)
    if not echo:
        sys.stdin.read()
    for connection in held:
        # Closed with the server's bytes unread: a reset.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()


if __name__ == "__main__":
    main()
