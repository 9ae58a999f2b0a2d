#!/usr/bin/env python3
"""Prints a loopback port that a server started next can listen on.

Taken from 20000-31999, below the kernel's ephemeral range (32768 and up),
where any outgoing connection of the machine could take the port as its own
before the server binds it; random, so that benches run side by side rarely
meet on one. The tests' own servers take theirs from the same range."""
import random
import socket
import sys

for _ in range(500):
    port = random.randrange(20000, 32000)
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        probe.close()
    print(port)
    sys.exit(0)
sys.exit("free_port.py: no free port in 20000-31999")
