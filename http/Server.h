#pragma once

#include "http/Connection.h"
#include "http/Middleware.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

#include <atomic>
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
    void stop();

    // The chain runners: true asks the parser to stop (headers chain: the
    // message has no body; request chain: the connection closes).
    bool runHeadersChain(const Request &request, Response &response) const;
    bool runRequestChain(const Request &request, Response &response) const;

    void setTrustedProxies(const QStringList &proxies) { trustedProxies = proxies; }
    void setTimeouts(const ConnectionTimeouts &value) { timeouts = value; }
    // Open connections beyond this are closed as they arrive.
    void setMaxConnections(int value) { maxConnections = value; }
    int openConnections() const { return *openCount; }
    int workerThreadCount() const { return threadCount; }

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
    QStringList trustedProxies;
    ConnectionTimeouts timeouts;
    int maxConnections = 1024;
    // Shared with the connections, which count themselves out on any thread.
    std::shared_ptr<std::atomic<int>> openCount = std::make_shared<std::atomic<int>>(0);
};

} // namespace Http
