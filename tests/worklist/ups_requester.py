#!/usr/bin/python3
"""The UPS tests' requester (odil), so the server's UPS operations are checked
by a peer that shares no code with it. odil has no requester for N-CREATE,
N-ACTION or N-GET: every command set is built here and sent with
Association.send_message; the data sets that come back are read with pydicom.

  ups_requester.py HOST PORT CALLING_AE CALLED_AE < REQUESTS.json

REQUESTS is a list of {"command": "create" | "set" | "action" | "get" |
"find", "uid": UID or null, "actionType": n, "sopClass": "push" | "pull" |
a UID (the command's SOP class; default push, find pull), "dataset": {...}},
or {"command": "cancel", "messageId": n} (a C-CANCEL, which gets no response;
without messageId it names the request before it: {"sent": true}), or
{"command": "release"} (the association is released there: {"released":
true or false}).
A data set maps keywords to a text, a list of data sets (a sequence) or null
(an empty element; so is an empty list). All requests go over one
association, in order. Prints a
JSON list of {"status", "affectedUid", "dataset" (pydicom's JSON form or
null), "matches" (find: one per pending response)}; when the server has
closed the association the list ends with {"closed": true}.

  ups_requester.py claim HOST PORT CALLING_AE CALLED_AE WORKERS < UIDS.json

Starts WORKERS processes, each on its own association; for every UID they
wait for each other and then all move the workitem to IN_PROGRESS at once,
each with a Transaction UID of its own. Prints, per UID, the list of
{"transactionUid", "status"}.
"""
import json
import multiprocessing
import os
import sys

import odil
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import odil_peer  # noqa: E402

PUSH = "1.2.840.10008.5.1.4.34.6.1"
PULL = "1.2.840.10008.5.1.4.34.6.3"
COMMANDS = {"create": 0x0140, "set": 0x0120, "action": 0x0130, "get": 0x0110, "find": 0x0020}
NO_DATA_SET = 0x0101
WITH_DATA_SET = 0x0000
PENDING = (0xFF00, 0xFF01)


REALS = {"DS", "FL", "FD"}
INTEGERS = {"IS", "SS", "US", "SL", "UL", "SV", "UV"}


def add_text(result, tag, value):
    """A text value; numbers (DS, IS, US...) in the form their VR takes."""
    result.add(tag)
    vr = str(result.get_vr(tag)).split(".")[-1]
    result.remove(tag)
    if vr in REALS:
        result.add(tag, [float(value)])
    elif vr in INTEGERS:
        result.add(tag, [int(value)])
    else:
        result.add(tag, [value.encode("utf-8")])


def data_set(description):
    result = odil.DataSet()
    for keyword, value in description.items():
        tag = getattr(odil.registry, keyword)
        if value is None or value == []:
            result.add(tag)
        elif isinstance(value, list):
            result.add(tag, [data_set(item) for item in value])
        else:
            add_text(result, tag, value)
    return result


def sop_class(request):
    name = request.get("sopClass", "pull" if request["command"] == "find" else "push")
    return {"push": PUSH, "pull": PULL}.get(name, name)


last_message_id = 0


def command_set(association, request):
    global last_message_id
    command = odil.DataSet()
    kind = request["command"]
    last_message_id = association.next_message_id()
    command.add(odil.registry.MessageID, [last_message_id])
    command.add(odil.registry.CommandField, [COMMANDS[kind]])
    uid = (request.get("uid") or "").encode()
    if kind in ("create", "find"):
        command.add(odil.registry.AffectedSOPClassUID, [sop_class(request)])
        if kind == "create" and uid:
            command.add(odil.registry.AffectedSOPInstanceUID, [uid])
        if kind == "find":
            command.add(odil.registry.Priority, [0])
    else:
        command.add(odil.registry.RequestedSOPClassUID, [sop_class(request)])
        command.add(odil.registry.RequestedSOPInstanceUID, [uid])
    if kind == "action":
        command.add(odil.registry.ActionTypeID, [request.get("actionType", 1)])
    with_data = kind != "get" and "dataset" in request
    command.add(odil.registry.CommandDataSetType, [WITH_DATA_SET if with_data else NO_DATA_SET])
    return command, with_data


