#include "http/Connection.h"

#include "core/Logger.h"
#include "http/Builders.h"
#include "http/SocketDevice.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTimer>

#include <sys/socket.h>

namespace Http {

namespace {

Connection *connectionOf(http_parser *parser) { return static_cast<Connection *>(parser->data); }

constexpr int DumpLimit = 256;
constexpr qint64 MaxBodyBytes = 2000LL * 1024 * 1024;

} // namespace

int transferCodingRefusal(const Request &request)
{
    const QStringList codings = headerValues(request.headers, QStringLiteral("transfer-encoding"));
    if (codings.isEmpty())
        return 0;
    // An HTTP/1.0 message cannot carry a transfer coding: its framing is
    // faulty whatever the parser would make of it.
    if (request.httpMajor == 1 && request.httpMinor == 0)
        return 400;
    // The server decodes chunked alone: a body under another coding (gzip,
    // even with chunked over it) would be taken as its encoded bytes, and an
    // unknown one cannot even be framed. The parser reads "gzip, chunked" as
    // chunked, so the codings are looked at here, before it does.
    for (const QString &coding : codings) {
        const QString name = coding.trimmed();
        if (!name.isEmpty() && name.compare(QLatin1String("chunked"), Qt::CaseInsensitive) != 0)
            return 501;
    }
    return 0;
}

// Cleared when the connection goes, under the lock: an answer of another
// thread is posted to a connection that is still there, or dropped.
struct Connection::DeferredTarget
{
    QMutex mutex;
    Connection *connection = nullptr;
};

QByteArray maskedDump(const QByteArray &received)
{
    // Mask over a little more than is shown, so a value cut at the edge
    // is masked too.
    QString text = QString::fromLatin1(received.left(DumpLimit * 4));
    static const QRegularExpression cookieLine(QStringLiteral("(^|\\n)((?:set-)?cookie:)([^\\r\\n]*)"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression cookieValue(QStringLiteral("=[^;]*"));
    static const QRegularExpression password(QStringLiteral("([?&]password=)[^&\\s#]*"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString masked;
    int from = 0;
    auto lines = cookieLine.globalMatch(text);
    while (lines.hasNext()) {
        const QRegularExpressionMatch line = lines.next();
        masked += text.mid(from, line.capturedStart(3) - from);
        masked += line.captured(3).replace(cookieValue, QStringLiteral("=***"));
        from = line.capturedEnd(3);
    }
    masked += text.mid(from);
    masked.replace(password, QStringLiteral("\\1***"));
    return masked.toLatin1().left(DumpLimit);
}

Connection::Connection(QIODevice *device, QObject *parent)
    : QObject(parent), device(device), socket(qobject_cast<SocketDevice *>(device)), timer(new QTimer(this)),
      headTimer(new QTimer(this)), response(device, request)
{
    device->setParent(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &Connection::timedOut);
    headTimer->setSingleShot(true);
    connect(headTimer, &QTimer::timeout, this, &Connection::headTimedOut);
    deferredTarget = std::make_shared<DeferredTarget>();
    deferredTarget->connection = this;
    response.setDeferredSender([target = deferredTarget](ResponseData data) {
        auto answer = std::make_shared<ResponseData>(std::move(data));
        QMutexLocker locker(&target->mutex);
        if (Connection *connection = target->connection) {
            QMetaObject::invokeMethod(
                connection, [connection, answer] { connection->deliverDeferred(std::move(*answer)); },
                Qt::QueuedConnection);
        }
    });
    response.setBodyWakeUp([target = deferredTarget] {
        QMutexLocker locker(&target->mutex);
        if (Connection *connection = target->connection)
            QMetaObject::invokeMethod(connection, &Connection::deviceDrained, Qt::QueuedConnection);
    });
    initParser();
}

Connection *Connection::fromDescriptor(qintptr descriptor)
{
    auto *socket = new SocketDevice;
    if (!socket->setDescriptor(descriptor)) {
        qCritical("failed to set socket descriptor");
        delete socket; // dropped as on a socket error, before anyone holds it
        return nullptr;
    }
    // Bytes of a request waiting behind an answer stay in the kernel (beyond
    // the little the socket reads ahead).
    return new Connection(socket);
}

Connection::~Connection()
{
    {
        QMutexLocker locker(&deferredTarget->mutex);
        deferredTarget->connection = nullptr;
    }
    // Closed before the server's count and the address's slot go with
    // onDestroyed: a connection counts until it is closed.
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
    if (onDestroyed)
        onDestroyed();
}

void Connection::initParser()
{
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = this;
    http_parser_settings_init(&settings);
    settings.on_message_begin = &Connection::onMessageBegin;
    settings.on_url = &Connection::onUrl;
    settings.on_header_field = &Connection::onHeaderField;
    settings.on_header_value = &Connection::onHeaderValue;
    settings.on_headers_complete = &Connection::onHeadersComplete;
    settings.on_body = &Connection::onBody;
    settings.on_message_complete = &Connection::onMessageComplete;
}

void Connection::setChains(ChainRunner headersComplete, ChainRunner messageComplete)
{
    headersCompleteHandler = std::move(headersComplete);
    messageCompleteHandler = std::move(messageComplete);
}

void Connection::startListening()
{
    initParser();
    peerAddress(); // while the socket is connected: the end's lines name it
    if (socket) {
        connect(socket, &SocketDevice::disconnected, this, &Connection::stopListening);
        connect(socket, &SocketDevice::failed, this, &Connection::socketError);
        connect(socket, &SocketDevice::inputEnded, this, &Connection::inputEnded);
    }
    connect(device, &QIODevice::readyRead, this, &Connection::parse);
    connect(device, &QIODevice::bytesWritten, this, &Connection::deviceDrained);
    if (socket && !socket->isConnected()) {
        finish();
        return;
    }
    restartTimer();
    // The socket reads nothing before this, on this thread: a client that
    // closed at once (a readiness check) is seen to end from here on.
    if (socket)
        socket->startReading();
    if (device->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &Connection::parse);
}

void Connection::stopListening()
{
    finish();
}

void Connection::closeAfterAnswer()
{
    serverStopping = true;
    if (inMessage && !closing && !closed) {
        // Not handed to its handler yet, which would find the server
        // stopping anyway: the client learns now, while the stop's bound
        // still leaves time for the answer to reach it.
        if (!response.isSent()) {
            qInfo("request from %s not taken: the server is stopping", qUtf8Printable(peerAddress()));
            ResponseData refusal(503);
            addHeader(refusal.headers, QStringLiteral("retry-after"), QStringLiteral("10"));
            response.send(std::move(refusal));
        }
        http_parser_pause(&parser, 1);
        paused = true;
        inMessage = false;
        request.body.clear();
        spool.reset();
        lingerAndClose();
        return;
    }
    if (!inMessage && !paused)
        closeGracefully();
}

void Connection::socketError()
{
    if (socket && socket->failedByPeer()) {
        if (logsEnd())
            qDebug("%s", qUtf8Printable(socket->errorString()));
    } else
        qCritical("socket error: %s", qUtf8Printable(device->errorString()));
    finish();
}

void Connection::parse()
{
    if (lingering && !closed) {
        device->readAll(); // the rest of a request that was answered already
        return;
    }
    if (closed || paused)
        return; // the bytes wait until the current answer is out
    const QByteArray bytes = device->readAll();
    if (bytes.isEmpty()) {
        if (!endOfInput)
            qDebug("no data in socket");
        closeIfInputSpent();
        return;
    }
    receive(bytes);
}

void Connection::inputEnded()
{
    if (closed)
        return;
    if (lingering) {
        finish(); // the client stopped sending what was answered already
        return;
    }
    endOfInput = true;
    closeIfInputSpent();
}

void Connection::closeIfInputSpent()
{
    // The requests read before the end come first, each answered in turn.
    if (!endOfInput || closed || closing || paused || !unparsed.isEmpty() || device->bytesAvailable() > 0)
        return;
    // A request begun can never be whole now; between requests the client
    // is done.
    if (inMessage && logsEnd())
        qDebug("the client ended its input within a request");
    closeGracefully();
}

void Connection::receive(const QByteArray &bytes)
{
    if (closed || closing)
        return;
    unparsed += bytes;
    restartTimer();
    // Bytes between requests (blank lines) count toward the next head.
    if (socket && !inMessage && !paused && !headTimer->isActive())
        headTimer->start(timeouts.headMs);
    processInput();
}

void Connection::processInput()
{
    while (!closed && !closing && !paused && !unparsed.isEmpty()) {
        const QByteArray received = unparsed;
        const size_t parsed = http_parser_execute(&parser, &settings, received.constData(), size_t(received.size()));
        if (HTTP_PARSER_ERRNO(&parser) == HPE_PAUSED) {
            unparsed.remove(0, int(parsed));
            paused = true;
            continueAfterAnswer();
            continue;
        }
        unparsed.clear();
        if (parsed < size_t(received.size()) || HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
            reportParserError(parsed, received);
            answerMalformedRequest();
            closeGracefully();
            return;
        }
        if (parser.upgrade) {
            qCritical("upgrade requested");
            closeGracefully();
            return;
        }
    }
    closeIfInputSpent();
}

void Connection::reportParserError(size_t parsed, const QByteArray &received)
{
    qCritical("http_parser error: %s", http_errno_name(HTTP_PARSER_ERRNO(&parser)));
    qCritical() << "content-length" << parser.content_length << "state" << parser.state << "status_code"
                << parser.status_code << "parsed" << parsed << "rx data size:" << received.size() << " rx data: "
                << maskedDump(received);
}

void Connection::answerMalformedRequest()
{
    // Bytes that never began a request (a TLS hello, say) get no answer, nor
    // does a request that was answered already, nor one a callback of ours
    // stopped; a request that broke the framing (a bad chunk size or
    // Content-Length, or both Content-Length and chunked) learns why the
    // connection ends.
    const http_errno error = HTTP_PARSER_ERRNO(&parser);
    if (response.isSent() || (error >= HPE_CB_message_begin && error <= HPE_CB_chunk_complete))
        return;
    if (error != HPE_HEADER_OVERFLOW && !inMessage)
        return;
    int status = error == HPE_HEADER_OVERFLOW ? 431 : 400;
    if (error == HPE_UNEXPECTED_CONTENT_LENGTH) {
        // A coding the server does not decode, beside a Content-Length (curl
        // adds one to a Transfer-Encoding it was handed): the parser stops
        // before the head is complete, the answer still names the coding.
        addPendingHeader();
        request.httpMajor = parser.http_major;
        request.httpMinor = parser.http_minor;
        if (transferCodingRefusal(request) == 501)
            status = 501;
    }
    request.httpMajor = 1;
    request.httpMinor = 1;
    response.send(ResponseData(status));
    response.requestClose();
}

void Connection::continueAfterAnswer()
{
    if (response.isBodyPending() || response.isDeferred())
        return; // deviceDrained or deliverDeferred goes on
    if (parser.upgrade) {
        qCritical("upgrade requested");
        closeGracefully();
        return;
    }
    if (response.closeAfterAnswer() || !keepAlive || serverStopping) {
        closeGracefully();
        return;
    }
    http_parser_pause(&parser, 0);
    paused = false;
    restartTimer();
    // Bytes that came while the answer was leaving were left on the device,
    // whose readyRead will not come again for them: read them now, also
    // when the start of the next request is already held here.
    if (device->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &Connection::parse);
}

void Connection::deliverDeferred(ResponseData data)
{
    if (closed || !response.isDeferred())
        return;
    response.send(std::move(data));
    restartTimer();
    if (!paused)
        return; // the parser pauses after the handler returned; it goes on from there
    continueAfterAnswer();
    processInput();
}

void Connection::deviceDrained()
{
    if (closed)
        return;
    if (lingering) {
        if (response.isBodyPending() && device->bytesToWrite() < response.refillLevel())
            response.pumpBody();
        shutDownSendingWhenSent();
        return;
    }
    restartTimer();
    if (!response.isBodyPending() || device->bytesToWrite() >= response.refillLevel())
        return;
    response.pumpBody();
    if (!response.isBodyPending() && paused) {
        continueAfterAnswer();
        processInput();
    }
}

void Connection::timedOut()
{
    if (lingering) {
        if (socket)
            socket->abort();
        finish();
        return;
    }
    // The timer is armed once and re-armed for the rest of the limit, so
    // that activity only has to note its time.
    const qint64 quiet = activity.elapsed();
    const int limit = currentLimit();
    if (quiet < limit || response.isDeferred()) { // a handler at work is no stalled client
        timer->start(response.isDeferred() ? limit : int(limit - quiet));
        return;
    }
    qDebug("connection timed out");
    if (socket)
        socket->abort();
    finish();
}

void Connection::headTimedOut()
{
    if (closed)
        return;
    qDebug("request head not complete in time: connection dropped");
    if (socket)
        socket->abort();
    finish();
}

int Connection::currentLimit() const
{
    return inMessage || paused || closing ? timeouts.stallMs : timeouts.idleMs;
}

void Connection::restartTimer()
{
    if (!socket || closed || lingering)
        return;
    activity.start();
    const int limit = currentLimit();
    if (!timer->isActive() || timer->remainingTime() > limit)
        timer->start(limit);
}

void Connection::closeGracefully()
{
    if (closing || closed)
        return;
    closing = true;
    if (!socket) {
        device->close();
        finish();
        return;
    }
    restartTimer(); // a peer that does not read what is left is dropped
    socket->closeWhenSent();
    if (!socket->isConnected())
        finish();
}

void Connection::lingerAndClose()
{
    if (closing || closed)
        return;
    closing = true;
    unparsed.clear();
    if (!socket) {
        device->close();
        finish();
        return;
    }
    lingering = true;
    timer->start(LingerMs);
    shutDownSendingWhenSent();
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &Connection::parse);
}

void Connection::shutDownSendingWhenSent()
{
    if (sendingShutDown || response.isBodyPending() || socket->bytesToWrite() > 0)
        return;
    sendingShutDown = true;
    // The client reads the answer, then the end of the stream: it stops
    // sending and closes, and the connection ends without a reset.
    socket->shutDownSending();
}

void Connection::finish()
{
    if (closed)
        return;
    closed = true;
    timer->stop();
    headTimer->stop();
    device->disconnect(this);
    if (logsEnd())
        qDebug("connection is closed");
    emit disconnected();
    if (socket)
        deleteLater(); // a server connection goes with its socket; others belong to their creator
}

bool Connection::logsEnd()
{
    if (endLogged < 0)
        endLogged = !endLog || endLog->admit(LogLevel::Debug, peerAddress()) ? 1 : 0;
    return endLogged == 1;
}

QString Connection::peerAddress()
{
    if (socket && peer.isEmpty())
        peer = socket->peerAddress().toString(); // the same for every request of the connection
    return peer;
}

void Connection::addPendingHeader()
{
    if (!pendingHeaderName.isEmpty())
        addHeader(request.headers, pendingHeaderName, pendingHeaderValue);
    pendingHeaderName.clear();
    pendingHeaderValue.clear();
    headerValueSeen = false;
}

int Connection::onMessageBegin(http_parser *parser)
{
    Connection *self = connectionOf(parser);
    self->request = Request();
    self->request.stopRaised = self->stopFlag;
    self->spool.reset();
    self->headBytes = 0;
    self->response.reset();
    self->inMessage = true;
    self->restartTimer();
    if (self->socket && !self->headTimer->isActive())
        self->headTimer->start(self->timeouts.headMs);
    return 0;
}

int Connection::onUrl(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    self->headBytes += int(length);
    if (self->headBytes > MaxTargetBytes) {
        self->refuseHead(414);
        return 0;
    }
    self->request.target.append(at, int(length));
    return 0;
}

void Connection::refuseHead(int status)
{
    qWarning("request head refused with %d from %s", status, qUtf8Printable(peerAddress()));
    // The answer is written as HTTP/1.1 whatever version the client named.
    request.httpMajor = 1;
    request.httpMinor = 1;
    response.send(ResponseData(status));
    response.requestClose();
    http_parser_pause(&parser, 1);
}

int Connection::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    self->headBytes += int(length);
    if (self->headBytes > MaxHeadBytes) {
        self->refuseHead(431);
        return 0;
    }
    if (self->headerValueSeen)
        self->addPendingHeader();
    self->pendingHeaderName += QString::fromUtf8(at, int(length));
    return 0;
}

int Connection::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    self->headBytes += int(length);
    if (self->headBytes > MaxHeadBytes) {
        self->refuseHead(431);
        return 0;
    }
    self->pendingHeaderValue += QString::fromUtf8(at, int(length));
    self->headerValueSeen = true;
    return 0;
}

int Connection::onHeadersComplete(http_parser *parser)
{
    Connection *self = connectionOf(parser);
    Request &request = self->request;
    self->headTimer->stop();
    if (parser->http_major != 1 || parser->http_minor > 1) {
        self->refuseHead(505);
        return 1;
    }
    self->addPendingHeader();
    request.method = QString::fromLatin1(http_method_str(http_method(parser->method)));
    request.httpMajor = parser->http_major;
    request.httpMinor = parser->http_minor;
    const int framingRefusal = transferCodingRefusal(request);
    if (framingRefusal != 0) {
        self->refuseHead(framingRefusal);
        return 1;
    }
    request.setUrl(QUrl(QString::fromUtf8(request.target)));
    const QString peer = self->peerAddress();
    request.viaTrustedProxy = self->trustedProxies.contains(peer);
    if (request.viaTrustedProxy) {
        const QString forwarded = clientAddress(request.headers, self->trustedProxies);
        request.remoteAddress = forwarded.isEmpty() ? peer : forwarded;
    } else {
        request.remoteAddress = peer;
    }
    self->keepAlive = http_should_keep_alive(parser) != 0;

    const bool noBody = self->headersCompleteHandler && self->headersCompleteHandler(request, self->response);
    const bool expectsContinue =
        headerValue(request.headers, QStringLiteral("expect")).compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0;
    if (self->response.isSent()) {
        // A client waiting for "100 Continue" sends no body; its next
        // request would be read as one.
        if (expectsContinue)
            self->response.requestClose();
        if (self->response.closeAfterAnswer())
            http_parser_pause(parser, 1);
    } else if (expectsContinue && !noBody && request.httpMinor >= 1) {
        self->device->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return noBody ? 1 : 0;
}

int Connection::onBody(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    if (self->response.isSent())
        return 0; // answered at headers-complete: nothing reads the body
    // Bodies are held in memory: even without a configured limit one never
    // grows past what a byte array can hold.
    const qint64 configured = self->response.bodyLimit();
    const qint64 limit = configured >= 0 ? qMin(configured, MaxBodyBytes) : MaxBodyBytes;
    const qint64 received = self->spool ? self->spool->size() : self->request.body.size();
    if (received + qint64(length) > limit) {
        self->refuseBody(413);
        return 0;
    }
    if (!self->spool && self->spoolFolder && received + qint64(length) > SpoolThreshold && !self->startSpool()) {
        self->refuseBody(507);
        return 0;
    }
    if (self->spool) {
        if (self->spool->write(at, qint64(length)) != qint64(length)) {
            qCritical("failed to write a request body to %s", qUtf8Printable(self->spool->fileName()));
            self->refuseBody(507);
        }
        return 0;
    }
    self->request.body.append(at, int(length));
    return 0;
}

void Connection::refuseBody(int status)
{
    response.send(ResponseData(status));
    response.requestClose();
    request.body.clear();
    spool.reset();
    http_parser_pause(&parser, 1);
}

bool Connection::startSpool()
{
    const QString folder = spoolFolder();
    auto file = std::make_shared<QTemporaryFile>(folder + QStringLiteral("/http-body-XXXXXX"));
    // QTemporaryFile makes the file 0600.
    if (folder.isEmpty() || !file->open() || file->write(request.body) != request.body.size()) {
        qCritical("failed to spool a request body to %s", qUtf8Printable(folder));
        return false;
    }
    request.body.clear();
    request.body.squeeze();
    spool = std::move(file);
    return true;
}

bool Connection::mapSpool()
{
    const qint64 size = spool->size();
    uchar *mapped = size > 0 && spool->flush() ? spool->map(0, size) : nullptr;
    if (!mapped) {
        qCritical("failed to map the request body in %s", qUtf8Printable(spool->fileName()));
        return false;
    }
    request.body = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), int(size));
    request.bodyFile = std::move(spool);
    return true;
}

int Connection::onMessageComplete(http_parser *parser)
{
    Connection *self = connectionOf(parser);
    self->inMessage = false;
    if (self->spool && !self->response.isSent() && !self->mapSpool())
        self->response.send(ResponseData(500));
    self->spool.reset();
    int result = 0;
    if (self->messageCompleteHandler && !self->response.isSent())
        result = self->messageCompleteHandler(self->request, self->response) ? 1 : 0;
    if (result == 0)
        http_parser_pause(parser, 1); // the next request waits for this answer
    return result;
}

} // namespace Http
