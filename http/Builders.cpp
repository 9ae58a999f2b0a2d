/*
 * Builds the answers handlers return and takes apart what requests bring: JSON bodies, Range
 * values, multipart/related bodies and forwarding headers. Answers with content go through
 * withBody, which sets the content type and attaches a byte array writer; the others carry just a
 * status. The multipart code finds the boundary first, then walks the body from delimiter to
 * delimiter and hands each part to a callback; the list-returning parser is that walk plus a copy
 * of the bytes. Nothing is kept between calls except compiled patterns, and bad input shows as a
 * status, a flag or an empty result.
 */
#include "http/Builders.h"

#include "core/HttpConstants.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace Http {

namespace {

ResponseData withBody(int status, const QByteArray &body, const char *contentType)
{
    ResponseData response(status);
    addHeader(response.headers, QString::fromLatin1(HeaderNames::ContentType), QString::fromLatin1(contentType));
    ByteArrayBodyWriter::create(response, body);
    return response;
}

// The status with the message as plain text, or with no body when it is empty.
ResponseData withText(int status, const QString &message)
{
    if (message.isEmpty())
        return ResponseData(status);
    return withBody(status, message.toUtf8(), ContentTypes::TextPlainUtf8);
}

} // namespace

ResponseData ok() { return ResponseData(200); }
ResponseData okText(const QString &text) { return withBody(200, text.toUtf8(), ContentTypes::TextPlainUtf8); }
ResponseData okJsonObject(const QJsonObject &object)
{
    return withBody(200, QJsonDocument(object).toJson(QJsonDocument::Indented), ContentTypes::JsonUtf8);
}
ResponseData okJsonArray(const QJsonArray &array)
{
    return withBody(200, QJsonDocument(array).toJson(QJsonDocument::Indented), ContentTypes::JsonUtf8);
}
// The bytes are sent as given; nothing here checks that they parse as JSON.
ResponseData okJsonBytes(const QByteArray &json) { return withBody(200, json, ContentTypes::JsonUtf8); }
ResponseData noContent() { return ResponseData(204); }
ResponseData badRequest(const QString &message) { return withText(400, message); }
ResponseData forbidden(const QString &message) { return withText(403, message); }
ResponseData notFound() { return ResponseData(404); }
ResponseData notAcceptable(const QString &message) { return withText(406, message); }
ResponseData conflict(const QString &message) { return withText(409, message); }
ResponseData unsupportedMediaType() { return ResponseData(415); }
ResponseData rangeNotSatisfiable() { return ResponseData(416); }
ResponseData internalServerError() { return ResponseData(500); }
ResponseData insufficientStorage() { return ResponseData(507); }

void setWarning(ResponseData &response, const Request &request, const QString &text)
{
    QString host = headerValue(request, QStringLiteral("host"));
    // The Host value is client input that goes back out in a header, so just the characters of
    // names, ports and bracketed IPv6 literals stay. A space or quote would otherwise shift the
    // fields of the warning.
    host.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9.:\\[\\]-]")));
    QString quoted = text;
    // A quote or backslash would end or alter the quoted string, and a line break would end the
    // header line.
    quoted.remove(QRegularExpression(QStringLiteral("[\"\\\\\\x00-\\x1f]")));
    // The two-argument arg() fills both places in one pass, so a "%2" inside the text stays as
    // written.
    setHeader(response.headers, QStringLiteral("Warning"),
              QStringLiteral("299 %1 \"%2\"").arg(host.isEmpty() ? QStringLiteral("-") : host, quoted));
}

// On success the response is left untouched, so the caller must pass one whose status is already
// 200. It may be null; a failure then shows only as an empty object, just like a valid empty body.
QJsonObject parseJsonBody(const Request &request, const QStringList &requiredKeys, ResponseData *response)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical("failed to parse request JSON: %s", qUtf8Printable(error.errorString()));
        // Bad JSON changes the status alone; whatever headers or body the response had remain.
        if (response)
            response->status = 400;
        return {};
    }
    const QJsonObject object = document.object();
    for (const QString &key : requiredKeys) {
        // A key whose value is null counts as present. For an array body the object is empty, so
        // the first required key fails here.
        if (!object.contains(key)) {
            if (response) {
                *response = okText(QStringLiteral("request json has no %1").arg(key));
                // okText made this a 200 answer; the status is changed afterwards to keep its text
                // body.
                response->status = 400;
            }
            return {};
        }
    }
    return object;
}

