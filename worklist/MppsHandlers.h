#pragma once

#include "dicom/net/DimseHandler.h"

#include <QString>

// Modality performed procedure steps on the MWL service. N-CREATE stores the
// performed step with the ids a worklist answer handed out and moves its
// scheduled step to IN_PROGRESS (the step leaves the worklist); N-SET moves
// a step in progress to COMPLETED or DISCONTINUED. Every change raises a
// "mwl-status-changed" event. Every refusal is answered with its status and
// the association goes on; only a data set that cannot be received or a
// response that cannot be sent ends it.

OFCondition handleMppsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                             T_ASC_PresentationContextID presentationContextId, int connectionNumber);

OFCondition handleMppsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The step status stored for a Performed Procedure Step Status: "IN PROGRESS"
// as "IN_PROGRESS", "COMPLETED" and "DISCONTINUED" as they are; empty for
// any other value.
QString stepStatusOfPerformedStatus(const QString &performedStatus);
