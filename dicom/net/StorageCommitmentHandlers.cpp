/*
 * Serves both sides of DICOM storage commitment, in which a peer asks whether its objects are
 * kept. For an incoming N-ACTION, processStorageCommitment reads the request, answers it, looks
 * the instances up in the database and then opens an association of its own to the requester to
 * send the result as an N-EVENT-REPORT. For an incoming N-EVENT-REPORT, handleNEventReport reads
 * the transaction UID and lets HandlerNEventReport pass the data set to the object that registered
 * that UID. The registry is static and shared by the connections, so its mutex guards each access.
 */
#include "dicom/net/StorageCommitmentHandlers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomObjectSelections.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/TlsTransportLayer.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QSet>
#include <QStringList>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <cstring>
#include <memory>

// Guards transactions. It is not recursive, and deliver holds it while the requester's
// receiveNEventReport runs, so that method must not call addTransaction, removeTransaction or
// deliver on the same thread.
QMutex HandlerNEventReport::mutex;
QHash<QString, HandlerNEventReport::Entry> HandlerNEventReport::transactions;

namespace {

const char *const kStorageCommitmentSopClass = UID_StorageCommitmentPushModelSOPClass;
const long kMaxReceivePdu = 131072;
// N-ACTION and N-EVENT-REPORT failure statuses (PS3.7 C.4).
const Uint16 kStatusProcessingFailure = 0x0110;
const Uint16 kStatusMissingAttribute = 0x0120;

// Returned where no DCMTK call supplies a condition: a response that cannot be built, a requester
// not in the cache, a report that was not delivered.
const OFCondition internalError(OFM_dcmnet, 0x30, OF_error, "Internal error");

void logStore(int level, int connectionNumber, const QString &text)
{
    LogRecord(level, connectionNumber, LogCategory::StoreService) << text;
}

QString conditionText(const OFCondition &condition)
{
    return QString::fromLocal8Bit(condition.text());
}

// The response to an N-ACTION or N-EVENT-REPORT request: its SOP class and
// instance and its action or event type echoed, as peers require.
OFCondition sendResponse(T_ASC_Association *association, const T_DIMSE_Message &request,
                         T_ASC_PresentationContextID contextId, Uint16 status)
{
    // buildFailureResponse is used for success as well, since both handlers pass STATUS_Success
    // through here. The response carries no data set, hence the null pointers below.
    T_DIMSE_Message response;
    if (!Dicom::buildFailureResponse(request, status, &response))
        return internalError;
    return DIMSE_sendMessageUsingMemoryData(association, contextId, &response, nullptr, nullptr, nullptr, nullptr);
}

// The requested instances of a commitment request, in item order.
struct RequestedInstances
{
    // The two lists run in parallel: the class at index i belongs to the instance at index i, so
    // both must grow together.
    QStringList instanceUids;
    QStringList classUids;
};

void readRequestedInstances(DcmSequenceOfItems *sequence, RequestedInstances *requested)
{
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem *item = sequence->getItem(i);
        OFString instanceUid;
        OFString classUid;
        // An item counts only with both UIDs; one that lacks either is left out of both lists,
        // which keeps their indexes aligned.
        if (item && item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, instanceUid).good()
            && item->findAndGetOFString(DCM_ReferencedSOPClassUID, classUid).good()) {
            requested->instanceUids << QString::fromLatin1(instanceUid.c_str());
            requested->classUids << QString::fromLatin1(classUid.c_str());
        }
    }
}

// What the report says of one requested instance: committed (no failure
// reason), or failed and why.
struct CommitmentAnswer
{
    QString instanceUid;
    QString classUid; // as the request named it
    Uint16 failureReason = 0;
};

// One answer per requested instance, in the order of the request. The first
// reference to an instance decides its answer; a later one naming it again
// is not answered twice. A stored object of another SOP class than the
// reference names is not committed: the requester holds something else
// under that UID. An index row without a class (never filled) commits by
// its instance UID alone.
QList<CommitmentAnswer> commitmentAnswers(const RequestedInstances &requested)
{
    QHash<QString, std::shared_ptr<DicomObject>> stored;
    if (!requested.instanceUids.isEmpty())
        DicomObjectsDAO::selectObjectsBySopInstanceUids(requested.instanceUids, &stored);
    QSet<QString> answered;
    QList<CommitmentAnswer> answers;
    // Example: the request names A, B and A again, and only A is stored, with the class named
    // first. A gets reason 0, B gets kNoSuchObjectInstance, and the third reference is skipped, so
    // the report holds two items.
    for (int i = 0; i < requested.instanceUids.size(); ++i) {
        const QString &uid = requested.instanceUids.at(i);
        if (answered.contains(uid))
            continue;
        answered.insert(uid);
        CommitmentAnswer answer { uid, requested.classUids.value(i) };
        const auto found = stored.constFind(uid);
        if (found == stored.cend())
            answer.failureReason = kNoSuchObjectInstance;
        else if (!found.value()->sopClassUid.isEmpty() && found.value()->sopClassUid != answer.classUid)
            answer.failureReason = kClassInstanceConflict;
        answers.append(answer);
    }
    return answers;
}

