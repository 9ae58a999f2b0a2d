/*
 * Serves the HTTP interface of receiver sessions and turns what a session reports into status
 * codes, headers and JSON. A client creates a session, sends files to it, asks with HEAD where an
 * interrupted file stands, commits, reads the lists and deletes. The handlers keep no state of
 * their own: what must last between requests lives in the ReceiverContext, found again by the id
 * in the path. The ExchangeResources helpers at the top also serve the sender resource.
 */
#include "exchange/ReceiverRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "exchange/ReceiverContext.h"
#include "http/Builders.h"
#include "http/ItemsPage.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStorageInfo>

#include <algorithm>

namespace ExchangeResources {

// The whole value must parse as a decimal 64-bit integer: "12" gives 12, while "12abc", an empty
// value or a number too large for qint64 gives 0 and so ends as an unknown session.
qint64 sessionIdOf(const Http::PathParameters &parameters)
{
    bool ok = false;
    const qint64 id = parameters.value(QStringLiteral("session-id")).toLongLong(&ok);
    return ok ? id : 0;
}

Http::ResponseData created(const Http::Request &request, const QString &kind, qint64 id, const QJsonObject &body)
{
    Http::ResponseData answer = Http::okJsonObject(body);
    answer.status = 201;
    Http::setHeader(answer.headers, QStringLiteral("location"),
                    QStringLiteral("http://%1/v2/%2/%3")
                        .arg(Http::headerValue(request, QStringLiteral("host")), kind, QString::number(id)));
    return answer;
}

Http::ResponseData refusal(int status, const QString &text)
{
    Http::ResponseData answer = Http::okText(text);
    answer.status = status;
    return answer;
}

} // namespace ExchangeResources

