/*
 * Sends HTTP/1.1 requests over a blocking TCP socket and reads the answers, in short polls that
 * need no event loop. NodeConnection::exchange drives it: it drops a stale connection, opens one
 * if needed, lets the caller write through HttpRequestWriter, then reads head and body with
 * HttpResponseReader and decides whether the connection is kept. Lines are read through a buffer
 * that may already hold bytes of the body, so body reads empty it before they turn to the socket.
 * A buffer fill of -1 marks a failed line and is checked after each one. The response time limit
 * runs from the last progress, not from the start.
 */
#include "exchange/HttpClient.h"

#include "core/Logger.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cstring>
#include <limits>

namespace SenderHttp {

// The environment can only shorten the limit: an unset, unparsable, zero, negative or larger value
// leaves kResponseTimeoutMs in force.
int responseTimeoutMs()
{
    bool ok = false;
    const int lowered = qEnvironmentVariableIntValue("PACS_SENDER_RESPONSE_TIMEOUT_MS", &ok);
    return ok && lowered > 0 && lowered < kResponseTimeoutMs ? lowered : kResponseTimeoutMs;
}

QByteArray requestTarget(const QUrl &url)
{
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    return path + '?' + url.query(QUrl::FullyEncoded).toLatin1();
}

// Port 80, given or implied, is left out: port 8080 gives "host:8080", port 80 just "host".
QByteArray hostValue(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    const int port = url.port(80);
    if (port != 80)
        host += ':' + QByteArray::number(port);
    return host;
}

} // namespace SenderHttp

namespace {

// Waits for readiness end as soon as bytes come; the limit only bounds how
// long a stop flag may go unseen.
constexpr int kPollMs = 10;
// Bytes a writer leaves queued in the socket before it waits.
constexpr qint64 kWriteWindow = 1 << 20;

void logInfo(const QString &text)
{
    LogRecord(LogLevel::Info, LogCategory::Http) << text;
}

QString timeoutText()
{
    return QStringLiteral("no response progress within %1 ms").arg(SenderHttp::responseTimeoutMs());
}

} // namespace

// Returns the next line without its CRLF and leaves what follows it in the buffer for the next
// call. A fill of -1 on return means no whole line came: error is set when a read failed or the
// connection closed, *timedOut when the idle limit passed, and neither on a stop. An empty result
// alone is no failure, since it is also the blank line that ends a head. On entry the fill must be
// 0 or more, because it is the offset of the next read.
QByteArray readHttpHeaderLine(QTcpSocket *socket, HttpLineBuffer &buffer, const int &stop, bool &error, bool *timedOut)
{
    QByteArray accumulated;
    int searchFrom = 0;
    error = false;
    const int limit = SenderHttp::responseTimeoutMs();
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (buffer.fill > 0) {
            for (int i = searchFrom; i + 1 < buffer.fill; ++i) {
                if (buffer.bytes[i] == '\r' && buffer.bytes[i + 1] == '\n') {
                    accumulated.append(buffer.bytes, i);
                    // The line and its two end bytes leave the buffer and the rest moves to the
                    // front: of the 10 bytes "Host: a\r\nX", 9 go and "X" stays with a fill of 1.
                    buffer.fill -= i + 2;
                    std::memmove(buffer.bytes, buffer.bytes + i + 2, size_t(buffer.fill));
                    buffer.bytes[buffer.fill] = 0;
                    return accumulated;
                }
            }
            // One byte is kept for the closing zero, so kSize - 1 bytes is full. Were a full
            // buffer not emptied here, the read below would want 0 bytes and the loop would never
            // advance.
            if (buffer.fill > HttpLineBuffer::kSize - 2) {
                // A full buffer goes to the line, but a CR at its end stays
                // so that an LF in the next read still ends the line.
                const bool crAtEnd = buffer.bytes[buffer.fill - 1] == '\r';
                accumulated.append(buffer.bytes, crAtEnd ? buffer.fill - 1 : buffer.fill);
                buffer.fill = crAtEnd ? 1 : 0;
                buffer.bytes[0] = crAtEnd ? '\r' : 0;
                buffer.bytes[buffer.fill] = 0;
            }
            searchFrom = 0;
        }
        if (socket->bytesAvailable() <= 0)
            socket->waitForReadyRead(kPollMs);
        if (stop) {
            buffer.fill = -1;
            return accumulated;
        }
        // Waiting bytes are looked at before the connection's state, so a line that arrived just
        // before the node closed is still read.
        const qint64 available = socket->bytesAvailable();
        if (available > 0) {
            const qint64 wanted = qMin<qint64>(available, HttpLineBuffer::kSize - 1 - buffer.fill);
            const qint64 got = socket->read(buffer.bytes + buffer.fill, wanted);
            if (got < wanted) {
                error = true;
                logInfo(QStringLiteral("Failed to read HTTP header line, error: ") + socket->errorString());
                buffer.fill = -1;
                return accumulated;
            }
            // Starts one byte back, before the fill grows: a CR that was the last byte, say at
            // index 4 of 5, is tested again together with the LF that may now follow it.
            searchFrom = qMax(0, buffer.fill - 1);
            buffer.fill += int(got);
            buffer.taken += got;
            buffer.bytes[buffer.fill] = 0;
            idle.restart();
        } else if (socket->state() != QAbstractSocket::ConnectedState) {
            error = true;
            buffer.fill = -1;
            return accumulated;
        } else if (idle.elapsed() >= limit) {
            if (timedOut)
                *timedOut = true;
            buffer.fill = -1;
            return accumulated;
        }
    }
}