// The report data set: the transaction UID with the committed and failed
// instances. False in *allCommitted when any instance failed.
void fillReport(DcmDataset *report, const QList<CommitmentAnswer> &answers, bool *allCommitted, int connectionNumber)
{
    *allCommitted = true;
    for (const CommitmentAnswer &answer : answers) {
        // The item belongs to this function until insertSequenceItem succeeds; from then on the
        // data set owns and frees it. After a failed insertion it must be deleted here.
        auto *item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, answer.instanceUid.toLatin1().constData());
        item->putAndInsertString(DCM_ReferencedSOPClassUID, answer.classUid.toLatin1().constData());
        // insertSequenceItem appends to the named sequence and creates it on the first item, so a
        // sequence without items does not appear: with three committed instances there is no
        // Failed SOP Sequence at all.
        DcmTagKey sequence = DCM_ReferencedSOPSequence;
        if (answer.failureReason != 0) {
            item->putAndInsertUint16(DCM_FailureReason, answer.failureReason);
            *allCommitted = false;
            logStore(LogLevel::Debug, connectionNumber, "N-Action: failed sop instance: " + answer.instanceUid);
            sequence = DCM_FailedSOPSequence;
        }
        const OFCondition inserted = report->insertSequenceItem(sequence, item);
        if (inserted.bad()) {
            delete item;
            logStore(LogLevel::Warn, connectionNumber,
                     "N-Action: can't insert referenced item with Instance UID: " + answer.instanceUid
                         + ". Error: " + conditionText(inserted));
        } else {
            logStore(LogLevel::Trace, connectionNumber, "N-Action: referenced Instance UID: " + answer.instanceUid);
        }
    }
}

// The association that carries a report to the requester. This server acts
// as the SCP of Storage Commitment on an association it opens, so it
// proposes the SCP role. Every wait is bounded by the DICOM time-outs.
class ReportAssociation
{
public:
    // Runs on every way out of sendReport. The association is let go before the network it was
    // opened on; after a failed connect association is null and only the network is dropped.
    ~ReportAssociation()
    {
        if (association) {
            ASC_releaseAssociation(association);
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
        }
        if (network)
            ASC_dropNetwork(&network);
    }

    // Builds the association parameters step by step and frees them by hand until
    // ASC_requestAssociation has tied them to an association. An early return leaves the network
    // to the destructor.
    OFCondition connect(const AETitle &requester)
    {
        OFCondition condition = ASC_initializeNetwork(NET_REQUESTOR, 0, Dicom::acseTimeout(), &network);
        if (condition.bad())
            return condition;
        T_ASC_Parameters *parameters = nullptr;
        condition = ASC_createAssociationParameters(&parameters, kMaxReceivePdu);
        if (condition.bad())
            return condition;
        // DICOM limits an AE title to 16 characters.
        const QByteArray callingTitle = Config::dicomAeTitle.value().toLatin1().left(16);
        const QByteArray calledTitle = requester.aeTitle.toLatin1().left(16);
        ASC_setAPTitles(parameters, callingTitle.constData(), calledTitle.constData(), nullptr);
        // DCMTK expects host and port in one string: an ip of "pacs" and port 104 give "pacs:104".
        const QByteArray calledAddress = QStringLiteral("%1:%2").arg(requester.ip).arg(requester.port).toLatin1();
        ASC_setPresentationAddresses(parameters, QHostInfo::localHostName().toLatin1().left(63).constData(),
                                     calledAddress.constData());
        ASC_setTransportLayerType(parameters, requester.useSecurePort ? OFTrue : OFFalse);
        // Implicit VR Little Endian beside Explicit: the one syntax every
        // requester takes.
        const char *transferSyntaxes[]
            = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };
        // Presentation context IDs must be odd, so the first one is 1; the 2 is the number of
        // transfer syntaxes in the array.
        condition = ASC_addPresentationContext(parameters, 1, kStorageCommitmentSopClass, transferSyntaxes, 2,
                                               ASC_SC_ROLE_SCP);
        if (condition.bad()) {
            ASC_destroyAssociationParameters(&parameters);
            return condition;
        }
        if (requester.useSecurePort)
            setupTlsTransportLayer(network, Config::dicomTlsScuPrivateKey.value(),
                                   Config::dicomTlsScuPublicCert.value(), trustedCertificateFiles());
        // A DCMTK setting that is global to the process, so it is not confined to this
        // association.
        dcmConnectionTimeout.set(Dicom::acseTimeout());
        condition = ASC_requestAssociation(network, parameters, &association, nullptr, nullptr, DUL_NOBLOCK,
                                           Dicom::acseTimeout());
        if (condition.bad()) {
            // Once an association exists it owns the parameters, and destroying it frees them;
            // without one they are freed here. The null afterwards keeps the destructor from
            // releasing an association that was never established.
            if (association) {
                ASC_dropAssociation(association);
                ASC_destroyAssociation(&association);
            } else {
                ASC_destroyAssociationParameters(&parameters);
            }
            association = nullptr;
        }
        return condition;
    }

    T_ASC_Association *association = nullptr;

