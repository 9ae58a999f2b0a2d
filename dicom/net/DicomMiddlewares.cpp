/*
 * Serves DIMSE commands through middlewares that either let a command go on down the chain or end
 * its way there with a condition. Logging lets each command pass, the router runs the handler it
 * finds in its map, and the last one takes whatever reaches it, so it has to stand after the
 * router. For such a command the failure path first reads past any data set, then builds a
 * response from the request and sends it. That order keeps the association in step for the next
 * command.
 */
#include "dicom/net/DicomMiddlewares.h"

#include "dicom/net/AssociationParties.h"

#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/DimseCommands.h"

#include <QElapsedTimer>

#include <cstring>

using namespace Dicom;

namespace {

// N is deduced from the destination array, so the bound cannot drift from the field's real size,
// and a plain pointer as target does not compile. A longer source is cut and still terminated: a
// 65-byte field keeps at most 64 characters.
template<size_t N> void copyUid(char (&target)[N], const char *source)
{
    OFStandard::strlcpy(target, source, N);
}

// The response fields every failure response shares.
template<typename Response> void setCommon(Response &response, DIC_US messageId, unsigned short status)
{
    // Works for each response struct because they name these three members alike. The data set
    // type must stay null here, as answerWithFailure sends no data object after the command.
    response.MessageIDBeingRespondedTo = messageId;
    response.DataSetType = DIMSE_DATASET_NULL;
    response.DimseStatus = status;
}

} // namespace

MiddlewareResult LogMiddleware::handle(T_ASC_Association *association, T_DIMSE_Message *message,
                                       T_ASC_PresentationContextID, int connectionNumber)
{
    // An AE title has at most 16 characters, plus the terminator. Both buffers start zeroed, so
    // the log line prints an empty text if a call leaves one unfilled.
    char callingTitle[17] = {};
    ASC_getAPTitles(association->params, callingTitle, sizeof callingTitle, nullptr, 0, nullptr, 0);
    char peerAddress[128] = {};
    ASC_getPresentationAddresses(association->params, peerAddress, sizeof peerAddress, nullptr, 0);
    connectionLog(qInfo(), serviceName, connectionNumber) << " command: " << dimseCommandName(message->CommandField)
                                                          << " from " << peerAddress << " (" << callingTitle << ")";
    return MiddlewareResult::goOn();
}

// No lock guards the map, while handle() looks it up on the threads of the connections, so
// registering must be over before commands arrive.
void Router::addHandler(int commandField, DimseHandler handler)
{
    handlers[commandField] = std::move(handler);
}

MiddlewareResult Router::handle(T_ASC_Association *association, T_DIMSE_Message *message,
                                T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    // A lookup with find() leaves the map unchanged; operator[] would insert an empty entry for an
    // unknown command while other connections may be reading.
    const auto entry = handlers.find(int(message->CommandField));
    // An empty handler counts as none, so registering one sends the command on to the next
    // middleware.
    if (entry == handlers.end() || !entry->second)
        return MiddlewareResult::goOn();

    // Taken before the call, so both log lines carry the same name even if the handler changes the
    // message, which it gets as non-const.
    const char *commandName = dimseCommandName(message->CommandField);
    connectionLog(qDebug(), serviceName, connectionNumber) << " executing " << commandName << " command";
    QElapsedTimer clock;
    clock.start();
    // The handler runs on the calling thread until it returns, so the measured time covers the
    // whole operation.
    const OFCondition condition = entry->second(association, message, presentationContextId, connectionNumber);
    connectionLog(qDebug(), serviceName, connectionNumber)
        << " executing " << commandName << " command time: " << clock.elapsed() << " msec";
    // A bad condition counts as handled too: dispatch returns it at once, and no later middleware
    // adds a second response to the same command.
    return MiddlewareResult::handledWith(condition);
}

