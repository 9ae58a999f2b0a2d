#pragma once

#include <QJsonObject>
#include <QThread>
#include <QUrl>
#include <QVector>

class DicomObject;
class HttpRequestWriter;
class QTcpSocket;
class UploadContext;

// The threads of the sender sessions. Each keeps one TCP connection to the
// node for all its requests and sees an interruption request only between
// two requests, so a request under way is always finished (or fails on the
// client's time limits) first.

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
    bool sendFile(QTcpSocket &socket, const QString &path);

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
    bool sendRequest(QTcpSocket &socket, const QUrl &target, const QByteArray &headerBytes, const QByteArray &body);
    // Stops on an interruption request: state canceled and the signal.
    bool canceledHere();

    UploadContext *context; // not owned
    QUrl url;
    QByteArray headerLines; // the destination's extra headers
    QJsonObject seriesJson;
    QVector<DicomObject *> objects; // owned
};

namespace SenderUpload {

// Connects over IPv4 to the URL's host and port (80 when it names none)
// within the connection time limit; logs the failure for the session.
bool connectToNode(QTcpSocket &socket, const QUrl &url, const UploadContext &context);
// Reads the response to a written request and drops its body; false (logged
// for the session) when head or body cannot be read.
bool readResponse(QTcpSocket &socket, const UploadContext &context, unsigned int &status);
void logSendFailure(const UploadContext &context, const HttpRequestWriter &writer);

} // namespace SenderUpload
