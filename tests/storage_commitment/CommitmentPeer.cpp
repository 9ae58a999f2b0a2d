/*
 * Plays the remote side of DICOM storage commitment over real associations. requestCommitment()
 * and sendReport() each open a network and one association, exchange a single request and
 * response, and clean up again. CommitmentProvider answers requests on a listener and, depending
 * on its script, calls back through sendReport() over a new association. ReportReceiver is the
 * opposite end: it takes one report per association and keeps it under a mutex until a test reads
 * it. Both classes give the listener callbacks on themselves, so they stop it in their destructors
 * before their members go.
 */
#include "tests/storage_commitment/CommitmentPeer.h"

#include "tests/support/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstring>
#include <memory>

namespace CommitmentPeer {

namespace {

const char *const kCommitment = UID_StorageCommitmentPushModelSOPClass;
const char *const kWellKnownInstance = UID_StorageCommitmentPushModelSOPInstance;

// An association from callingTitle to the server proposing storage
// commitment in the role given.
T_ASC_Association *connectTo(T_ASC_Network *network, int port, const QString &callingTitle, const QString &calledTitle,
                             T_ASC_SC_ROLE role)
{
    // Returns null if any step fails, so a non-null result has an accepted commitment context and
    // is the caller's to close. The parameters belong to the association once the request is made,
    // and destroying it frees them too.
    T_ASC_Parameters *parameters = nullptr;
    if (ASC_createAssociationParameters(&parameters, 131072).bad())
        return nullptr;
    ASC_setAPTitles(parameters, callingTitle.toLatin1().constData(), calledTitle.toLatin1().constData(), nullptr);
    ASC_setPresentationAddresses(parameters, "localhost",
                                 QStringLiteral("127.0.0.1:%1").arg(port).toLatin1().constData());
    const char *syntaxes[] = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };
    // Context ids have to be odd in DICOM. The role matters because either end may open the
    // association: requests use the default role, while reports propose SCP since the provider is
    // then the one that connects.
    ASC_addPresentationContext(parameters, 1, kCommitment, syntaxes, 2, role);
    T_ASC_Association *association = nullptr;
    if (ASC_requestAssociation(network, parameters, &association).bad()) {
        if (association)
            ASC_destroyAssociation(&association);
        return nullptr;
    }
    // The peer may accept the association and yet refuse its only context. An id of 0 means that
    // nothing could be sent, so this counts as a failed connect.
    if (ASC_findAcceptedPresentationContextID(association, kCommitment) == 0) {
        ASC_abortAssociation(association);
        ASC_destroyAssociation(&association);
        return nullptr;
    }
    return association;
}

// Prefers an orderly release and aborts only if that fails. The pointer is passed by value, so the
// caller's copy is not cleared and must not be used afterwards.
void close(T_ASC_Association *association)
{
    if (ASC_releaseAssociation(association).bad())
        ASC_abortAssociation(association);
    ASC_destroyAssociation(&association);
}

// Keeps the order of the sequence. A missing sequence gives an empty list and a missing UID an
// empty string. If reasons is given, one number is added per item, 0 where the item has none, so
// index i means the same instance in both lists.
QList<Instance> readItems(DcmDataset &dataset, const DcmTagKey &sequenceTag, QList<int> *reasons)
{
    QList<Instance> instances;
    DcmSequenceOfItems *sequence = nullptr;
    if (dataset.findAndGetSequence(sequenceTag, sequence).bad() || !sequence)
        return instances;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem *item = sequence->getItem(i);
        OFString classUid, instanceUid;
        item->findAndGetOFString(DCM_ReferencedSOPClassUID, classUid);
        item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, instanceUid);
        instances << Instance(QString::fromLatin1(classUid.c_str()), QString::fromLatin1(instanceUid.c_str()));
        if (reasons) {
            Uint16 reason = 0;
            item->findAndGetUint16(DCM_FailureReason, reason);
            *reasons << int(reason);
        }
    }
    return instances;
}

// Sends a request with its data set and waits for the response command.
bool exchange(T_ASC_Association *association, T_DIMSE_Message *request, DcmDataset *dataset, T_DIMSE_Message *response)
{
    const T_ASC_PresentationContextID contextId = ASC_findAcceptedPresentationContextID(association, kCommitment);
    if (DIMSE_sendMessageUsingMemoryData(association, contextId, request, nullptr, dataset, nullptr, nullptr).bad())
        return false;
    // Any command is accepted here within 60 seconds, so the callers compare CommandField
    // themselves. After false the response must not be read.
    T_ASC_PresentationContextID answerContext = 0;
    return DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 60, &answerContext, response, nullptr).good();
}

} // namespace

