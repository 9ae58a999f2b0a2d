#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace Http {

// The common answers; "text" bodies are "text/plain; charset=UTF-8", JSON
// bodies the indented form as "application/json; charset=UTF-8".
ResponseData ok();
ResponseData okText(const QString &text);
ResponseData okJsonObject(const QJsonObject &object);
ResponseData okJsonArray(const QJsonArray &array);
// A JSON body already written (a handler that answers one of a few fixed bodies).
ResponseData okJsonBytes(const QByteArray &json);
ResponseData noContent();
ResponseData badRequest(const QString &message = {});
ResponseData forbidden(const QString &message = {});
ResponseData notFound();
ResponseData notAcceptable(const QString &message = {});
ResponseData conflict(const QString &message = {});
ResponseData unsupportedMediaType();
ResponseData rangeNotSatisfiable();
ResponseData internalServerError();
ResponseData insufficientStorage();
// Sets the answer's Warning header: code 299, the agent the request's Host
// names ("-" without one), the text quoted (characters a quoted string
// cannot hold left out).
void setWarning(ResponseData &response, const Request &request, const QString &text);

// The body's top-level object (empty for an array or a scalar). Bad JSON
// sets the status of response to 400; a missing required key makes it a 400
// "request json has no <key>". Callers test the status (200 = success).
QJsonObject parseJsonBody(const Request &request, const QStringList &requiredKeys, ResponseData *response);

// A Range header value: "(bytes|items)=first-last", either number optional.
class Range
{
public:
    static Range parse(const QString &value);

    bool isValid() const { return valid; }
    bool isPresent() const { return present; }
    bool isBytes() const { return bytes; }
    bool isStartEmpty() const { return startEmpty; }
    bool isEndEmpty() const { return endEmpty; }
    // 64-bit: byte ranges of large files.
    qint64 first() const { return firstNumber; }
    qint64 last() const { return lastNumber; }

private:
    bool valid = true;
    bool present = false;
    bool bytes = false;
    bool startEmpty = false;
    bool endEmpty = false;
    qint64 firstNumber = 0;
    qint64 lastNumber = 0;
};

// The parts of a multipart/related request body (file paths left empty);
// none when the message is not well formed or declares no length.
QList<MultipartPart> parseMultipartRelated(const Request &request);
// The same parts one by one, in order, each with its data a view of the
// request body (valid during the call: nothing is copied); returns how many.
int visitMultipartRelated(const Request &request, const std::function<void(const MultipartPart &)> &visit);

// The client that forwarding headers name: the right-most X-Forwarded-For
// entry (else Forwarded "for=") that is not itself one of trustedProxies;
// entries further left are whatever the client wrote. Empty when none.
QString clientAddress(const HeaderMap &headers, const QStringList &trustedProxies = {});

} // namespace Http
