#pragma once

#include "http/ResourceHandler.h"

// WADO-RS retrieval of whole instances: a study, a series or one instance as
// multipart/related DICOM files, stored files streamed from disk or each
// object converted to the transfer syntax the Accept value asks for. An
// answer that converts objects knows before it starts which of them go in
// that syntax (the others are left out: 206).
namespace StudiesRequestProcessor {
// Whether a GET or HEAD asks the objects in a transfer syntax: its handler
// then checks every object before the answer starts, which a thread that
// serves other connections must not wait for.
bool asksForTransferSyntax(const Http::Request &request);
Http::ResponseData getStudy(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSeries(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getInstance(const Http::Request &request, const Http::PathParameters &parameters);

// The metadata of every object of the study, series or instance: one DICOM
// JSON array (the default; Pixel Data and Encapsulated Document as BulkDataURI
// links) or one Native DICOM Model XML part per object (without them). Text
// goes out as UTF-8. An unreadable file leaves its object out with 206; when
// no file could be read the answer is 404.
Http::ResponseData getStudyMetadata(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSeriesMetadata(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getInstanceMetadata(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace StudiesRequestProcessor
