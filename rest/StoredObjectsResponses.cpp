/*
 * Builds the answers that handlers of stored records share: the 406 text, ZIP downloads, moves to
 * a configured destination and the result of a removal. Downloads are streamed by a background
 * writer and file deletion is queued on the global thread pool, whereas a move sends its objects
 * one after another before its answer is returned.
 */
#include "rest/StoredObjectsResponses.h"

#include "core/HeaderMap.h"
#include "core/Logger.h"
#include "database/IndexRemoval.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/CEchoScu.h"
#include "dicom/net/GetMoveHandlers.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"
#include "rest/DeleteFilesThread.h"
#include "rest/MediaTypeSelection.h"
#include "rest/ZipArchive.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QThreadPool>

#include <memory>

namespace StoredObjectsResponses {

const QStringList &recordMediaTypes()
{
    // One list serves both the choice in asksForZip and the 406 body, so the types offered and the
    // types named stay the same.
    static const QStringList types{ QStringLiteral("application/json"), QStringLiteral("application/zip") };
    return types;
}

Http::ResponseData notAcceptable()
{
    Http::ResponseData response(406);
    Http::ByteArrayBodyWriter::create(response, notAcceptableBody(recordMediaTypes()).toUtf8());
    return response;
}

Http::ResponseData zipDownload(const QStringList &paths, const QString &fileName, Empty empty)
{
    if (paths.isEmpty() && empty == Empty::NotFound)
        return Http::notFound();
    // Checked before the response is built, because once a chunked body has started its status can
    // no longer become 500.
    const QStringList unreadable = unreadableFiles(paths);
    if (!unreadable.isEmpty()) {
        QStringList names;
        // The client is given bare file names; the full paths go only to the log.
        for (const QString &path : unreadable)
            names.append(QFileInfo(path).fileName());
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "Download of " + fileName + " refused: stored files cannot be read: " + unreadable.join(QLatin1String(", "));
        Http::ResponseData response = Http::okText(QStringLiteral("Stored files cannot be read: ")
                                                   + names.join(QLatin1String(", ")) + QLatin1Char('\n'));
        response.status = 500;
        return response;
    }
    Http::ResponseData response;
    Http::setHeader(response.headers, QStringLiteral("content-type"), QStringLiteral("application/zip"));
    Http::setHeader(response.headers, QStringLiteral("content-disposition"),
              QStringLiteral("attachment; filename=\"%1\"").arg(fileName));
    // Shared with the callback below, which keeps the producer and its position alive after this
    // function has returned.
    auto producer = std::make_shared<ZipFilesProducer>(paths);
    // Read and deflated on a pool thread: a large archive holds up no
    // other connection of this worker.
    Http::BackgroundChunkedBodyWriter::create(response, [producer](QByteArray &piece, bool &finished) {
        return producer->next(piece, finished);
    });
    return response;
}

bool asksForZip(const Http::Request &request)
{
    return (request.method == QLatin1String("GET") || request.method == QLatin1String("HEAD"))
        && selectMediaType(Http::headerValues(request.headers, QStringLiteral("accept")), recordMediaTypes())
        == QLatin1String("application/zip");
}

bool aeTitleIdFromQuery(const Http::Request &request, int *id)
{
    bool ok = false;
    *id = Http::queryValue(Http::queryItems(request), QStringLiteral("aetitle-id")).toInt(&ok);
    // False for an absent parameter as well as for text that is no integer; *id is then 0.
    return ok;
}

Http::ResponseData moveToAeTitle(const Http::Request &request, int kind, int recordId)
{
    int aeTitleId = 0;
    if (!aeTitleIdFromQuery(request, &aeTitleId))
        return Http::badRequest();
    const AETitlePtr destination = AETitlesCache::instance().findById(aeTitleId);
    // A negative recordId is how a caller reports a record it did not find, so it shares the 404
    // with an unknown destination.
    if (recordId < 0 || !destination)
        return Http::notFound();
    QString message;
    // A destination that does not answer the echo ends the request before any object is sent. The
    // answer is still 200, with success false and the reason in message.
    if (!performCEcho(destination.get(), message, 3))
        return Http::okJsonObject({ { QStringLiteral("success"), false }, { QStringLiteral("message"), message } });
    CMoveHandler handler(destination.get(), nullptr);
    // The server's stop ends the move between two objects (the one under way
    // gets its grace), so that the answer goes out within the stop.
    handler.setStopFlag(request.stopRaised);
    if (!handler.initByIds(kind, recordId))
        return Http::internalServerError();
    // Starts as Sent so that the loop can begin. Results other than Finished and Stopped let it go
    // on, so one failed object does not end the move; ready is tested before each send.
    int sent = IGetMoveHandler::Sent;
    while (handler.ready && sent != IGetMoveHandler::Finished && sent != IGetMoveHandler::Stopped)
        sent = handler.sendNext();
    // A stopped move is no success even without failures: 4 of 10 objects sent and none failed
    // gives success false, with 4 completed and 6 remaining.
    const bool stopped = sent == IGetMoveHandler::Stopped;
    return Http::okJsonObject({ { QStringLiteral("success"), handler.failedCount == 0 && !stopped },
                                { QStringLiteral("message"),
                                  QStringLiteral("Completed images: %1, Failed images: %2, Remaining images: %3")
                                      .arg(handler.completedCount)
                                      .arg(handler.failedCount)
                                      .arg(handler.remainingCount) } });
}

Http::ResponseData removalResponse(const IndexRemoval &removal)
{
    if (removal.outcome == IndexRemoval::NotFound)
        return Http::notFound();
    // Any outcome besides Removed leaves before the deletion below, so no file is deleted for a
    // removal that did not succeed.
    if (removal.outcome != IndexRemoval::Removed)
        return Http::internalServerError();
    // The deletion runs on a pool thread and the 204 does not wait for it, so files may still be
    // on disk when the client gets the answer.
    if (!removal.recordedFiles.isEmpty())
        QThreadPool::globalInstance()->start(new DeleteFilesThread(removal.recordedFiles), 0);
    return Http::noContent();
}

} // namespace StoredObjectsResponses