// The blank line that ends the head is added here, so headers must be empty or consist of lines
// that each end in CRLF.
QByteArray HttpRequestWriter::head(const QUrl &url, const QByteArray &method, const QByteArray &headers)
{
    QByteArray head = method + ' ' + SenderHttp::requestTarget(url) + " HTTP/1.1\r\nHost: " + SenderHttp::hostValue(url)
        + "\r\n";
    head += headers;
    head += "\r\n";
    return head;
}

bool HttpRequestWriter::writeHead(const QUrl &url, const QByteArray &method, const QByteArray &headers)
{
    return writeAll(head(url, method, headers));
}

// Succeeds once the socket has accepted all bytes and at most a window of them is still queued: a
// write of 3 MiB returns after at least 2 MiB have gone out. With the stop flag set it returns
// false but sets no error text for that.
bool HttpRequestWriter::writeAll(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        error = QStringLiteral("the connection is closed");
        return false;
    }
    // The socket queues what it cannot send at once; a window of it at most
    // stays queued, so a file goes out while the next piece is read.
    const qint64 written = socket->write(bytes);
    if (written < bytes.size()) {
        error = socket->errorString();
        LogRecord(LogLevel::Warn, LogCategory::Http) << "Failed to send HTTP request. Error: " << error;
        return false;
    }
    if (!drainTo(kWriteWindow))
        return false;
    return stop == 0;
}

bool HttpRequestWriter::post(const QUrl &url, const QByteArray &headers, const QByteArray &body)
{
    QByteArray lines = headers;
    if (!body.isEmpty())
        lines += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // A body written apart from its head would wait, under Nagle's
    // algorithm, for the node's (delayed) acknowledgement of the head.
    return writeAll(head(url, "POST", lines) + body) && flush();
}

bool HttpRequestWriter::flush()
{
    return drainTo(0);
}

// Waits until no more than queuedLimit bytes are queued. Every batch the socket sends restarts the
// idle clock, so a slow node is not cut off while it keeps taking bytes.
bool HttpRequestWriter::drainTo(qint64 queuedLimit)
{
    const int limit = SenderHttp::responseTimeoutMs();
    QElapsedTimer idle;
    idle.start();
    while (socket->bytesToWrite() > queuedLimit) {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            error = socket->errorString();
            return false;
        }
        if (socket->waitForBytesWritten(kPollMs))
            idle.restart();
        else if (idle.elapsed() >= limit) {
            error = QStringLiteral("the node took no bytes within %1 ms").arg(limit);
            return false;
        }
    }
    return true;
}

// Reads one line and, when that fails, puts the cause into words. A close before the first byte
// gets its own text, and exchange() tests the same condition to decide on a second attempt.
QByteArray HttpResponseReader::readLine()
{
    timedOut = false;
    const QByteArray line = readHttpHeaderLine(socket, buffer, stop, errorFlag, &timedOut);
    if (buffer.fill == -1) {
        if (timedOut)
            error = timeoutText();
        else if (errorFlag && !anyByteRead())
            error = QStringLiteral("the node closed the connection without answering");
        else
            error = socket->errorString();
    }
    return line;
}

