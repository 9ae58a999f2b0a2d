#include "tests/retrieve/RetrieveTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

namespace RetrieveTest {

TestAcceptor::TestAcceptor(bool reject, Uint16 echoStatus)
    : reject(reject), echoStatus(echoStatus), listener(16384, 10)
{
}

TestAcceptor::~TestAcceptor()
{
    releaseHeldStore();
    listener.stop();
}

bool TestAcceptor::start()
{
    return listener.start([this](T_ASC_Association *association) { return negotiate(association); },
                          [this](T_ASC_Association *association) { serve(association); });
}

QList<TestAcceptor::Proposal> TestAcceptor::proposals() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

int TestAcceptor::associationCount() const
{
    QMutexLocker locker(&mutex);
    return recorded.size();
}

bool TestAcceptor::negotiate(T_ASC_Association *association)
{
    Proposal proposal;
    DIC_AE calling, called;
    ASC_getAPTitles(association->params, calling, sizeof(calling), called, sizeof(called), nullptr, 0);
    proposal.callingTitle = calling;
    proposal.calledTitle = called;
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        ASC_getPresentationContext(association->params, i, &context);
        proposal.contextIds.append(context.presentationContextID);
        proposal.abstractSyntaxes.append(QByteArray(context.abstractSyntax));
        QList<QByteArray> syntaxes;
        for (int j = 0; j < int(context.transferSyntaxCount); ++j)
            syntaxes.append(QByteArray(context.proposedTransferSyntaxes[j]));
        proposal.transferSyntaxes.append(syntaxes);
        for (int j = 0; !reject && j < int(context.transferSyntaxCount); ++j) {
            if (acceptsSyntax(context.proposedTransferSyntaxes[j])) {
                ASC_acceptPresentationContext(association->params, context.presentationContextID,
                                              context.proposedTransferSyntaxes[j]);
                break;
            }
        }
    }
    {
        QMutexLocker locker(&mutex);
        recorded.append(proposal);
    }
    if (reject) {
        T_ASC_RejectParameters rejection
            = { ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED };
        ASC_rejectAssociation(association, &rejection);
    }
    return !reject;
}

void TestAcceptor::serve(T_ASC_Association *association)
{
    if (served++ == silentAt) {
        staySilent(association);
        return;
    }
    ++open;
    T_ASC_PresentationContextID contextId = 0;
    T_DIMSE_Message message;
    for (;;) {
        const TestSupport::PeerListener::Next next = listener.nextCommand(association, &contextId, &message);
        if (next == TestSupport::PeerListener::Next::Released)
            ++released;
        if (next != TestSupport::PeerListener::Next::Command)
            break;
        if (message.CommandField == DIMSE_C_ECHO_RQ) {
            DIMSE_sendEchoResponse(association, contextId, &message.msg.CEchoRQ, echoStatus, nullptr);
            continue;
        }
        if (message.CommandField != DIMSE_C_STORE_RQ || !receiveStore(association, contextId, message.msg.CStoreRQ))
            break;
    }
    --open;
    ASC_dropSCPAssociation(association, 1);
    ASC_destroyAssociation(&association);
}

void TestAcceptor::staySilent(T_ASC_Association *association)
{
    silentHeld = true;
    DcmTransportConnection *connection = DUL_getTransportConnection(association->DULassociation);
    if (silentEndsFirst) {
        unsigned char releaseRequest[] = { 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 };
        silentEnded = connection->write(releaseRequest, sizeof releaseRequest) == sizeof releaseRequest;
    }
    // PDUs as they come: type, reserved byte, 32-bit big-endian length.
    QByteArray pending;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && !listener.stopping()) {
        {
            QMutexLocker locker(&mutex);
            if (silentLetGo)
                break;
        }
        if (!connection->networkDataAvailable(0)) {
            QThread::msleep(20);
            continue;
        }
        char bytes[4096];
        const ssize_t count = connection->read(bytes, sizeof bytes);
        if (count <= 0) {
            silentSawClose = true;
            break;
        }
        pending.append(bytes, int(count));
        while (pending.size() >= 6) {
            const quint32 length = (quint32(quint8(pending[2])) << 24) | (quint32(quint8(pending[3])) << 16)
                | (quint32(quint8(pending[4])) << 8) | quint32(quint8(pending[5]));
            if (quint32(pending.size()) < 6 + length)
                break;
            {
                QMutexLocker locker(&mutex);
                silentReceived.append(quint8(pending[0]));
            }
            pending.remove(0, int(6 + length));
        }
    }
    silentHeld = false;
    ASC_dropSCPAssociation(association, 1);
    ASC_destroyAssociation(&association);
}

