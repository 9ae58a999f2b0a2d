#!/usr/bin/python3
"""Times C-FIND queries with odil: RUNS runs of each query on one association
(after one warm-up), prints one JSON line per query with the number of
matches and the median in seconds.

usage: find_latency.py ups|mwl HOST PORT CALLING CALLED RUNS
  ups: UPS Pull C-FIND, mwl: modality worklist C-FIND, each by Patient ID
  (selective: one patient of a hundred) and by Patient Name "BENCHA*"
  (broad: thirty patients of a hundred)."""
import json
import statistics
import sys
import time

import odil

UPS_PULL = "1.2.840.10008.5.1.4.34.6.3"
MWL_FIND = "1.2.840.10008.5.1.4.31"
PATIENT = "PAT042"
NAMES = "BENCHA*"


def text(value):
    return [value.encode()]


def queries(kind):
    selective, broad = odil.DataSet(), odil.DataSet()
    selective.add(odil.registry.PatientName)
    selective.add(odil.registry.PatientID, text(PATIENT))
    broad.add(odil.registry.PatientName, text(NAMES))
    broad.add(odil.registry.PatientID)
    for query in (selective, broad):
        if kind == "ups":
            query.add(odil.registry.SOPInstanceUID)
            query.add(odil.registry.ProcedureStepState)
            query.add(odil.registry.ScheduledProcedureStepStartDateTime)
        else:
            step = odil.DataSet()
            step.add(odil.registry.ScheduledProcedureStepStartDate)
            step.add(odil.registry.ScheduledProcedureStepStartTime)
            step.add(odil.registry.Modality)
            query.add(odil.registry.ScheduledProcedureStepSequence, [step])
    return {"selective": selective, "broad": broad}


def main():
    kind, host, port, calling, called, runs = sys.argv[1:7]
    sop_class = UPS_PULL if kind == "ups" else MWL_FIND
    association = odil.Association()
    association.set_peer_host(host)
    association.set_peer_port(int(port))
    context = odil.AssociationParameters.PresentationContext(
        1, sop_class, [odil.registry.ExplicitVRLittleEndian, odil.registry.ImplicitVRLittleEndian],
        odil.AssociationParameters.PresentationContext.Role.SCU)
    association.update_parameters().set_calling_ae_title(calling).set_called_ae_title(called) \
        .set_presentation_contexts([context])
    association.associate()
    find = odil.FindSCU(association)
    find.set_affected_sop_class(sop_class)
    for name, query in queries(kind).items():
        matches = len(find.find(query))
        times = []
        for _ in range(int(runs)):
            start = time.perf_counter()
            find.find(query)
            times.append(time.perf_counter() - start)
        print(json.dumps({"query": name, "matches": matches, "median": statistics.median(times)}))
    association.release()


if __name__ == "__main__":
    main()
