/*
 * Provides both ends of a DICOM conversation for tests that need more control than command-line
 * tools give. TestAcceptor plays the called side: its listener passes an association to negotiate,
 * which records the proposal, and then to serve, which answers echoes and stores or deliberately
 * aborts, stalls or stays silent. Its records are shared between the listener and the test and are
 * guarded by one mutex. requestMove and requestGet play the calling side: they open a
 * RequesterAssociation, send one request, collect the responses, optionally cancel, and release if
 * all went well or abort if not. A last helper reads the counters from getscu's output.
 */
#include "tests/retrieve/RetrieveTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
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

// A store may still be held in receiveStore. Waking it before the listener stops saves the wait
// from running on towards its 30 second deadline.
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

// Returns a copy made under the lock, since the listener may append another proposal while the
// test reads.
QList<TestAcceptor::Proposal> TestAcceptor::proposals() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

// Rejected associations count too, because negotiate records the proposal before it decides.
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
    // The index i is a position in the list, while the context ID is the odd number the requester
    // chose. The ID is what the acceptance below has to name.
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        ASC_getPresentationContext(association->params, i, &context);
        proposal.contextIds.append(context.presentationContextID);
        proposal.abstractSyntaxes.append(QByteArray(context.abstractSyntax));
        QList<QByteArray> syntaxes;
        for (int j = 0; j < int(context.transferSyntaxCount); ++j)
            syntaxes.append(QByteArray(context.proposedTransferSyntaxes[j]));
        proposal.transferSyntaxes.append(syntaxes);
        // Takes the first syntax, in the requester's order, that acceptsSyntax allows. If JPEG and
        // then Explicit Little Endian are proposed and just the latter is allowed, j reaches 1.
        // Without a match the context stays unaccepted, and when rejecting the loop does not run
        // at all.
        for (int j = 0; !reject && j < int(context.transferSyntaxCount); ++j) {
            if (acceptsSyntax(context.proposedTransferSyntaxes[j])) {
                ASC_acceptPresentationContext(association->params, context.presentationContextID,
                                              context.proposedTransferSyntaxes[j]);
                break;
            }
        }
    }
    {
        // Recorded before the rejection goes out, so a test whose requester has already seen the
        // refusal finds the proposal in the list.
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
    // The count starts at 0, so silentAt 0 picks the first association served. Rejected ones do
    // not reach this point.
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
        // Anything other than a command ends the loop, but just a proper release was counted
        // above. A test can thereby tell a released association from one that was aborted or lost.
        if (next != TestSupport::PeerListener::Next::Command)
            break;
        if (message.CommandField == DIMSE_C_ECHO_RQ) {
            DIMSE_sendEchoResponse(association, contextId, &message.msg.CEchoRQ, echoStatus, nullptr);
            continue;
        }
        // receiveStore returns false after an abort or a failed transfer, and no further command
        // can be expected on the association then.
        if (message.CommandField != DIMSE_C_STORE_RQ || !receiveStore(association, contextId, message.msg.CStoreRQ))
            break;
    }
    --open;
    ASC_dropSCPAssociation(association, 1);
    ASC_destroyAssociation(&association);
}

