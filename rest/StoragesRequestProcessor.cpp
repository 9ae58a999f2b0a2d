#include "rest/StoragesRequestProcessor.h"

#include "core/KeyedLock.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexGeneration.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "dicom/objects/StorageDeviceSelection.h"
#include "http/ItemsPage.h"
#include "rest/DeleteFilesThread.h"
#include "rest/JsonBodyChecks.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QThreadPool>

#include <algorithm>
#include <unistd.h>

using namespace JsonBodyChecks;

namespace StoragesRequestProcessor {

namespace {

const QString kIdParameter = QStringLiteral("storage-id");
const QString kPathKey = QStringLiteral("storagePath");
const QString kEnabledKey = QStringLiteral("enabled");

const QStringList &storageRequiredKeys()
{
    static const QStringList keys { kPathKey, kEnabledKey };
    return keys;
}

QString storagePathError(const QString &path, bool mustBeUsable)
{
    if (!QDir::isAbsolutePath(path) || hasControlCharacter(path))
        return QStringLiteral("storagePath must be an absolute path without control characters");
    if (!mustBeUsable)
        return {};
    const QFileInfo folder(path);
    if (!folder.isDir())
        return QStringLiteral("storagePath must be an existing directory");
    if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("storagePath must be writable by the server");
    return {};
}

// The body read and checked; holdsObjects: the device already stores files,
// so its folder must stay usable even when disabled.
bool readBody(const Http::Request &request, int defaultId, bool holdsObjects, DicomStorageDevice *device,
              Http::ResponseData *refusal)
{
    const QJsonObject body = Http::parseJsonBody(request, storageRequiredKeys(), refusal);
    if (refusal->status != 200) {
        if (!Http::headerValue(refusal->headers, QStringLiteral("content-type")).isEmpty())
            return false;
        *refusal = Http::badRequest(QStringLiteral("the body must be a JSON object with storagePath and enabled"));
        return false;
    }
    QString error = memberKindError(body, QStringLiteral("id"), Kind::Integer);
    if (error.isEmpty())
        error = memberKindError(body, kPathKey, Kind::String);
    if (error.isEmpty())
        error = memberKindError(body, kEnabledKey, Kind::Bool);
    if (error.isEmpty())
        error = idMismatchError(body, defaultId);
    const bool enabled = body.value(kEnabledKey).toBool();
    if (error.isEmpty())
        error = storagePathError(body.value(kPathKey).toString(), enabled || holdsObjects);
    if (!error.isEmpty()) {
        *refusal = Http::badRequest(error);
        return false;
    }
    *device = DicomStorageDevice(defaultId, body.value(kPathKey).toString());
    device->enabled = enabled;
    device->freeSpace = enabled ? int(freeDiskSpaceMb(device->path)) : 0;
    return true;
}

// How long a removal waits for the stores that took the device before it
// began: they end within moments, having written their rows or given up.
constexpr int kStoresWaitMs = 30000;

// One change of a device, from the read of what it decides on to its
// commit: the device's lock in this process, and its row read from the
// table and locked in a transaction, so that a change of it by another
// process waits too. Two changes of one device run one after the other.
class DeviceChange
{
public:
    explicit DeviceChange(int id) : deviceLock(KeyedLock::acquire(deviceLocks(), QString::number(id)))
    {
        if (!connection.isValid())
            return;
        transaction = std::make_unique<SqlTransaction>(connection);
        readOk = transaction->isActive() && DicomStorageDevicesDAO::selectForUpdate(connection, id, &stored);
    }

    // 404 when there is no such device (any more), 500 when it cannot be
    // read; status 200 otherwise.
    Http::ResponseData refusal() const
    {
        if (!readOk)
            return Http::internalServerError();
        return stored ? Http::ResponseData(200) : Http::notFound();
    }
    const DicomStorageDevicePtr &row() const { return stored; }
    SqlConnection &sql() { return connection; }
    bool commit() { return transaction->commit(); }

private:
    static KeyedLock::Set &deviceLocks()
    {
        static KeyedLock::Set set;
        return set;
    }

