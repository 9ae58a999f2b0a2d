#include "dicom/net/DicomServer.h"

#include "core/ConfigKeys.h"
#include "dicom/net/DicomConnection.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/TcpListener.h"
#include "dicom/net/TlsTransportLayer.h"

#include <QDebug>

#include <dcmtk/dcmnet/dul.h>

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

using Dicom::Server;

namespace {

// A stop is noticed within this time.
const int kAcceptPollMs = 1000;
// How often a stop looks whether the associations have ended, and how long
// those cut off at its deadline are given to end.
const unsigned long kCloseCheckMs = 20;
const int kCutOffGraceMs = 1000;
// After a failed accept (no descriptor left, for example).
const unsigned long kAcceptRetryPauseMs = 1000;
// Refused connections answered at once; more are closed without an answer.
const int kRefusingAtOnce = 16;
// A connection without its association request may be cut off for a newcomer
// after this: a real peer sends its request (or TLS hello) at once.
const std::chrono::milliseconds kSilentGraceMs(500);

// Slots of a full listener that only an address holding no association may
// take, so that the addresses already served cannot fill it between them.
int reservedForNewAddresses(int limit)
{
    return std::max(1, limit / 10);
}

// Descriptors one association may hold (its socket, its worker's event loop,
// a database connection and a file), and those kept for everything else.
const long kDescriptorsPerAssociation = 4;
const long kReservedDescriptors = 64;

int configuredMaxAssociations()
{
    return std::max(1, Config::dicomMaxAssociations.value());
}

// The configured cap, lowered to what the process's descriptor limit allows:
// running out of descriptors ends in failed accepts or a thread that cannot
// start its event loop.
int maxAssociations()
{
    const int configured = configuredMaxAssociations();
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return configured;
    const long room = (long(limit.rlim_cur) - kReservedDescriptors) / kDescriptorsPerAssociation;
    return int(std::clamp<long>(room, 1, configured));
}

// One sequence for every service of the process.
std::atomic<qint64> connectionCounter { 0 };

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
    startProblemText.clear();
    setStopRequested(false);
    // A new flag: connections of an earlier run keep theirs, set.
    closing = std::make_shared<std::atomic<bool>>(false);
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

void Server::beginClosing()
{
    setStopRequested(true);
    closing->store(true);
}

int Server::closeAssociations(const QDeadlineTimer &deadline)
{
    beginClosing();
    stop();
    while (openCount->load() > 0 && !deadline.hasExpired())
        QThread::msleep(kCloseCheckMs);
    if (openCount->load() == 0)
        return 0;
    // Still in an operation (a peer stalled in a data set, a long retrieve):
    // cut off, so that the process ends within its bound.
    const int cut = servedSockets.shutDownAll();
    qWarning() << serviceName << ": " << cut << " associations still busy at the end of the stop are cut off";
    const QDeadlineTimer grace(kCutOffGraceMs);
    while (openCount->load() > 0 && !grace.hasExpired())
        QThread::msleep(kCloseCheckMs);
    return cut;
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
        startProblemText = QStringLiteral("the service has no SOP classes or transfer syntaxes");
        reportStartup(false);
        return;
    }
    qInfo() << serviceName << " listen port " << port;

    TcpListener listener;
    if (!listener.open(port)) {
        qWarning() << serviceName << ": can not initialize network. Text: " << listener.errorText();
        startProblemText = listener.errorText();
        reportStartup(false);
        return;
    }

    bool listening = true;
    std::shared_ptr<DcmTransportLayer> tlsLayer;
    if (secure) {
        tlsLayer = createTlsTransportLayer(NET_ACCEPTOR, privateKeyFile, certificateFile, trustedCertificates,
                                           &startProblemText);
        secure = tlsLayer != nullptr;
        if (secure) {
            qInfo() << serviceName << ": security mode is enabled";
        } else {
            qInfo() << serviceName << ": can not initialize security layer; This port will be disabled";
            setStopRequested(true);
            listening = false;
        }
    }
    negotiation = negotiationSettings(tlsLayer);
    if (maxAssociations() < configuredMaxAssociations())
        qWarning() << serviceName << ": dicom/max_associations " << configuredMaxAssociations()
                   << " is more than the descriptor limit allows; at most " << maxAssociations()
                   << " associations are served at once";
    reportStartup(listening);

    while (!isStopRequested())
        acceptConnection(listener);

    listener.close();
    qDebug() << serviceName << ": dicom-network is dropped: " << "Normal";
    qInfo() << serviceName << " stopped";
}

std::shared_ptr<const Dicom::NegotiationSettings>
Server::negotiationSettings(std::shared_ptr<DcmTransportLayer> tlsLayer) const
{
    auto settings = std::make_shared<NegotiationSettings>();
    settings->serviceName = serviceName;
    settings->ownAeTitle = ownAeTitle;
    settings->abstractSyntaxes = abstractSyntaxes;
    settings->transferSyntaxes = transferSyntaxes;
    settings->acceptsStorageClasses = acceptsStorageClasses;
    settings->tlsLayer = std::move(tlsLayer);
    return settings;
}

