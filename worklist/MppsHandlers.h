#pragma once

#include "dicom/net/DimseHandler.h"

#include <QString>

// Modality performed procedure steps on the MWL service. N-CREATE stores the
// performed step with the ids a worklist answer handed out, for every
// scheduled step it names, and moves those steps to IN_PROGRESS (they leave
// the worklist; a COMPLETED one stays completed). N-SET ends the performed
// step, COMPLETED or DISCONTINUED, once; its scheduled steps end with the
// last of their performed steps (see MPPSDAO). Every step that moves raises
// a "mwl-status-changed" event. Every refusal is answered with its status
// and the association goes on; only a data set that cannot be received or a
// response that cannot be sent ends it.

OFCondition handleMppsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                             T_ASC_PresentationContextID presentationContextId, int connectionNumber);

OFCondition handleMppsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The step status stored for a Performed Procedure Step Status: "IN PROGRESS"
// as "IN_PROGRESS", "COMPLETED" and "DISCONTINUED" as they are; empty for
// any other value.
QString stepStatusOfPerformedStatus(const QString &performedStatus);
