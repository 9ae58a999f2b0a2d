#!/usr/bin/env python3
"""A scripted HTTP node for the sender tests.

Listens on 127.0.0.1 (port written to <folder>/port), records every request
of every connection as <folder>/c<connection>-r<request>.head and .body, and
answers request n of a connection with the n-th entry of the script (the
last entry for later requests). An entry is an object:
  "pieces": response byte strings (latin-1), sent with a pause between them
  "delay":  seconds to wait before answering
  "hang":   true: never answer (the connection stays open)
  "close":  true: close the connection after the answer
  "drop":   true: close the connection without answering
The script is a list of entries, or {"connections": [script, ...]}: a
script per connection in order (the last one for later connections).
Each connection's end is recorded as <folder>/c<connection>.closed.

"node_stub.py relay <folder> <port> <bytes per second>" instead forwards
every connection to 127.0.0.1:<port>, the client's bytes at that rate.
"""
import json
import os
import socket
import sys
import threading
import time


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, pending
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, pending
        rest += data
    return (head, rest[:length]), rest[length:]


def serve(conn, number, folder, script):
    pending = b""
    index = 0
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                break
            head, body = request
            base = os.path.join(folder, "c%d-r%d" % (number, index))
            with open(base + ".body", "wb") as f:
                f.write(body)
            with open(base + ".head", "wb") as f:
                f.write(head)
            entry = script[min(index, len(script) - 1)]
            index += 1
            if entry.get("hang"):
                while conn.recv(65536):
                    pass
                break
            if entry.get("drop"):
                break
            time.sleep(entry.get("delay", 0))
            for piece in entry["pieces"]:
                conn.sendall(piece.encode("latin-1"))
                time.sleep(0.05)
            if entry.get("close"):
                break
    except OSError:
        pass
    finally:
        conn.close()
        open(os.path.join(folder, "c%d.closed" % number), "w").close()


def pump(source, target, rate):
    try:
        while True:
            data = source.recv(4096 if rate else 65536)
            if not data:
                break
            target.sendall(data)
            if rate:
                time.sleep(len(data) / rate)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(conn, port, rate):
    upstream = socket.create_connection(("127.0.0.1", port))
    threading.Thread(target=pump, args=(conn, upstream, rate), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, conn, 0), daemon=True).start()


def main():
    if sys.argv[1] == "relay":
        folder, port, rate = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        handle = lambda conn, number: relay(conn, port, rate)
    else:
        folder, script_file = sys.argv[1], sys.argv[2]
        with open(script_file) as f:
            script = json.load(f)
        scripts = script["connections"] if isinstance(script, dict) else [script]
        handle = lambda conn, number: threading.Thread(
            target=serve, args=(conn, number, folder, scripts[min(number, len(scripts) - 1)]),
            daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    number = 0
    while True:
        conn, _ = listener.accept()
        handle(conn, number)
        number += 1


if __name__ == "__main__":
    main()
