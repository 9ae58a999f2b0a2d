#pragma once

#include "database/DicomStorageDevice.h"
#include "http/ResourceHandler.h"

#include <QJsonObject>
#include <QStringList>

// /v2/storages: the folders the archive keeps its files in. Devices are read
// from the database on every request and by every store.
namespace StoragesRequestProcessor {

QJsonObject storageToJson(const DicomStorageDevice &device);

Http::ResponseData listStorages(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData createStorage(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getStorage(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData updateStorage(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeStorage(const Http::Request &request, const Http::PathParameters &parameters);

// Removes the files, then the folders they leave empty, deepest first, up to
// but never including root; files that stay are recorded for the garbage
// collector. Paths outside root are left alone.
void removeDeviceFiles(const QStringList &paths, const QString &root);

} // namespace StoragesRequestProcessor
