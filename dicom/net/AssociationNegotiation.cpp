#include "dicom/net/AssociationNegotiation.h"

#include "dicom/net/AssociateRequestCheck.h"
#include "dicom/net/SocketWatch.h"

#include <QDebug>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

namespace {

const long kMaxReceivePdu = 131072;

// Pointers into a list of UIDs for the toolkit's tables; valid while the list lives.
template<typename List> std::vector<const char *> uidTable(const List &uids)
{
    std::vector<const char *> table;
    table.reserve(size_t(uids.size()));
    for (const auto &uid : uids)
        table.push_back(uid.data());
    return table;
}

// The abstract syntaxes of the proposed contexts that a list holds, each once.
// The toolkit compares every proposed context with every listed syntax once
// per transfer syntax offered, so the service's long lists (every storage
// class, over forty transfer syntaxes) would cost that much on every
// association; a list cut to what was proposed accepts and refuses the same
// contexts.
template<typename Listed> std::vector<std::string> proposedAmong(T_ASC_Parameters *parameters, Listed listed)
{
    std::vector<std::string> proposed;
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(parameters, i, &context).bad())
            continue;
        const std::string abstract(context.abstractSyntax);
        if (listed(abstract) && std::find(proposed.begin(), proposed.end(), abstract) == proposed.end())
            proposed.push_back(abstract);
    }
    return proposed;
}

bool isStorageClass(const std::string &uid)
{
    static const std::unordered_set<std::string> classes(dcmAllStorageSOPClassUIDs,
                                                         dcmAllStorageSOPClassUIDs + numberOfDcmAllStorageSOPClassUIDs);
    return classes.count(uid) != 0;
}

// The toolkit takes an accepted socket only through one process-wide
// variable, read while it sets up the connection. The variable is held
// under this lock from being set until the toolkit hands the socket to the
// transport layer, which is quick: the request itself is read unlocked.
std::mutex &externalSocketMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The transport layer of one accepted socket: releases the process-wide
// socket variable as soon as the toolkit takes the socket, then creates the
// connection plain or through the service's TLS layer.
class HandOverLayer : public DcmTransportLayer
{
public:
    HandOverLayer(std::unique_lock<std::mutex> &socketLock, std::shared_ptr<DcmTransportLayer> tls)
        : socketLock(socketLock), tls(std::move(tls))
    {
    }

    DcmTransportConnection *createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override
    {
        release(socketLock);
        handedOver = true;
        DcmTransportConnection *connection = tls ? tls->createConnection(openSocket, useSecureLayer)
                                                 : DcmTransportLayer::createConnection(openSocket, useSecureLayer);
        return Dicom::checkingAssociateRequest(connection, openSocket, malformed);
    }

    static void release(std::unique_lock<std::mutex> &lock)
    {
        if (!lock.owns_lock())
            return;
        dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
        lock.unlock();
    }

    bool handedOver = false;
    // Why the request was not given to the toolkit; empty when it was.
    std::shared_ptr<QString> malformed = std::make_shared<QString>();

private:
    std::unique_lock<std::mutex> &socketLock;
    std::shared_ptr<DcmTransportLayer> tls;
};

} // namespace

OFCondition Dicom::receiveAssociationRequest(int socket, const NegotiationSettings &settings, int deadlineSeconds,
                                             std::shared_ptr<const std::atomic<bool>> closing,
                                             T_ASC_Association **association)
{
    *association = nullptr;
    const bool secure = settings.tlsLayer != nullptr;

    std::unique_lock<std::mutex> socketLock(externalSocketMutex());
    dcmExternalSocketHandle.set(socket);
    // With the socket variable set, the network opens no listening socket.
    // It serves this one request: the association does not refer to it.
    T_ASC_Network *network = nullptr;
    OFCondition condition = ASC_initializeNetwork(NET_ACCEPTOR, 0, deadlineSeconds, &network, 0);
    if (condition.bad()) {
        HandOverLayer::release(socketLock);
        ::close(socket);
        return condition;
    }
    HandOverLayer layer(socketLock, settings.tlsLayer); // borrowed by the network
    ASC_setTransportLayer(network, &layer, 0);

    // A late request is cut off: its socket shut down.
    std::shared_ptr<void> watch = SocketWatch::watch(
        socket, SocketWatch::Clock::now() + std::chrono::seconds(deadlineSeconds), std::move(closing));
    condition = ASC_receiveAssociation(network, association, kMaxReceivePdu, nullptr, nullptr, secure, DUL_BLOCK,
                                       deadlineSeconds);
    watch.reset();
    // The toolkit takes the closed read for a peer that went away.
    if (!layer.malformed->isEmpty())
        condition = makeOFCondition(OFM_dcmnet, DULC_ILLEGALPDU, OF_error,
                                    ("malformed A-ASSOCIATE-RQ: " + *layer.malformed).toUtf8().constData());
    HandOverLayer::release(socketLock);
    ASC_dropNetwork(&network);
    if (!layer.handedOver)
        ::close(socket);
    return condition;
}