// Puts the reader in the state of a failed read after a line that arrived whole but broke the
// chunk framing; what follows it can no longer be told apart.
void HttpResponseReader::failLine()
{
    buffer.fill = -1;
}

// Skips interim answers: a 100 followed by a 200 ends with status 200. The buffer is emptied only
// once, before the loop, because after an interim head it may already hold the start of the next
// one.
bool HttpResponseReader::readHead()
{
    buffer.fill = 0;
    for (;;) {
        if (!readOneHead())
            return false;
        // 101 switches protocols: a final answer, though not one we asked for.
        if (status < 100 || status > 199 || status == 101)
            return true;
    }
}

namespace {

// The comma-separated tokens of a header value, lower-cased.
QList<QByteArray> tokensOf(const QByteArray &value)
{
    QList<QByteArray> tokens;
    for (const QByteArray &item : value.split(','))
        tokens.append(item.trimmed().toLower());
    return tokens;
}

} // namespace

bool HttpResponseReader::readOneHead()
{
    // Reset for each head, so that an interim answer leaves nothing behind for the final one.
    contentLength = -1;
    bodyRead = 0;
    chunked = false;
    untilClose = false;
    const QByteArray statusLine = readLine();
    if (buffer.fill == -1)
        return false;
    static const QRegularExpression statusPattern(QStringLiteral("^HTTP/(\\d+).(\\d+)\\s+(\\d+).*"));
    const QRegularExpressionMatch status = statusPattern.match(QString::fromLatin1(statusLine));
    if (!status.hasMatch()) {
        logInfo(QStringLiteral("HttpResponseReader: bad response: ") + QString::fromLatin1(statusLine));
        error = QStringLiteral("bad response");
        return false;
    }
    // The local match hides the member of the same name, hence this->. "HTTP/1.1 200 OK" is
    // captured as 1, 1 and 200.
    this->status = status.captured(3).toUInt();
    const bool http11
        = status.captured(1).toInt() > 1 || (status.captured(1).toInt() == 1 && status.captured(2).toInt() >= 1);
    bool closeAsked = false;
    bool keepAliveAsked = false;
    for (;;) {
        const QByteArray line = readLine();
        if (buffer.fill == -1)
            return false;
        if (line.isEmpty())
            break; // what the buffer still holds is the body's beginning
        // Names are matched without regard to case; blanks around the value
        // are optional.
        const int colon = line.indexOf(':');
        // No colon and a leading colon both give an empty name and are refused, and so is a folded
        // line that begins with a blank.
        const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
        if (name.isEmpty() || name.contains(' ') || name.contains('\t')) {
            logInfo(QStringLiteral("HttpResponseReader: bad header: ") + QString::fromLatin1(line));
            error = QStringLiteral("bad header");
            return false;
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            // A value that is no number or is negative counts as no length at all, so without
            // chunking the body then runs until the node closes.
            contentLength = value.toLongLong(&ok);
            if (!ok || contentLength < 0)
                contentLength = -1;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Only the last coding matters, so "gzip, chunked" counts as chunked; the reader then
            // undoes the chunks but not the gzip.
            chunked = value.toLower().trimmed().endsWith("chunked");
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            const QList<QByteArray> tokens = tokensOf(value);
            // The header may come more than once, so the tokens of each add to what was already
            // asked.
            closeAsked = closeAsked || tokens.contains("close");
            keepAliveAsked = keepAliveAsked || tokens.contains("keep-alive");
        }
    }
    // Interim answers, 204 and 304 have no body whatever their head says.
    if (this->status < 200 || this->status == 204 || this->status == 304) {
        // A 304 may announce the length of a body it does not send; waiting for those bytes would
        // last until the idle limit.
        contentLength = 0;
        chunked = false;
    } else if (!chunked && contentLength < 0) {
        untilClose = true;
    }
    // HTTP/1.1 keeps the connection unless "close" is asked, HTTP/1.0 only with "keep-alive". A
    // body that ends with the connection rules out both.
    keepAlive = !untilClose && !closeAsked && (http11 || keepAliveAsked);
    return true;
}

