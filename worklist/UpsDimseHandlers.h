#pragma once

#include "database/RequestedProcedure.h"
#include "dicom/net/DimseHandler.h"

#include <QString>

class DcmDataset;

// The DIMSE-N operations of the UPS service on workitems. N-CREATE (UPS Push
// only) creates a SCHEDULED workitem; N-SET changes its attributes;
// N-ACTION changes its state (type 1) or asks for its cancellation (type 2);
// N-GET reads it. N-SET, N-ACTION and N-GET are served under UPS Push and
// UPS Pull. Every refusal is answered with its status and the association
// goes on; only a response that cannot be sent ends it.

OFCondition handleUpsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsAction(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleUpsGet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);


// The changes an N-SET data set asks of the workitem uid (a UPS-RS update
// reads its body the same way): the column fields it gives (empty where it
// gives none), the modification time of now, the Transaction UID given and
// every attribute to keep. False when its Scheduled Procedure Step Start
// DateTime is given and is not a date-time.
bool readUpsChanges(DcmDataset &dataset, const QString &uid, const QString &transactionUid,
                    UnifiedProceduresWorklist *changes);
