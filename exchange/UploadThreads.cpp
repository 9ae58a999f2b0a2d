/*
 * Delivers the stored objects of a sender session to a node over HTTP, either as whole files or as
 * a JSON description followed by pixel data. Both run methods open a connection, send one request
 * after another through NodeConnection::exchange and leave the session Finished, Canceled or
 * Failed. A request's outcome goes through delivered, which turns a failure into the session's
 * reason, so callers just return when it yields false. A UID is added to the session's delivered
 * list only after its request succeeded. The session object is shared with the threads that read
 * its state, and it must outlive the upload thread.
 */
#include "exchange/UploadThreads.h"

#include "core/Logger.h"
#include "database/DicomObject.h"
#include "dicom/objects/ImageLoading.h"
#include "exchange/HttpClient.h"
#include "exchange/UploadContext.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Pieces a stored file is read and sent in.
constexpr qint64 kFilePiece = 256 * 1024;

void logSession(int level, const UploadContext &context, const QString &text)
{
    LogRecord(level, LogCategory::Http) << "UploadContext #" << context.id() << ": " << text;
}

// The node URL with the items appended, percent-encoded, after its own.
QUrl withQueryItems(const QUrl &url, const QList<QPair<QByteArray, QString>> &items)
{
    QString query = url.query(QUrl::FullyEncoded);
    for (const auto &item : items) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        // Encoding each value keeps an & or a line break inside it from splitting the query: a=1
        // with the item uid 1.2&3 becomes a=1&uid=1.2%263. The names are appended as they are, so
        // they must need no encoding.
        query += QString::fromLatin1(item.first + '=' + QUrl::toPercentEncoding(item.second));
    }
    QUrl target = url;
    // The text is already encoded; strict mode takes its percent signs as they stand instead of
    // repairing them.
    target.setQuery(query, QUrl::StrictMode);
    return target;
}

} // namespace

namespace SenderUpload {

QString failureOf(const NodeConnection::Result &result)
{
    switch (result.failedAt) {
    case NodeConnection::Stage::Connect:
        return QStringLiteral("unable to connect to target node: ") + result.error;
    case NodeConnection::Stage::Write:
        return QStringLiteral("sending upload request failure: ") + result.error;
    case NodeConnection::Stage::Head:
        return QStringLiteral("reading upload request response failure: ") + result.error;
    case NodeConnection::Stage::Body:
        return QStringLiteral("reading upload request response body failure: ") + result.error;
    case NodeConnection::Stage::Local:
        return result.error;
    case NodeConnection::Stage::Done:
        break;
    }
    // Only 200 counts as delivered: an answer of 204 gives "target node responded with code: 204"
    // and fails the session.
    return result.status == 200 ? QString() : QStringLiteral("target node responded with code: %1").arg(result.status);
}

} // namespace SenderUpload

namespace {

QString logPrefixOf(const UploadContext &context)
{
    return QStringLiteral("UploadContext #%1: ").arg(context.id());
}

// Whether the node took the request; otherwise the session fails with the
// reason, which its state document shows and the log names (a refusal by
// status only when logStatus: raw mode leaves it out).
bool delivered(UploadContext &context, const NodeConnection::Result &result, const QString &what, bool logStatus)
{
    const QString failure = SenderUpload::failureOf(result);
    if (failure.isEmpty())
        return true;
    // Local failures are left out because sendFile logs them itself, with the file's path, where
    // they happen.
    const bool logged = result.failedAt != NodeConnection::Stage::Local
        && (logStatus || result.failedAt != NodeConnection::Stage::Done);
    if (logged)
        logSession(LogLevel::Info, context, failure);
    context.setFailed(what.isEmpty() ? failure : what + QStringLiteral(": ") + failure);
    return false;
}

} // namespace

// The content type is the same for every request here, so it is added once. The lines passed in
// must be empty or end in a line break, or the two headers would run together.
DicomUploadThread::DicomUploadThread(UploadContext *context, QUrl url, QByteArray headerLines,
                                     QVector<DicomObject *> objects)
    : context(context), url(std::move(url)),
      headerLines(std::move(headerLines) + "Content-Type: application/octet-stream\r\n"), objects(std::move(objects))
{
}

DicomUploadThread::~DicomUploadThread()
{
    // run uses the members of this class, so it must have returned before they are destroyed and
    // the objects deleted.
    wait();
    qDeleteAll(objects);
}

void DicomUploadThread::run()
{
    context->setState(UploadState::Uploading);
    NodeConnection node(url, logPrefixOf(*context));
    const NodeConnection::Result opened = node.open();
    if (!opened.ok()) {
        // Called for its side effect, recording the reason; no request was under way, so the
        // reason gets no prefix.
        delivered(*context, opened, {}, true);
        return;
    }
    for (const DicomObject *object : qAsConst(objects)) {
        // Looked at before each file only: an interruption that arrives during the last upload
        // still ends in Finished.
        if (isInterruptionRequested()) {
            context->setState(UploadState::Canceled);
            return;
        }
        if (!sendFile(node, *object))
            return;
        context->addProcessed(object->sopInstanceUid);
    }
    context->setState(UploadState::Finished);
}