// "bytes=5-9" gives first 5 and last 9. "bytes=-500" sets startEmpty and last 500, which then is a
// count from the end and not a position. An empty value is valid but not present, so callers need
// both flags.
Range Range::parse(const QString &value)
{
    Range range;
    range.present = !value.isEmpty();
    if (!range.present)
        return range;
    // The "$" refuses lists: "bytes=0-1,5-6" does not match and comes back invalid.
    static const QRegularExpression pattern(QStringLiteral("(bytes|items)=(\\d*)-(\\d*)$"));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch()) {
        range.valid = false;
        return range;
    }
    range.bytes = match.captured(1) == QLatin1String("bytes");
    const QString first = match.captured(2);
    const QString last = match.captured(3);
    range.startEmpty = first.isEmpty();
    range.endEmpty = last.isEmpty();
    bool converted = true;
    if (!range.startEmpty) {
        // A number too large for 64 bits clears converted, which makes the range invalid instead
        // of leaving it to start at 0.
        range.firstNumber = first.toLongLong(&converted);
        range.valid = converted && range.firstNumber >= 0;
    }
    if (range.valid && !range.endEmpty) {
        range.lastNumber = last.toLongLong(&converted);
        // The order of the two numbers matters only when both are given: "bytes=9-5" is invalid.
        range.valid = converted && range.lastNumber >= 0
                      && (range.startEmpty || range.lastNumber >= range.firstNumber);
    }
    return range;
}

