#pragma once

#include "http/Builders.h"
#include "http/Middleware.h"
#include "http/ResourceHandler.h"
#include "http/Server.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <functional>

namespace HttpTest {

// Collects the Qt messages written while it lives (any thread).
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    QStringList messages() const;
    bool contains(const QString &text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    QtMessageHandler previous;
};

// The chains every test server uses: size limit in the headers chain;
// routes, static files (when a root is given) and the 404 in the request
// chain.
void addTestChains(Http::Server &server, const QString &staticRoot = {}, qint64 bodyLimit = 1000);

// The parts GET /multipart answers with when a static root is given: a
// byte part, every file of the folder in name order, a byte part.
QList<Http::MultipartPart> folderParts(const QString &folder);

struct ServerOptions
{
    QString staticRoot;
    Http::ConnectionTimeouts timeouts;
    int maxConnections = 1024;
    QStringList trustedProxies;
    qint64 bodyLimit = 1000;
    int maxConnectionsPerAddress = 128;
    QString spoolFolder; // large bodies wait there when set
};

// A parsed answer out of a byte stream.
struct Answer
{
    QByteArray statusLine;
    QList<QByteArray> headerLines;
    QByteArray body;
    QByteArray header(const QByteArray &name) const; // first line of that name, value only
    int status() const;
};
// Splits a stream of answers (Content-Length framed) into its answers.
QList<Answer> splitAnswers(const QByteArray &stream);

// A server with the test chains on a thread of its own, so that tests may
// block on their client sockets.
class ServerThread
{
public:
    explicit ServerThread(const ServerOptions &options = {});
    ~ServerThread();
    bool isListening() const { return listening; }
    quint16 port() const { return serverPort; }
    int openConnections() const { return server->openConnections(); }
    int workerThreadCount() const { return server->workerThreadCount(); }
    // The process's stop begins for the server: the connections in progress
    // have drainMs to be answered before its destruction cuts them off.
    void beginStop(int drainMs = 10000);
    // Runs the job on the thread that accepts the connections (it accepts
    // nothing while the job runs).
    void post(std::function<void()> job);

private:
    QThread thread;
    Http::Server *server = nullptr;
    bool listening = false;
    quint16 serverPort = 0;
};

// Reads from a connected client socket until count complete answers are
// in (or the peer closed, or nothing came for 20 s).
QList<Answer> readAnswers(QTcpSocket &socket, int count);
// Pieces the /made-slowly/{pieces} bodies of the test chains made so far.
int madeSlowlyPieces();

// Holds the requests to /held of the test chains on their worker threads
// (where nothing else of those threads runs meanwhile) while it lives, 20 s
// at most.
class WorkerHold
{
public:
    WorkerHold();
    ~WorkerHold() { release(); }
    void release();
    // Whether that many requests are held within the time.
    bool waitUntilHolding(int count, int timeoutMs = 10000) const;
};
// True when the peer closes the connection within the time.
bool waitForClose(QTcpSocket &socket, int timeoutMs = 20000);

using TestSupport::sanitizerHoldsFreedMemory;

// Resident memory of this process in bytes.
qint64 residentBytes();

} // namespace HttpTest
