#!/usr/bin/env python3
"""Holds loopback ports the way outgoing connections do: for each port given,
a socket bound to 127.0.0.1:PORT and connected to a listener of this process,
so that a server can no longer bind the port (no listener sits on it).
Prints "held" once every port is held, then waits until its input ends."""
import socket
import sys

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
held = []
for port in sys.argv[1:]:
    connection = socket.socket()
    connection.bind(("127.0.0.1", int(port)))
    connection.connect(listener.getsockname())
    held.append((connection, listener.accept()[0]))
print("held", flush=True)
sys.stdin.read()
