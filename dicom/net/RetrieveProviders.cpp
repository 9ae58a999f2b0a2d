/*
 * Answers C-GET and C-MOVE requests by letting the toolkit's provider loop pull one response at a
 * time. handleCGet and handleCMove each put a sub-operation handler and a RetrieveRequest on the
 * stack and pass the latter as callback data. The callback has buildRetrieveResponse decide the
 * next response and copies it into the toolkit's own structure. Progress lives in those two
 * objects, so the selection is made once and each later call carries on where the last one ended.
 * A pending status makes the toolkit call again; another status ends the operation.
 */
#include "dicom/net/RetrieveProviders.h"

#include "core/Logger.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/AssociationParties.h"
#include "dicom/net/CEchoScu.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/QueryKeyFilters.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

// Kept short because the probe runs before the C-MOVE provider starts, and the requester hears
// nothing until then.
const int kDestinationProbeSeconds = 3;

// The UIDs of the level's unique key, split at backslashes keeping empty
// parts (an absent key gives one empty UID, which selects nothing).
QStringList requestedUids(DcmDataset &identifier, int level)
{
    DcmTagKey key;
    switch (level) {
    case 1:
        key = DCM_StudyInstanceUID;
        break;
    case 2:
        key = DCM_SeriesInstanceUID;
        break;
    case 3:
        key = DCM_SOPInstanceUID;
        break;
    default:
        return { QString() };
    }
    OFString text;
    identifier.findAndGetOFStringArray(key, text);
    // A key that is not found leaves the text empty, and splitting that still gives one empty
    // entry. A value such as 1.2\\1.3 gives three entries, the middle one empty.
    QStringList uids = QString::fromLatin1(text.c_str()).split(QLatin1Char('\\'));
    for (QString &uid : uids)
        uid = uid.trimmed();
    return uids;
}

// The Failed SOP Instance UID List of a final response: the failed
// sub-operations, and with withUnsent the objects not sent either.
DcmDataset *failedInstanceList(const RetrieveRequest &request, bool withUnsent = false)
{
    const IGetMoveHandler &handler = *request.handler;
    QStringList uids = handler.failedSopInstanceUids();
    if (withUnsent)
        uids += handler.unsentSopInstanceUids();
    // Null means that the response goes out without a data set.
    if (!request.listsFailedInstances || uids.isEmpty())
        return nullptr;
    auto *identifier = new DcmDataset;
    identifier->putAndInsertString(DCM_FailedSOPInstanceUIDList, uids.join(QLatin1Char('\\')).toLatin1().constData());
    return identifier;
}

// The remaining count is stored even when withRemaining is false, since the stop branch of
// buildRetrieveResponse adds it to the failures. It is held at zero or above because copyResponse
// casts it to an unsigned 16-bit field, where -1 would read 65535.
void setCounters(RetrieveResponse *response, const IGetMoveHandler &handler, bool withRemaining)
{
    response->hasCounters = true;
    response->hasRemaining = withRemaining;
    response->remaining = std::max(handler.remainingCount, 0);
    response->completed = handler.completedCount;
    response->failed = handler.failedCount;
    response->warning = handler.warningCount;
}

// The option flags of the C-GET and C-MOVE responses, which share a layout.
template<typename Response> struct ResponseFlags;
// Remaining has a flag of its own because final responses other than a cancel leave it out while
// still sending the other three counters.
template<> struct ResponseFlags<T_DIMSE_C_GetRSP>
{
    static constexpr unsigned sopClass = O_GET_AFFECTEDSOPCLASSUID;
    static constexpr unsigned remaining = O_GET_NUMBEROFREMAININGSUBOPERATIONS;
    static constexpr unsigned counters
        = O_GET_NUMBEROFCOMPLETEDSUBOPERATIONS | O_GET_NUMBEROFFAILEDSUBOPERATIONS | O_GET_NUMBEROFWARNINGSUBOPERATIONS;
};
template<> struct ResponseFlags<T_DIMSE_C_MoveRSP>
{
    static constexpr unsigned sopClass = O_MOVE_AFFECTEDSOPCLASSUID;
    static constexpr unsigned remaining = O_MOVE_NUMBEROFREMAININGSUBOPERATIONS;
    static constexpr unsigned counters = O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS | O_MOVE_NUMBEROFFAILEDSUBOPERATIONS
        | O_MOVE_NUMBEROFWARNINGSUBOPERATIONS;
};