// Reads from the transport connection beneath DCMTK's association layer, so whatever the peer
// sends is noted but gets no answer. It ends when the peer closes, letSilentGo is called, the
// listener stops or 30 seconds pass.
void TestAcceptor::staySilent(T_ASC_Association *association)
{
    silentHeld = true;
    DcmTransportConnection *connection = DUL_getTransportConnection(association->DULassociation);
    // Written straight to the connection, so the association layer does not know of the release
    // and does not wait for its answer. silentEnded becomes true when all bytes were written.
    if (silentEndsFirst) {
        unsigned char releaseRequest[] = { 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 };
        silentEnded = connection->write(releaseRequest, sizeof releaseRequest) == sizeof releaseRequest;
    }
    // PDUs as they come: type, reserved byte, 32-bit big-endian length.
    QByteArray pending;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && !listener.stopping()) {
        {
            // The lock covers just the flag. Holding it through the sleep or the read would block
            // letSilentGo and silentPduTypes.
            QMutexLocker locker(&mutex);
            if (silentLetGo)
                break;
        }
        // A timeout of 0 makes this a poll, so the deadline and the two stop conditions are looked
        // at again about every 20 milliseconds while the line is quiet.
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
        // TCP may split a PDU or join several, so bytes gather until one is whole. With a length
        // field of 4, a PDU takes 6 + 4 = 10 bytes: with 8 pending the loop waits, with 12 it
        // notes the type, removes 10 and keeps 2 for the next.
        while (pending.size() >= 6) {
            // The cast to quint8 comes before the widening because char may be signed, and a byte
            // of 0x80 or more would otherwise spread its sign into the higher bits.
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
    // An empty list means no restriction, so any proposed syntax is accepted.
    return acceptedSyntaxes.isEmpty() || acceptedSyntaxes.contains(QByteArray(uid));
}

void TestAcceptor::releaseHeldStore()
{
    QMutexLocker locker(&mutex);
    // The flag is not set back here. A release that comes before the held store arrives therefore
    // lets that store pass without waiting.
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
    // Stores are numbered from 0 over the acceptor's whole life and not per association.
    // abortAtStore, holdAtStore and storeStatus all refer to this number.
    const int number = storeCount++;
    // Aborts after the command but before its data set is read, which leaves the sender in the
    // middle of a transfer.
    if (number == abortAtStore) {
        ASC_abortAssociation(association);
        return false;
    }
    if (number == holdAtStore) {
        QMutexLocker locker(&mutex);
        storeHeld = true;
        QDeadlineTimer deadline(30000);
        // The loop guards against wakeups without a release. wait gives up the mutex while it
        // sleeps, so the test can still read the records and call releaseHeldStore, and it returns
        // false once the deadline has passed.
        while (!holdReleased && !listener.stopping() && holdChanged.wait(&mutex, deadline))
            ;
        storeHeld = false;
    }
    DcmDataset *dataset = nullptr;
    T_ASC_PresentationContextID dataContextId = contextId;
    // The data set has to be read off the association even though its content is not used, or its
    // bytes would be taken for the next command. DCMTK allocates it because the pointer starts as
    // null, so it is deleted here whatever the outcome.
    const OFCondition condition
        = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 30, &dataContextId, &dataset, nullptr, nullptr);
    delete dataset;
    if (condition.bad())
        return false;

    Store store;
    store.sopInstanceUid = request.AffectedSOPInstanceUID;
    store.messageId = request.MessageID;
    // The move originator fields are optional, and the flags in opts tell whether the sender
    // included them. Without the flag the record keeps its defaults.
    if (request.opts & O_STORE_MOVEORIGINATORAETITLE)
        store.moveOriginatorTitle = QByteArray(request.MoveOriginatorApplicationEntityTitle).trimmed();
    if (request.opts & O_STORE_MOVEORIGINATORID)
        store.moveOriginatorId = request.MoveOriginatorID;
    T_ASC_PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association->params, contextId, &context).good())
        store.transferSyntax = context.acceptedTransferSyntax;
    {
        // Added before the response is sent, so the record exists by the time the sender learns
        // that its store was answered.
        QMutexLocker locker(&mutex);
        received.append(store);
    }

    T_DIMSE_C_StoreRSP response {};
    response.MessageIDBeingRespondedTo = request.MessageID;
    // The test's function chooses the status from the store's number. Stores answered with a
    // failure are in the list as well, since they were recorded above.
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
    // The list has at least one entry when the callback compares, so -1 never matches and no
    // cancel is sent. A value of 0 has the same effect.
    int cancelAfter = -1;
    std::function<void()> afterCancel;
};

// What a C-MOVE or C-GET response says; the flags tell which counters it
// carries.
template<typename Response>
RetrieveResponseRecord recordOf(const Response &response, unsigned remaining, unsigned completed, unsigned failed,
                                unsigned warning)
{
    RetrieveResponseRecord record;
    record.status = response.DimseStatus;
    // The counters are optional in a response. One whose flag is missing leaves the record's
    // default, so absence is not mistaken for a count that was sent.
    if (response.opts & remaining)
        record.remaining = response.NumberOfRemainingSubOperations;
    if (response.opts & completed)
        record.completed = response.NumberOfCompletedSubOperations;
    if (response.opts & failed)
        record.failed = response.NumberOfFailedSubOperations;
    if (response.opts & warning)
        record.warning = response.NumberOfWarningSubOperations;
    return record;
}

