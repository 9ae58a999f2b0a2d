/*
 * Sends a DICOM storage commitment request and blocks the calling thread until the peer's report
 * is evaluated or the time runs out. commit() registers a fresh transaction UID, sends the
 * N-ACTION over its own association and then sleeps on a wait condition; the report comes in on
 * another thread, which fills the shared result and wakes it. The mutex guards the state both
 * threads use. The order matters: reset the state, register, send, wait, stop waiting, and
 * unregister with the mutex released.
 */
#include "maintenance/StorageCommitmentSCU.h"

#include "core/Logger.h"
#include "dicom/net/AssociationUser.h"
#include "dicom/net/DicomTimeouts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>

#include <cstring>

namespace {

// Root of the transaction UIDs of this server's commitment requests.
const char *const kTransactionUidRoot = "1.2.276.0.7230010.3.1.5";
// The N-ACTION response is awaited in slices of this many seconds.
const int kResponseSliceSeconds = 3;

// Stands in for a DCMTK condition when the peer did answer, but with a status other than success.
const OFCondition internalError(OFM_dcmnet, 0x30, OF_error, "Internal error");

QString conditionText(const OFCondition &condition)
{
    return QString::fromLocal8Bit(condition.text());
}

// Log lines about one DIMSE message carry its Message ID.
void logMessage(int level, int messageId, const QString &text)
{
    LogRecord(level, messageId, LogCategory::DicomCore) << text;
}

void log(int level, const QString &text)
{
    LogRecord(level, LogCategory::DicomCore) << text;
}

} // namespace

StorageCommitmentSCU::StorageCommitmentSCU(QObject *parent) : QObject(parent)
{
    // Qt needs both argument types registered before receiveNEventReport can be invoked through a
    // queued call; a direct call does not depend on this.
    qRegisterMetaType<T_DIMSE_Message>();
    qRegisterMetaType<QSharedPointer<DcmDataset>>();
}

bool StorageCommitmentSCU::commit(const AETitle &peer, const QList<Instance> &instances, int timeoutMs,
                                  Outcome *outcome)
{
    log(LogLevel::Trace, QStringLiteral("StorageCommitmentSCU: start verification"));
    QElapsedTimer timer;
    timer.start();
    // A DICOM UID has at most 64 characters, so the buffer has room for it and its terminator.
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, kTransactionUidRoot);
    const QByteArray transactionUid(uid);
    {
        // Clears what an earlier commit() left, so that an old report cannot satisfy this wait.
        // The object has room for one request: overlapping commit() calls would overwrite each
        // other's state.
        QMutexLocker locker(&mutex);
        peerTitle = peer.aeTitle;
        requestedUids.clear();
        for (const Instance &instance : instances)
            requestedUids << instance.second;
        // Has to be true before the transaction is registered, or a report that overtakes the
        // N-ACTION response would be dropped.
        waiting = true;
        hasReport = false;
        received = Outcome();
    }
    // Registered before the request goes out, so that an early report finds it.
    HandlerNEventReport::addTransaction(transactionUid.constData(), this, peer.aeTitle, peer.ip);
    bool reported = false;
    // When the request fails there is no wait, and *outcome keeps whatever the caller had in it.
    if (sendRequest(peer, transactionUid, instances)) {
        QMutexLocker locker(&mutex);
        // The time starts only now, after the peer has accepted: with timeoutMs 5000 and 2 seconds
        // spent on the association, commit() can take about 7 seconds. A negative value becomes 0,
        // since QDeadlineTimer takes -1 as no limit at all.
        QDeadlineTimer deadline(qMax(0, timeoutMs));
        // wait() releases the mutex while it sleeps, which lets the report in. The loop is needed
        // because a wake-up alone does not prove that a report came; one that arrived during
        // sendRequest skips the wait.
        while (!hasReport && !deadline.hasExpired())
            reportArrived.wait(&mutex, deadline);
        // hasReport alone is not enough: a report that could not be read also ends the wait, but
        // leaves received.reported false.
        reported = hasReport && received.reported;
        waiting = false;
        *outcome = received;
        log(LogLevel::Trace,
            "StorageCommitmentSCU: execution time: " + QString::number(timer.elapsed()) + " msec. "
                + (reported && received.allCommitted ? "Verification is successful" : "Verification is failed"));
    }
    {
        // Also covers a failed request, where waiting is still true. The lock must be gone before
        // removeTransaction: that call waits for a delivery under way, and the delivery needs this
        // mutex, so holding it would block both threads.
        QMutexLocker locker(&mutex);
        waiting = false;
    }
    // Waits for a delivery under way: afterwards no report reaches this object.
    HandlerNEventReport::removeTransaction(transactionUid.constData());
    return reported;
}