template<typename Response> void copyResponse(const RetrieveResponse &built, const char *sopClass, Response *response)
{
    response->DimseStatus = built.status;
    // The toolkit encodes an optional field only when its bit is set here, so each block below
    // sets value and bit together.
    response->opts = 0;
    if (built.hasSopClass) {
        OFStandard::strlcpy(response->AffectedSOPClassUID, sopClass, sizeof(response->AffectedSOPClassUID));
        response->opts |= ResponseFlags<Response>::sopClass;
    }
    if (built.hasRemaining) {
        response->NumberOfRemainingSubOperations = DIC_US(built.remaining);
        response->opts |= ResponseFlags<Response>::remaining;
    }
    if (built.hasCounters) {
        response->NumberOfCompletedSubOperations = DIC_US(built.completed);
        response->NumberOfFailedSubOperations = DIC_US(built.failed);
        response->NumberOfWarningSubOperations = DIC_US(built.warning);
        response->opts |= ResponseFlags<Response>::counters;
    }
}

// The toolkit's C-GET and C-MOVE provider callback: builds the next response
// of the request in the callback data.
template<typename Request, typename Response>
void retrieveCallback(void *callbackData, OFBool cancelled, Request *request, DcmDataset *requestIdentifiers,
                      int responseCount, Response *response, DcmDataset **statusDetail,
                      DcmDataset **responseIdentifiers)
{
    // The response count is not needed: the request's initialised flag marks the first call, and
    // the handler keeps the position.
    Q_UNUSED(responseCount)
    Q_UNUSED(statusDetail)
    auto *state = static_cast<RetrieveRequest *>(callbackData);
    const RetrieveResponse built = buildRetrieveResponse(cancelled, *state, requestIdentifiers);
    copyResponse(built, request->AffectedSOPClassUID, response);
    *responseIdentifiers = built.identifier;
}

} // namespace