// Returns true once an N-ACTION response has come, even one that refuses; the outcome is in
// status, where 0xFFFF stays if no response came. An empty transactionUid or withSequence set to
// false leaves that attribute out, which lets a test send incomplete requests.
bool requestCommitment(int serverPort, const QString &callingTitle, const QString &calledTitle,
                       const QString &transactionUid, const QList<Instance> &instances, Uint16 *status,
                       bool withSequence)
{
    *status = 0xFFFF;
    T_ASC_Network *network = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).bad())
        return false;
    T_ASC_Association *association = connectTo(network, serverPort, callingTitle, calledTitle, ASC_SC_ROLE_DEFAULT);
    bool answered = false;
    if (association) {
        DcmDataset dataset;
        if (!transactionUid.isEmpty())
            dataset.putAndInsertString(DCM_TransactionUID, transactionUid.toLatin1().constData());
        if (withSequence) {
            // Makes the sequence present even when instances is empty; otherwise it would appear
            // only with its first item. An empty sequence and a missing one can thus both be sent.
            dataset.insertEmptyElement(DCM_ReferencedSOPSequence);
            for (const Instance &instance : instances) {
                auto *item = new DcmItem();
                item->putAndInsertString(DCM_ReferencedSOPClassUID, instance.first.toLatin1().constData());
                item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instance.second.toLatin1().constData());
                dataset.insertSequenceItem(DCM_ReferencedSOPSequence, item);
            }
        }
        T_DIMSE_Message message;
        std::memset(&message, 0, sizeof(message));
        message.CommandField = DIMSE_N_ACTION_RQ;
        T_DIMSE_N_ActionRQ &request = message.msg.NActionRQ;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        request.MessageID = association->nextMsgID++;
        OFStandard::strlcpy(request.RequestedSOPClassUID, kCommitment, sizeof(request.RequestedSOPClassUID));
        OFStandard::strlcpy(request.RequestedSOPInstanceUID, kWellKnownInstance,
                            sizeof(request.RequestedSOPInstanceUID));
        request.ActionTypeID = 1;
        T_DIMSE_Message response;
        if (exchange(association, &message, &dataset, &response) && response.CommandField == DIMSE_N_ACTION_RSP) {
            answered = true;
            *status = response.msg.NActionRSP.DimseStatus;
        }
        close(association);
    }
    ASC_dropNetwork(&network);
    return answered;
}

// An empty list inserts nothing, so the sequence is then missing from the data set rather than
// empty. Failed items all get the same reason, which committed ones lack.
void addItems(DcmDataset &dataset, const DcmTagKey &sequenceTag, const QList<Instance> &instances, bool failed)
{
    for (const Instance &instance : instances) {
        auto *item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, instance.first.toLatin1().constData());
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instance.second.toLatin1().constData());
        if (failed)
            item->putAndInsertUint16(DCM_FailureReason, 0x0112);
        dataset.insertSequenceItem(sequenceTag, item);
    }
}

// Connects in the provider's role and delivers one result. The answer is reset first, so after
// false it holds defaults and nothing of an earlier call.
bool sendReport(int serverPort, const QString &callingTitle, const QString &calledTitle, const QString &transactionUid,
                ReportAnswer *answer, const QList<Instance> &committed, const QList<Instance> &failed)
{
    *answer = ReportAnswer();
    T_ASC_Network *network = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).bad())
        return false;
    T_ASC_Association *association = connectTo(network, serverPort, callingTitle, calledTitle, ASC_SC_ROLE_SCP);
    bool answered = false;
    if (association) {
        DcmDataset dataset;
        dataset.putAndInsertString(DCM_TransactionUID, transactionUid.toLatin1().constData());
        addItems(dataset, DCM_ReferencedSOPSequence, committed, false);
        addItems(dataset, DCM_FailedSOPSequence, failed, true);
        T_DIMSE_Message message;
        std::memset(&message, 0, sizeof(message));
        message.CommandField = DIMSE_N_EVENT_REPORT_RQ;
        T_DIMSE_N_EventReportRQ &request = message.msg.NEventReportRQ;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        // The association carries this one request, so a fixed id is enough. The id echoed in the
        // response ends up in answer->messageId, where a test can compare it.
        request.MessageID = 4711;
        OFStandard::strlcpy(request.AffectedSOPClassUID, kCommitment, sizeof(request.AffectedSOPClassUID));
        OFStandard::strlcpy(request.AffectedSOPInstanceUID, kWellKnownInstance, sizeof(request.AffectedSOPInstanceUID));
        // Type 1 reports full success, type 2 that failures exist: two committed instances and one
        // failed give 2.
        request.EventTypeID = failed.isEmpty() ? 1 : 2;
        T_DIMSE_Message response;
        if (exchange(association, &message, &dataset, &response) && response.CommandField == DIMSE_N_EVENT_REPORT_RSP) {
            answered = true;
            const T_DIMSE_N_EventReportRSP &rsp = response.msg.NEventReportRSP;
            answer->status = rsp.DimseStatus;
            answer->messageId = rsp.MessageIDBeingRespondedTo;
            // These fields are optional in the response, and opts tells which were sent. Missing
            // ones keep the defaults of ReportAnswer instead of being read from unset memory.
            if (rsp.opts & O_NEVENTREPORT_AFFECTEDSOPCLASSUID)
                answer->affectedClassUid = QString::fromLatin1(rsp.AffectedSOPClassUID);
            if (rsp.opts & O_NEVENTREPORT_AFFECTEDSOPINSTANCEUID)
                answer->affectedInstanceUid = QString::fromLatin1(rsp.AffectedSOPInstanceUID);
            if (rsp.opts & O_NEVENTREPORT_EVENTTYPEID)
                answer->eventTypeId = rsp.EventTypeID;
        }
        close(association);
    }
    ASC_dropNetwork(&network);
    return answered;
}

