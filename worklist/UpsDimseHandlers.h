#pragma once

#include "dicom/net/DimseHandler.h"

#include <QString>

// The DIMSE-N operations of the UPS service on workitems. N-CREATE (UPS Push
// only) creates a SCHEDULED workitem; N-SET changes its attributes;
// N-ACTION changes its state (type 1) or asks for its cancellation (type 2);
// N-GET reads it. N-SET, N-ACTION and N-GET are served under UPS Push and
// UPS Pull. Every refusal is answered with its status and the association
// goes on; only an N-CREATE that lacks a required attribute ends it after
// its 0x0120, and a response that cannot be sent.

OFCondition handleUpsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsAction(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsGet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);

