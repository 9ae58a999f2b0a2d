/*
 * Provides the general links of the two middleware chains: logging, the body size bound, static
 * files and the closing answer. Each handle tells the chain by its result whether to go on
 * (Continue), stop (Abort) or regard the request as answered (Handled), and a response is sent
 * before either of the last two. NotFoundMiddleware belongs at the end, because it answers
 * whatever reaches it, using the response an earlier route left pending if there is one.
 */
#include "http/Middleware.h"

#include "core/Logger.h"
#include "http/Builders.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QHash>

namespace Http {

// The initialisers follow the field order: abort, then handled.
const MiddlewareResult MiddlewareResult::Continue{false, false};
const MiddlewareResult MiddlewareResult::Abort{true, false};
const MiddlewareResult MiddlewareResult::Handled{false, true};

// Builds the text from the decoded path and query items, so a password parameter is recognised and
// masked even when its name was percent-encoded. The name must be exactly "password", in any case;
// other items appear with their values.
QString LogMiddleware::logText(const Request &request, bool withQuery, bool withBody)
{
    QString text = request.method + QLatin1Char(' ') + request.path();
    if (withQuery) {
        const QueryItems items = queryItems(request);
        QStringList shown;
        for (const auto &item : items) {
            const bool secret = item.first.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0;
            shown << item.first + QLatin1Char('=') + (secret ? QStringLiteral("***") : item.second);
        }
        if (!shown.isEmpty())
            text += QLatin1Char('?') + shown.join(QLatin1Char('&'));
    }
    // The content type is compared as a whole, so the body is added for exactly "text/plain" and
    // nothing longer.
    if (withBody && headerValue(request.headers, QStringLiteral("content-type")) == QLatin1String("text/plain")
        && !request.body.isEmpty())
        text += QLatin1Char('\n') + QString::fromUtf8(request.body);
    return text;
}

namespace {

// Whether the Qt stream would write the text quoted as it stands (it
// escapes quotes, backslashes and characters outside printable ASCII).
bool quotesAsIs(const QString &text)
{
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        // Covers the space to the tilde, the printable ASCII range, less the two characters that
        // are escaped inside quotes.
        if (unit < 0x20 || unit > 0x7e || unit == '"' || unit == '\\')
            return false;
    }
    return true;
}

} // namespace

MiddlewareResult LogMiddleware::handle(const Request &request, Response &)
{
    if (!Logger::isInitialised()) {
        qInfo() << logText(request, withQuery, withBody); // to whatever handler is installed
        return MiddlewareResult::Continue;
    }
    // Checked before logText, which decodes and joins the query.
    if (Logger::currentLogLevel() > LogLevel::Info)
        return MiddlewareResult::Continue; // a line per request, made for nothing
    // The line qInfo() << text would write, without the stream's costs
    // (a line per request of a busy server).
    const QString text = logText(request, withQuery, withBody);
    // Text that needs escaping takes the slower stream, which does the escaping; a line break in a
    // logged body is one such case.
    if (!quotesAsIs(text)) {
        qInfo() << text;
        return MiddlewareResult::Continue;
    }
    static const QString category = QString::fromLatin1(LogCategory::Main);
    // The quotes are added by hand because the stream would put them around a QString.
    logMessage(LogLevel::Info, QLatin1Char('"') + text + QLatin1Char('"'), -1, category);
    return MiddlewareResult::Continue;
}

MiddlewareResult PayloadTooLargeMiddleware::handle(const Request &request, Response &response)
{
    // An earlier middleware may have set a smaller bound for this request.
    response.limitBody(limitBytes);
    // A missing or non-numeric Content-Length leaves isNumber false and lets the request pass; the
    // bound set above then applies to the body as it arrives.
    bool isNumber = false;
    const qint64 declared = headerValue(request.headers, QStringLiteral("content-length")).toLongLong(&isNumber);
    // Compared with the bound in force for the response, not with limitBytes, since that may be
    // the smaller one set earlier.
    if (isNumber && declared > response.bodyLimit()) {
        response.send(ResponseData(413));
        return MiddlewareResult::Abort;
    }
    return MiddlewareResult::Continue;
}

MiddlewareResult NotFoundMiddleware::handle(const Request &, Response &response)
{
    // ResourceHandler leaves a 405 here when a path matched but its method had no handler. It
    // takes precedence over the 404.
    std::unique_ptr<ResponseData> pending = response.takePendingResponse();
    response.send(pending ? std::move(*pending) : notFound());
    return MiddlewareResult::Handled;
}