bool DicomUploadThread::sendFile(NodeConnection &node, const DicomObject &object)
{
    const QString what = QStringLiteral("object ") + object.sopInstanceUid;
    const QString path = object.filePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Info, LogCategory::Http) << "Failed to open DICOM file " << path << ": " << file.errorString();
        context->setFailed(what + QStringLiteral(": the stored file cannot be opened: ") + file.errorString());
        return false;
    }
    // Taken once: the announced length and the number of bytes sent both follow this value, so a
    // file that grows meanwhile is sent only up to it.
    const qint64 size = file.size();
    QByteArray lines = headerLines;
    if (size > 0)
        lines += "Content-Length: " + QByteArray::number(size) + "\r\n";
    const QByteArray head = HttpRequestWriter::head(url, "POST", lines);
    // The head goes out with the first piece of the file, the rest piece by
    // piece; a file that shrank since its size was taken cannot complete the
    // request. Written again from the start when the request is sent again.
    const auto write = [&](HttpRequestWriter &writer, QString &localError) {
        if (!file.seek(0)) {
            localError = QStringLiteral("the stored file cannot be read: ") + file.errorString();
            return false;
        }
        QByteArray bytes = head;
        qint64 sent = 0;
        for (;;) {
            if (sent < size) {
                // A file of 600 KiB goes out in pieces of 256, 256 and 88 KiB, the first one
                // behind the head.
                const QByteArray piece = file.read(qMin(kFilePiece, size - sent));
                // An early end of file reads as empty too; without this exit sent would stop
                // growing and the loop would never end.
                if (piece.isEmpty()) {
                    LogRecord(LogLevel::Info, LogCategory::Http)
                        << "Failed to read DICOM file " << path << ": " << file.errorString();
                    localError = QStringLiteral("the stored file cannot be read: ") + file.errorString();
                    return false;
                }
                sent += piece.size();
                bytes += piece;
            }
            if (!writer.writeAll(bytes))
                return false;
            bytes.clear();
            if (sent >= size)
                return writer.flush();
        }
    };
    return delivered(*context, node.exchange(write), what, true);
}

RawUploadThread::RawUploadThread(UploadContext *context, QUrl url, QByteArray headerLines, QJsonObject seriesJson,
                                 QVector<DicomObject *> objects)
    : context(context), url(std::move(url)), headerLines(std::move(headerLines)), seriesJson(std::move(seriesJson)),
      objects(std::move(objects))
{
}

RawUploadThread::~RawUploadThread()
{
    wait();
    qDeleteAll(objects);
}

// The state is set before the signal, so a receiver already finds the session Canceled.
bool RawUploadThread::canceledHere()
{
    if (!isInterruptionRequested())
        return false;
    context->setState(UploadState::Canceled);
    emit canceled();
    return true;
}

void RawUploadThread::run()
{
    context->setState(UploadState::Uploading);
    NodeConnection node(url, logPrefixOf(*context));
    const NodeConnection::Result opened = node.open();
    if (!opened.ok()) {
        delivered(*context, opened, {}, false);
        return;
    }
    // A JSON array holding the node URL as its one element; the same text goes into the query of
    // every request.
    const QString forward
        = QString::fromUtf8(QJsonDocument(QJsonArray { url.toString() }).toJson(QJsonDocument::Indented));
    if (!sendRequest(node, withQueryItems(url, { { "forward", forward } }),
                     headerLines + "Content-Type: application/json\r\n",
                     QJsonDocument(seriesJson).toJson(QJsonDocument::Indented), QStringLiteral("series description")))
        return;
    // From here on the check follows each request, so an interruption during the last object ends
    // in Canceled although every object was delivered.
    if (canceledHere())
        return;
    for (DicomObject *object : qAsConst(objects)) {
        // Objects are loaded one by one, just before their request, and their pixels dropped after
        // it, so the memory needed does not grow with the length of the series.
        if (!loadObject(*object, false)) {
            logSession(LogLevel::Warn, *context,
                       QStringLiteral("failed to load object with SOP instance UID ") + object->sopInstanceUid);
            context->setFailed(
                QStringLiteral("object %1: the stored object cannot be loaded").arg(object->sopInstanceUid));
            return;
        }
        const QUrl target = withQueryItems(url, { { "uid", object->sopInstanceUid },
                                                  { "frame", QStringLiteral("0") },
                                                  { "forward", forward } });
        const bool sent = sendRequest(node, target, headerLines + "Content-Type: application/octet-stream\r\n",
                                      object->pixelData, QStringLiteral("object ") + object->sopInstanceUid);
        // The frame is not needed again.
        object->pixelData.clear();
        object->frames.clear();
        // Tested after the clearing, so a failed request releases the pixels as well.
        if (!sent)
            return;
        // Recorded before the cancel check, so a canceled session still lists the object that just
        // arrived.
        context->addProcessed(object->sopInstanceUid);
        if (canceledHere())
            return;
    }
    context->setState(UploadState::Finished);
}

bool RawUploadThread::sendRequest(NodeConnection &node, const QUrl &target, const QByteArray &headerBytes,
                                  const QByteArray &body, const QString &what)
{
    // The body is held by reference and can be posted again unchanged if the request is repeated;
    // the caller must leave it alone until exchange returns.
    const auto write = [&](HttpRequestWriter &writer, QString &) { return writer.post(target, headerBytes, body); };
    return delivered(*context, node.exchange(write), what, false);
}