private:
    T_ASC_Network *network = nullptr;
};

OFCondition sendReport(const AETitle &requester, const T_DIMSE_N_ActionRQ &request, DcmDataset *report,
                       bool allCommitted, int connectionNumber)
{
    ReportAssociation outgoing;
    OFCondition condition = outgoing.connect(requester);
    T_ASC_PresentationContextID contextId = 0;
    if (condition.good()) {
        // The peer may accept the association but refuse the context; the ID is then 0 and nothing
        // can be sent.
        contextId = ASC_findAcceptedPresentationContextID(outgoing.association, kStorageCommitmentSopClass);
        if (contextId == 0)
            condition = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
    }
    if (condition.good()) {
        T_DIMSE_Message message;
        std::memset(&message, 0, sizeof(message));
        message.CommandField = DIMSE_N_EVENT_REPORT_RQ;
        T_DIMSE_N_EventReportRQ &rq = message.msg.NEventReportRQ;
        rq.MessageID = outgoing.association->nextMsgID++;
        OFStandard::strlcpy(rq.AffectedSOPClassUID, request.RequestedSOPClassUID, sizeof(rq.AffectedSOPClassUID));
        OFStandard::strlcpy(rq.AffectedSOPInstanceUID, request.RequestedSOPInstanceUID,
                            sizeof(rq.AffectedSOPInstanceUID));
        // 1 says that every instance was committed, 2 that failures exist. One failed item among
        // ten gives 2, with nine items in the referenced sequence and one in the failed sequence.
        rq.EventTypeID = allCommitted ? 1 : 2;
        rq.DataSetType = DIMSE_DATASET_PRESENT;
        condition = DIMSE_sendMessageUsingMemoryData(outgoing.association, contextId, &message, nullptr, report,
                                                     nullptr, nullptr);
    }
    if (condition.bad()) {
        logStore(LogLevel::Error, connectionNumber,
                 "N-Action: cannot send N-EventReport-RSP message: " + conditionText(condition));
        return condition;
    }
    T_DIMSE_Message answer;
    T_ASC_PresentationContextID answerContext = 0;
    condition = DIMSE_receiveCommand(outgoing.association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &answerContext,
                                     &answer, nullptr);
    if (condition.bad())
        logStore(LogLevel::Error, connectionNumber,
                 "N-Action: cannot receive N-Event-Report response: " + conditionText(condition));
    return condition;
}

} // namespace