// True only when the peer answers the N-ACTION with success, which means that it took the request,
// not that anything is committed yet.
bool StorageCommitmentSCU::sendRequest(const AETitle &peer, const QByteArray &transactionUid,
                                       const QList<Instance> &instances)
{
    AssociationUser user;
    const OFCondition connected = user.connect(&peer, UID_LittleEndianExplicitTransferSyntax);
    if (connected.bad()) {
        log(LogLevel::Warn,
            "StorageCommitmentSCU: error building association for N-Action on " + peer.aeTitle
                + ". Error: " + conditionText(connected));
        return false;
    }
    const T_ASC_PresentationContextID contextId = user.acceptedContext(UID_StorageCommitmentPushModelSOPClass);
    // Valid presentation context IDs are odd numbers from 1 to 255, so 0 can mark that the peer
    // accepted none for this SOP class.
    if (contextId == 0) {
        log(LogLevel::Warn,
            "StorageCommitmentSCU: error building association for N-Action on " + peer.aeTitle
                + ". Error: " + conditionText(DIMSE_NOVALIDPRESENTATIONCONTEXTID));
        return false;
    }

    T_DIMSE_Message message;
    // The message is a plain C structure with a union; without zeroing, the fields not set below
    // would hold stack garbage.
    std::memset(&message, 0, sizeof(message));
    message.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ &request = message.msg.NActionRQ;
    request.MessageID = user.nextMessageId();
    const int messageId = request.MessageID;
    OFStandard::strlcpy(request.RequestedSOPClassUID, UID_StorageCommitmentPushModelSOPClass,
                        sizeof(request.RequestedSOPClassUID));
    // The standard fixes this instance UID for all push model requests; the single request is told
    // apart by its transaction UID.
    OFStandard::strlcpy(request.RequestedSOPInstanceUID, UID_StorageCommitmentPushModelSOPInstance,
                        sizeof(request.RequestedSOPInstanceUID));
    // Action type 1 is the standard's request for storage commitment.
    request.ActionTypeID = 1;
    request.DataSetType = DIMSE_DATASET_PRESENT;
    logMessage(LogLevel::Trace, messageId, QStringLiteral("StorageCommitmentSCU: prepare N-Action request message"));

    DcmDataset dataset;
    dataset.putAndInsertString(DCM_TransactionUID, transactionUid.constData());
    dataset.insertEmptyElement(DCM_ReferencedSOPSequence);
    for (const Instance &instance : instances) {
        auto *item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, instance.first.toLatin1().constData());
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instance.second.toLatin1().constData());
        const OFCondition inserted = dataset.insertSequenceItem(DCM_ReferencedSOPSequence, item);
        // On success the dataset owns the item and frees it; on failure it is still ours. The
        // request goes out without that instance, but its UID stays in requestedUids, so it counts
        // as not committed unless the peer names it.
        if (inserted.bad()) {
            delete item;
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: can't insert item with Instance UID " + instance.second
                           + " in referenced sequence. Error: " + conditionText(inserted));
        }
    }
    logMessage(LogLevel::Info, messageId,
               "StorageCommitmentSCU: sending N-Action request with transaction UID: "
                   + QString::fromLatin1(transactionUid));
    logMessage(LogLevel::Trace, messageId,
               "StorageCommitmentSCU: number of referenced instances: " + QString::number(instances.size()));

    const OFCondition sent = DIMSE_sendMessageUsingMemoryData(user.association(), contextId, &message, nullptr,
                                                              &dataset, nullptr, nullptr);
    if (sent.bad()) {
        logMessage(LogLevel::Warn, messageId,
                   "StorageCommitmentSCU: can't send N-Action request to "
                       + QString::fromLatin1(user.association()->params->DULparams.calledAPTitle)
                       + ". Verification failed. Error: " + conditionText(sent));
        log(LogLevel::Warn,
            "StorageCommitmentSCU: failed sending N-Action on " + peer.aeTitle + ". Error: " + conditionText(sent));
        return false;
    }
    return receiveNActionResponse(user.association());
}

