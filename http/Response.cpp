#include "http/Response.h"

#include "http/SocketSender.h"

#include <QBuffer>
#include <QDebug>
#include <QHash>
#include <QIODevice>

namespace Http {

ResponseData::ResponseData(int status) : bodyWriter(std::make_unique<EmptyBodyWriter>()), status(status) {}

ResponseData::~ResponseData() = default;

namespace {

// "404 Not Found", made once per code: every answer's status line needs one.
const QByteArray &statusLineText(int code)
{
    static const QHash<int, QByteArray> texts = [] {
        const std::pair<int, const char *> reasons[] = {
            {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
            {220, "Service Ready"}, {235, "Authentication Succeeded"}, {250, "Requested MailAction Ok"},
            {334, "Challenge Server SMTP"}, {354, "Start Mail Input"}, {400, "Bad Request"},
            {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
            {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {409, "Conflict"},
            {411, "Length Required"}, {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
            {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
            {501, "Not Implemented"}, {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
            {509, "Bandwidth Limit Exceeded"}};
        QHash<int, QByteArray> made;
        for (const auto &reason : reasons)
            made.insert(reason.first, QByteArray::number(reason.first) + ' ' + reason.second);
        return made;
    }();
    static const QByteArray none;
    const auto found = texts.constFind(code);
    return found != texts.constEnd() ? *found : none;
}

} // namespace

QString statusText(int code)
{
    const QByteArray &text = statusLineText(code);
    return text.isEmpty() ? QString::number(code) : QString::fromLatin1(text);
}

Response::Response(QIODevice *device, const Request &request) : device(device), request(request) {}

Response::~Response() = default;

void Response::reset()
{
    sent = false;
    closeRequested = false;
    bodyLimitBytes = -1;
    allowedOrigin.clear();
    deferred = false;
    pending.reset();
    body.reset();
}

Response::DeferredSender Response::defer()
{
    if (!deferredSender || sent)
        return nullptr;
    deferred = true;
    return deferredSender;
}

bool Response::send(ResponseData responseData)
{
    return writeResponse(responseData.status, std::move(responseData.headers), std::move(responseData.bodyWriter));
}

namespace {

// A header that would end the head early or smuggle a line of its own.
bool hasUnsafeHeader(const HeaderMap &headers)
{
    QString name;
    if (!holdsLineBreak(headers, &name))
        return false;
    qCritical().noquote() << "header with a line break refused: " + name.left(64);
    return true;
}

const char *const CorsLines[][2] = {
    {"access-control-allow-methods", "Access-Control-Allow-Methods: GET,HEAD,PUT,PATCH,POST,DELETE\r\n"},
    {"access-control-allow-headers", "Access-Control-Allow-Headers: *\r\n"},
    {"access-control-expose-headers", "Access-Control-Expose-Headers: *\r\n"},
};

} // namespace

QByteArray Response::buildHead(int status, const HeaderMap &headers, const BodyWriter &writer, bool &ok)
{
    ok = true;
    QByteArray head;
    head.reserve(256);
    head += "HTTP/";
    head += QByteArray::number(request.httpMajor);
    head += '.';
    head += QByteArray::number(request.httpMinor);
    head += ' ';
    const QByteArray &text = statusLineText(status);
    head += text.isEmpty() ? QByteArray::number(status) : text;
    head += "\r\n";
    head += serializeHeadersInUsualCase(headers);
    if (!allowedOrigin.isEmpty() && headerValue(headers, QStringLiteral("access-control-allow-origin")).isEmpty()) {
        head += "Access-Control-Allow-Origin: " + allowedOrigin.toUtf8() + "\r\nVary: Origin\r\n";
        for (const auto &line : CorsLines) {
            if (headerValue(headers, QLatin1String(line[0])).isEmpty())
                head += line[1];
        }
    }
    const QString declared = headerValue(headers, QStringLiteral("content-length"));
    if (!declared.isEmpty()) {
        // A body that does not fit the declared length would leave the
        // client reading the wrong bytes as the next answer.
        if (writer.size() >= 0 && declared.toLongLong() != writer.size())
            closeRequested = true;
    } else if (writer.isChunked()) {
        if (request.httpMajor == 1 && request.httpMinor == 0)
            closeRequested = true; // the end of the connection ends the body
        else
            head += "Transfer-Encoding: chunked\r\n";
    } else if (writer.size() < 0) {
        ok = false;
    } else {
        head += "Content-Length: ";
        head += QByteArray::number(writer.size());
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

bool Response::writeResponse(int status, HeaderMap headers, std::unique_ptr<BodyWriter> bodyWriter)
{
    if (sent) {
        qCritical("response is already sent");
        return false;
    }
    sent = true;
    if (!bodyWriter)
        bodyWriter = std::make_unique<EmptyBodyWriter>();
    // Credentials are never shared with other sites.
    headers.remove(QStringLiteral("access-control-allow-credentials"));
    // A stopping server closes after this answer: the client is told, so
    // that it sends its next request on a new connection.
    if (request.isServerStopping()) {
        closeRequested = true;
        setHeader(headers, QStringLiteral("connection"), QStringLiteral("close"));
    }
    const bool safe = !hasUnsafeHeader(headers);
    bool ok = safe;
    QByteArray head;
    if (safe)
        head = buildHead(status, headers, *bodyWriter, ok);
    if (!ok) {
        // Never silence on an open connection: the client learns of the fault.
        if (safe)
            qCritical("failed to determine response body size");
        bodyWriter = std::make_unique<EmptyBodyWriter>();
        head = buildHead(500, {}, *bodyWriter, ok);
    }
    if (auto *chunked = dynamic_cast<ChunkedBodyWriter *>(bodyWriter.get()))
        chunked->setFramed(!(request.httpMajor == 1 && request.httpMinor == 0));

    // A HEAD answer carries the head only.
    const bool withBody = request.method != QLatin1String("HEAD");
    if (withBody && appendSmallBody(head, *bodyWriter))
        bodyWriter.reset();
    // Straight to the kernel when nothing waits before it on a plain TCP
    // socket: the socket's write notifier then stays off, which spares the
    // worker a wake-up and a pass of its event loop for every answer.
    const qint64 written = SocketSender(device, head.size()).written(head.constData(), head.size());
    if (written < 0) {
        closeRequested = true;
        return false;
    }
    if (written < head.size()) {
        qCritical().noquote() << QString::number(written) + " bytes written instead of " + QString::number(head.size());
        closeRequested = true;
        return false;
    }
    if (withBody && bodyWriter) {
        body = std::move(bodyWriter);
        if (bodyWakeUp)
            body->setWakeUp(bodyWakeUp);
        pumpBody();
    }
    return true;
}

bool Response::appendSmallBody(QByteArray &head, BodyWriter &writer)
{
    // Head and body in one write: as two small writes the body would wait
    // for the peer's delayed acknowledgement of the head on a socket that
    // batches small segments, and cost a second system call anyway.
    const qint64 size = writer.size();
    if (size < 0 || size > CoalescedBodyLimit || writer.isChunked())
        return false;
    QByteArray bytes;
    bytes.reserve(int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!writer.write(&buffer))
        closeRequested = true; // the body ends short of its announced size
    head += bytes;
    return true;
}

qint64 Response::refillLevel() const
{
    return body && body->sendsDirectly(device) ? 1 : SendWindow / 2;
}

bool Response::pumpBody(qint64 window)
{
    // A writer that sends straight to the socket goes on only once the
    // device's queue is empty, so its bytes keep their order on the wire.
    const qint64 queueLimit = body && body->sendsDirectly(device) ? 1 : window;
    while (body && !body->atEnd() && !body->isWaiting() && device->bytesToWrite() < queueLimit) {
        if (!body->writeSome(device, window - device->bytesToWrite())) {
            closeRequested = true;
            body.reset();
            return false;
        }
    }
    if (body && body->atEnd())
        body.reset();
    return true;
}

} // namespace Http