RetrieveResponseRecord recordOf(const T_DIMSE_C_MoveRSP &response)
{
    return recordOf(response, O_MOVE_NUMBEROFREMAININGSUBOPERATIONS, O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS,
                    O_MOVE_NUMBEROFFAILEDSUBOPERATIONS, O_MOVE_NUMBEROFWARNINGSUBOPERATIONS);
}

RetrieveResponseRecord recordOf(const T_DIMSE_C_GetRSP &response)
{
    return recordOf(response, O_GET_NUMBEROFREMAININGSUBOPERATIONS, O_GET_NUMBEROFCOMPLETEDSUBOPERATIONS,
                    O_GET_NUMBEROFFAILEDSUBOPERATIONS, O_GET_NUMBEROFWARNINGSUBOPERATIONS);
}

// DCMTK calls this for responses as they arrive. The final one is skipped here because requestMove
// appends it after DIMSE_moveUser returns, and it would otherwise appear twice.
void moveCallback(void *callbackData, T_DIMSE_C_MoveRQ *, int, T_DIMSE_C_MoveRSP *response)
{
    auto *data = static_cast<MoveCallbackData *>(callbackData);
    if (!DICOM_PENDING_STATUS(response->DimseStatus))
        return;
    data->outcome->responses.append(recordOf(*response));
    // Testing for equality sends the cancel once. With cancelAfter 2, the first pending response
    // gives size 1 and returns, the second sends the cancel, and the third gives size 3 and
    // returns.
    if (data->outcome->responses.size() != data->cancelAfter)
        return;
    DIMSE_sendCancelRequest(data->association, data->contextId, data->messageId);
    if (data->afterCancel)
        data->afterCancel();
}

// The association of a requester of the test's own: opened to the server
// with the contexts the caller adds, released at the end when the exchange
// went well (else aborted).
class RequesterAssociation
{
public:
    // Covers an early exit by aborting. After an explicit close the pointers are null again, so
    // this second call does nothing.
    ~RequesterAssociation() { close(false); }

    OFCondition open(int port, const QString &callingTitle, const QString &calledTitle,
                     const std::function<void(T_ASC_Parameters *)> &addContexts)
    {
        OFCondition condition = ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net);
        if (condition.bad())
            return condition;
        ASC_createAssociationParameters(&parameters, 16384);
        ASC_setAPTitles(parameters, callingTitle.toLatin1().constData(), calledTitle.toLatin1().constData(), nullptr);
        ASC_setPresentationAddresses(parameters, "localhost",
                                     QStringLiteral("127.0.0.1:%1").arg(port).toLatin1().constData());
        // The contexts must be in the parameters before the request, as they are negotiated once,
        // when the association is opened.
        addContexts(parameters);
        condition = ASC_requestAssociation(net, parameters, &association);
        // A request that yields no association leaves the parameters with this object, and close
        // then frees them. Clearing the pointer in the other case prevents a double free.
        if (association)
            parameters = nullptr; // the association owns them now
        return condition;
    }

    T_ASC_PresentationContextID contextOf(const char *sopClass) const
    {
        // Valid context IDs are odd numbers from 1, so 0 is free to mean that there is no
        // association or that the class was not accepted.
        return association ? ASC_findAcceptedPresentationContextID(association, sopClass) : 0;
    }

    // Whether the server answered the release.
    bool close(bool release)
    {
        // Stays false on an abort and when there was no association. The cleanup below goes from
        // the association to the network it was opened on, so the network is dropped last.
        bool released = false;
        if (association) {
            if (release)
                released = ASC_releaseAssociation(association).good();
            else
                ASC_abortAssociation(association);
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
        }
        if (parameters)
            ASC_destroyAssociationParameters(&parameters);
        if (net)
            ASC_dropNetwork(&net);
        return released;
    }

    T_ASC_Network *network() const { return net; }

    T_ASC_Association *association = nullptr;

private:
    T_ASC_Network *net = nullptr;
    T_ASC_Parameters *parameters = nullptr;
};

void putKeys(const QMap<QString, QString> &keys, DcmDataset &identifier)
{
    for (auto key = keys.begin(); key != keys.end(); ++key) {
        DcmTag tag;
        // Keys are attribute names from DCMTK's dictionary, and an unknown name is left out
        // without an error. An empty value inserts an empty element, which in a query asks for the
        // attribute without restricting it.
        if (DcmTag::findTagFromName(key.key().toLatin1().constData(), tag).good())
            identifier.putAndInsertString(tag, key.value().toLatin1().constData());
    }
}

} // namespace

