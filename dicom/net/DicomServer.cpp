#include "dicom/net/DicomServer.h"

#include "dicom/net/DicomConnection.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/TlsTransportLayer.h"

#include <QDebug>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

using Dicom::Server;

namespace {

const long kMaxReceivePdu = 131072;
const int kAcceptPollSeconds = 3;

// One sequence for every service of the process.
std::atomic<qint64> connectionCounter { 0 };

// Pointers into a list of UIDs for the toolkit's tables; valid while the list lives.
std::vector<const char *> uidTable(const QList<QByteArray> &uids)
{
    std::vector<const char *> table;
    table.reserve(size_t(uids.size()));
    for (const QByteArray &uid : uids)
        table.push_back(uid.constData());
    return table;
}

} // namespace

Server::Server(const QString &serviceName, QObject *parent) : QThread(parent), serviceName(serviceName)
{
    // Peers are known by their numeric addresses, which the access rights
    // and the log lines compare and print.
    dcmDisableGethostbyaddr.set(OFTrue);
    // Small PDUs (responses, the last fragment of a data set) would otherwise
    // wait for delayed acknowledgements; the toolkit reads this variable for
    // every association it accepts or opens.
    if (!qEnvironmentVariableIsSet("TCP_NODELAY"))
        qputenv("TCP_NODELAY", "1");
}

Server::~Server()
{
    if (isRunning())
        stop();
    closing->store(true);
}

void Server::setTls(const QString &privateKeyFile, const QString &certificateFile,
                    const QStringList &trustedCertificates)
{
    secure = true;
    this->privateKeyFile = privateKeyFile;
    this->certificateFile = certificateFile;
    this->trustedCertificates = trustedCertificates;
}

void Server::appendMiddleware(std::unique_ptr<RequestMiddleware> middleware)
{
    middlewares.push_back(std::move(middleware));
}

bool Server::listen(int port)
{
    if (isRunning())
        return startedListening;
    this->port = port;
    setStopRequested(false);
    closing->store(false);
    start(QThread::InheritPriority);
    startup.acquire();
    // A listener that gave up ends by itself; it is over when start says so.
    if (!startedListening)
        wait();
    return startedListening;
}

bool Server::stop()
{
    setStopRequested(true);
    return wait();
}

bool Server::isStopRequested()
{
    QMutexLocker locker(&stopMutex);
    return stopRequested;
}

void Server::setStopRequested(bool value)
{
    QMutexLocker locker(&stopMutex);
    stopRequested = value;
}

void Server::reportStartup(bool listening)
{
    startedListening = listening;
    startup.release();
}

void Server::run()
{
    if (abstractSyntaxes.isEmpty() || transferSyntaxes.isEmpty()) {
        qWarning() << serviceName << ": does not have abstract syntaxes or transfer syntaxes";
        reportStartup(false);
        return;
    }
    qInfo() << serviceName << " listen port " << port;

    // The network's time-out is the ARTIM time-out: how long a new
    // connection may take to send its association request.
    T_ASC_Network *network = nullptr;
    OFCondition condition = ASC_initializeNetwork(NET_ACCEPTOR, port, Dicom::acseTimeout(), &network, 0);
    if (condition.bad()) {
        qWarning() << serviceName << ": can not initialize network. Text: " << condition.text();
        reportStartup(false);
        return;
    }

    bool listening = true;
    if (secure) {
        secure = setupTlsTransportLayer(network, privateKeyFile, certificateFile, trustedCertificates);
        if (secure) {
            qInfo() << serviceName << ": security mode is enabled";
        } else {
            qInfo() << serviceName << ": can not initialize security layer; This port will be disabled";
            setStopRequested(true);
            listening = false;
        }
    }
    reportStartup(listening);

    while (!isStopRequested())
        acceptAssociation(network);

    condition = ASC_dropNetwork(&network);
    if (condition.bad())
        qWarning() << serviceName << ": can not drop network: " << condition.text();
    else
        qDebug() << serviceName << ": dicom-network is dropped: " << condition.text();
    qInfo() << serviceName << " stopped";
}

void Server::acceptAssociation(T_ASC_Network *network)
{
    T_ASC_Association *association = nullptr;
    const OFCondition condition = ASC_receiveAssociation(network, &association, kMaxReceivePdu, nullptr, nullptr,
                                                         secure, DUL_NOBLOCK, kAcceptPollSeconds);
    if (condition.bad() || isStopRequested()) {
        if (condition.code() != DULC_NOASSOCIATIONREQUEST)
            qWarning() << serviceName << ": cannot establish the association: " << condition.text();
        // Dropped at once: the listener never waits for a failed peer.
        if (association) {
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
        }
        return;
    }

    negotiate(association);

    const qint64 connectionNumber = ++connectionCounter;
    auto *connection = new Connection(association, serviceName, connectionNumber);
    connection->setHandler([this](T_ASC_Association *association, T_DIMSE_Message *message,
                                  T_ASC_PresentationContextID presentationContextId, int connectionNumber) {
        return dispatch(association, message, presentationContextId, connectionNumber);
    });
    connection->setAssociationGate([this](T_ASC_Association *association, int connectionNumber) {
        return admitAssociation(association, connectionNumber);
    });
    connection->setClosingFlag(closing);
    threadManager.addConnection(connection);
}

void Server::negotiate(T_ASC_Association *association)
{
    OFCondition condition
        = ASC_setAPTitles(association->params, nullptr, nullptr, ownAeTitle.toLocal8Bit().constData());
    if (condition.bad())
        qWarning() << serviceName << ": cannot set AETitles: " << condition.text();

    std::vector<const char *> transfers = uidTable(transferSyntaxes);
    std::vector<const char *> abstracts = uidTable(abstractSyntaxes);
    condition
        = ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, abstracts.data(), int(abstracts.size()),
                                                          transfers.data(), int(transfers.size()), ASC_SC_ROLE_DEFAULT);
    if (condition.bad())
        qWarning() << serviceName
                   << ": cannot accept contexts from association with preffered transfer syntaxes. Error: "
                   << condition.text();

    if (!acceptsStorageClasses)
        return;
    condition = ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, dcmAllStorageSOPClassUIDs,
                                                                numberOfDcmAllStorageSOPClassUIDs, transfers.data(),
                                                                int(transfers.size()), ASC_SC_ROLE_DEFAULT);
    if (condition.bad())
        qWarning() << serviceName << ": cannot accept contexts from association with "
                   << "all storage transfer syntaxes. Error: " << condition.text();
    acceptProposedStorageRoles(association->params);
}

void Server::acceptProposedStorageRoles(T_ASC_Parameters *parameters)
{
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
        const OFCondition condition = ASC_acceptPresentationContext(
            parameters, context.presentationContextID, context.acceptedTransferSyntax, context.proposedRole);
        if (condition.bad())
            qWarning() << serviceName
                       << ": cannot accept the proposed role for a storage context: " << condition.text();
    }
}

OFCondition Server::dispatch(T_ASC_Association *association, T_DIMSE_Message *message,
                             T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    for (const auto &middleware : middlewares) {
        const MiddlewareResult result
            = middleware->handle(association, message, presentationContextId, connectionNumber);
        if (result.handled)
            return result.condition;
        if (result.stop)
            return DUL_PEERABORTEDASSOCIATION;
    }
    return EC_Normal;
}

bool Server::admitAssociation(T_ASC_Association *association, int connectionNumber)
{
    for (const auto &middleware : middlewares) {
        if (!middleware->admitsAssociation(association, connectionNumber))
            return false;
    }
    return true;
}