namespace ReceiverRequestProcessor {

namespace {

using Registry = ContextManager<ReceiverContext>;

// The open session the path names; null for an unknown or closed one.
std::shared_ptr<ReceiverContext> openSession(const Http::PathParameters &parameters)
{
    // The shared pointer keeps the session alive for the whole request even if a DELETE takes it
    // out of the registry meanwhile. The closed check holds for this moment alone, which is why
    // upload() and commit() also look at what the session itself reports.
    std::shared_ptr<ReceiverContext> session = Registry::instance()->find(ExchangeResources::sessionIdOf(parameters));
    if (!session || session->isClosed())
        return {};
    return session;
}

// An announced size: a whole number of bytes from 1 up to the largest
// integer JSON numbers hold exactly; -1 for anything else.
qint64 expectedSizeOf(const QJsonValue &value)
{
    const double kLargestExact = 9007199254740992.0; // 2^53
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // The negated form makes a NaN fail too. The range is tested before the cast because
    // converting a double outside qint64's range is undefined. The cast drops a fraction, so 1.5
    // becomes 1, differs from the original and is refused.
    if (!(number >= 1 && number <= kLargestExact) || number != double(qint64(number)))
        return -1;
    return qint64(number);
}

Http::ResponseData emptyAnswer(int status)
{
    Http::ResponseData answer(status);
    Http::EmptyBodyWriter::create(answer);
    return answer;
}

// Every file of a commit with what became of it: {"imported": [{"file",
// "sopInstanceUid"}], "failed": [{"file", "reason", "retry"}]} ("retry":
// sending it again later may succeed).
QJsonObject importBody(const QList<FileImport> &files)
{
    QJsonArray imported;
    QJsonArray failed;
    for (const FileImport &file : files) {
        if (file.outcome == FileImport::Imported) {
            imported.append(QJsonObject { { QStringLiteral("file"), file.file },
                                          { QStringLiteral("sopInstanceUid"), file.sopInstanceUid } });
            continue;
        }
        // A file that was not tried gets its text here, whatever its own reason field holds.
        // Below, "retry" is false for Unusable alone.
        const QString reason = file.outcome == FileImport::NotTaken
            ? QStringLiteral("not imported: the server is stopping, and the session's files are not kept past its "
                             "stop")
            : file.reason;
        failed.append(QJsonObject { { QStringLiteral("file"), file.file },
                                    { QStringLiteral("reason"), reason },
                                    { QStringLiteral("retry"), file.outcome != FileImport::Unusable } });
    }
    return { { QStringLiteral("imported"), imported }, { QStringLiteral("failed"), failed } };
}

int countOf(const QList<FileImport> &files, FileImport::Outcome outcome)
{
    return int(std::count_if(files.cbegin(), files.cend(),
                             [outcome](const FileImport &file) { return file.outcome == outcome; }));
}

// The answer to a commit in which some file was not imported. Some
// imported: 207. None: 422 when each file is at fault itself, else the
// archive's own failure (507 without room, 500).
Http::ResponseData importAnswer(const QList<FileImport> &files, bool someImported)
{
    Http::ResponseData answer = Http::okJsonObject(importBody(files));
    // The order of the tests is the precedence: one Failed and two NoRoom files give 500, and 422
    // is left for a list holding neither.
    if (someImported)
        answer.status = 207;
    else if (countOf(files, FileImport::Failed) > 0)
        answer.status = 500;
    else if (countOf(files, FileImport::NoRoom) > 0)
        answer.status = 507;
    else
        answer.status = 422;
    return answer;
}

// The answer to a commit the server's stop cut short, the same list: 207
// when some file was imported, else 503 with Retry-After. The session ends
// with the server and the temporary folder is emptied at its next start, so
// the files left are not kept: the Warning header says so and how many.
Http::ResponseData stoppedAnswer(const Http::Request &request, const QList<FileImport> &files)
{
    // With five files of which two were imported, the answer is 207 and the warning says 3 of 5.
    // That count includes files that were tried and failed, not just those left waiting.
    const int imported = countOf(files, FileImport::Imported);
    Http::ResponseData answer = Http::okJsonObject(importBody(files));
    answer.status = imported > 0 ? 207 : 503;
    if (imported == 0)
        Http::setHeader(answer.headers, QStringLiteral("retry-after"), QStringLiteral("10"));
    Http::setWarning(answer, request,
                     QStringLiteral("The server is stopping: %1 of %2 files were not imported and are not kept: "
                                    "send them again")
                         .arg(files.size() - imported)
                         .arg(files.size()));
    return answer;
}

} // namespace

Http::ResponseData create(const Http::Request &request, const Http::PathParameters &)
{
    if (!Http::headerValue(request, QStringLiteral("content-type")).contains(QLatin1String("application/json"), Qt::CaseInsensitive))
        return Http::unsupportedMediaType();
    Http::ResponseData parsed(200);
    const QJsonObject body = Http::parseJsonBody(request, { QStringLiteral("expectedSize") }, &parsed);
    if (parsed.status != 200 || body.isEmpty())
        return Http::badRequest();
    const qint64 expectedSize = expectedSizeOf(body.value(QStringLiteral("expectedSize")));
    if (expectedSize < 0)
        return Http::badRequest(QStringLiteral("expectedSize must be a whole number of bytes, at least 1"));
    const QString temporary = Config::storageDcmTemporaryFolder.value();
    // The folder must exist before its volume can be asked for free space. A volume that cannot be
    // read reports -1 bytes, which is below every accepted size, so the session is refused then as
    // well.
    if (!QDir().mkpath(temporary))
        return Http::insufficientStorage();
    if (QStorageInfo(temporary).bytesAvailable() < expectedSize)
        return Http::insufficientStorage();
    const std::shared_ptr<ReceiverContext> session = Registry::instance()->create();
    if (!session)
        return Http::internalServerError();
    return ExchangeResources::created(
        request, QStringLiteral("receiver"), session->id(),
        { { QStringLiteral("id"), session->id() }, { QStringLiteral("chunkSize"), Config::importChunkSize.value() } });
}

Http::ResponseData upload(const Http::Request &request, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ReceiverContext> session = openSession(parameters);
    if (!session)
        return Http::notFound();
    bool closed = false;
    qint64 fileSize = 0;
    const FileReceiverResult result = session->upload(request, &closed, &fileSize);
    // This test must come before the switch: a closed session also reports WriteFailed, which
    // would turn the 404 into a 500.
    if (closed)
        return Http::notFound();
    switch (result) {
    case FileReceiverResult::Complete:
    case FileReceiverResult::Partial:
        return emptyAnswer(200);
    case FileReceiverResult::LengthRequired:
        return emptyAnswer(411);
    case FileReceiverResult::BadRange:
        return Http::badRequest();
    case FileReceiverResult::RangeNotSatisfiable: {
        // What the file holds, so that the client resumes from there.
        Http::ResponseData answer = Http::rangeNotSatisfiable();
        Http::setHeader(answer.headers, QStringLiteral("Content-Range"),
                        QStringLiteral("bytes */") + QString::number(fileSize));
        return answer;
    }
    case FileReceiverResult::WriteFailed:
        break;
    }
    return Http::internalServerError();
}

Http::ResponseData commit(const Http::Request &request, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ReceiverContext> session = openSession(parameters);
    if (!session)
        return Http::notFound();
    QList<FileImport> files;
    // The lambda may hold the request by reference because commit() asks it while running, before
    // this handler returns. A full success answers without the file list; partial, failed and
    // stopped commits send it.
    switch (session->commit(&files, [&request] { return request.isServerStopping(); })) {
    case ReceiverContext::Committed:
        return Http::noContent();
    case ReceiverContext::Closed:
        return Http::notFound();
    case ReceiverContext::NothingToCommit:
        return Http::conflict(); // the session's state, not a fault of the server
    case ReceiverContext::SomeFailed:
        return importAnswer(files, true);
    case ReceiverContext::Stopped:
        return stoppedAnswer(request, files);
    case ReceiverContext::NoneImported:
        break;
    }
    return importAnswer(files, false);
}

Http::ResponseData list(const Http::Request &request, const Http::PathParameters &parameters)
{
    Http::ItemsPage page;
    Http::ResponseData refusal;
    if (!Http::itemsPageFromRequest(request, page, refusal))
        return refusal;
    const std::shared_ptr<ReceiverContext> session = openSession(parameters);
    if (!session)
        return Http::notFound();
    // Without a type the pending files are listed. The chosen list is taken whole and cut to the
    // page afterwards, so the total sent covers the full list.
    QString type = Http::queryValue(Http::queryItems(request), QStringLiteral("type"));
    if (type.isEmpty())
        type = QStringLiteral("pending");
    QJsonArray items;
    if (type == QLatin1String("pending"))
        items = QJsonArray::fromStringList(session->pendingFileNames());
    else if (type == QLatin1String("failed"))
        items = session->failed();
    else if (type == QLatin1String("committed"))
        items = session->committed();
    else
        return Http::badRequest(QStringLiteral("Incorrect type parameter specified."));
    QJsonArray records;
    // The sum is made in 64 bits so that a large offset plus limit cannot overflow an int. With 25
    // items, offset 20 and limit 10, end is 25 and five records go out; an offset of 25 or more
    // skips the loop and gives an empty page.
    const qint64 end = qMin<qint64>(items.size(), qint64(page.offset) + page.limit);
    for (qint64 index = page.offset; index < end; ++index)
        records.append(items.at(int(index)));
    return Http::itemsPageResponse(records, page, items.size());
}

// HEAD with File-Id: how much of that file has arrived, in "Upload-Offset",
// so that a client resumes an interrupted upload from there.
Http::ResponseData receivedLength(const Http::Request &request, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ReceiverContext> session = openSession(parameters);
    if (!session)
        return Http::notFound();
    const qint64 size = session->receivedSize(Http::headerValue(request, QStringLiteral("file-id")));
    // Zero is a valid offset, so a file the session does not know must be told apart by its -1 and
    // answered with 404.
    if (size < 0)
        return Http::notFound();
    Http::ResponseData answer = emptyAnswer(200);
    Http::setHeader(answer.headers, QStringLiteral("Upload-Offset"), QString::number(size));
    return answer;
}

Http::ResponseData remove(const Http::Request &, const Http::PathParameters &parameters)
{
    const std::shared_ptr<ReceiverContext> session = openSession(parameters);
    if (!session)
        return Http::notFound();
    // Closing comes before the removal: requests that already hold the session then see it closed,
    // and new ones stop finding it. The local pointer keeps the object valid for id().
    session->destroy();
    Registry::instance()->remove(session->id());
    return Http::noContent();
}

std::vector<Http::ResourceHandler> routes()
{
    using Http::ResourceHandler;
    // POST on the session's path already means a file upload, so commit needs a path of its own.
    return { ResourceHandler(QStringLiteral("/v2/receiver")).post(&create),
             ResourceHandler(QStringLiteral("/v2/receiver/{session-id}"))
                 .post(&upload)
                 .get(&list)
                 .del(&remove)
                 .head(&receivedLength),
             ResourceHandler(QStringLiteral("/v2/receiver/{session-id}/commit")).post(&commit) };
}

} // namespace ReceiverRequestProcessor