OFCondition processStorageCommitment(T_ASC_Association *association, T_DIMSE_Message *message,
                                     T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    const T_DIMSE_N_ActionRQ &request = message->msg.NActionRQ;
    DcmDataset *received = nullptr;
    T_ASC_PresentationContextID dataContext = presentationContextId;
    // The data set follows the command on the wire, so it has to be read before anything is
    // answered. When that fails no response is sent and the condition goes back to the caller.
    OFCondition condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(),
                                                         &dataContext, &received, nullptr, nullptr);
    if (condition.bad()) {
        logStore(LogLevel::Error, connectionNumber,
                 "N-Action: cannot receive dataset. Error: " + conditionText(condition));
        return condition;
    }
    // Holds the request first and, after clear() below, the report. The sequence pointer set
    // further down points into this data set.
    std::unique_ptr<DcmDataset> report(received);

    // The request is examined before it is answered, so that a malformed one
    // gets a failure status instead of a success without a report.
    Uint16 status = STATUS_Success;
    // Keeps a fault of the request apart from the condition of the network calls: it first decides
    // the response status and, once the response is sent, becomes the return value.
    OFCondition requestCondition = EC_Normal;
    OFString transactionUid;
    DcmSequenceOfItems *sequence = nullptr;
    if (!report->tagExists(DCM_TransactionUID)) {
        logStore(LogLevel::Error, connectionNumber, QStringLiteral("N-Action: do not have transaction UID"));
        requestCondition = EC_IllegalParameter;
    } else if (report->findAndGetOFString(DCM_TransactionUID, transactionUid).bad() || transactionUid.empty()) {
        logStore(LogLevel::Error, connectionNumber, QStringLiteral("N-Action: cannot find transaction UID"));
        requestCondition = EC_IllegalParameter;
    } else {
        const OFCondition lookUp = report->findAndGetSequence(DCM_ReferencedSOPSequence, sequence);
        if (lookUp.bad() || !sequence) {
            logStore(LogLevel::Error, connectionNumber,
                     "N-Action: request doesn't have sequence with referenced UID instances. Error "
                         + conditionText(lookUp.bad() ? lookUp : EC_TagNotFound));
            requestCondition = lookUp.bad() ? lookUp : EC_TagNotFound;
        }
    }
    if (requestCondition.bad())
        status = kStatusMissingAttribute;

    // The response goes out before the database is asked and the report is sent, so the requester
    // does not wait for either; the result follows on a separate association.
    condition = sendResponse(association, *message, presentationContextId, status);
    if (condition.bad()) {
        logStore(LogLevel::Error, connectionNumber, "N-Action: cannot send response: " + conditionText(condition));
        return condition;
    }
    if (requestCondition.bad())
        return requestCondition;

    RequestedInstances requested;
    // The UIDs are copied out now because clear() destroys the sequence they stand in.
    readRequestedInstances(sequence, &requested);
    const QList<CommitmentAnswer> answers = commitmentAnswers(requested);

    report->clear();
    report->putAndInsertString(DCM_TransactionUID, transactionUid.c_str());
    bool allCommitted = true;
    fillReport(report.get(), answers, &allCommitted, connectionNumber);

    const QString callingTitle = QString::fromLatin1(association->params->DULparams.callingAPTitle);
    // The title alone selects the entry, and its ip and port decide where the report goes; the
    // address of the incoming connection is not used. By now the request has been answered with
    // success, so an unknown title shows only in the log and in the returned condition.
    const AETitlePtr requester = AETitlesCache::instance().findByTitle(callingTitle);
    if (!requester) {
        logStore(LogLevel::Error, connectionNumber, "N-Action: Can't find AETitle: " + callingTitle);
        return internalError;
    }
    // Runs within the handling of the N-ACTION: the incoming association waits until the report is
    // answered or has timed out.
    return sendReport(*requester, request, report.get(), allCommitted, connectionNumber);
}

OFCondition handleNAction(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    return processStorageCommitment(association, message, presentationContextId, connectionNumber);
}

OFCondition handleNEventReport(T_ASC_Association *association, T_DIMSE_Message *message,
                               T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    DcmDataset *received = nullptr;
    T_ASC_PresentationContextID dataContext = presentationContextId;
    OFCondition condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(),
                                                         &dataContext, &received, nullptr, nullptr);
    // Shared ownership, because the requester that receives the report may keep it after this
    // function returns.
    QSharedPointer<DcmDataset> report(received);
    // Failure is the starting point: a Delivered from deliver is the one path to success, and the
    // other paths, including a data set that did not arrive, still reach sendResponse with this
    // status.
    Uint16 status = kStatusProcessingFailure;
    if (condition.bad()) {
        logStore(LogLevel::Error, connectionNumber, QStringLiteral("N-Event-Report: cannot receive data set"));
    } else {
        OFString transactionUid;
        condition = report->findAndGetOFString(DCM_TransactionUID, transactionUid);
        const QString callingTitle = QString::fromLatin1(association->params->DULparams.callingAPTitle);
        const QString peerHost = QString::fromLatin1(association->params->DULparams.callingPresentationAddress);
        if (condition.bad() || transactionUid.empty()) {
            LogRecord(LogLevel::Warn, connectionNumber, LogCategory::DicomCore)
                << "N-Event-Report: failed receive N-Event-Report transaction UID from " + callingTitle
                    + ". Error: " + conditionText(condition);
        } else {
            const QString uid = QString::fromLatin1(transactionUid.c_str());
            logStore(LogLevel::Debug, connectionNumber, "Received N-Event-Report with transaction UID: " + uid);
            switch (
                HandlerNEventReport::deliver(uid, callingTitle, peerHost, presentationContextId, *message, report)) {
            case HandlerNEventReport::Delivered:
                status = STATUS_Success;
                break;
            case HandlerNEventReport::NotDelivered:
                logStore(LogLevel::Warn, connectionNumber,
                         QStringLiteral("method StorageCommitmentSCU::receiveNEventReport is not invoked!"));
                condition = internalError;
                break;
            // Also the outcome for a known UID reported by another title or address, or whose
            // requester is gone.
            case HandlerNEventReport::Unknown:
                logStore(LogLevel::Warn, connectionNumber,
                         "Received and sended transaction UID's is not equal. Error: " + conditionText(condition));
                condition = internalError;
                break;
            }
        }
    }
    const OFCondition sent = sendResponse(association, *message, presentationContextId, status);
    if (sent.bad()) {
        logStore(LogLevel::Warn, connectionNumber, "Sending N-Event-Report failed. Error: " + conditionText(sent));
        return sent;
    }
    return status == STATUS_Success ? sent : condition;
}