// The order of the checks matters: refusal, cancel, selection, then sending. For three objects of
// which the second fails, the first call sends one and answers pending, the second call passes
// over the failure, sends the third and answers pending, and the third call finds none left and
// answers 0xB000 with two completed and one failed.
RetrieveResponse buildRetrieveResponse(bool cancelled, RetrieveRequest &request, DcmDataset *requestIdentifier)
{
    RetrieveResponse response;
    IGetMoveHandler &handler = *request.handler;
    // Tested before the handler is used, as a refused C-MOVE has a handler built without a
    // destination.
    if (request.refusal != 0) {
        response.status = request.refusal;
        return response;
    }
    // A cancel can come from the toolkit's flag or from the handler itself. Objects not yet sent
    // stay in the Remaining count here, so the list names only the failed ones.
    if (cancelled || handler.cancelRequested()) {
        response.status = STATUS_GET_Cancel_SubOperationsTerminatedDueToCancelIndication; // 0xFE00, as for C-MOVE
        setCounters(&response, handler, true);
        response.identifier = failedInstanceList(request);
        return response;
    }
    if (!request.initialised) {
        // Set before the selection runs, so that a failed selection is not tried again.
        request.initialised = true;
        // A missing identifier gives level 4, outside the three levels that have a unique key, and
        // an empty UID list; initByUids still gets the last word.
        const int level = requestIdentifier ? readQueryRetrieveLevel(*requestIdentifier) : 4;
        const QStringList uids = requestIdentifier ? requestedUids(*requestIdentifier, level) : QStringList();
        if (!handler.initByUids(level, uids, requestIdentifier)) {
            response.status = STATUS_GET_Failed_UnableToProcess; // 0xC000
            return response;
        }
    }

    // A failed object gets no response of its own: the loop goes straight on to the next one, and
    // the failure shows in the counters of the response that follows. It ends when sendNext
    // reports an object sent, a stop or nothing left.
    int result = IGetMoveHandler::SendFailed;
    do
        result = handler.sendNext();
    while (result == IGetMoveHandler::SendFailed);

    if (result == IGetMoveHandler::Stopped) {
        // The server is stopping: the objects left are not sent, and the
        // requester hears so now, with what was done, rather than losing the
        // association when the stop's bound ends. A failure response carries
        // no Remaining count (the toolkit leaves it out): the sub-operations
        // not performed are counted failed, and listed.
        LogRecord(LogLevel::Info, request.connectionNumber, LogCategory::DicomCore)
            << " The server is stopping: " << std::max(handler.remainingCount, 0) << " of " << handler.objectCount()
            << " sub-operations not performed. Sending FAILURE status";
        response.status = STATUS_GET_Refused_OutOfResourcesSubOperations; // 0xA702, as for C-MOVE
        response.hasSopClass = true;
        setCounters(&response, handler, false);
        // With 4 completed, 1 failed and 5 remaining, the response says 6 failed. The list below
        // is built with the unsent objects too, so that it matches this raised count.
        response.failed += response.remaining;
        response.remaining = 0;
        response.identifier = failedInstanceList(request, true);
        return response;
    }
    // One object has gone out, so control returns to the toolkit, which sends this response and
    // calls back for the next object.
    if (result == IGetMoveHandler::Sent) {
        LogRecord(LogLevel::Trace, request.connectionNumber, LogCategory::DicomCore) << " Sending PENDING status";
        response.status = STATUS_Pending;
        response.hasSopClass = true;
        setCounters(&response, handler, true);
        return response;
    }
    // From here on no object is left, and the counters alone choose between success, failure and
    // warning.
    setCounters(&response, handler, false);
    if (handler.failedCount == 0 && handler.warningCount == 0) {
        LogRecord(LogLevel::Trace, request.connectionNumber, LogCategory::DicomCore) << " Sending SUCCESS status";
        response.status = STATUS_Success;
        return response;
    }
    response.hasSopClass = true;
    response.identifier = failedInstanceList(request);
    // An object answered with a warning counts as delivered. With 3 failed and nothing else the
    // status is 0xA702; with 2 failed and 1 warning it is 0xB000.
    if (handler.completedCount == 0 && handler.warningCount == 0) {
        LogRecord(LogLevel::Trace, request.connectionNumber, LogCategory::DicomCore) << " Sending FAILURE status";
        response.status = STATUS_GET_Refused_OutOfResourcesSubOperations; // 0xA702, as for C-MOVE
        return response;
    }
    LogRecord(LogLevel::Trace, request.connectionNumber, LogCategory::DicomCore) << " Sending WARNING status";
    response.status = STATUS_GET_Warning_SubOperationsCompleteOneOrMoreFailures; // 0xB000, as for C-MOVE
    return response;
}

// The null test comes first so that the probe is only run with a real entry. Both failures give
// the caller the same false; only the log tells them apart.
bool checkMoveDestination(const AETitle *destination, int connectionNumber)
{
    if (!destination) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::StoreService)
            << " C-Move: Cannot find destination AETitle";
        return false;
    }
    QString message;
    if (!performCEcho(destination, message, kDestinationProbeSeconds)) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::StoreService)
            << " C-Move: Client with destination AETitle is not available";
        return false;
    }
    return true;
}