void TestAcceptor::letSilentGo()
{
    QMutexLocker locker(&mutex);
    silentLetGo = true;
}

QList<int> TestAcceptor::silentPduTypes() const
{
    QMutexLocker locker(&mutex);
    return silentReceived;
}

bool TestAcceptor::acceptsSyntax(const char *uid) const
{
    return acceptedSyntaxes.isEmpty() || acceptedSyntaxes.contains(QByteArray(uid));
}

void TestAcceptor::releaseHeldStore()
{
    QMutexLocker locker(&mutex);
    holdReleased = true;
    holdChanged.wakeAll();
}

QList<TestAcceptor::Store> TestAcceptor::stores() const
{
    QMutexLocker locker(&mutex);
    return received;
}

bool TestAcceptor::receiveStore(T_ASC_Association *association, T_ASC_PresentationContextID contextId,
                                T_DIMSE_C_StoreRQ &request)
{
    const int number = storeCount++;
    if (number == abortAtStore) {
        ASC_abortAssociation(association);
        return false;
    }
    if (number == holdAtStore) {
        QMutexLocker locker(&mutex);
        QDeadlineTimer deadline(30000);
        while (!holdReleased && !listener.stopping() && holdChanged.wait(&mutex, deadline))
            ;
    }
    DcmDataset *dataset = nullptr;
    T_ASC_PresentationContextID dataContextId = contextId;
    const OFCondition condition
        = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 30, &dataContextId, &dataset, nullptr, nullptr);
    delete dataset;
    if (condition.bad())
        return false;

    Store store;
    store.sopInstanceUid = request.AffectedSOPInstanceUID;
    store.messageId = request.MessageID;
    if (request.opts & O_STORE_MOVEORIGINATORAETITLE)
        store.moveOriginatorTitle = QByteArray(request.MoveOriginatorApplicationEntityTitle).trimmed();
    if (request.opts & O_STORE_MOVEORIGINATORID)
        store.moveOriginatorId = request.MoveOriginatorID;
    T_ASC_PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association->params, contextId, &context).good())
        store.transferSyntax = context.acceptedTransferSyntax;
    {
        QMutexLocker locker(&mutex);
        received.append(store);
    }

    T_DIMSE_C_StoreRSP response {};
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DimseStatus = storeStatus ? storeStatus(number) : STATUS_Success;
    response.DataSetType = DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof(response.AffectedSOPInstanceUID));
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    return DIMSE_sendStoreResponse(association, contextId, &request, &response, nullptr).good();
}

namespace {

struct MoveCallbackData
{
    MoveOutcome *outcome = nullptr;
    T_ASC_Association *association = nullptr;
    T_ASC_PresentationContextID contextId = 0;
    DIC_US messageId = 0;
    int cancelAfter = -1;
    std::function<void()> afterCancel;
};

RetrieveResponseRecord recordOf(const T_DIMSE_C_MoveRSP &response)
{
    RetrieveResponseRecord record;
    record.status = response.DimseStatus;
    if (response.opts & O_MOVE_NUMBEROFREMAININGSUBOPERATIONS)
        record.remaining = response.NumberOfRemainingSubOperations;
    if (response.opts & O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS)
        record.completed = response.NumberOfCompletedSubOperations;
    if (response.opts & O_MOVE_NUMBEROFFAILEDSUBOPERATIONS)
        record.failed = response.NumberOfFailedSubOperations;
    if (response.opts & O_MOVE_NUMBEROFWARNINGSUBOPERATIONS)
        record.warning = response.NumberOfWarningSubOperations;
    return record;
}

void moveCallback(void *callbackData, T_DIMSE_C_MoveRQ *, int, T_DIMSE_C_MoveRSP *response)
{
    auto *data = static_cast<MoveCallbackData *>(callbackData);
    if (!DICOM_PENDING_STATUS(response->DimseStatus))
        return;
    data->outcome->responses.append(recordOf(*response));
    if (data->outcome->responses.size() != data->cancelAfter)
        return;
    DIMSE_sendCancelRequest(data->association, data->contextId, data->messageId);
    if (data->afterCancel)
        data->afterCancel();
}

} // namespace