// Takes count bytes of body, or all up to the node's close when count is negative. Only the first
// kKeptBodyBytes are kept in into; the rest is still read and counted in bodyRead, so that the
// stream stays in step.
bool HttpResponseReader::readBytes(qint64 count, QByteArray &into)
{
    // Appends what still fits within the kept part of the body.
    const auto keep = [&into](const char *bytes, qint64 size) {
        const qint64 room = qMax<qint64>(0, kKeptBodyBytes - into.size());
        into.append(bytes, int(qMin(room, size)));
    };
    const bool untilEnd = count < 0;
    if (untilEnd)
        count = std::numeric_limits<qint64>::max();
    // The line reads may have fetched body bytes already, and these come first: with 100 wanted
    // and 30 buffered, 70 are left to read from the socket.
    if (buffer.fill > 0) {
        const int taken = int(qMin<qint64>(count, buffer.fill));
        keep(buffer.bytes, taken);
        buffer.fill -= taken;
        std::memmove(buffer.bytes, buffer.bytes + taken, size_t(buffer.fill));
        buffer.bytes[buffer.fill] = 0;
        count -= taken;
        bodyRead += taken;
    }
    const int limit = SenderHttp::responseTimeoutMs();
    QElapsedTimer idle;
    idle.start();
    while (count > 0) {
        if (socket->bytesAvailable() <= 0)
            socket->waitForReadyRead(kPollMs);
        // A stop ends the read without an error text of its own.
        if (stop)
            return false;
        const qint64 available = socket->bytesAvailable();
        if (available > 0) {
            // Pieces of at most 1 MiB bring the loop back to the stop flag regularly during a
            // large body.
            const QByteArray chunk = socket->read(qMin<qint64>(qMin(available, count), 1 << 20));
            keep(chunk.constData(), chunk.size());
            count -= chunk.size();
            bodyRead += chunk.size();
            idle.restart();
        } else if (socket->state() != QAbstractSocket::ConnectedState) {
            // For a body without a length the close is its proper end; for a counted one it means
            // that bytes are lacking.
            if (untilEnd)
                return true;
            errorFlag = true;
            error = socket->errorString();
            logInfo(QStringLiteral("HttpRequestReader: failed to read body, error: ") + error);
            return false;
        } else if (idle.elapsed() >= limit) {
            error = timeoutText();
            return false;
        }
    }
    return true;
}

// Needs a head that was read successfully, since that chose the framing. Chunking goes before a
// Content-Length sent along with it.
bool HttpResponseReader::readBody(QByteArray &body)
{
    if (chunked)
        return readChunkedBody(body);
    if (untilClose) {
        // The body is whatever comes before the node closes the connection.
        untilClose = !readBytes(-1, body);
        return !untilClose;
    }
    if (bodyRead >= contentLength)
        return true;
    // The reservation is capped at what will be kept, so a huge announced length does not claim
    // that much memory.
    body.reserve(int(qMin<qint64>(contentLength - bodyRead, kKeptBodyBytes)));
    return readBytes(contentLength - bodyRead, body);
}

// Reads size line, data and line end for each chunk until a chunk of size 0, then the trailer. All
// chunks append to the same body, so the limit on kept bytes holds for their sum.
bool HttpResponseReader::readChunkedBody(QByteArray &body)
{
    for (;;) {
        const QByteArray sizeLine = readLine();
        if (buffer.fill == -1)
            return false;
        bool ok = false;
        const int extensions = sizeLine.indexOf(';');
        // The size is hexadecimal and anything after ';' is cut off: "1a;x=1" means 26 bytes.
        const qint64 size = (extensions < 0 ? sizeLine : sizeLine.left(extensions)).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            logInfo(QStringLiteral("HttpRequestReader: bad chunk size: ") + QString::fromLatin1(sizeLine.left(64)));
            error = QStringLiteral("bad chunk size");
            failLine();
            return false;
        }
        if (size == 0)
            break;
        if (!readBytes(size, body))
            return false;
        // Right after the data only the CRLF remains, which reads as an empty line. Anything else
        // shows that the size and the data disagree.
        const QByteArray end = readLine();
        if (buffer.fill == -1)
            return false;
        if (!end.isEmpty()) {
            logInfo(QStringLiteral("HttpRequestReader: chunk not ended by CRLF"));
            error = QStringLiteral("bad chunk end");
            failLine();
            return false;
        }
    }
    // Trailer lines up to the empty one.
    for (;;) {
        // Trailers are dropped but must be read: left in the socket, they would make dropIfStale()
        // close the connection before the next request.
        const QByteArray trailer = readLine();
        if (buffer.fill == -1)
            return false;
        if (trailer.isEmpty())
            break;
    }
    chunked = false;
    return true;
}

