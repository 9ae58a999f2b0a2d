#pragma once

#include "core/HeaderMap.h"
#include "http/BodyWriter.h"
#include "http/Request.h"

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace Http {

// What a handler answers: status, headers and the body writer.
struct ResponseData
{
    explicit ResponseData(int status = 200);
    ResponseData(ResponseData &&) = default;
    ResponseData &operator=(ResponseData &&) = default;
    ResponseData(const ResponseData &) = delete;
    ResponseData &operator=(const ResponseData &) = delete;
    ~ResponseData();

    HeaderMap headers;
    std::unique_ptr<BodyWriter> bodyWriter;
    int status = 200;
};

// "404 Not Found"; the bare number for a code without a text.
QString statusText(int code);

// Most bytes queued on the device before the next piece of a body is made.
constexpr qint64 SendWindow = 4 * 1024 * 1024;
// Bodies of known size up to this leave in one write with their head.
constexpr qint64 CoalescedBodyLimit = 64 * 1024;

// The sender of one connection: turns a ResponseData into bytes on the
// device exactly once per request. The head is written at once; the body
// leaves window by window as the connection reports the device drained.
class Response
{
public:
    Response(QIODevice *device, const Request &request);
    ~Response();

    bool isSent() const { return sent; }
    // Back to "not sent" for the next message: pending response, body limit
    // and close request dropped.
    void reset();
    // False when a response was already sent or the head could not be written.
    bool send(ResponseData responseData);
    bool writeResponse(int status, HeaderMap headers, std::unique_ptr<BodyWriter> bodyWriter);

    void setPendingResponse(std::unique_ptr<ResponseData> response) { pending = std::move(response); }
    bool hasPendingResponse() const { return pending != nullptr; }
    std::unique_ptr<ResponseData> takePendingResponse() { return std::move(pending); }

    // Body streaming, driven by the connection.
    bool isBodyPending() const { return body != nullptr; }
    // Writes further pieces of the body until the window is queued; false
    // when the body broke off (the connection must then close).
    bool pumpBody(qint64 window = SendWindow);
    // Queued bytes below which the connection pumps the body again.
    qint64 refillLevel() const;
    // How a body made on another thread tells the connection that more of
    // it is ready (callable from any thread); the connection sets it.
    void setBodyWakeUp(std::function<void()> wakeUp) { bodyWakeUp = std::move(wakeUp); }

    // The connection closes once the answer is out: the framing cannot be
    // trusted any more, or the peer or a middleware asked for it.
    bool closeAfterAnswer() const { return closeRequested; }
    void requestClose() { closeRequested = true; }

    // An answer made on another thread (a handler that waits on the network
    // or on a long database job): the connection parses nothing more meanwhile
    // and serves its other connections. The connection sets the sender;
    // defer() marks this request's answer as coming later through the
    // function it returns (callable once, from any thread; a connection gone
    // meanwhile drops it), or returns null when the answer cannot wait.
    using DeferredSender = std::function<void(ResponseData)>;
    void setDeferredSender(DeferredSender sender) { deferredSender = std::move(sender); }
    DeferredSender defer();
    bool isDeferred() const { return deferred && !sent; }

    // The origin whose page may read this answer (cross-origin resource
    // sharing); none by default, so browsers keep other sites' pages out.
    void allowOrigin(const QString &origin) { allowedOrigin = origin; }

    // Largest body accepted for this message as it arrives; negative = none.
    // A limit never raises one set before it for the same message (a request
    // without a session keeps its small bound under the server's own).
    void limitBody(qint64 bytes)
    {
        if (bytes >= 0)
            bodyLimitBytes = bodyLimitBytes < 0 ? bytes : qMin(bodyLimitBytes, bytes);
    }
    qint64 bodyLimit() const { return bodyLimitBytes; }

private:
    QByteArray buildHead(int status, const HeaderMap &headers, const BodyWriter &writer, bool &ok);
    // Appends the whole body to the head when it is small; false (nothing
    // read) when it is not.
    bool appendSmallBody(QByteArray &head, BodyWriter &writer);

    QIODevice *device;
    const Request &request;
    bool sent = false;
    bool closeRequested = false;
    qint64 bodyLimitBytes = -1;
    QString allowedOrigin;
    bool deferred = false;
    DeferredSender deferredSender;
    std::function<void()> bodyWakeUp;
    std::unique_ptr<ResponseData> pending;
    std::unique_ptr<BodyWriter> body;
};

} // namespace Http
