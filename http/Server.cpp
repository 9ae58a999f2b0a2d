#include "http/Server.h"

#include <QDebug>
#include <QThread>

#include <unistd.h>

namespace Http {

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
    if (!listen(address, port)) {
        qCritical("failed to listen on port %d", int(port));
        return false;
    }
    qDebug("HTTPServer will use %d threads", threadCount);
    for (int i = 0; i < threadCount; ++i) {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("HTTP worker %1").arg(i)); // shown by top and debuggers
        threads.push_back(thread);
    }
    return true;
}

void Server::stop()
{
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
    // The connection deletes itself on its own thread once it has ended.
    qDebug("connection is closed");
}

void Server::incomingConnection(qintptr socketDescriptor)
{
    if (threads.empty() || *openCount >= maxConnections) {
        qWarning("too many open connections (%d): a new one is closed", int(*openCount));
        ::close(int(socketDescriptor));
        return;
    }
    Connection *connection = Connection::fromDescriptor(socketDescriptor);
    if (!connection) {
        ::close(int(socketDescriptor));
        return;
    }
    ++*openCount;
    connection->setOnDestroyed([count = openCount] { --*count; });
    nextThread = (nextThread + 1) % threadCount;
    QThread *thread = threads[size_t(nextThread)];
    thread->start();
    connection->moveToThread(thread);
    connect(connection, &Connection::disconnected, this, &Server::deleteConnection);
    connect(thread, &QThread::finished, connection, &Connection::stopListening, Qt::DirectConnection);
    connection->setChains([this](const Request &request, Response &response) { return runHeadersChain(request, response); },
                          [this](const Request &request, Response &response) { return runRequestChain(request, response); });
    connection->setTrustedProxies(trustedProxies);
    connection->setTimeouts(timeouts);
    QMetaObject::invokeMethod(connection, &Connection::startListening, Qt::QueuedConnection);
}

} // namespace Http