CommitmentProvider::CommitmentProvider(const QString &aeTitle, int serverPort, const QString &serverTitle,
                                       const QStringList &failing)
    : title(aeTitle), serverPort(serverPort), serverTitle(serverTitle), failing(failing)
{
}

CommitmentProvider::CommitmentProvider(const QString &aeTitle, int serverPort, const QString &serverTitle,
                                       Script script, const QString &storeFolder)
    : title(aeTitle), serverPort(serverPort), serverTitle(serverTitle), script(script), storeFolder(storeFolder)
{
}

CommitmentProvider::~CommitmentProvider()
{
    listener.stop();
}

bool CommitmentProvider::start()
{
    return listener.start([this](T_ASC_Association *association) { return negotiate(association); },
                          [this](T_ASC_Association *association) { serve(association); });
}

// Storage commitment, and every storage context in the first syntax proposed.
bool CommitmentProvider::negotiate(T_ASC_Association *association) const
{
    // A context not accepted here stays refused. The association itself is taken in any case, so a
    // requester can end up without a usable context, which connectTo() checks for on its side.
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        ASC_getPresentationContext(association->params, i, &context);
        const bool commitment = std::strcmp(context.abstractSyntax, kCommitment) == 0;
        if ((commitment || (!storeFolder.isEmpty() && dcmIsaStorageSOPClassUID(context.abstractSyntax)))
            && context.transferSyntaxCount > 0)
            ASC_acceptPresentationContext(association->params, context.presentationContextID,
                                          context.proposedTransferSyntaxes[0]);
    }
    return true;
}

// Handles commands until the listener returns something other than a command, a transfer fails or
// an unexpected command comes. The values of the last N-ACTION survive the loop and feed the
// report, which goes out after this association is gone.
void CommitmentProvider::serve(T_ASC_Association *association)
{
    QString transactionUid;
    QList<Instance> requested;
    bool answered = false;
    T_ASC_PresentationContextID contextId = 0;
    T_DIMSE_Message message;
    while (listener.nextCommand(association, &contextId, &message, idleLimitSeconds)
           == TestSupport::PeerListener::Next::Command) {
        if (message.CommandField == DIMSE_C_STORE_RQ) {
            if (!storeObject(association, contextId, message.msg.CStoreRQ))
                break;
            continue;
        }
        if (message.CommandField != DIMSE_N_ACTION_RQ)
            break;
        DcmDataset *data = nullptr;
        if (DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 30, &contextId, &data, nullptr, nullptr).bad())
            break;
        std::unique_ptr<DcmDataset> dataset(data);
        OFString uid;
        dataset->findAndGetOFString(DCM_TransactionUID, uid);
        transactionUid = QString::fromLatin1(uid.c_str());
        requested = readItems(*dataset, DCM_ReferencedSOPSequence, nullptr);
        // The report opens a second association while the requester still waits on this one.
        // report() blocks for its delay and its own exchange, so the response is sent after all of
        // that.
        if (script == ReportBeforeResponse)
            report(transactionUid, requested);
        T_DIMSE_Message response;
        std::memset(&response, 0, sizeof(response));
        response.CommandField = DIMSE_N_ACTION_RSP;
        T_DIMSE_N_ActionRSP &rsp = response.msg.NActionRSP;
        rsp.MessageIDBeingRespondedTo = message.msg.NActionRQ.MessageID;
        // A refused request counts in handled as well, but the condition after the loop keeps it
        // from being reported.
        rsp.DimseStatus = script == RefuseRequest ? 0xA700 : STATUS_Success;
        rsp.DataSetType = DIMSE_DATASET_NULL;
        DIMSE_sendMessageUsingMemoryData(association, contextId, &response, nullptr, nullptr, nullptr, nullptr);
        answered = true;
        ++handled;
    }
    ASC_dropSCPAssociation(association);
    ASC_destroyAssociation(&association);
    // ReportBeforeResponse has already reported inside the loop; reporting here too would send the
    // result twice.
    if (answered && script != NoReport && script != RefuseRequest && script != ReportBeforeResponse)
        report(transactionUid, requested);
}