MiddlewareResult NotProcessedMiddleware::handle(T_ASC_Association *association, T_DIMSE_Message *message,
                                                T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    // Operations run one at a time and watch for their own C-CANCEL, so one
    // that comes here names an operation that has ended (its final response
    // and the cancel crossed) or none at all: it gets no response, as no
    // C-CANCEL does (a data set sent with it is read past), and the
    // association goes on.
    if (message->CommandField == DIMSE_C_CANCEL_RQ) {
        connectionLog(qDebug(), serviceName, connectionNumber)
            << ": C-Cancel request for message ID " << message->msg.CCancelRQ.MessageIDBeingRespondedTo
            << " names no operation in progress, ignored";
        // The status is not sent in this case: buildFailureResponse returns false for a C-CANCEL,
        // so the result is EC_Normal, or the error of reading a data set that came with it.
        return MiddlewareResult::handledWith(
            answerWithFailure(association, *message, presentationContextId, kUnrecognizedOperationStatus));
    }
    connectionLog(qInfo(), serviceName, connectionNumber) << ": Unsupported command";
    // The result is the condition of reading or sending, not the failure status: once the peer has
    // its 0x0211 response, the command counts as done.
    return MiddlewareResult::handledWith(
        answerWithFailure(association, *message, presentationContextId, kUnrecognizedOperationStatus));
}