QString mimeTypeForFile(const QString &path)
{
    static const QHash<QString, QString> types = {
        {QStringLiteral("html"), QStringLiteral("text/html")},
        {QStringLiteral("htm"), QStringLiteral("text/html")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("mjs"), QStringLiteral("application/javascript")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
        {QStringLiteral("json"), QStringLiteral("application/json")},
        {QStringLiteral("map"), QStringLiteral("application/json")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("ico"), QStringLiteral("image/vnd.microsoft.icon")},
        {QStringLiteral("woff"), QStringLiteral("font/woff")},
        {QStringLiteral("woff2"), QStringLiteral("font/woff2")},
        {QStringLiteral("ttf"), QStringLiteral("font/ttf")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("xml"), QStringLiteral("application/xml")},
        {QStringLiteral("wasm"), QStringLiteral("application/wasm")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("dcm"), QStringLiteral("application/dicom")},
    };
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
    // slash at 5, so the file has no extension.
    if (dot < 0 || dot < slash)
        return QStringLiteral("application/octet-stream");
    return types.value(path.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

MiddlewareResult StaticResourcesMiddleware::handle(const Request &request, Response &response)
{
    const QString path = QDir::fromNativeSeparators(request.path());
    int depth = 0;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".."))
            --depth;
        else if (!segment.isEmpty())
            ++depth;
        if (depth < 0) {
            response.send(forbidden());
            return MiddlewareResult::Handled;
        }
    }
    const QString fullPath = QDir::cleanPath(root + QLatin1Char('/') + path);
    if (QFileInfo(fullPath).isDir()) {
        // index.html is preferred to index.htm. A folder with neither is left to the rest of the
        // chain, and no listing is made.
        for (const char *index : {"index.html", "index.htm"}) {
            if (sendFile(request, response, fullPath + QLatin1Char('/') + QLatin1String(index)))
                return MiddlewareResult::Handled;
        }
        return MiddlewareResult::Continue;
    }
    return sendFile(request, response, fullPath) ? MiddlewareResult::Handled : MiddlewareResult::Continue;
}

QString lastModifiedText(const QString &file, qint64 modifiedMs)
{
    // One cache per thread needs no lock. The stored time is compared on each use, so a changed
    // file gets a new text that replaces its old entry.
    thread_local QHash<QString, QPair<qint64, QString>> texts;
    const auto known = texts.constFind(file);
    if (known != texts.constEnd() && known->first == modifiedMs)
        return known->second;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(modifiedMs);
    // The C locale keeps month names English on every machine. The last five characters of the RFC
    // 2822 text are the zone offset, such as "+0300".
    const QString text = QLocale::c().toString(local, QStringLiteral("dd MMM yyyy hh:mm:ss "))
                         + local.toString(Qt::RFC2822Date).right(5);
    if (texts.size() > 4096)
        texts.clear(); // a bound for folders with very many files
    texts.insert(file, {modifiedMs, text});
    return text;
}

bool StaticResourcesMiddleware::sendFile(const Request &request, Response &response, const QString &file)
{
    const Range range = Range::parse(headerValue(request.headers, QStringLiteral("range")));
    // Decided before the file is opened: a malformed range is answered with 400 and counts as
    // handled.
    if (range.isPresent() && !range.isValid()) {
        response.send(badRequest(QStringLiteral("invalid range")));
        return true;
    }
    ResponseData answer(200);
    // Opened as a whole first, since the size and time are needed before a range can be resolved.
    if (!FileBodyWriter::create(answer, file))
        return false;
    const auto *fileWriter = static_cast<const FileBodyWriter *>(answer.bodyWriter.get());
    const qint64 size = fileWriter->size();
    addHeader(answer.headers, QStringLiteral("Content-Type"), mimeTypeForFile(file));
    if (fileWriter->lastModified() >= 0) // files of Qt resources have no time
        addHeader(answer.headers, QStringLiteral("Last-Modified"), lastModifiedText(file, fileWriter->lastModified()));
    if (!range.isPresent()) {
        response.send(std::move(answer));
        return true;
    }
    // Both ends are inclusive and a missing one means the edge of the file: for 1000 bytes,
    // "bytes=200-299" gives 200 to 299 and "bytes=900-" gives 900 to 999.
    qint64 start = range.isStartEmpty() ? 0 : range.first();
    qint64 end = range.isEndEmpty() ? size - 1 : range.last();
    if (range.isBytes() && range.isStartEmpty() && !range.isEndEmpty()) {
        // A suffix range: the last n bytes (all of a shorter file).
        start = qMax<qint64>(0, size - range.last());
        // With 1000 bytes, "bytes=-300" gives 700 to 999. A suffix of zero bytes gets the end -1,
        // which fails the check below and leads to 416.
        end = range.last() > 0 ? size - 1 : -1;
    }
    // An empty file satisfies no range, because no start is below a size of 0.
    if (start < size && end < size && start <= end) {
        // Sets the body again for the part alone; the length counts both ends, so 200 to 299 is
        // 100 bytes. Size and headers were taken from fileWriter before this call, and it is not
        // used afterwards.
        FileBodyWriter::create(answer, file, start, end - start + 1);
        addHeader(answer.headers, QStringLiteral("Content-Range"),
                  QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(size));
        answer.status = 206;
        response.send(std::move(answer));
        return true;
    }
    ResponseData unsatisfiable = rangeNotSatisfiable();
    // The refusal names the full size, from which a client can choose a range that fits.
    addHeader(unsatisfiable.headers, QStringLiteral("Content-Range"), QStringLiteral("bytes */%1").arg(size));
    response.send(std::move(unsatisfiable));
    return true;
}

} // namespace Http
