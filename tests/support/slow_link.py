#!/usr/bin/env python3
"""A TCP relay that stands for a slow network link.

Usage: slow_link.py LISTEN_PORT TARGET_PORT BYTES_PER_SECOND

Every connection made to LISTEN_PORT on the loopback address is relayed to
TARGET_PORT there. What the target sends comes through at BYTES_PER_SECOND at
most; what the connecting side sends goes through at once. Either side closing
closes the other. It serves until it is killed.
"""
import socket
import sys
import threading
import time


def pump(source, target, rate):
    started = time.monotonic()
    passed = 0
    try:
        while True:
            data = source.recv(16384)
            if not data:
                break
            target.sendall(data)
            if rate:
                passed += len(data)
                ahead = passed / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    for side in (source, target):
        try:
            side.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(client, target_port, rate):
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    for side in (client, server):
        side.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    upstream = threading.Thread(target=pump, args=(client, server, 0), daemon=True)
    upstream.start()
    pump(server, client, rate)
    upstream.join()
    client.close()
    server.close()


def main():
    listen_port, target_port, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(8)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, target_port, rate), daemon=True).start()


if __name__ == "__main__":
    main()