NodeConnection::NodeConnection(QUrl url, QString logPrefix) : url(std::move(url)), logPrefix(std::move(logPrefix)) { }

NodeConnection::~NodeConnection()
{
    close();
}

// Aborts at once, giving up unsent bytes. With answered back at 0, a request on the next
// connection does not count as one on a kept connection.
void NodeConnection::close()
{
    if (socket)
        socket->abort();
    socket.reset();
    answered = 0;
}

// Reuses the socket while it is connected and otherwise starts with a new one, over IPv4 only. An
// ok result means that socket is set and connected.
NodeConnection::Result NodeConnection::open()
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        return {};
    close();
    socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(url.host(QUrl::FullyDecoded), quint16(url.port(80)), QIODevice::ReadWrite,
                          QAbstractSocket::IPv4Protocol);
    if (!socket->waitForConnected(SenderHttp::kConnectTimeoutMs)) {
        // The text is copied before close() destroys the socket it comes from.
        Result failed { Stage::Connect, socket->errorString() };
        close();
        return failed;
    }
    ++opened;
    // Each request's last segment goes at once rather than after the node's
    // acknowledgement of the one before, which it may delay.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return {};
}

void NodeConnection::dropIfStale()
{
    if (!socket)
        return;
    // Without an event loop the socket learns of the node's close only when
    // it looks: a read that finds the end closes it here.
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() <= 0)
        socket->waitForReadyRead(0);
    // Bytes waiting between two requests belong to no request and would be taken for the next
    // answer, so they end the connection just as a close does.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
        LogRecord(LogLevel::Debug, LogCategory::Http)
            << logPrefix << "the node closed its connection; the next request goes on a new one";
        close();
    }
}

// Sends one request and reads its whole answer, in at most two attempts. The second calls write
// again from the beginning, so write must be able to produce the complete request twice. The
// result names the stage that failed, and after a failure the connection is closed.
NodeConnection::Result NodeConnection::exchange(const RequestWriter &write)
{
    for (int attempt = 1;; ++attempt) {
        dropIfStale();
        const Result opening = open();
        if (!opening.ok())
            return opening;
        // A second attempt is made only for a request on a kept connection.
        const bool retryable = attempt == 1 && answered > 0;
        HttpRequestWriter writer(socket.get());
        QString localError;
        const bool writtenWhole = write(writer, localError);
        if (!writtenWhole) {
            // The caller's own failure is not blamed on the node and not retried. The request may
            // be partly sent, so the connection cannot be used again.
            if (!localError.isEmpty()) {
                close();
                return { Stage::Local, localError };
            }
            // A node may refuse before it took the whole body: its answer
            // then tells why.
            if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(0)) {
                Result failed { Stage::Write, writer.errorText() };
                close();
                // A node may close a kept connection just as the next request goes out. The retry
                // runs on a new connection, where a further failure is returned.
                if (retryable) {
                    LogRecord(LogLevel::Info, LogCategory::Http)
                        << logPrefix << "the node closed its connection (" << failed.error
                        << "); the request is sent again on a new one";
                    continue;
                }
                return failed;
            }
        }
        HttpResponseReader reader(socket.get());
        if (!reader.readHead()) {
            Result failed { Stage::Head, reader.errorText() };
            // A timeout does not set errorFlag, so a node that is merely silent is not sent the
            // request twice, nor is one that had begun to answer.
            const bool endedUnanswered = reader.errorFlag && !reader.anyByteRead();
            close();
            if (retryable && endedUnanswered) {
                LogRecord(LogLevel::Info, LogCategory::Http)
                    << logPrefix
                    << "the node closed its connection before answering; the request is sent again on a new one";
                continue;
            }
            return failed;
        }
        Result result { Stage::Done, {}, reader.status };
        QByteArray dropped;
        // The body's content is not used, but it has to be read to its end before the connection
        // can carry another request. If that fails, the result still holds the status.
        if (reader.hasMoreBody() && !reader.readBody(dropped)) {
            result.failedAt = Stage::Body;
            result.error = reader.errorText();
        }
        // A request not written whole leaves the connection out of step.
        if (!result.ok() || !reader.keepAlive || !writtenWhole)
            close();
        else
            ++answered;
        return result;
    }
}
