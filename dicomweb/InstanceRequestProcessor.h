#pragma once

#include "http/ResourceHandler.h"

// WADO-RS bulk data of one instance, read from the stored file alone (values
// over 4096 bytes stay on disk until taken): multipart/related answers with
// one part per value, or per frame of encapsulated pixel data (typed by the
// stored transfer syntax).
namespace InstanceRequestProcessor {
// Pixel Data as application/octet-stream; an empty value still gives a part.
Http::ResponseData getInstancesBulkdata(const Http::Request &request, const Http::PathParameters &parameters);
// The element named by the path's eight hexadecimal digits: Pixel Data or
// Encapsulated Document (400 for any other element, 404 for no such element).
Http::ResponseData getInstancesBulkdataURI(const Http::Request &request, const Http::PathParameters &parameters);
// Pixel Data labelled with the negotiated type (image/jpeg, image/gif,
// image/png or the default application/octet-stream) without being encoded.
Http::ResponseData getInstancesPixeldata(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace InstanceRequestProcessor