OFCondition Dicom::answerWithFailure(T_ASC_Association *association, const T_DIMSE_Message &message,
                                     T_ASC_PresentationContextID presentationContextId, unsigned short status)
{
    // The data set has to go first. Left unread, its fragments would be the next thing on the
    // association, where the next command is expected.
    if (commandHasDataSet(message)) {
        DIC_UL bytesRead = 0;
        DIC_UL pdvCount = 0;
        // Non-blocking mode with a timeout bounds the wait for a peer that announces a data set
        // and then sends none. The two counters are only there because the call needs somewhere to
        // write them.
        const OFCondition condition
            = DIMSE_ignoreDataSet(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &bytesRead, &pdvCount);
        // After a failed read the position in the stream is unknown, so no response is tried and
        // the caller gets the error.
        if (condition.bad())
            return condition;
    }
    T_DIMSE_Message response;
    // Having nothing to answer is a success, so the association goes on.
    if (!buildFailureResponse(message, status, &response))
        return EC_Normal;
    // The response leaves on the presentation context passed in with the request. The null
    // arguments stand for no status detail, no data set, no progress callback and no copy of the
    // command set.
    return DIMSE_sendMessageUsingMemoryData(association, presentationContextId, &response, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
}

// The message bodies share a union, so the type must be read from the member that matches the
// command field; another member would give unrelated bytes.
bool Dicom::commandHasDataSet(const T_DIMSE_Message &message)
{
    // This default also answers for a command field that matches no case: no data set is expected.
    T_DIMSE_DataSetType type = DIMSE_DATASET_NULL;
    switch (message.CommandField) {
    case DIMSE_C_STORE_RQ:
        type = message.msg.CStoreRQ.DataSetType;
        break;
    case DIMSE_C_ECHO_RQ:
        type = message.msg.CEchoRQ.DataSetType;
        break;
    case DIMSE_C_FIND_RQ:
        type = message.msg.CFindRQ.DataSetType;
        break;
    case DIMSE_C_GET_RQ:
        type = message.msg.CGetRQ.DataSetType;
        break;
    case DIMSE_C_MOVE_RQ:
        type = message.msg.CMoveRQ.DataSetType;
        break;
    case DIMSE_C_CANCEL_RQ:
        type = message.msg.CCancelRQ.DataSetType;
        break;
    case DIMSE_N_EVENT_REPORT_RQ:
        type = message.msg.NEventReportRQ.DataSetType;
        break;
    case DIMSE_N_GET_RQ:
        type = message.msg.NGetRQ.DataSetType;
        break;
    case DIMSE_N_SET_RQ:
        type = message.msg.NSetRQ.DataSetType;
        break;
    case DIMSE_N_ACTION_RQ:
        type = message.msg.NActionRQ.DataSetType;
        break;
    case DIMSE_N_CREATE_RQ:
        type = message.msg.NCreateRQ.DataSetType;
        break;
    case DIMSE_N_DELETE_RQ:
        type = message.msg.NDeleteRQ.DataSetType;
        break;
    // Responses count as well: a stray C-FIND response with a data set can reach the end of the
    // chain, and its data must be read past although it gets no answer.
    case DIMSE_C_STORE_RSP:
        type = message.msg.CStoreRSP.DataSetType;
        break;
    case DIMSE_C_ECHO_RSP:
        type = message.msg.CEchoRSP.DataSetType;
        break;
    case DIMSE_C_FIND_RSP:
        type = message.msg.CFindRSP.DataSetType;
        break;
    case DIMSE_C_GET_RSP:
        type = message.msg.CGetRSP.DataSetType;
        break;
    case DIMSE_C_MOVE_RSP:
        type = message.msg.CMoveRSP.DataSetType;
        break;
    case DIMSE_N_EVENT_REPORT_RSP:
        type = message.msg.NEventReportRSP.DataSetType;
        break;
    case DIMSE_N_GET_RSP:
        type = message.msg.NGetRSP.DataSetType;
        break;
    case DIMSE_N_SET_RSP:
        type = message.msg.NSetRSP.DataSetType;
        break;
    case DIMSE_N_ACTION_RSP:
        type = message.msg.NActionRSP.DataSetType;
        break;
    case DIMSE_N_CREATE_RSP:
        type = message.msg.NCreateRSP.DataSetType;
        break;
    case DIMSE_N_DELETE_RSP:
        type = message.msg.NDeleteRSP.DataSetType;
        break;
    // Listed by name instead of a default, so that a compiler that checks switches over enums can
    // point out a command left out.
    case DIMSE_NOTHING:
        break;
    }
    // Only the null value means that nothing follows. DICOM defines it as 0x0101, so 0x0001, like
    // any other value, yields true.
    return type != DIMSE_DATASET_NULL;
}

// Pairs each request with its response type and echoes what identifies it. A C-STORE request with
// message ID 7 and status 0x0211 becomes a C-STORE response to message 7 with that status, its two
// UIDs and no data set.
bool Dicom::buildFailureResponse(const T_DIMSE_Message &request, unsigned short status, T_DIMSE_Message *response)
{
    // Clears the option bits and optional fields, so only what a case below sets is sent. It runs
    // before the request is read, so the two messages must be different objects; when the result
    // is false, the response stays zeroed.
    std::memset(static_cast<void *>(response), 0, sizeof(*response));
    const auto &in = request.msg;
    auto &out = response->msg;
    switch (request.CommandField) {
    case DIMSE_C_STORE_RQ:
        response->CommandField = DIMSE_C_STORE_RSP;
        setCommon(out.CStoreRSP, in.CStoreRQ.MessageID, status);
        copyUid(out.CStoreRSP.AffectedSOPClassUID, in.CStoreRQ.AffectedSOPClassUID);
        copyUid(out.CStoreRSP.AffectedSOPInstanceUID, in.CStoreRQ.AffectedSOPInstanceUID);
        // The toolkit writes an optional field only if its bit is set here; a UID copied without
        // its bit would be missing from the response.
        out.CStoreRSP.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
        return true;
    case DIMSE_C_ECHO_RQ:
        response->CommandField = DIMSE_C_ECHO_RSP;
        setCommon(out.CEchoRSP, in.CEchoRQ.MessageID, status);
        copyUid(out.CEchoRSP.AffectedSOPClassUID, in.CEchoRQ.AffectedSOPClassUID);
        out.CEchoRSP.opts = O_ECHO_AFFECTEDSOPCLASSUID;
        return true;
    case DIMSE_C_FIND_RQ:
        response->CommandField = DIMSE_C_FIND_RSP;
        setCommon(out.CFindRSP, in.CFindRQ.MessageID, status);
        copyUid(out.CFindRSP.AffectedSOPClassUID, in.CFindRQ.AffectedSOPClassUID);
        out.CFindRSP.opts = O_FIND_AFFECTEDSOPCLASSUID;
        return true;
    case DIMSE_C_GET_RQ:
        response->CommandField = DIMSE_C_GET_RSP;
        setCommon(out.CGetRSP, in.CGetRQ.MessageID, status);
        copyUid(out.CGetRSP.AffectedSOPClassUID, in.CGetRQ.AffectedSOPClassUID);
        // The sub-operation counts get no bits, here and for C-MOVE, so the response leaves them
        // out instead of reporting zeros.
        out.CGetRSP.opts = O_GET_AFFECTEDSOPCLASSUID;
        return true;
    case DIMSE_C_MOVE_RQ:
        response->CommandField = DIMSE_C_MOVE_RSP;
        setCommon(out.CMoveRSP, in.CMoveRQ.MessageID, status);
        copyUid(out.CMoveRSP.AffectedSOPClassUID, in.CMoveRQ.AffectedSOPClassUID);
        out.CMoveRSP.opts = O_MOVE_AFFECTEDSOPCLASSUID;
        return true;
    case DIMSE_N_EVENT_REPORT_RQ:
        response->CommandField = DIMSE_N_EVENT_REPORT_RSP;
        setCommon(out.NEventReportRSP, in.NEventReportRQ.MessageID, status);
        copyUid(out.NEventReportRSP.AffectedSOPClassUID, in.NEventReportRQ.AffectedSOPClassUID);
        copyUid(out.NEventReportRSP.AffectedSOPInstanceUID, in.NEventReportRQ.AffectedSOPInstanceUID);
        // The event type is echoed with its own bit, as the action type is for N-ACTION.
        out.NEventReportRSP.EventTypeID = in.NEventReportRQ.EventTypeID;
        out.NEventReportRSP.opts
            = O_NEVENTREPORT_AFFECTEDSOPCLASSUID | O_NEVENTREPORT_AFFECTEDSOPINSTANCEUID | O_NEVENTREPORT_EVENTTYPEID;
        return true;
    case DIMSE_N_GET_RQ:
        response->CommandField = DIMSE_N_GET_RSP;
        setCommon(out.NGetRSP, in.NGetRQ.MessageID, status);
        // This request names its target as "requested" while the response calls it "affected"; the
        // values are the same. N-SET, N-ACTION and N-DELETE follow the same pattern.
        copyUid(out.NGetRSP.AffectedSOPClassUID, in.NGetRQ.RequestedSOPClassUID);
        copyUid(out.NGetRSP.AffectedSOPInstanceUID, in.NGetRQ.RequestedSOPInstanceUID);
        out.NGetRSP.opts = O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID;
        return true;
    case DIMSE_N_SET_RQ:
        response->CommandField = DIMSE_N_SET_RSP;
        setCommon(out.NSetRSP, in.NSetRQ.MessageID, status);
        copyUid(out.NSetRSP.AffectedSOPClassUID, in.NSetRQ.RequestedSOPClassUID);
        copyUid(out.NSetRSP.AffectedSOPInstanceUID, in.NSetRQ.RequestedSOPInstanceUID);
        out.NSetRSP.opts = O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID;
        return true;
    case DIMSE_N_ACTION_RQ:
        response->CommandField = DIMSE_N_ACTION_RSP;
        setCommon(out.NActionRSP, in.NActionRQ.MessageID, status);
        copyUid(out.NActionRSP.AffectedSOPClassUID, in.NActionRQ.RequestedSOPClassUID);
        copyUid(out.NActionRSP.AffectedSOPInstanceUID, in.NActionRQ.RequestedSOPInstanceUID);
        out.NActionRSP.ActionTypeID = in.NActionRQ.ActionTypeID;
        out.NActionRSP.opts = O_NACTION_AFFECTEDSOPCLASSUID | O_NACTION_AFFECTEDSOPINSTANCEUID | O_NACTION_ACTIONTYPEID;
        return true;
    case DIMSE_N_CREATE_RQ:
        response->CommandField = DIMSE_N_CREATE_RSP;
        setCommon(out.NCreateRSP, in.NCreateRQ.MessageID, status);
        copyUid(out.NCreateRSP.AffectedSOPClassUID, in.NCreateRQ.AffectedSOPClassUID);
        out.NCreateRSP.opts = O_NCREATE_AFFECTEDSOPCLASSUID;
        // The instance UID is optional in an N-CREATE request, since the serving side may assign
        // it. Without this check a request that names none would be answered with an empty UID
        // marked as present.
        if (in.NCreateRQ.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) {
            copyUid(out.NCreateRSP.AffectedSOPInstanceUID, in.NCreateRQ.AffectedSOPInstanceUID);
            out.NCreateRSP.opts |= O_NCREATE_AFFECTEDSOPINSTANCEUID;
        }
        return true;
    case DIMSE_N_DELETE_RQ:
        response->CommandField = DIMSE_N_DELETE_RSP;
        setCommon(out.NDeleteRSP, in.NDeleteRQ.MessageID, status);
        copyUid(out.NDeleteRSP.AffectedSOPClassUID, in.NDeleteRQ.RequestedSOPClassUID);
        copyUid(out.NDeleteRSP.AffectedSOPInstanceUID, in.NDeleteRQ.RequestedSOPInstanceUID);
        out.NDeleteRSP.opts = O_NDELETE_AFFECTEDSOPCLASSUID | O_NDELETE_AFFECTEDSOPINSTANCEUID;
        return true;
    // DIMSE_NOTHING and unknown command fields end here too.
    default:
        // C-CANCEL and responses are never answered.
        return false;
    }
}