void Dicom::negotiateContexts(const NegotiationSettings &settings, T_ASC_Association *association)
{
    const QString &serviceName = settings.serviceName;
    OFCondition condition
        = ASC_setAPTitles(association->params, nullptr, nullptr, settings.ownAeTitle.toLocal8Bit().constData());
    if (condition.bad())
        qWarning() << serviceName << ": cannot set AETitles: " << condition.text();

    T_ASC_Parameters *parameters = association->params;
    std::vector<const char *> transfers = uidTable(settings.transferSyntaxes);
    const std::vector<std::string> proposedServiceClasses = proposedAmong(parameters, [&](const std::string &uid) {
        return settings.abstractSyntaxes.contains(QByteArray(uid.c_str()));
    });
    std::vector<const char *> abstracts = uidTable(proposedServiceClasses);
    condition
        = ASC_acceptContextsWithPreferredTransferSyntaxes(parameters, abstracts.data(), int(abstracts.size()),
                                                          transfers.data(), int(transfers.size()), ASC_SC_ROLE_DEFAULT);
    if (condition.bad())
        qWarning() << serviceName
                   << ": cannot accept contexts from association with preffered transfer syntaxes. Error: "
                   << condition.text();

    if (!settings.acceptsStorageClasses)
        return;
    const std::vector<std::string> proposedStorageClasses = proposedAmong(parameters, isStorageClass);
    std::vector<const char *> storage = uidTable(proposedStorageClasses);
    condition = ASC_acceptContextsWithPreferredTransferSyntaxes(
        parameters, storage.data(), int(storage.size()), transfers.data(), int(transfers.size()), ASC_SC_ROLE_DEFAULT);
    if (condition.bad())
        qWarning() << serviceName << ": cannot accept contexts from association with "
                   << "all storage transfer syntaxes. Error: " << condition.text();

    // A C-GET requester receives its objects as storage SCP on this very
    // association: it proposes that role for the storage classes, and the
    // role is accepted as proposed.
    const int count = ASC_countPresentationContexts(parameters);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(parameters, i, &context).bad() || context.resultReason != ASC_P_ACCEPTANCE
            || (context.proposedRole != ASC_SC_ROLE_SCP && context.proposedRole != ASC_SC_ROLE_SCUSCP)
            || !dcmIsaStorageSOPClassUID(context.abstractSyntax, ESSC_All))
            continue;
        condition = ASC_acceptPresentationContext(parameters, context.presentationContextID,
                                                  context.acceptedTransferSyntax, context.proposedRole);
        if (condition.bad())
            qWarning() << serviceName
                       << ": cannot accept the proposed role for a storage context: " << condition.text();
    }
}

OFCondition Dicom::rejectForLocalLimit(T_ASC_Association *association)
{
    T_ASC_RejectParameters rejection { ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                                       ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED };
    return ASC_rejectAssociation(association, &rejection);
}

OFCondition Dicom::initializeListeningNetwork(int port, int timeoutSeconds, T_ASC_Network **network)
{
    std::lock_guard<std::mutex> socketLock(externalSocketMutex());
    return ASC_initializeNetwork(NET_ACCEPTOR, port, timeoutSeconds, network);
}

OFCondition Dicom::receiveOnListeningNetwork(T_ASC_Network *network, long maxPdu, int waitSeconds,
                                             T_ASC_Association **association)
{
    *association = nullptr;
    // Waiting reads no process-wide state: only taking the connection is locked.
    if (!ASC_associationWaiting(network, waitSeconds))
        return DUL_NOASSOCIATIONREQUEST;
    std::lock_guard<std::mutex> socketLock(externalSocketMutex());
    return ASC_receiveAssociation(network, association, maxPdu, nullptr, nullptr, OFFalse, DUL_NOBLOCK, waitSeconds);
}
