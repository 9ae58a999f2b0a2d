#include "exchange/UploadThreads.h"

#include "core/Logger.h"
#include "database/DicomObject.h"
#include "dicom/objects/ImageLoading.h"
#include "exchange/HttpClient.h"
#include "exchange/UploadContext.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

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
        query += QString::fromLatin1(item.first + '=' + QUrl::toPercentEncoding(item.second));
    }
    QUrl target = url;
    target.setQuery(query, QUrl::StrictMode);
    return target;
}

} // namespace

namespace SenderUpload {

bool connectToNode(QTcpSocket &socket, const QUrl &url, const UploadContext &context)
{
    socket.connectToHost(url.host(QUrl::FullyDecoded), quint16(url.port(80)), QIODevice::ReadWrite,
                         QAbstractSocket::IPv4Protocol);
    if (socket.waitForConnected(SenderHttp::kConnectTimeoutMs)) {
        // Each request's last segment goes at once rather than after the
        // node's acknowledgement of the one before, which it may delay.
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }
    logSession(LogLevel::Info, context, QStringLiteral("unable to connect to target node: ") + socket.errorString());
    return false;
}

bool readResponse(QTcpSocket &socket, const UploadContext &context, unsigned int &status)
{
    HttpResponseReader reader(&socket);
    if (!reader.readHead()) {
        logSession(LogLevel::Info, context, QStringLiteral("reading upload request response failure: ") + reader.errorText());
        return false;
    }
    QByteArray dropped;
    if (reader.hasMoreBody() && !reader.readBody(dropped)) {
        logSession(LogLevel::Info, context,
                   QStringLiteral("reading upload request response body failure: ") + reader.errorText());
        return false;
    }
    status = reader.status;
    return true;
}

void logSendFailure(const UploadContext &context, const HttpRequestWriter &writer)
{
    logSession(LogLevel::Info, context, QStringLiteral("sending upload request failure: ") + writer.errorText());
}

} // namespace SenderUpload

DicomUploadThread::DicomUploadThread(UploadContext *context, QUrl url, QByteArray headerLines,
                                     QVector<DicomObject *> objects)
    : context(context), url(std::move(url)),
      headerLines(std::move(headerLines) + "Content-Type: application/octet-stream\r\n"), objects(std::move(objects))
{
}

DicomUploadThread::~DicomUploadThread()
{
    wait();
    qDeleteAll(objects);
}

void DicomUploadThread::run()
{
    context->setState(UploadState::Uploading);
    QTcpSocket socket;
    if (!SenderUpload::connectToNode(socket, url, *context)) {
        context->setState(UploadState::Failed);
        return;
    }
    for (const DicomObject *object : qAsConst(objects)) {
        if (isInterruptionRequested()) {
            context->setState(UploadState::Canceled);
            return;
        }
        if (!sendFile(socket, object->filePath())) {
            context->setState(UploadState::Failed);
            return;
        }
        context->addProcessed(object->sopInstanceUid);
    }
    context->setState(UploadState::Finished);
}

bool DicomUploadThread::sendFile(QTcpSocket &socket, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Info, LogCategory::Http) << "Failed to open DICOM file " << path << ": " << file.errorString();
        return false;
    }
    const qint64 size = file.size();
    HttpRequestWriter writer(&socket);
    QByteArray lines = headerLines;
    if (size > 0)
        lines += "Content-Length: " + QByteArray::number(size) + "\r\n";
    // The head goes out with the first piece of the file, the rest piece by
    // piece; a file that shrank since its size was taken cannot complete the
    // request.
    QByteArray bytes = HttpRequestWriter::head(url, "POST", lines);
    qint64 sent = 0;
    bool written = true;
    for (;;) {
        if (sent < size) {
            const QByteArray piece = file.read(qMin(kFilePiece, size - sent));
            if (piece.isEmpty()) {
                LogRecord(LogLevel::Info, LogCategory::Http)
                    << "Failed to read DICOM file " << path << ": " << file.errorString();
                return false;
            }
            sent += piece.size();
            bytes += piece;
        }
        written = writer.writeAll(bytes);
        bytes.clear();
        if (!written || sent >= size)
            break;
    }
    if (!written || !writer.flush()) {
        SenderUpload::logSendFailure(*context, writer);
        return false;
    }
    unsigned int status = 0;
    if (!SenderUpload::readResponse(socket, *context, status))
        return false;
    if (status != 200) {
        logSession(LogLevel::Info, *context, QStringLiteral("target node responded with code: %1").arg(status));
        return false;
    }
    return true;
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
    QTcpSocket socket;
    if (!SenderUpload::connectToNode(socket, url, *context)) {
        context->setState(UploadState::Failed);
        return;
    }
    const QString forward
        = QString::fromUtf8(QJsonDocument(QJsonArray { url.toString() }).toJson(QJsonDocument::Indented));
    if (!sendRequest(socket, withQueryItems(url, { { "forward", forward } }),
                     headerLines + "Content-Type: application/json\r\n",
                     QJsonDocument(seriesJson).toJson(QJsonDocument::Indented))) {
        context->setState(UploadState::Failed);
        return;
    }
    if (canceledHere())
        return;
    for (DicomObject *object : qAsConst(objects)) {
        if (!loadObject(*object, false)) {
            logSession(LogLevel::Warn, *context,
                       QStringLiteral("failed to load object with SOP instance UID ") + object->sopInstanceUid);
            context->setState(UploadState::Failed);
            return;
        }
        const QUrl target = withQueryItems(url, { { "uid", object->sopInstanceUid },
                                                  { "frame", QStringLiteral("0") },
                                                  { "forward", forward } });
        const bool sent = sendRequest(socket, target, headerLines + "Content-Type: application/octet-stream\r\n",
                                      object->pixelData);
        // The frame is not needed again.
        object->pixelData.clear();
        object->frames.clear();
        if (!sent) {
            context->setState(UploadState::Failed);
            return;
        }
        context->addProcessed(object->sopInstanceUid);
        if (canceledHere())
            return;
    }
    context->setState(UploadState::Finished);
}

bool RawUploadThread::sendRequest(QTcpSocket &socket, const QUrl &target, const QByteArray &headerBytes,
                                  const QByteArray &body)
{
    HttpRequestWriter writer(&socket);
    if (!writer.post(target, headerBytes, body)) {
        SenderUpload::logSendFailure(*context, writer);
        return false;
    }
    unsigned int status = 0;
    return SenderUpload::readResponse(socket, *context, status) && status == 200;
}