bool StorageCommitmentSCU::receiveNActionResponse(T_ASC_Association *association)
{
    // A peer that neither answers nor closes is given up after the DIMSE
    // time-out (at least one slice).
    QDeadlineTimer deadline(qMax(Dicom::dimseTimeout(), kResponseSliceSeconds) * 1000);
    OFCondition condition = EC_Normal;
    for (;;) {
        T_DIMSE_Message response;
        std::memset(&response, 0, sizeof(response));
        T_ASC_PresentationContextID contextId = 0;
        // Returns DIMSE_NODATAAVAILABLE when a slice passes in silence. The deadline is checked
        // only between slices, so the wait can overrun it: with a time-out of 10 seconds, silent
        // slices end at 3, 6, 9 and 12, and the loop gives up at about 12.
        condition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, kResponseSliceSeconds, &contextId, &response,
                                         nullptr);
        if (condition.good() && response.CommandField == DIMSE_N_ACTION_RSP) {
            const T_DIMSE_N_ActionRSP &rsp = response.msg.NActionRSP;
            // Any other status, warnings included, makes the request fail.
            if (rsp.DimseStatus == STATUS_Success)
                return true;
            logMessage(LogLevel::Warn, rsp.MessageIDBeingRespondedTo,
                       "StorageCommitmentSCU: get failed N-Action status from" + peerTitle
                           + ". DIMSE Status: " + QString::number(rsp.DimseStatus));
            // The receive itself went well, so condition is replaced to give the log line after
            // the loop an error text.
            condition = internalError;
            break;
        }
        if (condition.bad() && condition != DIMSE_NODATAAVAILABLE)
            break;
        if (deadline.hasExpired()) {
            // condition may be good here, after a message of another kind, and would then be
            // logged as no error.
            condition = DIMSE_NODATAAVAILABLE;
            break;
        }
    }
    log(LogLevel::Warn,
        "StorageCommitmentSCU: failed receving N-Action response on " + peerTitle
            + ". Error: " + conditionText(condition));
    return false;
}

void StorageCommitmentSCU::receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
                                               QSharedPointer<DcmDataset> report)
{
    // Held until the report is evaluated and hasReport is set, so commit() never sees a
    // half-filled result.
    QMutexLocker locker(&mutex);
    if (!waiting) {
        logMessage(LogLevel::Warn, request.msg.NEventReportRQ.MessageID,
                   "StorageCommitmentSCU: report from " + peerTitle + " came after the wait ended; dropped");
        return;
    }
    reportContextId = presentationContextId;
    if (!processNEventReport(request, report.data()))
        log(LogLevel::Debug, "StorageCommitmentSCU: process message is failed on " + peerTitle);
    // Any report ends the wait; one that could not be read counts as a failure.
    hasReport = true;
    reportArrived.wakeAll();
}

