#!/usr/bin/python3
"""The transport floor of the download benches: answers every GET with the
given files one after the other as one Content-Length body, sent with
sendfile (no copy through the process), so curl of it costs what loopback
TCP and curl's own reading cost. Prints its port, then serves until killed.

usage: sendfile_server.py FILE..."""
import os
import socket
import sys

paths = sys.argv[1:]
total = sum(os.path.getsize(path) for path in paths)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        piece = connection.recv(65536)
        if not piece:
            break
        request += piece
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % total)
    for path in paths:
        with open(path, "rb") as f:
            size, offset = os.path.getsize(path), 0
            while offset < size:
                offset += os.sendfile(connection.fileno(), f.fileno(), offset, size - offset)
    connection.close()
