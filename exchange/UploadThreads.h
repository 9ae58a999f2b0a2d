#pragma once

#include <QJsonObject>
#include <QThread>
#include <QUrl>
#include <QVector>

#include "exchange/HttpClient.h"

class DicomObject;
class UploadContext;

// The threads of the sender sessions. Each sends its requests one at a time
// over its NodeConnection (one TCP connection for as long as the node keeps
// it, a new one when the node closes it) and sees an interruption request
// only between two requests, so a request under way is always finished (or
// fails on the client's time limits) first. A session that fails keeps the
// reason, which its state document shows.

// DICOM mode: every stored file POSTed whole as an octet stream, streamed
// from disk in pieces, one request per object.
class DicomUploadThread : public QThread
{
public:
    DicomUploadThread(UploadContext *context, QUrl url, QByteArray headerLines, QVector<DicomObject *> objects);
    ~DicomUploadThread() override;

protected:
    void run() override;

private:
    bool sendFile(NodeConnection &node, const DicomObject &object);

    UploadContext *context; // not owned: the session waits for the thread before it goes
    QUrl url;
    QByteArray headerLines; // the destination's extra headers, then the content type
    QVector<DicomObject *> objects; // owned
};

// Raw mode: the series description as JSON, then each object's first frame
// as an octet stream with its UID and frame number in the query.
class RawUploadThread : public QThread
{
    Q_OBJECT
public:
    RawUploadThread(UploadContext *context, QUrl url, QByteArray headerLines, QJsonObject seriesJson,
                    QVector<DicomObject *> objects);
    ~RawUploadThread() override;

signals:
    void canceled();

protected:
    void run() override;

private:
    // what names the request in a failure's reason.
    bool sendRequest(NodeConnection &node, const QUrl &target, const QByteArray &headerBytes, const QByteArray &body,
                     const QString &what);
    // Stops on an interruption request: state canceled and the signal.
    bool canceledHere();

    UploadContext *context; // not owned
    QUrl url;
    QByteArray headerLines; // the destination's extra headers
    QJsonObject seriesJson;
    QVector<DicomObject *> objects; // owned
};

namespace SenderUpload {

// Why a request was not delivered, as the session's log line and reason say
// it; empty when the node answered 200.
QString failureOf(const NodeConnection::Result &result);

} // namespace SenderUpload
