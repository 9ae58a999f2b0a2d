#include "rest/StoragesRequestProcessor.h"

#include "core/SystemHelpers.h"
#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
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
    DicomStorageDevicePtr stored;
    if (!DicomStorageDevicesDAO::selectById(id, &stored))
        return Http::internalServerError();
    if (!stored)
        return Http::notFound();
    int objects = 0;
    if (!DicomObjectsDAO::countObjectsOfStorage(id, &objects))
        return Http::internalServerError();
    DicomStorageDevice device(id, QString());
    Http::ResponseData refusal(200);
    if (!readBody(request, id, objects > 0, &device, &refusal))
        return refusal;
    if (!DicomStorageDevicesDAO::update(device))
        return Http::internalServerError();
    return deviceAnswer(id);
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
    DicomStorageDevicePtr device;
    if (!DicomStorageDevicesDAO::selectById(pathId(parameters, kIdParameter), &device))
        return Http::internalServerError();
    if (!device)
        return Http::notFound();
    // Disabled first, so no store picks the device while its rows go.
    DicomStorageDevice disabled = *device;
    disabled.enabled = false;
    disabled.freeSpace = 0;
    if (device->enabled && !DicomStorageDevicesDAO::update(disabled))
        return Http::internalServerError();
    QStringList paths;
    if (removeFiles && !DicomObjectsDAO::selectPathsByStorage(device->id, &paths))
        return Http::internalServerError();
    if (!DicomStorageDevicesDAO::removeWithObjects(device->id))
        return Http::internalServerError();
    if (removeFiles)
        QThreadPool::globalInstance()->start(
            new DeleteFilesThread(paths, device->path, DeleteFilesThread::Folders::EmptiedInsideDirectory), 0);
    return Http::noContent();
}

} // namespace StoragesRequestProcessor
