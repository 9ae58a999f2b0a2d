#pragma once

#include "http/ResourceHandler.h"

#include <QString>

// One stored object of the archive index, each route under two paths:
// /v2/studies/{study-uid}/series/{series-uid}/objects/{object-uid}... and
// /v2/objects/{object-uid}... Under a series, an object of another series or
// study is not found.
namespace ObjectsRequestProcessor {

// GET: JSON, the DICOM file, or a PNG or JPEG picture, by Accept.
Http::ResponseData getObject(const Http::Request &request, const Http::PathParameters &parameters);
// GET .../tags: every element of the file as the DICOM toolkit's XML.
Http::ResponseData getDicomTags(const Http::Request &request, const Http::PathParameters &parameters);
// GET .../payload: the encapsulated PDF document or video, with byte ranges.
Http::ResponseData getObjectPayload(const Http::Request &request, const Http::PathParameters &parameters);

// The charset parameter for a value of Specific Character Set; empty when
// the value (taken whole) names none.
QString dicomCharsetName(const QString &specificCharacterSet);

} // namespace ObjectsRequestProcessor
