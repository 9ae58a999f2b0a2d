#pragma once

#include "exchange/Context.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <memory>

enum class UploadState { Ready = 0, Uploading = 1, Finished = 2, Canceled = 3, Failed = 4 };
enum class UploadDataType { Raw = 0, Dicom = 1 };

// A sender session: the objects of a study or series pushed to a node URL by
// a thread of the session's own, with the state and the delivered UIDs shown
// until the session is deleted, or a day after it ended (finished, canceled or
// failed), like an archiver session. Destroying the session stops the thread
// after its current request and waits for it.
class UploadContext : public Context
{
public:
    UploadContext() = default;
    ~UploadContext() override;

    void setDataType(UploadDataType type);
    qint64 lifetime() const override;

    // Validates the POST body, selects the objects and starts the thread;
    // on failure errorText says why (ending in a line break), *status is the
    // HTTP status that fits (400 a bad body, 404 nothing to send, 409 not
    // ready, 500 a database failure) and the session is ready again.
    bool start(const QByteArray &body, QString &errorText, int &objectsCount, int *status);
    void setState(UploadState state);
    // Ends the session failed; the state document shows the reason.
    void setFailed(const QString &reason);
    UploadState state() const;
    void addProcessed(const QString &sopInstanceUid);
    QJsonObject toJson(const QString &lastImage) const;
    QJsonArray processedObjectsToJson() const;

private:
    bool fail(QString &errorText, const QString &text, int *status, int statusValue);

    mutable QMutex mutex;
    UploadState currentState = UploadState::Ready;
    UploadDataType dataType = UploadDataType::Raw;
    QStringList processedUids;
    QString failureReason;
    std::unique_ptr<QThread> thread;
};

namespace SenderRequest {

// Header lines "<name>: <value>\r\n" in ascending name order; false (with the
// offending name) when a name is no HTTP token, names a header the client
// writes itself (Host, Content-Type, Content-Length, Transfer-Encoding), or a
// name or value holds a control character.
bool headerLinesOf(const QJsonObject &headers, QByteArray &lines, QString &refusedName);

} // namespace SenderRequest