// False means that receiving or answering failed, and serve() then ends the association. A file
// that cannot be saved is no such case: the peer gets a failure status and may go on sending.
bool CommitmentProvider::storeObject(T_ASC_Association *association, T_ASC_PresentationContextID contextId,
                                     const T_DIMSE_C_StoreRQ &request)
{
    DcmDataset *data = nullptr;
    if (DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 30, &contextId, &data, nullptr, nullptr).bad())
        return false;
    std::unique_ptr<DcmDataset> dataset(data);
    T_ASC_PresentationContext context;
    ASC_findAcceptedPresentationContext(association->params, contextId, &context);
    // The file is written in the syntax agreed for this context, the one in which the object
    // arrived.
    const E_TransferSyntax syntax = DcmXfer(context.acceptedTransferSyntax).getXfer();
    DcmFileFormat file(dataset.get());
    const QString path
        = storeFolder + QLatin1Char('/') + QString::fromLatin1(request.AffectedSOPInstanceUID) + QStringLiteral(".dcm");
    const bool saved = file.saveFile(path.toLocal8Bit().constData(), syntax).good();
    // Counts saves, not files: the same instance sent twice overwrites its file and adds two.
    if (saved)
        ++storedObjects;
    T_DIMSE_C_StoreRSP response;
    std::memset(&response, 0, sizeof(response));
    response.MessageIDBeingRespondedTo = request.MessageID;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof(response.AffectedSOPInstanceUID));
    response.DimseStatus = saved ? STATUS_Success : STATUS_STORE_Refused_OutOfResources;
    response.DataSetType = DIMSE_DATASET_NULL;
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    return DIMSE_sendStoreResponse(association, contextId, &request, &response, nullptr).good();
}

void CommitmentProvider::report(const QString &transactionUid, const QList<Instance> &requested)
{
    QList<Instance> committed;
    QList<Instance> failed;
    for (int i = 0; i < requested.size(); ++i) {
        const Instance &instance = requested.at(i);
        if ((script == FailOne && i == 0) || failing.contains(instance.second))
            failed << instance;
        else if (script == OtherUids)
            committed << Instance(instance.first, instance.second + QStringLiteral(".999"));
        else
            committed << instance;
    }
    // The report's delay, cut short by the listener's stop.
    TestSupport::waitUntil([this] { return listener.stopping(); }, reportDelayMs, 50);
    // A reporter title, if set, replaces the provider's own, so the report can come from another
    // title than the one the request went to.
    ReportAnswer answer;
    sendReport(serverPort, reporter.isEmpty() ? title : reporter, serverTitle, transactionUid, &answer, committed,
               failed);
    reportStatus = answer.status;
    // The three values are optional in the response, so this counts just the answers that echo
    // each of them correctly.
    if (answer.affectedClassUid == QLatin1String(kCommitment)
        && answer.affectedInstanceUid == QLatin1String(kWellKnownInstance)
        && answer.eventTypeId == (failed.isEmpty() ? 1 : 2))
        ++completeReportAnswers;
    // Raised last, and also when sending failed, so the status and the count above are already set
    // when it changes.
    ++reported;
}

ReportReceiver::ReportReceiver(const QString &aeTitle, bool implicitVrOnly)
    : title(aeTitle.toLatin1()), implicitOnly(implicitVrOnly)
{
}

ReportReceiver::~ReportReceiver()
{
    listener.stop();
}

bool ReportReceiver::start()
{
    return listener.start([this](T_ASC_Association *association) { return acceptReporter(association); },
                          [this](T_ASC_Association *association) { serve(association); });
}