void Server::acceptConnection(TcpListener &listener)
{
    int socket = -1;
    switch (listener.accept(kAcceptPollMs, &socket)) {
    case TcpListener::Result::NothingWaiting:
        return;
    case TcpListener::Result::Failed:
        // Out of descriptors, most likely: the waiting peer stays in the
        // backlog, and a pause keeps this from turning into a busy loop.
        qWarning() << serviceName << ": " << listener.errorText().toLocal8Bit().constData() << "; retrying in "
                   << kAcceptRetryPauseMs << " ms";
        QThread::msleep(kAcceptRetryPauseMs);
        return;
    case TcpListener::Result::Accepted:
        break;
    }

    const QString peer = socketPeerAddress(socket);
    std::shared_ptr<void> addressSlot;
    const QString refusal = admit(socket, peer, &addressSlot);
    if (refusal.isEmpty()) {
        startConnection(socket, peer, false, std::move(addressSlot));
        return;
    }
    // A refused peer gets an A-ASSOCIATE-RJ, within bounds: a newcomer may
    // take the place of a refused connection still silent, but no address
    // gets more than one of the answers waiting for a request that way.
    bool closeAtOnce = refusingCount->load() >= kRefusingAtOnce;
    if (closeAtOnce && pending.refusedWaitingFrom(peer) == 0 && pending.cutLongestWaiting(true, kSilentGraceMs))
        closeAtOnce = false;
    // A peer that keeps coming back would fill the log: one line per address
    // every few seconds, with the count.
    if (const int count = refusals.note(peer)) {
        qWarning() << serviceName << ": association refused, " << refusal.toLocal8Bit().constData()
                   << (closeAtOnce ? "; connection closed" : "")
                   << (count > 1 ? QStringLiteral("(%1 refusals since the last line)").arg(count).toLocal8Bit().constData()
                                 : "");
    }
    if (closeAtOnce) {
        // Refusals are themselves bounded: beyond them the socket just closes.
        ::close(socket);
        return;
    }
    startConnection(socket, peer, true);
}

QString Server::admit(int socket, const QString &peer, std::shared_ptr<void> *addressSlot)
{
    const int limit = maxAssociations();
    // One peer cannot take every slot: another address still gets in.
    addressSlots.setPerAddress(std::clamp(Config::dicomMaxAssociationsPerAddress.value(), 1, limit));
    // An association gone both ways (reset) counts no more, even before its
    // worker has seen the end; one whose peer only ended its input still
    // counts while its worker may be sending to it.
    *addressSlot = addressSlots.take(peer, socket);
    if (!*addressSlot)
        return QStringLiteral("%1 associations of %2 are open (dicom/max_associations_per_address)")
            .arg(addressSlots.perAddress())
            .arg(peer);
    // Counted after the take, which may have found some of them ended.
    const int held = addressSlots.heldBy(peer) - 1;
    // Nor can addresses that hold associations already take the last few:
    // those are kept for an address that holds none (a modality arriving
    // while others hold their whole share).
    const int reserve = reservedForNewAddresses(limit);
    if (held > 0 && openCount->load() >= limit - reserve) {
        addressSlot->reset();
        return QStringLiteral("%1 associations are open and the last %2 of dicom/max_associations are kept for "
                              "other addresses")
            .arg(openCount->load())
            .arg(reserve);
    }
    // A connection that has sent no request yet gives its slot up to the newcomer.
    if (openCount->load() >= limit && !pending.cutLongestWaiting(false, kSilentGraceMs)) {
        addressSlot->reset();
        return QStringLiteral("%1 associations are open (dicom/max_associations)").arg(limit);
    }
    return {};
}

std::shared_ptr<void> Server::takeSlot(const std::shared_ptr<std::atomic<int>> &counter)
{
    ++*counter;
    return std::shared_ptr<void>(nullptr, [counter](void *) { --*counter; });
}

void Server::startConnection(int socket, const QString &peer, bool refused, std::shared_ptr<void> addressSlot)
{
    const qint64 connectionNumber = ++connectionCounter;
    // Both slots go together when the connection is over, or when it is cut
    // off before its request is in.
    std::shared_ptr<void> heldSlots = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        takeSlot(refused ? refusingCount : openCount), std::move(addressSlot));
    auto *connection = new Connection(socket, negotiation, connectionNumber);
    connection->setPendingTicket(pending.enter(socket, peer, std::move(heldSlots), refused));
    connection->setRefused(refused);
    connection->setSetupFailureLog(setupFailureLog, peer);
    connection->setHandler([this](T_ASC_Association *association, T_DIMSE_Message *message,
                                  T_ASC_PresentationContextID presentationContextId, int connectionNumber) {
        return dispatch(association, message, presentationContextId, connectionNumber);
    });
    connection->setAssociationGate([this](T_ASC_Association *association, int connectionNumber) {
        return admitAssociation(association, connectionNumber);
    });
    connection->setClosingFlag(closing);
    connection->setServedSockets(servedSockets);
    threadManager.addConnection(connection);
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
