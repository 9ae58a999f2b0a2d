#!/usr/bin/python3
"""The worklist tests' MPPS requester (odil), so the server's N-CREATE and
N-SET are checked by a peer that shares no code with it. odil has no
requester class for them: the command sets are built here and sent with
Association.send_message.

  mpps_requester.py HOST PORT CALLING_AE CALLED_AE < REQUESTS.json

REQUESTS is a list of {"command": "create" | "set", "uid": UID or null,
"dataset": {...}, "sopClass": UID (optional, MPPS by default)}; a data set maps keywords to a text, a list of data sets
(a sequence) or null (an empty element). All requests go over one
association, in order. Prints a JSON list of {"status", "affectedUid"}.
"""
import json
import os
import sys

import odil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from odil_peer import associate  # noqa: E402

MPPS = odil.registry.ModalityPerformedProcedureStep
N_CREATE_RQ = 0x0140
N_SET_RQ = 0x0120
NO_DATA_SET = 0x0101
WITH_DATA_SET = 0x0000


def data_set(description):
    result = odil.DataSet()
    for keyword, value in description.items():
        tag = getattr(odil.registry, keyword)
        if value is None:
            result.add(tag)
        elif isinstance(value, list):
            result.add(tag, [data_set(item) for item in value])
        else:
            result.add(tag, [value.encode("utf-8")])
    return result


def command_set(association, request):
    sop_class = request.get("sopClass", MPPS)
    command = odil.DataSet()
    command.add(odil.registry.MessageID, [association.next_message_id()])
    if request["command"] == "create":
        command.add(odil.registry.CommandField, [N_CREATE_RQ])
        command.add(odil.registry.AffectedSOPClassUID, [sop_class])
        if request.get("uid"):
            command.add(odil.registry.AffectedSOPInstanceUID, [request["uid"].encode()])
    else:
        command.add(odil.registry.CommandField, [N_SET_RQ])
        command.add(odil.registry.RequestedSOPClassUID, [sop_class])
        command.add(odil.registry.RequestedSOPInstanceUID, [request["uid"].encode()])
    command.add(odil.registry.CommandDataSetType, [WITH_DATA_SET])
    return command


def main(host, port, calling, called):
    requests = json.load(sys.stdin)
    association = associate(host, port, calling, called, [MPPS])

    results = []
    for request in requests:
        message = odil.messages.Message(command_set(association, request), data_set(request.get("dataset", {})))
        association.send_message(message, MPPS)
        response = association.receive_message().get_command_set()
        affected = ""
        if response.has(odil.registry.AffectedSOPInstanceUID):
            affected = response.as_string(odil.registry.AffectedSOPInstanceUID)[0].decode().rstrip("\0 ")
        results.append({"status": response.as_int(odil.registry.Status)[0], "affectedUid": affected})
    association.release()
    print(json.dumps(results))


if __name__ == "__main__":
    main(*sys.argv[1:5])