def as_pydicom(data):
    """The data set as pydicom reads it, in pydicom's JSON form."""
    if data is None:
        return None
    return pydicom.Dataset.from_json(odil.as_json(data)).to_json_dict()


def associate(host, port, calling, called):
    return odil_peer.associate(host, port, calling, called, [PUSH, PULL])


def response_data(message):
    return message.get_data_set() if message.has_data_set() else None


def send_cancel(association, request):
    command = odil.DataSet()
    command.add(odil.registry.CommandField, [0x0FFF])
    command.add(odil.registry.MessageIDBeingRespondedTo, [request.get("messageId", last_message_id)])
    command.add(odil.registry.CommandDataSetType, [NO_DATA_SET])
    association.send_message(odil.messages.Message(command), PULL)
    return {"sent": True}


def release(association):
    try:
        association.release()
        return {"released": True}
    except Exception as error:
        return {"released": False, "error": str(error)}


def send(association, request):
    if request["command"] == "cancel":
        return send_cancel(association, request)
    if request["command"] == "release":
        return release(association)
    command, with_data = command_set(association, request)
    data = data_set(request.get("dataset", {})) if with_data else None
    message = odil.messages.Message(command, data) if data is not None else odil.messages.Message(command)
    abstract = PULL if request["command"] == "find" or request.get("sopClass") == "pull" else PUSH
    association.send_message(message, abstract)
    matches = []
    while True:
        response = association.receive_message()
        status = response.get_command_set().as_int(odil.registry.Status)[0]
        if request["command"] == "find" and status in PENDING:
            matches.append(as_pydicom(response_data(response)))
            continue
        break
    command_set_back = response.get_command_set()
    affected = ""
    if command_set_back.has(odil.registry.AffectedSOPInstanceUID) \
            and not command_set_back.empty(odil.registry.AffectedSOPInstanceUID):
        affected = command_set_back.as_string(odil.registry.AffectedSOPInstanceUID)[0].decode().rstrip("\0 ")
    result = {"status": status, "affectedUid": affected, "dataset": as_pydicom(response_data(response))}
    if request["command"] == "find":
        result["matches"] = matches
    return result


def run_requests(host, port, calling, called):
    requests = json.load(sys.stdin)
    association = associate(host, port, calling, called)
    results = []
    for request in requests:
        try:
            results.append(send(association, request))
        except Exception as error:
            results.append({"closed": True, "error": str(error)})
            break
    if association.is_associated():
        try:
            association.release()
        except Exception:
            pass
    print(json.dumps(results))


def claimer(host, port, calling, called, uids, index, barrier, queue):
    stage = "associating"
    try:
        association = associate(host, port, calling, called)
        for number, uid in enumerate(uids):
            stage = "claim %d" % number
            transaction = "2.25.%d%03d" % (number + 1, index + 1)
            barrier.wait(timeout=60)
            result = send(association, {"command": "action", "actionType": 1, "uid": uid, "sopClass": "pull",
                                        "dataset": {"TransactionUID": transaction,
                                                    "ProcedureStepState": "IN_PROGRESS"}})
            queue.put((uid, {"transactionUid": transaction, "status": result["status"]}))
        association.release()
    except Exception as error:  # reported by the parent
        queue.put((None, "worker %d at %s: %r" % (index, stage, error)))


def run_claims(host, port, calling, called, workers):
    """One process per performer, each on its own association; they wait
    for each other before every workitem and then claim it at once."""
    uids = json.load(sys.stdin)
    workers = int(workers)
    # Fresh interpreters: odil's state does not survive a fork.
    spawn = multiprocessing.get_context("spawn")
    barrier = spawn.Barrier(workers)
    queue = spawn.Queue()
    processes = [spawn.Process(target=claimer, args=(host, port, calling, called, uids, i, barrier, queue))
                 for i in range(workers)]
    for process in processes:
        process.start()
    results = {uid: [] for uid in uids}
    for _ in range(workers * len(uids)):
        uid, outcome = queue.get(timeout=120)
        if uid is None:
            for process in processes:
                process.terminate()
            sys.exit("claimer failed: " + outcome)
        results[uid].append(outcome)
    for process in processes:
        process.join()
    print(json.dumps(results))


if __name__ == "__main__":
    if sys.argv[1] == "claim":
        run_claims(*sys.argv[2:7])
    else:
        run_requests(*sys.argv[1:5])
