#include "http/Connection.h"

#include "http/Builders.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

namespace Http {

namespace {

Connection *connectionOf(http_parser *parser) { return static_cast<Connection *>(parser->data); }

constexpr int DumpLimit = 256;
constexpr qint64 MaxBodyBytes = 2000LL * 1024 * 1024;

} // namespace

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
    : QObject(parent), device(device), socket(qobject_cast<QAbstractSocket *>(device)), timer(new QTimer(this)),
      response(device, request)
{
    device->setParent(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &Connection::timedOut);
    initParser();
}

Connection *Connection::fromDescriptor(qintptr descriptor)
{
    auto *socket = new QTcpSocket;
    auto *connection = new Connection(socket);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCritical("failed to set socket descriptor");
        delete connection; // dropped as on a socket error, before anyone holds it
        return nullptr;
    }
    // Bytes of a request waiting behind an answer stay in the kernel.
    socket->setReadBufferSize(SendWindow);
    return connection;
}

Connection::~Connection()
{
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
    if (socket) {
        connect(socket, &QAbstractSocket::disconnected, this, &Connection::stopListening);
        connect(socket, &QAbstractSocket::errorOccurred, this, &Connection::socketError);
    }
    connect(device, &QIODevice::readyRead, this, &Connection::parse);
    connect(device, &QIODevice::bytesWritten, this, &Connection::deviceDrained);
    restartTimer();
    if (device->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &Connection::parse);
}

void Connection::stopListening()
{
    finish();
}

void Connection::socketError()
{
    if (socket && socket->error() == QAbstractSocket::RemoteHostClosedError)
        qDebug("%s", qUtf8Printable(socket->errorString()));
    else
        qCritical("socket error: %s", qUtf8Printable(device->errorString()));
    finish();
}

void Connection::parse()
{
    if (closed || paused)
        return; // the bytes wait until the current answer is out
    const QByteArray bytes = device->readAll();
    if (bytes.isEmpty()) {
        qDebug("no data in socket");
        return;
    }
    receive(bytes);
}

void Connection::receive(const QByteArray &bytes)
{
    if (closed || closing)
        return;
    unparsed += bytes;
    restartTimer();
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
            closeGracefully();
            return;
        }
        if (parser.upgrade) {
            qCritical("upgrade requested");
            closeGracefully();
            return;
        }
    }
}

void Connection::reportParserError(size_t parsed, const QByteArray &received)
{
    qCritical("http_parser error: %s", http_errno_name(HTTP_PARSER_ERRNO(&parser)));
    qCritical() << "content-length" << parser.content_length << "state" << parser.state << "status_code"
                << parser.status_code << "parsed" << parsed << "rx data size:" << received.size() << " rx data: "
                << maskedDump(received);
}

void Connection::continueAfterAnswer()
{
    if (response.isBodyPending())
        return; // deviceDrained goes on
    if (parser.upgrade) {
        qCritical("upgrade requested");
        closeGracefully();
        return;
    }
    if (response.closeAfterAnswer() || !keepAlive) {
        closeGracefully();
        return;
    }
    http_parser_pause(&parser, 0);
    paused = false;
    restartTimer();
    if (unparsed.isEmpty() && device->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &Connection::parse);
}

void Connection::deviceDrained()
{
    if (closed)
        return;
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
    // The timer is armed once and re-armed for the rest of the limit, so
    // that activity only has to note its time.
    const qint64 quiet = activity.elapsed();
    const int limit = currentLimit();
    if (quiet < limit) {
        timer->start(int(limit - quiet));
        return;
    }
    qDebug("connection timed out");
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
    if (!socket || closed)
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
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void Connection::finish()
{
    if (closed)
        return;
    closed = true;
    timer->stop();
    device->disconnect(this);
    emit disconnected();
    if (socket)
        deleteLater(); // a server connection goes with its socket; others belong to their creator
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
    self->response.reset();
    self->inMessage = true;
    self->restartTimer();
    return 0;
}

int Connection::onUrl(http_parser *parser, const char *at, size_t length)
{
    connectionOf(parser)->request.target.append(at, int(length));
    return 0;
}

int Connection::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    if (self->headerValueSeen)
        self->addPendingHeader();
    self->pendingHeaderName += QString::fromUtf8(at, int(length));
    return 0;
}

int Connection::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    Connection *self = connectionOf(parser);
    self->pendingHeaderValue += QString::fromUtf8(at, int(length));
    self->headerValueSeen = true;
    return 0;
}

int Connection::onHeadersComplete(http_parser *parser)
{
    Connection *self = connectionOf(parser);
    Request &request = self->request;
    self->addPendingHeader();
    request.method = QString::fromLatin1(http_method_str(http_method(parser->method)));
    request.httpMajor = parser->http_major;
    request.httpMinor = parser->http_minor;
    request.url = QUrl(QString::fromUtf8(request.target));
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
    if (self->request.body.size() + qint64(length) > limit) {
        self->response.send(ResponseData(413));
        self->response.requestClose();
        self->request.body.clear();
        http_parser_pause(parser, 1);
        return 0;
    }
    self->request.body.append(at, int(length));
    return 0;
}

int Connection::onMessageComplete(http_parser *parser)
{
    Connection *self = connectionOf(parser);
    self->inMessage = false;
    int result = 0;
    if (self->messageCompleteHandler && !self->response.isSent())
        result = self->messageCompleteHandler(self->request, self->response) ? 1 : 0;
    if (result == 0)
        http_parser_pause(parser, 1); // the next request waits for this answer
    return result;
}

} // namespace Http
