/*
 * Serves the archiver routes by turning each HTTP request into calls on an ArchiveContext kept in
 * the session registry. A create request registers a session and starts its background thread;
 * later requests find that session by the id in the path. The handlers keep no state of their own,
 * so they report whatever the session holds at that moment. The archive is handed out only once
 * the session's state is Finished, and then straight from its file.
 */
#include "exchange/ArchiverRequestProcessor.h"

#include "core/Logger.h"
#include "exchange/ArchiveContext.h"
#include "exchange/ReceiverRequestProcessor.h"
#include "http/Builders.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace ArchiverRequestProcessor {

namespace {

using Registry = ContextManager<ArchiveContext>;

void logInfo(const QString &text)
{
    LogRecord(LogLevel::Info, LogCategory::Http) << text;
}

// UIDs end up in the archive's file name and a header value.
bool hasControlCharacters(const QString &text)
{
    // Matches U+0000 to U+001F and U+007F; a CR or LF among them would end the content-disposition
    // line early. An empty text passes, so create() checks for emptiness itself.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

std::shared_ptr<ArchiveContext> sessionOf(const Http::PathParameters &parameters)
{
    // find() refreshes the session's last access, so polling keeps an idle session from expiring;
    // an unknown id gives null.
    return Registry::instance()->find(ExchangeResources::sessionIdOf(parameters));
}

Http::ResponseData emptyAnswer(int status)
{
    Http::ResponseData answer(status);
    Http::EmptyBodyWriter::create(answer);
    return answer;
}

Http::ResponseData unsatisfiable(qint64 size)
{
    Http::ResponseData answer = Http::rangeNotSatisfiable();
    Http::setHeader(answer.headers, QStringLiteral("content-range"), QStringLiteral("bytes */%1").arg(size));
    return answer;
}

} // namespace

Http::ResponseData list(const Http::Request &, const Http::PathParameters &)
{
    // The copied pointers keep the sessions alive through the loop even if one is removed
    // meanwhile. Unlike find(), all() does not refresh their last access.
    const QList<std::shared_ptr<ArchiveContext>> sessions = Registry::instance()->all();
    QJsonArray items; // an array, empty or not
    for (const std::shared_ptr<ArchiveContext> &session : sessions)
        items.append(QJsonObject { { QStringLiteral("id"), session->id() }, { QStringLiteral("status"), session->toJson() } });
    return Http::okJsonArray(items);
}

Http::ResponseData create(const Http::Request &request, const Http::PathParameters &)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        logInfo(QStringLiteral("ArchiverRequestProcessor: failed to parse request body"));
        return Http::badRequest();
    }
    // object() is empty for an array as well as for {}, so both are refused here.
    const QJsonObject body = document.object();
    if (body.isEmpty()) {
        logInfo(QStringLiteral("ArchiverRequestProcessor: json object expected"));
        return Http::badRequest();
    }
    // A missing or non-string value becomes an empty string, so {"studyUid": 5} counts as no UID
    // given.
    const QString studyUid = body.value(QStringLiteral("studyUid")).toString();
    const QString seriesUid = body.value(QStringLiteral("seriesUid")).toString();
    if (studyUid.isEmpty() && seriesUid.isEmpty()) {
        logInfo(QStringLiteral("ArchiverRequestProcessor: no study or series specified"));
        return Http::badRequest();
    }
    if (hasControlCharacters(studyUid) || hasControlCharacters(seriesUid)) {
        logInfo(QStringLiteral("ArchiverRequestProcessor: a UID holds control characters"));
        return Http::badRequest();
    }
    const std::shared_ptr<ArchiveContext> session = Registry::instance()->create();
    bool nothingFound = false;
    if (!session->start(studyUid, seriesUid, &nothingFound)) {
        // Only a session that found nothing is taken out again; after another failure it stays
        // registered in its failed state until it is deleted or expires.
        if (!nothingFound)
            return emptyAnswer(500);
        Registry::instance()->remove(session->id());
        return ExchangeResources::refusal(404, QStringLiteral("No stored object of that study or series"));
    }
    return ExchangeResources::created(request, QStringLiteral("archiver"), session->id(),
                                      { { QStringLiteral("id"), session->id() },
                                        { QStringLiteral("filesCount"), session->filesCount() } });
}

