#!/usr/bin/python3
"""The store tests' raw C-STORE requester (odil): each command names the
Affected SOP Class and Instance UIDs it is given, whatever its data set
carries, as a router that rewrote the one and not the other sends them.

  cstore_requester.py HOST PORT CALLING_AE CALLED_AE REQUESTS.json

REQUESTS is a list of {"file": path, "sopClass": UID (optional),
"sopInstance": UID (optional)}; a UID not given is the data set's. All
requests go over one association, which proposes every SOP class named by
the commands and the data sets; a request goes on the context of its
command's class. Prints a JSON list of {"status", "errorComment"}.
"""
import json
import os
import sys

import odil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from odil_peer import associate  # noqa: E402

C_STORE_RQ = 0x0001
WITH_DATA_SET = 0x0000


def text(data_set, tag):
    return data_set.as_string(tag)[0].decode().rstrip("\0 ")


def main(host, port, calling, called, requests_file):
    requests = []
    with open(requests_file) as listed:
        listed_requests = json.load(listed)
    for request in listed_requests:
        _, data_set = odil.Reader.read_file(request["file"])
        requests.append((request.get("sopClass") or text(data_set, odil.registry.SOPClassUID),
                         request.get("sopInstance") or text(data_set, odil.registry.SOPInstanceUID),
                         data_set))
    classes = []
    for sop_class, _, data_set in requests:
        for uid in (sop_class, text(data_set, odil.registry.SOPClassUID)):
            if uid not in classes:
                classes.append(uid)
    association = associate(host, port, calling, called, classes)

    results = []
    for sop_class, sop_instance, data_set in requests:
        command = odil.DataSet()
        command.add(odil.registry.CommandField, [C_STORE_RQ])
        command.add(odil.registry.MessageID, [association.next_message_id()])
        command.add(odil.registry.AffectedSOPClassUID, [sop_class.encode()])
        command.add(odil.registry.AffectedSOPInstanceUID, [sop_instance.encode()])
        command.add(odil.registry.Priority, [0])
        command.add(odil.registry.CommandDataSetType, [WITH_DATA_SET])
        association.send_message(odil.messages.Message(command, data_set), sop_class)
        response = association.receive_message().get_command_set()
        comment = text(response, odil.registry.ErrorComment) if response.has(odil.registry.ErrorComment) else ""
        results.append({"status": response.as_int(odil.registry.Status)[0], "errorComment": comment})
    association.release()
    print(json.dumps(results))


if __name__ == "__main__":
    main(*sys.argv[1:6])