// The caller must hold the mutex, as this reads requestedUids and writes received. The early
// returns leave received as commit() reset it, with reported false.
bool StorageCommitmentSCU::processNEventReport(const T_DIMSE_Message &request, DcmDataset *report)
{
    const T_DIMSE_N_EventReportRQ &rq = request.msg.NEventReportRQ;
    const int messageId = rq.MessageID;
    Outcome outcome;
    bool readable = true;
    DcmDataset empty;
    // A missing dataset is treated as an empty one, so it ends in the same errors as a report
    // without its sequences.
    DcmDataset &data = report ? *report : empty;

    // Event type 1 reports that all instances are committed, type 2 that failures exist; only the
    // latter must carry the Failed SOP Sequence.
    if (rq.EventTypeID == 2) {
        DcmSequenceOfItems *failedSequence = nullptr;
        OFCondition found = data.findAndGetSequence(DCM_FailedSOPSequence, failedSequence);
        if (found.good() && !failedSequence)
            found = EC_TagNotFound;
        if (found.bad()) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: failed getting failed SOP sequence instance"
                       " from "
                           + peerTitle + ". Error: " + conditionText(found));
            return false;
        }
        logMessage(LogLevel::Trace, messageId,
                   "StorageCommitmentSCU: failed sequence has " + QString::number(failedSequence->card()) + " items");
        if (!parseReportSequence(failedSequence, &outcome.failed, messageId)) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: parse failed sequence from " + peerTitle + " is failed");
            return false;
        }
    }

    DcmSequenceOfItems *referencedSequence = nullptr;
    OFCondition found = data.findAndGetSequence(DCM_ReferencedSOPSequence, referencedSequence);
    if (found.good() && !referencedSequence)
        found = EC_TagNotFound;
    if (found.bad()) {
        if (rq.EventTypeID == 1) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: failed getting referenced SOP sequence "
                       "instance from "
                           + peerTitle + ". Error: " + conditionText(found));
            return false;
        }
        readable = rq.EventTypeID == 2; // an event of failures may name no committed instance
    } else {
        logMessage(LogLevel::Trace, messageId,
                   "StorageCommitmentSCU: referenced sequence has " + QString::number(referencedSequence->card())
                       + " items");
        if (!parseReportSequence(referencedSequence, &outcome.committed, messageId)) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: parse referenced sequence from " + peerTitle + " is failed");
            readable = false;
        }
    }

    // Committed only by name: as many items with other UIDs commit nothing.
    const QSet<QString> committed(outcome.committed.cbegin(), outcome.committed.cend());
    const QSet<QString> failed(outcome.failed.cbegin(), outcome.failed.cend());
    QStringList notCommitted;
    // Instances the peer does not mention count as not committed, and a failure outweighs a
    // commitment. With A, B and C requested, A and B referenced and B failed, notCommitted is B
    // and C, logged as 1/3 committed and 2/3 failed.
    for (const QString &uid : qAsConst(requestedUids)) {
        if (!committed.contains(uid) || failed.contains(uid))
            notCommitted << uid;
    }
    const int requested = requestedUids.size();
    // The count covers requested instances, but the list is the peer's own: with A requested and A
    // and X referenced, the line reads (1/1): A, X.
    logMessage(LogLevel::Trace, messageId,
               QStringLiteral("StorageCommitmentSCU: committed images (%1/%2): ")
                       .arg(requested - notCommitted.size())
                       .arg(requested)
                   + outcome.committed.join(QStringLiteral(", ")));
    logMessage(LogLevel::Trace, messageId,
               QStringLiteral("StorageCommitmentSCU: failed images (%1/%2): ").arg(notCommitted.size()).arg(requested)
                   + notCommitted.join(QStringLiteral(", ")));
    outcome.reported = readable;
    // An unreadable report never counts as full commitment, even if the UIDs read from it cover
    // the request.
    outcome.allCommitted = readable && notCommitted.isEmpty();
    received = outcome;
    return readable;
}

bool StorageCommitmentSCU::parseReportSequence(DcmSequenceOfItems *sequence, QStringList *uids, int messageId)
{
    bool lastRead = true;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem *item = sequence->getItem(i);
        OFString uid;
        // A null item gets an error condition of its own, so it is logged and skipped like an item
        // without a UID.
        const OFCondition read = item ? item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, uid) : EC_IllegalCall;
        lastRead = read.good();
        if (read.bad()) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: failed getting referenced SOP instance"
                       " from "
                           + peerTitle + ". Error: " + conditionText(read));
            continue;
        }
        const QString instanceUid = QString::fromLatin1(uid.c_str());
        *uids << instanceUid;
        Uint16 reason = 0;
        // The reason is optional and goes only to the log; the sequence an item stands in decides
        // its result.
        if (item->findAndGetUint16(DCM_FailureReason, reason).good()) {
            logMessage(LogLevel::Warn, messageId,
                       "StorageCommitmentSCU: instance with UID " + instanceUid + " from " + peerTitle
                           + " has a failure reason: " + QString::number(reason));
        }
    }
    return lastRead;
}