MoveOutcome requestMove(int port, const QString &callingTitle, const QString &calledTitle, const QString &destination,
                        const QMap<QString, QString> &keys, int cancelAfter, std::function<void()> afterCancel)
{
    MoveOutcome outcome;
    RequesterAssociation requester;
    outcome.condition = requester.open(port, callingTitle, calledTitle, [](T_ASC_Parameters *parameters) {
        const char *syntaxes[] = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };
        ASC_addPresentationContext(parameters, 1, UID_MOVEStudyRootQueryRetrieveInformationModel, syntaxes, 2);
    });
    T_ASC_Association *association = requester.association;
    const T_ASC_PresentationContextID contextId
        = outcome.condition.good() ? requester.contextOf(UID_MOVEStudyRootQueryRetrieveInformationModel) : 0;
    // Zero covers both a failed association and a server that refused the context. In either case
    // outcome.associated keeps its default and no request is sent.
    if (contextId != 0) {
        outcome.associated = true;
        DcmDataset identifier;
        putKeys(keys, identifier);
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
        // Blocks until the final response and calls moveCallback on the way, which is why data can
        // live on this stack. The null sub-operation callback fits a move whose objects go to
        // another destination.
        outcome.condition = DIMSE_moveUser(association, contextId, &request, &identifier, moveCallback, &data,
                                           DIMSE_NONBLOCKING, 300, requester.network(), nullptr, nullptr, &response,
                                           &statusDetail, &responseIdentifiers, OFTrue);
        // The final response goes in after the pending ones, so on success it is the last entry of
        // the list.
        if (outcome.condition.good())
            outcome.responses.append(recordOf(response));
        // A list of UIDs is one string with backslashes between the values, so two failed
        // instances come as one text and are split into two entries. Both data sets were allocated
        // by DCMTK and are deleted here.
        OFString failed;
        if (responseIdentifiers
            && responseIdentifiers->findAndGetOFStringArray(DCM_FailedSOPInstanceUIDList, failed).good())
            outcome.failedSopInstanceUids
                = QString::fromLatin1(failed.c_str()).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        delete statusDetail;
        delete responseIdentifiers;
    }
    requester.close(outcome.condition.good());
    return outcome;
}

namespace {

// Receives the C-STOREs and responses of a C-GET up to its final response.
OFCondition followGet(T_ASC_Association *association, T_ASC_PresentationContextID getContext, DIC_US messageId,
                      const GetCancel &cancel, GetOutcome &outcome)
{
    const int timeout = 60;
    // In a C-GET the objects arrive as C-STORE requests on the same association, mixed with the
    // C-GET responses, so one loop has to take both kinds until a response is no longer pending.
    for (;;) {
        T_ASC_PresentationContextID contextId = 0;
        T_DIMSE_Message message {};
        DcmDataset *statusDetail = nullptr;
        OFCondition condition
            = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, timeout, &contextId, &message, &statusDetail);
        delete statusDetail;
        if (condition.bad())
            return condition;
        if (message.CommandField == DIMSE_C_STORE_RQ) {
            T_DIMSE_C_StoreRQ &store = message.msg.CStoreRQ;
            DcmDataset *dataset = nullptr;
            condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, timeout, &contextId, &dataset,
                                                     nullptr, nullptr);
            delete dataset;
            if (condition.bad())
                return condition;
            outcome.stored.append(QString::fromLatin1(store.AffectedSOPInstanceUID));
            // cancel.store counts from 1, as the UID has already been appended. The cancel goes
            // out before this store is answered, so the server gets it while the sub-operation is
            // still open.
            if (cancel.when == GetCancel::OnStore && outcome.stored.size() == cancel.store) {
                // The cancel belongs to the context of the C-GET and not to that of the store just
                // received. An offset other than 0 names a different message: with message ID 1
                // and offset 1 the cancel refers to 2.
                condition
                    = DIMSE_sendCancelRequest(association, getContext, DIC_US(messageId + cancel.messageIdOffset));
                if (condition.bad())
                    return condition;
            }
            T_DIMSE_C_StoreRSP response {};
            response.DimseStatus = STATUS_Success;
            condition = DIMSE_sendStoreResponse(association, contextId, &store, &response, nullptr);
            if (condition.bad())
                return condition;
            continue;
        }
        if (message.CommandField != DIMSE_C_GET_RSP)
            return DIMSE_BADCOMMANDTYPE;
        const T_DIMSE_C_GetRSP &response = message.msg.CGetRSP;
        outcome.responses.append(recordOf(response));
        const bool final = !DICOM_PENDING_STATUS(response.DimseStatus);
        // A response may carry an identifier, which must be read before the next command can be
        // received. finalHasDataSet ends up true when the final response had one.
        if (response.DataSetType != DIMSE_DATASET_NULL) {
            DcmDataset *dataset = nullptr;
            condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, timeout, &contextId, &dataset,
                                                     nullptr, nullptr);
            delete dataset;
            if (condition.bad())
                return condition;
            outcome.finalHasDataSet = final;
        }
        if (final)
            return EC_Normal;
    }
}

} // namespace

