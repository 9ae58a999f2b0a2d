#pragma once

#include "core/AddressSlots.h"
#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "http/Connection.h"
#include "http/Middleware.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace Http {

// The HTTP/1.1 server: accepts connections, hands each to one of a fixed
// set of worker threads in turn, and runs the headers chain and the request
// chain for every request.
class Server : public QTcpServer
{
    Q_OBJECT

public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // Both chains are built before start; the order of adding is the order
    // of running.
    void addHeadersMiddleware(std::unique_ptr<HeadersMiddleware> middleware);
    void addRequestMiddleware(std::unique_ptr<RequestMiddleware> middleware);

    bool start(const QHostAddress &address, quint16 port);
    // The process's stop begins: no new connection is accepted; a connection
    // between requests closes, one in a request closes once its answer is
    // out (an answer made on the slow-handler pool included), and one whose
    // request is still arriving answers 503 at once (see
    // Connection::closeAfterAnswer). Requests already taken see
    // Request::isServerStopping.
    void beginStop(const QDeadlineTimer &deadline);
    // Ends the worker threads, and with them the connections still open;
    // after beginStop, only once those have closed or its deadline has passed.
    void stop();

    // The chain runners: true asks the parser to stop (headers chain: the
    // message has no body; request chain: the connection closes).
    bool runHeadersChain(const Request &request, Response &response) const;
    bool runRequestChain(const Request &request, Response &response) const;

    void setTrustedProxies(const QStringList &proxies) { trustedProxies = proxies; }
    void setTimeouts(const ConnectionTimeouts &value) { timeouts = value; }
    // Where large request bodies wait (see Connection::setSpoolFolder).
    void setSpoolFolder(std::function<QString()> folder) { spoolFolder = std::move(folder); }
    // Open connections beyond this are closed as they arrive.
    void setMaxConnections(int value) { maxConnections = value; }
    // Open connections of one client address beyond this are closed as they
    // arrive (trusted proxies, which speak for many clients, excepted).
    void setMaxConnectionsPerAddress(int value) { addressSlots.setPerAddress(value); }
    int openConnections() const { return *openCount; }
    int workerThreadCount() const { return threadCount; }

signals:
    // Delivered to every connection on its own thread.
    void stopping();

public slots:
    void deleteConnection();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    std::vector<QThread *> threads;
    std::vector<std::unique_ptr<HeadersMiddleware>> headersMiddlewares;
    std::vector<std::unique_ptr<RequestMiddleware>> requestMiddlewares;
    int threadCount;
    int nextThread = -1;
    QDeadlineTimer drainDeadline { 0 }; // of the stop that began; none by default
    QStringList trustedProxies;
    ConnectionTimeouts timeouts;
    std::function<QString()> spoolFolder;
    int maxConnections = 1024;
    AddressSlots addressSlots { 128 };
    LogThrottle refusals;
    std::shared_ptr<RateLimitedLog> endLog =
        std::make_shared<RateLimitedLog>(LogCategory::Main, "Http::Server", "connection ends");
    // Shared with the connections, which count themselves out on any thread.
    std::shared_ptr<std::atomic<int>> openCount = std::make_shared<std::atomic<int>>(0);
    // Raised by beginStop; shared with the connections and their requests.
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Http
