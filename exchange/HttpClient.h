#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;

// A small blocking HTTP/1.1 client for the sender sessions: it writes POST
// requests onto a connected socket and reads the responses off it, one
// exchange after the other, on the calling thread without an event loop
// (NodeConnection below opens and reopens the socket). No TLS, no redirects.
// Response bodies are read whether announced by a length, sent chunked or
// ended by the connection's end, so the next response on the connection
// starts where it should.
namespace SenderHttp {

// How long a connection attempt may take.
constexpr int kConnectTimeoutMs = 30000;
// How long a response may take to begin, and how long its head or body may
// stall; PACS_SENDER_RESPONSE_TIMEOUT_MS lowers it (tests).
constexpr int kResponseTimeoutMs = 60000;
int responseTimeoutMs();

// "<path>?<query>" of the URL, both fully encoded; "/" for an empty path.
QByteArray requestTarget(const QUrl &url);
// The Host value: the host, with ":<port>" when the URL names one other than 80.
QByteArray hostValue(const QUrl &url);

} // namespace SenderHttp

// The line buffer of a response: bytes read from the socket and not yet used.
struct HttpLineBuffer
{
    static constexpr int kSize = 2048;
    char bytes[kSize] = {};
    int fill = 0; // -1: no further line can be read
    qint64 taken = 0; // bytes ever read from the socket into this buffer
};

// The next line without its CRLF; longer lines than the buffer are collected
// piecewise. fill is -1 on return when the line was not completed: the stop
// flag was set, the connection broke (error set) or the stall limit passed
// (timedOut set).
QByteArray readHttpHeaderLine(QTcpSocket *socket, HttpLineBuffer &buffer, const int &stop, bool &error,
                              bool *timedOut = nullptr);

class HttpRequestWriter
{
public:
    explicit HttpRequestWriter(QTcpSocket *socket) : socket(socket) { }

    // Request line, Host, the caller's header lines (each ending in CRLF) and
    // the empty line.
    static QByteArray head(const QUrl &url, const QByteArray &method, const QByteArray &headers);
    bool writeHead(const QUrl &url, const QByteArray &method, const QByteArray &headers);
    // Writes every byte and waits until at most a window of them is queued.
    bool writeAll(const QByteArray &bytes);
    // A whole POST request, head and body in one write; an empty body gets
    // no Content-Length line.
    bool post(const QUrl &url, const QByteArray &headers, const QByteArray &body);
    // Waits until every queued byte went to the system.
    bool flush();
    // Why the last write failed.
    QString errorText() const { return error; }

    int stop = 0;

private:
    bool drainTo(qint64 queuedLimit);

    QTcpSocket *socket; // not owned
    QString error;
};

class HttpResponseReader
{
public:
    explicit HttpResponseReader(QTcpSocket *socket) : socket(socket) { }

    // Reads and parses the status line and the header lines of the final
    // answer: interim (1xx) answers before it are read and passed over.
    bool readHead();
    // True when the head announced body bytes not yet read.
    bool hasMoreBody() const { return chunked || untilClose || bodyRead < contentLength; }
    // Reads the rest of the announced, chunked or connection-delimited body;
    // at most kKeptBodyBytes of it are appended to body, the rest is read and
    // dropped, so a large answer costs no memory.
    bool readBody(QByteArray &body);
    static constexpr int kKeptBodyBytes = 64 * 1024;
    // Why the last read failed.
    QString errorText() const { return error; }
    // Whether any byte of the answer arrived: a connection that ended before
    // one did may have been closed by the node before it read the request.
    bool anyByteRead() const { return buffer.taken > 0; }

    qint64 contentLength = -1;
    qint64 bodyRead = 0;
    bool chunked = false;
    // The body has neither a length nor chunks: the connection's end ends it.
    bool untilClose = false;
    // The node keeps the connection open after this answer: HTTP/1.1 without
    // "Connection: close", or HTTP/1.0 with "Connection: keep-alive", and a
    // body that does not end with the connection.
    bool keepAlive = true;
    int stop = 0;
    bool errorFlag = false;
    bool timedOut = false;
    unsigned int status = 0;

private:
    // One head, interim or final.
    bool readOneHead();
    QByteArray readLine();
    // Up to count bytes (count < 0: up to the connection's end): what the
    // line buffer holds first, then the socket.
    bool readBytes(qint64 count, QByteArray &into);
    bool readChunkedBody(QByteArray &body);
    void failLine();

    QTcpSocket *socket; // not owned
    HttpLineBuffer buffer;
    QString error;
};

// The connection of a sender session to its node, one request at a time.
// It is opened when a request needs it and kept while the node keeps it:
// after an answer that says the node closes (Connection: close, HTTP/1.0
// without keep-alive, a body ended by the connection's end) the next request
// goes on a new one, and so it does when the node closed a kept connection
// while it was idle. A request on a kept connection that ended before any
// byte of its answer came (the write failed, or the read met the end) is
// sent once more on a new connection, as browsers do: the node closed it
// before taking the request, or, should it have taken it, a repeated object
// is the same object again for a DICOM node.
class NodeConnection
{
public:
    // logPrefix begins the log lines of the connection ("UploadContext #7: ").
    NodeConnection(QUrl url, QString logPrefix);
    ~NodeConnection();

    enum class Stage { Done, Connect, Write, Head, Body, Local };
    struct Result
    {
        Stage failedAt = Stage::Done;
        QString error; // why it failed
        unsigned int status = 0; // of the answer, when one came
        bool ok() const { return failedAt == Stage::Done; }
    };
    // Writes one whole request: false on failure, with localError set when
    // the failure was not the connection's (a file that cannot be read). It
    // may be called a second time for the same request, on a new connection.
    using RequestWriter = std::function<bool(HttpRequestWriter &writer, QString &localError)>;

    // Opens the connection unless one is open (Stage::Connect on failure).
    Result open();
    // Sends the request and reads its answer, whose body is dropped.
    Result exchange(const RequestWriter &write);
    // Requests answered on the connection open now.
    int answeredOnConnection() const { return answered; }
    // Connections opened so far.
    int connectionsOpened() const { return opened; }

private:
    // Drops a kept connection that the node closed meanwhile, or that holds
    // bytes nobody asked for.
    void dropIfStale();
    void close();

    QUrl url;
    QString logPrefix;
    std::unique_ptr<QTcpSocket> socket;
    int answered = 0;
    int opened = 0;
};
