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
// until the session is deleted. Never expires. Destroying the session stops
// the thread after its current request and waits for it.
class UploadContext : public Context
{
public:
    UploadContext() = default;
    ~UploadContext() override;

    void setDataType(UploadDataType type);
    // Validates the POST body, selects the objects and starts the thread;
    // on failure errorText says why (ending in a line break) and the session
    // is ready again.
    bool start(const QByteArray &body, QString &errorText, int &objectsCount);
    void setState(UploadState state);
    UploadState state() const;
    void addProcessed(const QString &sopInstanceUid);
    QJsonObject toJson(const QString &lastImage) const;
    QJsonArray processedObjectsToJson() const;

private:
    bool fail(QString &errorText, const QString &text);

    mutable QMutex mutex;
    UploadState currentState = UploadState::Ready;
    UploadDataType dataType = UploadDataType::Raw;
    QStringList processedUids;
    std::unique_ptr<QThread> thread;
};

namespace SenderRequest {

// Header lines "<name>: <value>\r\n" in ascending name order; false (with the
// offending name) when a name is no HTTP token, names a framing header, or a
// name or value holds a control character.
bool headerLinesOf(const QJsonObject &headers, QByteArray &lines, QString &refusedName);

} // namespace SenderRequest
