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

} // namespace StoragesRequestProcessor
