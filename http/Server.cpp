#include "http/Server.h"

#include "core/ListeningSocket.h"

#include <QDebug>
#include <QThread>

#include <unistd.h>

namespace Http {

namespace {
// How often a stop looks whether the connections have closed.
const unsigned long kDrainCheckMs = 10;
} // namespace

Server::Server(QObject *parent) : QTcpServer(parent), threadCount(qMax(1, QThread::idealThreadCount())) {}

Server::~Server()
{
    stop();
}

void Server::addHeadersMiddleware(std::unique_ptr<HeadersMiddleware> middleware)
{
    headersMiddlewares.push_back(std::move(middleware));
}

void Server::addRequestMiddleware(std::unique_ptr<RequestMiddleware> middleware)
{
    requestMiddlewares.push_back(std::move(middleware));
}

bool Server::start(const QHostAddress &address, quint16 port)
{
    // Our own listening socket: Qt's listen queues only 50 connections, so a
    // burst of clients (a viewer opening a study) would wait on SYN retries.
    QString error;
    const int socket = openListeningSocket(address, port, &error);
    if (socket < 0 || !setSocketDescriptor(socket)) {
        if (socket >= 0)
            ::close(socket);
        qWarning("%s", qUtf8Printable(socket < 0 ? error : errorString()));
        qCritical("failed to listen on port %d", int(port));
        return false;
    }
    stopFlag = std::make_shared<std::atomic<bool>>(false); // a new run's requests: not stopping
    qDebug("HTTPServer will use %d threads", threadCount);
    for (int i = 0; i < threadCount; ++i) {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("HTTP worker %1").arg(i)); // shown by top and debuggers
        threads.push_back(thread);
    }
    return true;
}

void Server::beginStop(const QDeadlineTimer &deadline)
{
    drainDeadline = deadline;
    stopFlag->store(true);
    close();
    emit stopping();
}

void Server::stop()
{
    // The answers in progress go out first: a client that sees none sends
    // its request again (a STOW-RS of many objects, for one).
    while (*openCount > 0 && !threads.empty() && !drainDeadline.hasExpired())
        QThread::msleep(kDrainCheckMs);
    drainDeadline = QDeadlineTimer(0);
    for (QThread *thread : threads) {
        thread->quit();
        thread->wait();
    }
    for (QThread *thread : threads)
        delete thread;
    threads.clear();
    nextThread = -1;
    close();
}

namespace {

template<typename Chain>
bool runChain(const Chain &chain, const Request &request, Response &response)
{
    for (const auto &middleware : chain) {
        const MiddlewareResult result = middleware->handle(request, response);
        if (result.handled || response.isSent())
            return false;
        if (result.abort)
            return true;
    }
    return false;
}

} // namespace

bool Server::runHeadersChain(const Request &request, Response &response) const
{
    return runChain(headersMiddlewares, request, response);
}

bool Server::runRequestChain(const Request &request, Response &response) const
{
    return runChain(requestMiddlewares, request, response);
}

void Server::deleteConnection()
{
    // The connection deletes itself on its own thread once it has ended
    // (and has logged "connection is closed", knowing its client).
}

void Server::incomingConnection(qintptr socketDescriptor)
{
    const QString peer = socketPeerAddress(int(socketDescriptor));
    std::shared_ptr<void> slot;
    const bool overall = threads.empty() || *openCount >= maxConnections;
    // The slot watches the socket: a connection its client has closed
    // counts no more, even before its worker thread has seen it end.
    if (!overall && !trustedProxies.contains(peer))
        slot = addressSlots.take(peer, int(socketDescriptor));
    if (overall || (!slot && !trustedProxies.contains(peer))) {
        // A client that keeps coming back would fill the log: one line per
        // address every few seconds, with the count.
        if (const int closedCount = refusals.note(peer)) {
            if (overall)
                qWarning("too many open connections (%d): %d new ones from %s closed", int(*openCount), closedCount,
                         qUtf8Printable(peer));
            else
                qWarning("too many open connections from %s (%d): %d new ones closed", qUtf8Printable(peer),
                         addressSlots.perAddress(), closedCount);
        }
        ::close(int(socketDescriptor));
        return;
    }
    Connection *connection = Connection::fromDescriptor(socketDescriptor);
    if (!connection) {
        ::close(int(socketDescriptor));
        return;
    }
    ++*openCount;
    connection->setOnDestroyed([count = openCount, slot] { --*count; });
    nextThread = (nextThread + 1) % threadCount;
    QThread *thread = threads[size_t(nextThread)];
    thread->start();
    connection->moveToThread(thread);
    connect(connection, &Connection::disconnected, this, &Server::deleteConnection);
    connect(thread, &QThread::finished, connection, &Connection::stopListening, Qt::DirectConnection);
    connect(this, &Server::stopping, connection, &Connection::closeAfterAnswer, Qt::QueuedConnection);
    connection->setChains([this](const Request &request, Response &response) { return runHeadersChain(request, response); },
                          [this](const Request &request, Response &response) { return runRequestChain(request, response); });
    connection->setTrustedProxies(trustedProxies);
    connection->setTimeouts(timeouts);
    connection->setSpoolFolder(spoolFolder);
    connection->setEndLog(endLog);
    connection->setStopFlag(stopFlag);
    QMetaObject::invokeMethod(connection, &Connection::startListening, Qt::QueuedConnection);
}

} // namespace Http
