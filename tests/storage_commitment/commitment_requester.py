#!/usr/bin/python3
"""A storage commitment requester on odil, so that the server's provider is
checked by a peer that shares no code with it. odil has no requester class
for the Push Model: the N-ACTION is built here and sent with
Association.send_message, and the N-EVENT-REPORT is taken on an association
that the server opens to LISTEN_PORT, as a modality takes it.

  commitment_requester.py HOST PORT CALLING_AE CALLED_AE LISTEN_PORT REQUEST.json RESULT.json

REQUEST is {"transactionUid": UID, "references": [[SOP class UID, SOP
instance UID], ...]}, sent in that order. RESULT gets {"actionStatus",
"eventTypeId", "transactionUid", "referenced": [[class,
instance], ...], "failed": [[class, instance, reason], ...]} in the order of
the report; "eventTypeId" is 0 when no report came within a minute.
"""
import json
import multiprocessing
import os
import sys
import time

import odil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from odil_peer import associate  # noqa: E402

PUSH_MODEL = odil.registry.StorageCommitmentPushModel
PUSH_MODEL_INSTANCE = odil.registry.StorageCommitmentPushModelInstance
N_ACTION_RQ = 0x0130
N_EVENT_REPORT_RQ = 0x0100
N_EVENT_REPORT_RSP = 0x8100
WITH_DATA_SET = 0x0000
NO_DATA_SET = 0x0101


def text(data_set, tag):
    if not data_set.has(tag) or data_set.empty(tag):
        return ""
    return data_set.as_string(tag)[0].decode().rstrip("\0 ")


def items(data_set, tag):
    return list(data_set.as_data_set(tag)) if data_set.has(tag) else []


def listening(port):
    """Whether a socket listens on the port (the report's listener is up)."""
    wanted = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in lines.readlines()[1:]:
                    fields = line.split()
                    if fields[1].endswith(wanted) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def take_report(port, results):
    """Takes one N-EVENT-REPORT on an association the server opens."""
    association = odil.Association()
    association.receive_association("v4", port)
    message = association.receive_message()
    command = message.get_command_set()
    report = message.get_data_set() if message.has_data_set() else odil.DataSet()
    answer = odil.DataSet()
    answer.add(odil.registry.CommandField, [N_EVENT_REPORT_RSP])
    answer.add(odil.registry.MessageIDBeingRespondedTo, [command.as_int(odil.registry.MessageID)[0]])
    answer.add(odil.registry.AffectedSOPClassUID, [PUSH_MODEL])
    answer.add(odil.registry.AffectedSOPInstanceUID, [PUSH_MODEL_INSTANCE])
    answer.add(odil.registry.EventTypeID, [command.as_int(odil.registry.EventTypeID)[0]])
    answer.add(odil.registry.CommandDataSetType, [NO_DATA_SET])
    answer.add(odil.registry.Status, [0])
    association.send_message(odil.messages.Message(answer), PUSH_MODEL)
    try:
        association.receive_message()
    except (odil.AssociationReleased, odil.AssociationAborted):
        pass
    results.put({
        "eventTypeId": command.as_int(odil.registry.EventTypeID)[0],
        "transactionUid": text(report, odil.registry.TransactionUID),
        "referenced": [[text(item, odil.registry.ReferencedSOPClassUID),
                        text(item, odil.registry.ReferencedSOPInstanceUID)]
                       for item in items(report, odil.registry.ReferencedSOPSequence)],
        "failed": [[text(item, odil.registry.ReferencedSOPClassUID),
                    text(item, odil.registry.ReferencedSOPInstanceUID),
                    item.as_int(odil.registry.FailureReason)[0] if item.has(odil.registry.FailureReason) else 0]
                   for item in items(report, odil.registry.FailedSOPSequence)],
    })


def request_commitment(host, port, calling, called, request):
    """Sends the N-ACTION; the status of its response."""
    association = associate(host, port, calling, called, [PUSH_MODEL])
    command = odil.DataSet()
    command.add(odil.registry.CommandField, [N_ACTION_RQ])
    command.add(odil.registry.MessageID, [association.next_message_id()])
    command.add(odil.registry.RequestedSOPClassUID, [PUSH_MODEL])
    command.add(odil.registry.RequestedSOPInstanceUID, [PUSH_MODEL_INSTANCE])
    command.add(odil.registry.ActionTypeID, [1])
    command.add(odil.registry.CommandDataSetType, [WITH_DATA_SET])
    data_set = odil.DataSet()
    data_set.add(odil.registry.TransactionUID, [request["transactionUid"].encode()])
    references = []
    for sop_class, sop_instance in request["references"]:
        item = odil.DataSet()
        item.add(odil.registry.ReferencedSOPClassUID, [sop_class.encode()])
        item.add(odil.registry.ReferencedSOPInstanceUID, [sop_instance.encode()])
        references.append(item)
    data_set.add(odil.registry.ReferencedSOPSequence, references)
    association.send_message(odil.messages.Message(command, data_set), PUSH_MODEL)
    status = association.receive_message().get_command_set().as_int(odil.registry.Status)[0]
    association.release()
    return status


def main(host, port, calling, called, listen_port, request_file, result_file):
    with open(request_file) as source:
        request = json.load(source)
    listen_port = int(listen_port)
    # odil blocks with the interpreter held: the report is taken in a process
    # of its own, listening before the request goes out.
    results = multiprocessing.Queue()
    receiver = multiprocessing.Process(target=take_report, args=(listen_port, results), daemon=True)
    receiver.start()
    deadline = time.monotonic() + 30
    while not listening(listen_port) and time.monotonic() < deadline:
        time.sleep(0.01)
    result = {"actionStatus": request_commitment(host, port, calling, called, request), "eventTypeId": 0,
              "transactionUid": "", "referenced": [], "failed": []}
    try:
        result.update(results.get(timeout=60))
    except Exception:
        pass
    receiver.terminate()
    with open(result_file, "w") as target:
        json.dump(result, target)


if __name__ == "__main__":
    main(*sys.argv[1:8])