    std::shared_ptr<KeyedLock> deviceLock;
    SqlConnection connection;
    std::unique_ptr<SqlTransaction> transaction;
    DicomStorageDevicePtr stored;
    bool readOk = false;
};

// 200 with the device; 404 or 500 otherwise.
Http::ResponseData deviceAnswer(int id)
{
    DicomStorageDevicePtr device;
    if (!DicomStorageDevicesDAO::selectById(id, &device))
        return Http::internalServerError();
    return device ? Http::okJsonObject(storageToJson(*device)) : Http::notFound();
}

} // namespace

QJsonObject storageToJson(const DicomStorageDevice &device)
{
    return { { QStringLiteral("id"), device.id },
             { kPathKey, device.path },
             { kEnabledKey, device.enabled },
             { QStringLiteral("freeSpace"), device.freeSpace } };
}

Http::ResponseData listStorages(const Http::Request &, const Http::PathParameters &)
{
    QList<DicomStorageDevicePtr> devices;
    if (!DicomStorageDevicesDAO::selectAll(&devices))
        return Http::internalServerError();
    QJsonArray records;
    for (const DicomStorageDevicePtr &device : devices)
        records.append(storageToJson(*device));
    return Http::wholeListResponse(records);
}

Http::ResponseData createStorage(const Http::Request &request, const Http::PathParameters &)
{
    if (!hasContentType(request, QStringLiteral("application/json")))
        return Http::unsupportedMediaType();
    DicomStorageDevice device(0, QString());
    Http::ResponseData refusal(200);
    if (!readBody(request, 0, false, &device, &refusal))
        return refusal;
    int id = 0;
    if (!DicomStorageDevicesDAO::insert(device, &id))
        return Http::internalServerError();
    // An id the database gives again after a removal is a new device.
    StorageDeviceUse::reopen(id);
    device.id = id;
    Http::ResponseData response = Http::okJsonObject(storageToJson(device));
    response.status = 201;
    Http::setHeader(response.headers, QStringLiteral("location"), QStringLiteral("/v2/storages/%1").arg(id));
    return response;
}

Http::ResponseData getStorage(const Http::Request &, const Http::PathParameters &parameters)
{
    return deviceAnswer(pathId(parameters, kIdParameter));
}

Http::ResponseData updateStorage(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (!hasContentType(request, QStringLiteral("application/json")))
        return Http::unsupportedMediaType();
    const int id = pathId(parameters, kIdParameter);
    DeviceChange change(id);
    Http::ResponseData refusal = change.refusal();
    if (refusal.status != 200)
        return refusal; // removed meanwhile: 404, as after the removal
    int objects = 0;
    if (!DicomObjectsDAO::countObjectsOfStorage(id, &objects))
        return Http::internalServerError();
    DicomStorageDevice device(id, QString());
    if (!readBody(request, id, objects > 0, &device, &refusal))
        return refusal;
    const bool written = DicomStorageDevicesDAO::update(change.sql(), device) && change.commit();
    // Whatever the outcome: a commit whose answer was lost may have happened.
    IndexGeneration::storageDevicesChanged();
    if (!written)
        return Http::internalServerError();
    return Http::okJsonObject(storageToJson(device));
}

Http::ResponseData removeStorage(const Http::Request &request, const Http::PathParameters &parameters)
{
    const Http::QueryItems query = Http::queryItems(request);
    bool removeFiles = false;
    const auto option = std::find_if(query.begin(), query.end(),
                                     [](const QPair<QString, QString> &item) { return item.first == QLatin1String("remove-files"); });
    if (option != query.end()) {
        if (option->second.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            removeFiles = true;
        else if (option->second.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0)
            return Http::badRequest(QStringLiteral("remove-files must be true or false"));
    }
    DeviceChange change(pathId(parameters, kIdParameter));
    Http::ResponseData refusal = change.refusal();
    if (refusal.status != 200)
        return refusal;
    const DicomStorageDevice device = *change.row();
    // From here no store of this process takes the device, and those that
    // took it before have written their rows (which go with the device) or
    // given up by the time the rows are read: none writes a row onto it
    // after its removal.
    int held = 0;
    if (!StorageDeviceUse::closeAndWait(device.id, kStoresWaitMs, &held)) {
        StorageDeviceUse::reopen(device.id);
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "StoragesRequestProcessor: the storage device " << QString::number(device.id)
            << " is not removed: stores onto it are still under way";
        Http::ResponseData busy = Http::okText(QStringLiteral("stores onto the device are still under way; try again\n"));
        busy.status = 503;
        Http::setHeader(busy.headers, QStringLiteral("retry-after"), QStringLiteral("5"));
        return busy;
    }
    if (held > 0)
        LogRecord(LogLevel::Debug, LogCategory::Http)
            << "StoragesRequestProcessor: the removal of the storage device " << QString::number(device.id)
            << " waited for " << QString::number(held) << " store(s) onto it";
    QStringList paths;
    const bool removed = (!removeFiles || DicomObjectsDAO::selectPathsByStorage(device.id, &paths))
        && DicomStorageDevicesDAO::removeWithObjects(change.sql(), device.id) && change.commit();
    IndexGeneration::storageDevicesChanged();
    IndexGeneration::parentRowsChanged();
    if (!removed) {
        StorageDeviceUse::reopen(device.id); // the device stays as it was
        return Http::internalServerError();
    }
    if (removeFiles)
        QThreadPool::globalInstance()->start(
            new DeleteFilesThread(paths, device.path, DeleteFilesThread::Folders::EmptiedInsideDirectory), 0);
    return Http::noContent();
}

} // namespace StoragesRequestProcessor
