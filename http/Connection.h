#pragma once

#include "core/LogThrottle.h"
#include "http/Request.h"
#include "http/Response.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <http_parser.h>

#include <atomic>
#include <functional>
#include <memory>

class QIODevice;
class QTimer;

namespace Http {

class SocketDevice;

// Limits that keep a client from holding a connection for ever.
struct ConnectionTimeouts
{
    int idleMs = 120000;  // between requests of a kept-alive connection
    int stallMs = 60000;  // no progress within a request head, body or answer
    // From the first byte of a request to the end of its head, however the
    // bytes trickle in: a client sending a byte now and then holds no slot.
    int headMs = 10000;
};

// Largest request target (414 beyond) and request head (431 beyond).
constexpr int MaxTargetBytes = 32 * 1024;
constexpr int MaxHeadBytes = 64 * 1024;

// Bytes of a request body held in memory before it goes to a spool file.
constexpr qint64 SpoolThreshold = 4 * 1024 * 1024;

// How long a connection answered before its request's end reads and drops
// the rest of it, waiting for the client to close, before it closes itself.
constexpr int LingerMs = 2000;

// One client connection: parses its requests and answers them over any
// I/O device (a TCP socket in the server, a buffer in tests). Requests are
// handled strictly one after the other: the parser stays paused until the
// answer of the current one is out.
class Connection : public QObject
{
    Q_OBJECT

public:
    using ChainRunner = std::function<bool(const Request &, Response &)>;

    // Takes the device over as a child; it must be open for writing.
    explicit Connection(QIODevice *device, QObject *parent = nullptr);
    // A connection over an accepted socket descriptor; null when the
    // descriptor cannot be taken over.
    static Connection *fromDescriptor(qintptr descriptor);
    ~Connection() override;

    void setChains(ChainRunner headersComplete, ChainRunner messageComplete);
    void setTrustedProxies(const QStringList &proxies) { trustedProxies = proxies; }
    void setTimeouts(const ConnectionTimeouts &value) { timeouts = value; }
    // Bodies beyond SpoolThreshold bytes wait in a private file of the folder
    // this gives instead of memory; without it every body is held in memory.
    void setSpoolFolder(std::function<QString()> folder) { spoolFolder = std::move(folder); }
    // Runs when the connection object is destroyed (the server's count).
    void setOnDestroyed(std::function<void()> callback) { onDestroyed = std::move(callback); }
    // Bounds the debug lines of connection ends per client address (a client
    // opening a connection per request would write two for each); without
    // it every end is logged.
    void setEndLog(std::shared_ptr<RateLimitedLog> log) { endLog = std::move(log); }
    // The server's stop flag, handed to every request this connection parses.
    void setStopFlag(std::shared_ptr<const std::atomic<bool>> flag) { stopFlag = std::move(flag); }

    // Bytes received from the peer, parsed at once unless an answer is still
    // leaving. The server feeds what its socket reads; tests feed it directly.
    void receive(const QByteArray &bytes);
    bool isClosed() const { return closed; }

signals:
    void disconnected();

public slots:
    void startListening();
    void stopListening();
    // The server stops: closes now between requests, else once the answer
    // of the current request is out. A request still arriving (its head or
    // its body) is answered 503 at once and the rest of it dropped: its
    // client knows it may send it again instead of losing the connection
    // when the stop's bound ends.
    void closeAfterAnswer();
    void parse();
    void socketError();
    // The client shut its sending side down: the requests it sent are still
    // answered, then the connection closes (at once when none is under way).
    void inputEnded();

private slots:
    void deviceDrained();
    void timedOut();
    void headTimedOut();

private:
    static int onMessageBegin(http_parser *parser);
    static int onUrl(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);

    void initParser();
    void addPendingHeader();
    QString peerAddress();
    void processInput();
    void reportParserError(size_t parsed, const QByteArray &received);
    // 400 (431 for a head too large) to a request the parser refused.
    void answerMalformedRequest();
    // Called once the parser paused after an answer: waits for the body to
    // leave, then closes or goes on with the next request.
    void continueAfterAnswer();
    void closeGracefully();
    // Closes once the client's input has ended and all of it is answered:
    // nothing more can come.
    void closeIfInputSpent();
    // Closes a connection answered before its request's end: the rest of
    // the request is read and dropped until the client closes (LingerMs at
    // most), since closing with unread bytes would reset the connection and
    // could take the answer from the client before it read it.
    void lingerAndClose();
    // Ends the sending side once the answer is all handed to the kernel.
    void shutDownSendingWhenSent();
    void finish();
    // Moves the body received so far into a new spool file; false when none
    // can be made.
    bool startSpool();
    // Maps the finished spool file as the request's body; false on failure.
    bool mapSpool();
    // Answers a body that cannot be held and ends the connection.
    void refuseBody(int status);
    // Answers a head that cannot be read and ends the connection.
    void refuseHead(int status);
    // Sends the answer a handler made on another thread, then goes on.
    void deliverDeferred(ResponseData data);
    // Notes activity; the connection ends after the current limit of quiet.
    void restartTimer();
    int currentLimit() const;
    // Whether this connection's end is logged (decided once, at its first line).
    bool logsEnd();

    QIODevice *device;
    SocketDevice *socket; // device as a socket; null for other devices
    QTimer *timer;
    QElapsedTimer activity; // since the last sign of life
    QTimer *headTimer;      // runs while a request head is arriving
    Request request;
    Response response;
    QString pendingHeaderName;
    QString pendingHeaderValue;
    bool headerValueSeen = false;
    int headBytes = 0; // of the current head: target, names and values
    http_parser parser;
    http_parser_settings settings;
    ChainRunner headersCompleteHandler;
    ChainRunner messageCompleteHandler;
    QStringList trustedProxies;
    QString peer;
    ConnectionTimeouts timeouts;
    std::function<void()> onDestroyed;
    std::shared_ptr<RateLimitedLog> endLog;
    std::shared_ptr<const std::atomic<bool>> stopFlag;
    int endLogged = -1; // logsEnd: not decided yet
    std::function<QString()> spoolFolder;
    std::shared_ptr<QFile> spool; // the body of the current message, once spooled
    struct DeferredTarget;
    std::shared_ptr<DeferredTarget> deferredTarget; // how answers of other threads find this connection

    QByteArray unparsed;   // received bytes the paused parser has not taken yet
    bool paused = false;   // an answer is leaving; no request is parsed meanwhile
    bool inMessage = false;
    bool keepAlive = true;
    bool closing = false;
    bool lingering = false; // lingerAndClose: input is dropped
    bool sendingShutDown = false;
    bool endOfInput = false; // the client sends no more
    bool closed = false;
    bool serverStopping = false;
};

// The status a request's Transfer-Encoding is refused with: 501 for a coding
// other than chunked, 400 on an HTTP/1.0 request; 0 when it has none or only
// chunked (whose framing the parser then checks).
int transferCodingRefusal(const Request &request);

// The first bytes of a received chunk for an error line: at most 256 bytes,
// cookie values and password query values masked.
QByteArray maskedDump(const QByteArray &received);

} // namespace Http
