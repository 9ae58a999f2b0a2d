#!/usr/bin/env python3
"""Connections of one client address that ask a DICOMweb port for a study.

Usage: hold_connections.py PORT STUDY COUNT MODE SECONDS

MODE is one of
  unread    the request, 4.5 MiB more bytes, then shutdown(SHUT_WR); nothing
            is read (the hostile client)
  slow      20 requests pipelined, read at 16 KiB a second per connection
  reading   the request, the answers read as fast as they come (the
            reference: well-behaved clients)
The connections are held for SECONDS, then reset. Prints, every second,
"held N" with the connections the server holds open from 127.0.0.1 (its
accepted ends in ESTABLISHED or CLOSE-WAIT in /proc/net/tcp).
"""
import select
import socket
import struct
import sys
import time


def server_connections(port):
    # By inode: a table read while connections come and go may list one twice.
    inodes = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            # Inode 0: still in the listen queue, not accepted by the server.
            if (fields[1].endswith(":%04X" % port) and fields[2].startswith("0100007F:")
                    and fields[3] in ("01", "08") and fields[9] != "0"):
                inodes.add(fields[9])
    return len(inodes)


def main():
    port, study, count, mode, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
    request = ("GET /studies/%s HTTP/1.1\r\nHost: x\r\n"
               "Accept: multipart/related; type=\"application/dicom\"\r\n\r\n" % study).encode()
    held = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port))
        connection.setblocking(False)
        payload = request * 20 if mode == "slow" else request
        if mode == "unread":
            payload += b"x" * (9 * 512 * 1024)
        try:
            connection.send(payload)
        except OSError:
            pass
        if mode == "unread":
            try:
                connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # closed on arrival, over the cap
        held.append(connection)
    started = time.monotonic()
    next_report = started + 1  # those over the cap are closed by then
    while time.monotonic() - started < seconds:
        now = time.monotonic()
        if now >= next_report:
            print("held %d" % server_connections(port), flush=True)
            next_report += 1
        if mode == "unread":
            time.sleep(0.1)
            continue
        readable, _, _ = select.select(held, [], [], 0.1)
        for connection in readable:
            try:
                if not connection.recv(1 << 20 if mode == "reading" else 1638):
                    held.remove(connection)  # closed by the server
                    connection.close()
            except OSError:
                held.remove(connection)
                connection.close()
    for connection in held:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()


if __name__ == "__main__":
    main()