GetOutcome requestGet(int port, const QString &callingTitle, const QString &calledTitle,
                      const QMap<QString, QString> &keys, GetCancel cancel, GetStorageContext storage)
{
    GetOutcome outcome;
    RequesterAssociation requester;
    outcome.condition = requester.open(port, callingTitle, calledTitle, [storage](T_ASC_Parameters *parameters) {
        const char *syntaxes[] = { UID_LittleEndianExplicitTransferSyntax };
        ASC_addPresentationContext(parameters, 1, UID_GETStudyRootQueryRetrieveInformationModel, syntaxes, 1);
        const char *storageSyntaxes[] = { storage.transferSyntax };
        // Association requesters are by default the sending side for storage. The SCP role is
        // proposed because here the requester receives the objects, and the server could not send
        // them over this context without it.
        ASC_addPresentationContext(parameters, 3, storage.sopClass, storageSyntaxes, 1, ASC_SC_ROLE_SCP);
    });
    T_ASC_Association *association = requester.association;
    const T_ASC_PresentationContextID contextId
        = outcome.condition.good() ? requester.contextOf(UID_GETStudyRootQueryRetrieveInformationModel) : 0;
    if (contextId != 0) {
        outcome.associated = true;
        DcmDataset identifier;
        putKeys(keys, identifier);
        T_DIMSE_Message message {};
        message.CommandField = DIMSE_C_GET_RQ;
        T_DIMSE_C_GetRQ &request = message.msg.CGetRQ;
        request.MessageID = association->nextMsgID++;
        OFStandard::strlcpy(request.AffectedSOPClassUID, UID_GETStudyRootQueryRetrieveInformationModel,
                            sizeof(request.AffectedSOPClassUID));
        request.Priority = DIMSE_PRIORITY_MEDIUM;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        // Sends just the request and leaves the receiving to followGet, which can then place a
        // cancel between a store and its answer.
        outcome.condition = DIMSE_sendMessageUsingMemoryData(association, contextId, &message, nullptr, &identifier,
                                                             nullptr, nullptr);
        if (outcome.condition.good())
            outcome.condition = followGet(association, contextId, request.MessageID, cancel, outcome);
        // Sends the cancel when the operation has already finished, and the release that follows
        // shows whether the server still answers on the association.
        if (outcome.condition.good() && cancel.when == GetCancel::AfterFinal)
            outcome.condition
                = DIMSE_sendCancelRequest(association, contextId, DIC_US(request.MessageID + cancel.messageIdOffset));
    }
    // True requires both a good exchange and an answered release, because a bad condition makes
    // close abort.
    outcome.releaseAnswered = requester.close(outcome.condition.good());
    return outcome;
}

GetscuCounts finalGetscuCounts(const QString &output)
{
    GetscuCounts counts;
    const QRegularExpression completed(QStringLiteral("Number of Completed Suboperations\\s*:\\s*(\\d+)"));
    const QRegularExpression failed(QStringLiteral("Number of Failed Suboperations\\s*:\\s*(\\d+)"));
    // The tool may print its counters more than once, and each match overwrites the one before, so
    // the last one stays. Matches of 1, 2 and 3 give 3, and output without a match leaves the
    // default.
    for (auto match = completed.globalMatch(output); match.hasNext();)
        counts.completed = match.next().captured(1).toInt();
    for (auto match = failed.globalMatch(output); match.hasNext();)
        counts.failed = match.next().captured(1).toInt();
    return counts;
}

} // namespace RetrieveTest
