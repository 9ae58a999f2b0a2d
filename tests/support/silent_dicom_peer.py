#!/usr/bin/env python3
"""A DICOM peer that accepts every association and then never answers.

Usage: silent_dicom_peer.py PORT

It accepts each proposed presentation context with its first transfer syntax,
prints "associated" once per association, and then reads and ignores every
PDU (C-ECHO, release, anything) until the caller closes the connection.
"""
import socket
import struct
import sys
import threading


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        piece = connection.recv(size - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def read_pdu(connection):
    head = read_exactly(connection, 6)
    pdu_type, length = head[0], struct.unpack(">I", head[2:6])[0]
    return pdu_type, read_exactly(connection, length)


def item(item_type, body):
    return struct.pack(">BBH", item_type, 0, len(body)) + body


def accept_answer(request):
    called, calling = request[4:20], request[20:36]
    items = request[68:]
    answer_items = b""
    position = 0
    while position + 4 <= len(items):
        item_type = items[position]
        length = struct.unpack(">H", items[position + 2:position + 4])[0]
        body = items[position + 4:position + 4 + length]
        position += 4 + length
        if item_type == 0x10:
            answer_items += item(0x10, body)
        elif item_type == 0x20:
            context_id = body[0]
            syntaxes = []
            sub = 4
            while sub + 4 <= len(body):
                sub_type = body[sub]
                sub_length = struct.unpack(">H", body[sub + 2:sub + 4])[0]
                if sub_type == 0x40:
                    syntaxes.append(body[sub + 4:sub + 4 + sub_length])
                sub += 4 + sub_length
            answer_items += item(0x21, bytes([context_id, 0, 0, 0]) + item(0x40, syntaxes[0]))
    answer_items += item(0x50, item(0x51, struct.pack(">I", 16384)))
    body = struct.pack(">HH", 1, 0) + called + calling + bytes(32) + answer_items
    return struct.pack(">BBI", 0x02, 0, len(body)) + body


def serve(connection):
    with connection:
        try:
            pdu_type, request = read_pdu(connection)
            if pdu_type != 0x01:
                return
            connection.sendall(accept_answer(request))
            print("associated", flush=True)
            while True:
                read_pdu(connection)
        except (ConnectionError, OSError):
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
