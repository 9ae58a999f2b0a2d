#pragma once

#include "database/AETitle.h"
#include "dicom/net/DimseHandler.h"
#include "dicom/net/GetMoveHandlers.h"

// Query/Retrieve C-GET and C-MOVE on the Store service (Study Root; STUDY,
// SERIES and IMAGE level). Between sub-operations a pending response carries
// the counters; the final response is, as PS3.4 has it: success when every
// sub-operation succeeded, warning (0xB000) when some failed or were answered
// with a warning, 0xA702 when all failed, 0xFE00 after a C-CANCEL; the last
// three of a C-MOVE with the Failed SOP Instance UID List. Nothing selected,
// or a selection or destination that fails, answers 0xC000; an unknown move
// destination 0xA801. When the server stops during the operation, it ends
// between two sub-operations (a C-MOVE's one under way is cut off when it
// outlasts IGetMoveHandler::kStopGraceMs, and counted failed) with 0xA702,
// "unable to perform sub-operations": Completed and Warning count what the
// destination took, Failed the failed sub-operations and the objects not
// sent (a failure response carries no Remaining count), which a C-MOVE's
// Failed SOP Instance UID List names. The final response is the last message
// of the operation on the requester's association.

// The router's handlers.
OFCondition handleCGet(T_ASC_Association *association, T_DIMSE_Message *message,
                       T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition handleCMove(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// C-ECHO probe of a move destination (3 seconds); false for none.
bool checkMoveDestination(const AETitle *destination, int connectionNumber = -1);

// One C-GET or C-MOVE response, as both carry it.
struct RetrieveResponse
{
    DIC_US status = 0;
    bool hasSopClass = false;
    bool hasRemaining = false;
    bool hasCounters = false; // completed, failed and warning
    int remaining = 0;
    int completed = 0;
    int failed = 0;
    int warning = 0;
    DcmDataset *identifier = nullptr; // Failed SOP Instance UID List; the toolkit deletes it once sent
};

// The state of one retrieve request across its responses.
struct RetrieveRequest
{
    IGetMoveHandler *handler = nullptr;
    DIC_US refusal = 0; // a failure status answered at once instead of any sub-operation
    bool initialised = false;
    int connectionNumber = -1;
    // Whether the final response carries the Failed SOP Instance UID List.
    // A C-GET's does not: DCMTK's C-GET requester (DcmSCU, getscu's) reads
    // no data set with a C-GET response, finds it on the association when it
    // asks for the release, and aborts; a C-GET requester knows which
    // objects it got, and the counters tell the rest.
    bool listsFailedInstances = true;
};

// Builds the next response: at the first, selects by the identifier's level
// and UIDs; then sends objects until one succeeds (pending) or none is left
// (final).
RetrieveResponse buildRetrieveResponse(bool cancelled, RetrieveRequest &request, DcmDataset *requestIdentifier);