// Agrees to the role the reporter asked for.
bool ReportReceiver::acceptReporter(T_ASC_Association *association) const
{
    const char *syntaxes[] = { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax };
    const char *classes[] = { kCommitment };
    const int role = proposedRole(association);
    // With implicitOnly the array start moves by one and the count drops to 1, so explicit VR is
    // not on offer. A proposedRole() of -1, which means no readable context, is turned into 0.
    ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, classes, 1, syntaxes + (implicitOnly ? 1 : 0),
                                                    implicitOnly ? 1 : 2, T_ASC_SC_ROLE(role < 0 ? 0 : role));
    return true;
}

int ReportReceiver::proposedRole(T_ASC_Association *association)
{
    T_ASC_PresentationContext context;
    if (ASC_countPresentationContexts(association->params) > 0
        && ASC_getPresentationContext(association->params, 0, &context).good())
        return int(context.proposedRole);
    return -1;
}

void ReportReceiver::serve(T_ASC_Association *association)
{
    // The abort tells the reporter at once that no response will follow, instead of leaving it to
    // its timeout.
    if (!takeReport(association))
        ASC_abortAssociation(association);
    ASC_dropSCPAssociation(association);
    ASC_destroyAssociation(&association);
}

// Returns false only before anything is answered or stored, so the abort in serve() does not hit a
// report that has been recorded.
bool ReportReceiver::takeReport(T_ASC_Association *association)
{
    Report report;
    report.callingTitle = association->params->DULparams.callingAPTitle;
    report.proposedRole = proposedRole(association);
    T_ASC_PresentationContextID contextId = 0;
    T_DIMSE_Message message;
    if (DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 30, &contextId, &message, nullptr).bad()
        || message.CommandField != DIMSE_N_EVENT_REPORT_RQ)
        return false;
    DcmDataset *data = nullptr;
    if (DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 30, &contextId, &data, nullptr, nullptr).bad())
        return false;
    std::unique_ptr<DcmDataset> dataset(data);
    T_ASC_PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association->params, contextId, &context).good())
        report.transferSyntax = context.acceptedTransferSyntax;
    report.eventTypeId = message.msg.NEventReportRQ.EventTypeID;
    OFString uid;
    dataset->findAndGetOFString(DCM_TransactionUID, uid);
    report.transactionUid = QString::fromLatin1(uid.c_str());
    report.referenced = readItems(*dataset, DCM_ReferencedSOPSequence, nullptr);
    QList<int> reasons;
    const QList<Instance> failed = readItems(*dataset, DCM_FailedSOPSequence, &reasons);
    for (int i = 0; i < failed.size(); ++i)
        report.failed << qMakePair(failed.at(i), reasons.value(i));

    T_DIMSE_Message response;
    std::memset(&response, 0, sizeof(response));
    response.CommandField = DIMSE_N_EVENT_REPORT_RSP;
    // The affected UIDs and the event type stay out of this response, because the memset leaves
    // opts at 0.
    response.msg.NEventReportRSP.MessageIDBeingRespondedTo = message.msg.NEventReportRQ.MessageID;
    response.msg.NEventReportRSP.DimseStatus = STATUS_Success;
    response.msg.NEventReportRSP.DataSetType = DIMSE_DATASET_NULL;
    DIMSE_sendMessageUsingMemoryData(association, contextId, &response, nullptr, nullptr, nullptr, nullptr);
    {
        // Held just for the append, since the wait below can take 30 seconds and would otherwise
        // block reports(). The response is already out by now, so a reporter may be done before
        // its report shows up here; tests should use waitForReports().
        QMutexLocker locker(&mutex);
        received << report;
    }
    // Waits for the release of the reporter.
    T_DIMSE_Message next;
    // An abort or a timeout at this point is not a failure, as the report has been taken and
    // answered.
    const OFCondition end = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 30, &contextId, &next, nullptr);
    if (end == DUL_PEERREQUESTEDRELEASE)
        ASC_acknowledgeRelease(association);
    return true;
}

// The count is the total since the start, because received only grows. A second wait has to ask
// for a higher number.
bool ReportReceiver::waitForReports(int count, int timeoutMs)
{
    return TestSupport::waitUntil([&] { return reports().size() >= count; }, timeoutMs, 20);
}

// Returns a copy made under the lock, so the caller can walk it while new reports arrive.
QList<Report> ReportReceiver::reports() const
{
    QMutexLocker locker(&mutex);
    return received;
}

} // namespace CommitmentPeer
