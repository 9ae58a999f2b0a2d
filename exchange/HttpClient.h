#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QTcpSocket;

// A small blocking HTTP/1.1 client for the sender sessions: it writes POST
// requests onto a socket the caller connected and keeps open, and reads the
// responses off it, one exchange after the other, on the calling thread
// without an event loop. No TLS, no redirects. Response bodies are read
// whether announced by a length or sent chunked, so the next response on the
// connection starts where it should.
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

    // Reads and parses the status line and the header lines.
    bool readHead();
    // True when the head announced body bytes not yet read.
    bool hasMoreBody() const { return chunked || bodyRead < contentLength; }
    // Reads the rest of the announced or chunked body; at most
    // kKeptBodyBytes of it are appended to body, the rest is read and
    // dropped, so a large answer costs no memory.
    bool readBody(QByteArray &body);
    static constexpr int kKeptBodyBytes = 64 * 1024;
    // Why the last read failed.
    QString errorText() const { return error; }

    qint64 contentLength = -1;
    qint64 bodyRead = 0;
    bool chunked = false;
    int stop = 0;
    bool errorFlag = false;
    unsigned int status = 0;

private:
    QByteArray readLine();
    // Up to count bytes: what the line buffer holds first, then the socket.
    bool readBytes(qint64 count, QByteArray &into);
    bool readChunkedBody(QByteArray &body);
    void failLine();

    QTcpSocket *socket; // not owned
    HttpLineBuffer buffer;
    QString error;
};