OFCondition handleCGet(T_ASC_Association *association, T_DIMSE_Message *message,
                       T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    T_DIMSE_C_GetRQ &get = message->msg.CGetRQ;
    // The handler works on the requester's own association, so no destination has to be looked up
    // or probed as for a C-MOVE.
    CGetHandler handler(association, presentationContextId, get.MessageID);
    handler.setConnectionNumber(connectionNumber);
    handler.setStopFlag(Dicom::servedServiceStopFlag());
    // The last value turns the failed instance list off for C-GET. Handler and request may live on
    // the stack because the provider returns only after its last callback.
    RetrieveRequest request { &handler, 0, false, connectionNumber, false };
    const OFCondition condition = DIMSE_getProvider(association, presentationContextId, &get,
                                                    retrieveCallback<T_DIMSE_C_GetRQ, T_DIMSE_C_GetRSP>, &request,
                                                    DIMSE_NONBLOCKING, Dicom::dimseTimeout());
    // A bad condition means that the exchange itself broke down. A failure status that was
    // delivered to the requester still leaves the condition good.
    if (condition.bad())
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::StoreService)
            << " C-GET provider failed. Text: " << condition.text();
    return condition;
}

OFCondition handleCMove(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    T_DIMSE_C_MoveRQ &move = message->msg.CMoveRQ;
    // Padding is trimmed before the cut to 16 characters, the longest an AE title may be, so that
    // leading spaces do not use up part of the title.
    const QString destinationTitle = QString::fromLocal8Bit(move.MoveDestination).trimmed().left(16);
    // Both entries are held in local pointers until the provider returns, because the handler is
    // given only their raw addresses.
    const AETitlePtr destination = AETitlesCache::instance().findByTitle(destinationTitle);
    const AETitlePtr calling
        = AETitlesCache::instance().findByTitle(Dicom::associationParties(association).callingTitle);

    // A request that cannot be served is answered with a failure status, so
    // that the requester learns why instead of losing the association.
    DIC_US refusal = 0;
    // An unknown destination takes precedence over an unknown caller. Either one sets refusal,
    // which also keeps the probe below from running on a null destination.
    if (!destination) {
        LogRecord(LogLevel::Info, connectionNumber, LogCategory::StoreService)
            << " C-Move: Called AE Title was not found. Cannot execute C-MOVE command";
        refusal = STATUS_MOVE_Refused_MoveDestinationUnknown;
    } else if (!calling) {
        LogRecord(LogLevel::Info, connectionNumber, LogCategory::StoreService)
            << " C-Move: Calling AE Title was not found. Cannot execute C-MOVE command";
        refusal = STATUS_MOVE_Failed_UnableToProcess;
    }

    // A destination that does not answer the probe gets no sub-operation
    // (an empty destination fails the selection with 0xC000).
    const bool reachable = refusal == 0 && checkMoveDestination(destination.get(), connectionNumber);
    if (reachable)
        LogRecord(LogLevel::Debug, connectionNumber, LogCategory::StoreService)
            << " C-Move: try to move to " << destination->aeTitle;

    // An unreachable destination is passed as null with refusal left at zero, so the failure
    // arises in initByUids at the first callback.
    CMoveHandler handler(reachable ? destination.get() : nullptr, calling.get(), move.MessageID);
    handler.setConnectionNumber(connectionNumber);
    handler.setStopFlag(Dicom::servedServiceStopFlag());
    // Even a refused move goes through the provider, since that is what reads the request's
    // identifier off the association and sends the answer.
    RetrieveRequest request { &handler, refusal, false, connectionNumber, true };
    const OFCondition condition = DIMSE_moveProvider(association, presentationContextId, &move,
                                                     retrieveCallback<T_DIMSE_C_MoveRQ, T_DIMSE_C_MoveRSP>, &request,
                                                     DIMSE_NONBLOCKING, Dicom::dimseTimeout());
    if (condition.bad())
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::StoreService)
            << " C-MOVE provider failed. Text: " << condition.text();
    return condition;
}