namespace {

// The end of the line that starts at from: the index of its "\n", or -1.
int lineEnd(const QByteArray &body, int from) { return body.indexOf('\n', from); }

// Takes end as the index of the "\n" and drops one "\r" before it, so CRLF and bare LF lines read
// alike and a blank line comes out empty.
QByteArray lineAt(const QByteArray &body, int from, int end)
{
    QByteArray line = body.mid(from, end - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Empty means the body is not to be read as multipart. Spaces go first, so "; boundary=" and
// ";boundary=" split into the same items.
QString multipartBoundary(const Request &request)
{
    QString contentType = headerValue(request.headers, QString::fromLatin1(HeaderNames::ContentType));
    QString contentLength = headerValue(request.headers, QString::fromLatin1(HeaderNames::ContentLength));
    contentType.remove(QLatin1Char(' '));
    contentLength.remove(QLatin1Char(' '));
    if (contentType.isEmpty() || contentLength.isEmpty())
        return {};
    const QStringList items = contentType.split(QLatin1Char(';'));
    if (items.size() < 2 || items.first().compare(QLatin1String("multipart/related"), Qt::CaseInsensitive) != 0)
        return {};
    for (int i = 1; i < items.size(); ++i) {
        if (!items.at(i).startsWith(QLatin1String("boundary"), Qt::CaseInsensitive))
            continue;
        const int equals = items.at(i).indexOf(QLatin1Char('='));
        if (equals < 0)
            return {};
        QString boundary = items.at(i).mid(equals + 1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (boundary.size() >= 2 && boundary.startsWith(QLatin1Char('"')) && boundary.endsWith(QLatin1Char('"')))
            boundary = boundary.mid(1, boundary.size() - 2);
        return boundary;
    }
    return {};
}

// The next delimiter line at or after from: the delimiter followed by a line
// break or by "--"; -1 when there is none.
int nextDelimiterLine(const QByteArray &body, const QByteArray &delimiter, int from)
{
    for (int at = body.indexOf(delimiter, from); at >= 0; at = body.indexOf(delimiter, at + 1)) {
        // With boundary "x", the bytes "--xy" are passed over because "y" follows. A delimiter at
        // the very end of the body, with nothing after it, is not accepted either.
        const QByteArray after = body.mid(at + delimiter.size(), 2);
        if (after == "\r\n" || after.startsWith('\n') || after == "--")
            return at;
    }
    return -1;
}

} // namespace

// Parts are visited as they are found, so a malformed part ends the walk but does not undo earlier
// visits; the count covers those made.
int visitMultipartRelated(const Request &request, const std::function<void(const MultipartPart &)> &visit)
{
    int count = 0;
    const QString boundary = multipartBoundary(request);
    if (boundary.isEmpty())
        return count;
    const QByteArray &body = request.body;
    const QByteArray delimiter = "--" + boundary.toUtf8();
    static const QRegularExpression headerLine(QStringLiteral("([A-Za-z-]+):(.+)"),
                                               QRegularExpression::CaseInsensitiveOption);
    int pos = body.indexOf(delimiter);
    while (pos >= 0) {
        if (body.mid(pos + delimiter.size(), 2) == "--")
            break;
        int end = lineEnd(body, pos + delimiter.size());
        if (end < 0)
            break;
        MultipartPart part;
        part.boundary = boundary;
        pos = end + 1;
        bool headComplete = false;
        while ((end = lineEnd(body, pos)) >= 0) {
            const QByteArray line = lineAt(body, pos, end);
            pos = end + 1;
            // The blank line ends the part's head; pos already stands on the first data byte.
            if (line.isEmpty()) {
                headComplete = true;
                break;
            }
            const QRegularExpressionMatch match = headerLine.match(QString::fromUtf8(line));
            if (match.hasMatch()) {
                QString value = match.captured(2);
                // All spaces go, inner ones too: "text/plain; charset=x" is stored as
                // "text/plain;charset=x".
                value.remove(QLatin1Char(' '));
                addHeader(part.headers, match.captured(1), value);
            }
        }
        if (!headComplete)
            break;
        bool lengthGiven = false;
        const qulonglong length =
            headerValue(part.headers, QString::fromLatin1(HeaderNames::ContentLength)).toULongLong(&lengthGiven);
        int dataEnd = 0;
        int next = 0;
        if (lengthGiven) {
            // Compared as what is left of the body, so a huge length cannot overflow a sum, and
            // the int cast below holds whatever passes.
            if (length > qulonglong(body.size() - pos))
                break;
            dataEnd = pos + int(length);
            // The search starts behind the declared data, so delimiter-like bytes inside it do not
            // cut the part. With no delimiter left, next is -1: this part is still visited and the
            // loop then ends.
            next = body.indexOf(delimiter, dataEnd);
        } else {
            next = nextDelimiterLine(body, delimiter, pos);
            if (next < 0)
                break;
            dataEnd = next;
            // The line break before a delimiter belongs to the delimiter: "abc\r\n--x" gives three
            // data bytes. The pos test keeps an empty part from reaching back into its head.
            if (dataEnd > pos && body.at(dataEnd - 1) == '\n')
                --dataEnd;
            if (dataEnd > pos && body.at(dataEnd - 1) == '\r')
                --dataEnd;
        }
        // A view of the body: no copy of the part's bytes.
        part.data = QByteArray::fromRawData(body.constData() + pos, dataEnd - pos);
        visit(part);
        ++count;
        pos = next;
    }
    return count;
}

QList<MultipartPart> parseMultipartRelated(const Request &request)
{
    QList<MultipartPart> parts;
    visitMultipartRelated(request, [&parts](const MultipartPart &view) {
        // A plain copy of the part would still point into the request's body and dangle once that
        // is gone.
        MultipartPart part = view;
        part.data = QByteArray(view.data.constData(), view.data.size()); // owns its bytes
        parts.append(part);
    });
    return parts;
}

namespace {

QString unquoted(QString text)
{
    text = text.trimmed();
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        text = text.mid(1, text.size() - 2);
    return text;
}

// Walks the entries right to left (newest first) and returns the first that
// is not a trusted proxy; when every one is, the left-most.
QString rightmostUntrusted(const QStringList &newestFirst, const QStringList &trustedProxies)
{
    // Holds the last non-empty entry seen, which is why a list of nothing but trusted proxies
    // yields its left-most one. With entries C, B, A and C trusted, B is returned.
    QString candidate;
    for (const QString &entry : newestFirst) {
        if (entry.isEmpty())
            continue;
        candidate = entry;
        // Quotes are stripped for the comparison alone; the entry is returned with them.
        if (!trustedProxies.contains(unquoted(entry)))
            break;
    }
    return candidate;
}

} // namespace

QString clientAddress(const HeaderMap &headers, const QStringList &trustedProxies)
{
    QStringList forwardedFor = headerValues(headers, QStringLiteral("x-forwarded-for"));
    for (QString &entry : forwardedFor)
        entry = entry.trimmed();
    // Any non-empty X-Forwarded-For entry settles the answer, even a trusted proxy's own, and
    // Forwarded is not looked at.
    QString address = rightmostUntrusted(forwardedFor, trustedProxies);
    if (!address.isEmpty())
        return address;

    static const QRegularExpression forPattern(QStringLiteral("for=([^,;]+)"), QRegularExpression::CaseInsensitiveOption);
    QStringList forwarded;
    const QStringList elements = headerValues(headers, QStringLiteral("forwarded"));
    for (const QString &element : elements) {
        // "for=a;proto=https" gives "a"; an element without "for=" adds nothing.
        const QRegularExpressionMatch match = forPattern.match(element.trimmed());
        if (match.hasMatch())
            forwarded << match.captured(1).trimmed();
    }
    return rightmostUntrusted(forwarded, trustedProxies);
}

} // namespace Http