MoveOutcome requestMove(int port, const QString &callingTitle, const QString &calledTitle, const QString &destination,
                        const QMap<QString, QString> &keys, int cancelAfter, std::function<void()> afterCancel)
{
    MoveOutcome outcome;
    T_ASC_Network *network = nullptr;
    if ((outcome.condition = ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network)).bad())
        return outcome;
    T_ASC_Parameters *parameters = nullptr;
    ASC_createAssociationParameters(&parameters, 16384);
    ASC_setAPTitles(parameters, callingTitle.toLatin1().constData(), calledTitle.toLatin1().constData(), nullptr);
    ASC_setPresentationAddresses(parameters, "localhost",
                                 QStringLiteral("127.0.0.1:%1").arg(port).toLatin1().constData());
    const char *syntaxes[] = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };
    ASC_addPresentationContext(parameters, 1, UID_MOVEStudyRootQueryRetrieveInformationModel, syntaxes, 2);
    T_ASC_Association *association = nullptr;
    outcome.condition = ASC_requestAssociation(network, parameters, &association);
    const T_ASC_PresentationContextID contextId = outcome.condition.good()
        ? ASC_findAcceptedPresentationContextID(association, UID_MOVEStudyRootQueryRetrieveInformationModel)
        : 0;
    if (contextId != 0) {
        outcome.associated = true;
        DcmDataset identifier;
        for (auto key = keys.begin(); key != keys.end(); ++key) {
            DcmTag tag;
            if (DcmTag::findTagFromName(key.key().toLatin1().constData(), tag).good())
                identifier.putAndInsertString(tag, key.value().toLatin1().constData());
        }
        T_DIMSE_C_MoveRQ request {};
        request.MessageID = outcome.messageId = association->nextMsgID++;
        OFStandard::strlcpy(request.AffectedSOPClassUID, UID_MOVEStudyRootQueryRetrieveInformationModel,
                            sizeof(request.AffectedSOPClassUID));
        request.Priority = DIMSE_PRIORITY_MEDIUM;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        OFStandard::strlcpy(request.MoveDestination, destination.toLatin1().constData(),
                            sizeof(request.MoveDestination));

        MoveCallbackData data { &outcome, association, contextId, request.MessageID, cancelAfter, afterCancel };
        T_DIMSE_C_MoveRSP response {};
        DcmDataset *statusDetail = nullptr;
        DcmDataset *responseIdentifiers = nullptr;
        outcome.condition
            = DIMSE_moveUser(association, contextId, &request, &identifier, moveCallback, &data, DIMSE_NONBLOCKING, 300,
                             network, nullptr, nullptr, &response, &statusDetail, &responseIdentifiers, OFTrue);
        if (outcome.condition.good())
            outcome.responses.append(recordOf(response));
        OFString failed;
        if (responseIdentifiers
            && responseIdentifiers->findAndGetOFStringArray(DCM_FailedSOPInstanceUIDList, failed).good())
            outcome.failedSopInstanceUids
                = QString::fromLatin1(failed.c_str()).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        delete statusDetail;
        delete responseIdentifiers;
    }
    if (association) {
        if (outcome.condition.good())
            ASC_releaseAssociation(association);
        else
            ASC_abortAssociation(association);
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
    } else if (parameters && outcome.condition.bad()) {
        ASC_destroyAssociationParameters(&parameters);
    }
    ASC_dropNetwork(&network);
    return outcome;
}

} // namespace RetrieveTest