void HandlerNEventReport::addTransaction(const char *transactionUid, QObject *requester, const QString &peerAeTitle,
                                         const QString &peerAddress)
{
    // A UID registered twice keeps only the last entry. Registration has to come before the peer
    // can send its report, as a report on an unlisted UID is answered with a failure. An empty
    // peerAddress switches off the address comparison in deliver.
    QMutexLocker locker(&mutex);
    transactions.insert(QString::fromLatin1(transactionUid), Entry { requester, peerAeTitle, peerAddress });
}

void HandlerNEventReport::removeTransaction(const char *transactionUid)
{
    const QString uid = QString::fromLatin1(transactionUid);
    bool removed = false;
    {
        QMutexLocker locker(&mutex);
        removed = transactions.remove(uid) > 0;
    }
    // Logged after the lock is released, so the log output does not hold up other transactions.
    LogRecord(LogLevel::Trace, LogCategory::StoreService)
        << "HandlerNEventReport: transaction UID " + uid + (removed ? " successfuly removed" : " is not exist");
}

HandlerNEventReport::Delivery HandlerNEventReport::deliver(const QString &transactionUid, const QString &callingTitle,
                                                           const QString &peerHost, int presentationContextId,
                                                           const T_DIMSE_Message &request,
                                                           const QSharedPointer<DcmDataset> &report)
{
    // Works on a copy, checks the peer without the lock, then looks the UID up a second time.
    Entry entry;
    if (!find(transactionUid, &entry) || !entry.requester)
        return Unknown;
    // Only the peer the request went to may report on it. Its address may be
    // a host name: that look-up runs outside the lock, so a slow resolver
    // holds up this report alone, not every other transaction's.
    const bool fromThatPeer = entry.peerAeTitle == callingTitle
        && (entry.peerAddress.isEmpty() || hostHasAddress(entry.peerAddress, peerHost));
    if (!fromThatPeer)
        return Unknown;

    // The registry stays locked through the call, so a requester that removes
    // its transaction waits for a delivery under way and is never called
    // after it has gone.
    QMutexLocker locker(&mutex);
    const auto it = transactions.constFind(transactionUid);
    // Removed, or registered anew, since it was checked: the report is not
    // for what is there now.
    if (it == transactions.cend() || !it->requester || it->requester != entry.requester
        || it->peerAeTitle != entry.peerAeTitle || it->peerAddress != entry.peerAddress)
        return Unknown;
    // DirectConnection runs the method in the thread of this association, not in the requester's
    // own. The method is found by name and argument types at run time; if none matches, the call
    // returns false and the result is NotDelivered. Renaming it or changing an argument type
    // breaks the delivery without a compiler error.
    const bool invoked = QMetaObject::invokeMethod(it->requester.data(), "receiveNEventReport", Qt::DirectConnection,
                                                   Q_ARG(int, presentationContextId), Q_ARG(T_DIMSE_Message, request),
                                                   Q_ARG(QSharedPointer<DcmDataset>, report));
    return invoked ? Delivered : NotDelivered;
}

// Copies the entry, so that the caller can go on with it after the lock is gone.
bool HandlerNEventReport::find(const QString &transactionUid, Entry *entry)
{
    QMutexLocker locker(&mutex);
    const auto it = transactions.constFind(transactionUid);
    if (it == transactions.cend())
        return false;
    *entry = it.value();
    return true;
}
