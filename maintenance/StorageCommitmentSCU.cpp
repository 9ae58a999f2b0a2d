#include "maintenance/StorageCommitmentSCU.h"

#include "core/Logger.h"
#include "dicom/net/AssociationUser.h"
#include "dicom/net/DicomTimeouts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDeadlineTimer>

#include <cstring>

namespace {

QStringList instanceUidsOf(DcmDataset &report, const DcmTagKey &sequenceTag, bool *readable)
{
    QStringList uids;
    DcmSequenceOfItems *sequence = nullptr;
    if (!report.tagExists(sequenceTag))
        return uids;
    if (report.findAndGetSequence(sequenceTag, sequence).bad() || !sequence) {
        *readable = false;
        return uids;
    }
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        OFString uid;
        if (sequence->getItem(i)->findAndGetOFString(DCM_ReferencedSOPInstanceUID, uid).good())
            uids << QString::fromLatin1(uid.c_str());
    }
    return uids;
}

} // namespace

StorageCommitmentSCU::StorageCommitmentSCU(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<T_DIMSE_Message>();
    qRegisterMetaType<QSharedPointer<DcmDataset>>();
}

bool StorageCommitmentSCU::commit(const AETitle &peer, const QList<Instance> &instances, int timeoutMs,
                                  Outcome *outcome)
{
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    const QByteArray transactionUid(uid);
    {
        QMutexLocker locker(&mutex);
        hasReport = false;
        received = Outcome();
    }
    HandlerNEventReport::addTransaction(transactionUid.constData(), this, peer.aeTitle, peer.ip);
    bool reported = false;
    if (sendRequest(peer, transactionUid, instances)) {
        QMutexLocker locker(&mutex);
        QDeadlineTimer deadline(timeoutMs);
        while (!hasReport && !deadline.hasExpired())
            reportArrived.wait(&mutex, deadline);
        reported = hasReport && received.reported;
        *outcome = received;
    }
    HandlerNEventReport::removeTransaction(transactionUid.constData());
    return reported;
}

bool StorageCommitmentSCU::sendRequest(const AETitle &peer, const QByteArray &transactionUid,
                                       const QList<Instance> &instances)
{
    AssociationUser user;
    if (user.connect(&peer, UID_LittleEndianExplicitTransferSyntax).bad())
        return false;
    const T_ASC_PresentationContextID contextId = user.acceptedContext(UID_StorageCommitmentPushModelSOPClass);
    if (contextId == 0) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << "StorageCommitmentSCU: storage commitment is not accepted by " + peer.aeTitle;
        return false;
    }
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_TransactionUID, transactionUid.constData());
    dataset.insertEmptyElement(DCM_ReferencedSOPSequence);
    for (const Instance &instance : instances) {
        auto *item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, instance.first.toLatin1().constData());
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instance.second.toLatin1().constData());
        dataset.insertSequenceItem(DCM_ReferencedSOPSequence, item);
    }
    T_DIMSE_Message message;
    std::memset(&message, 0, sizeof(message));
    message.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ &request = message.msg.NActionRQ;
    request.MessageID = user.nextMessageId();
    OFStandard::strlcpy(request.RequestedSOPClassUID, UID_StorageCommitmentPushModelSOPClass,
                        sizeof(request.RequestedSOPClassUID));
    OFStandard::strlcpy(request.RequestedSOPInstanceUID, UID_StorageCommitmentPushModelSOPInstance,
                        sizeof(request.RequestedSOPInstanceUID));
    request.ActionTypeID = 1;
    request.DataSetType = DIMSE_DATASET_PRESENT;
    OFCondition condition = DIMSE_sendMessageUsingMemoryData(user.association(), contextId, &message, nullptr, &dataset,
                                                             nullptr, nullptr);
    T_DIMSE_Message response;
    T_ASC_PresentationContextID responseContext = 0;
    if (condition.good())
        condition = DIMSE_receiveCommand(user.association(), DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &responseContext,
                                         &response, nullptr);
    if (condition.bad() || response.CommandField != DIMSE_N_ACTION_RSP
        || response.msg.NActionRSP.DimseStatus != STATUS_Success) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << "StorageCommitmentSCU: storage commitment request to "
                + peer.aeTitle + " failed: " + QString::fromLocal8Bit(condition.text());
        return false;
    }
    return true;
}

void StorageCommitmentSCU::receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
                                               QSharedPointer<DcmDataset> report)
{
    Q_UNUSED(request)
    Outcome outcome;
    bool readable = bool(report);
    if (report) {
        outcome.committed = instanceUidsOf(*report, DCM_ReferencedSOPSequence, &readable);
        outcome.failed = instanceUidsOf(*report, DCM_FailedSOPSequence, &readable);
    }
    if (!readable)
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << "StorageCommitmentSCU: cannot read the sequences of the N-Event-Report";
    outcome.reported = readable;
    QMutexLocker locker(&mutex);
    reportContextId = presentationContextId;
    received = outcome;
    hasReport = true;
    reportArrived.wakeAll();
}
