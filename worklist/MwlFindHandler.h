#pragma once

#include "database/RequestedProcedure.h"
#include "dicom/net/DimseHandler.h"

#include <QVector>

#include <memory>

// Modality worklist C-FIND on the MWL service. The first callback reads the
// request identifier and runs one search of the scheduled steps (only steps
// in SCHEDULED are offered); every later one answers one step with a
// worklist item in UTF-8 ("ISO_IR 192"). Statuses: 0xFF00 per step, 0x0000
// at the end, 0xFE00 after a C-CANCEL, 0xA900 for a date key that is not a
// DICOM date or range, 0xC000 when the search fails; the association goes on.
// A Query/Retrieve Level in a worklist identifier is ignored.

// The state of one C-FIND request, from the first callback to the last; the
// modality worklist and the UPS C-FIND share it and its callback.
struct WorklistFindContext
{
    int connectionNumber = -1;
    bool ups = false; // a UPS C-FIND (workitems) rather than a worklist one
    // The matches, one step each, in the store's order; empty until searched.
    QVector<ScheduledProceduresWorklist> worklists;
    QVector<UnifiedProceduresWorklist> workitems;
    // The keys of the request, each of which every answer carries.
    std::shared_ptr<DcmDataset> requestKeys;
    // The status of a search that returned false.
    Uint16 failureStatus = STATUS_FIND_Failed_UnableToProcess;

    // Fills worklists; false when the request cannot be answered.
    bool searchMwl(DcmDataset &requestIdentifier);
    // A pending response with the item of match number responseCount (from 1).
    bool nextMwlResponse(T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier, int responseCount) const;
    // The same for workitems of every state (the UPS store, fuzzy names).
    bool searchUps(DcmDataset &requestIdentifier);
    bool nextUpsResponse(T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier, int responseCount) const;

    const char *logCategory() const;
};

// The router's handler of C-FIND-RQ: runs the toolkit's C-FIND provider with
// mwlFindCallback and returns its condition.
OFCondition handleMwlFind(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The UPS service's handler of C-FIND-RQ, with the same callback.
OFCondition handleUpsFind(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The provider's callback; callbackData is the WorklistFindContext.
void mwlFindCallback(void *callbackData, OFBool cancelled, T_DIMSE_C_FindRQ *request, DcmDataset *requestIdentifier,
                     int responseCount, T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier,
                     DcmDataset **statusDetail);