Http::ResponseData get(const Http::Request &, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ArchiveContext> session = sessionOf(parameters);
    if (!session)
        return Http::notFound();
    return Http::okJsonObject(session->toJson());
}

Http::ResponseData remove(const Http::Request &, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ArchiveContext> session = sessionOf(parameters);
    if (!session)
        return Http::notFound();
    // The local pointer still holds the session here, so its destructor runs on return at the
    // earliest, outside the registry's lock.
    Registry::instance()->remove(session->id());
    return Http::noContent(); // the session, its thread and archive go with the last reference
}

Http::ResponseData result(const Http::Request &request, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ArchiveContext> session = sessionOf(parameters);
    if (!session)
        return Http::notFound();
    const Http::Range range = Http::Range::parse(Http::headerValue(request, QStringLiteral("range")));
    // Checked before the state, so a malformed range or another unit is refused even while the
    // archive is still being written.
    if (range.isPresent() && (!range.isValid() || !range.isBytes()))
        return Http::rangeNotSatisfiable();
    if (session->state() != ArchiveState::Finished)
        return Http::noContent();

    // A finished archive is never written again: it is streamed from disk.
    const QString path = session->archivePath();
    const QFileInfo archive(path);
    if (!archive.isFile()) {
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "ArchiveContext: failed to open archive for reading: " + path + " is missing";
        return Http::internalServerError();
    }
    const qint64 size = archive.size();
    qint64 first = 0;
    qint64 last = size - 1;
    // With 1000 bytes, "bytes=-200" gives first 800 and last 999, and an N above 1000 starts at 0.
    // An empty file has no last bytes to give, so it is refused.
    if (range.isPresent() && range.isStartEmpty()) {
        // "bytes=-N": the last N bytes.
        if (range.isEndEmpty() || range.last() <= 0 || size == 0)
            return unsatisfiable(size);
        first = qMax<qint64>(0, size - range.last());
    } else if (range.isPresent()) {
        // With 1000 bytes, "bytes=200-5000" is cut to 200-999, and "bytes=200-" keeps the last of
        // 999 set above; a first of 1000 is already past the end.
        first = range.first();
        if (!range.isEndEmpty())
            last = qMin(range.last(), size - 1);
        if (first >= size)
            return unsatisfiable(size);
    }
    Http::ResponseData answer(range.isPresent() ? 206 : 200);
    // Both bounds are inclusive, hence the + 1: 800 to 999 is 200 bytes. An empty archive asked
    // for without a range has last -1 and so a length of 0.
    if (!Http::FileBodyWriter::create(answer, path, first, last - first + 1)) {
        LogRecord(LogLevel::Warn, LogCategory::Http) << "ArchiveContext: failed to open archive for reading: " + path;
        return Http::internalServerError();
    }
    Http::setHeader(answer.headers, QStringLiteral("content-type"), QStringLiteral("application/zip"));
    Http::setHeader(answer.headers, QStringLiteral("content-disposition"),
                    QStringLiteral("attachment; filename=\"%1.zip\"").arg(session->archiveName()));
    Http::setHeader(answer.headers, QStringLiteral("content-range"),
                    range.isPresent() ? QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(size)
                                      : QStringLiteral("bytes */%1").arg(size));
    return answer;
}

std::vector<Http::ResourceHandler> routes()
{
    using Http::ResourceHandler;
    return { ResourceHandler(QStringLiteral("/v2/archiver")).get(&list).post(&create),
             ResourceHandler(QStringLiteral("/v2/archiver/{session-id}")).get(&get).del(&remove),
             ResourceHandler(QStringLiteral("/v2/archiver/{session-id}/result")).get(&result) };
}

} // namespace ArchiverRequestProcessor
