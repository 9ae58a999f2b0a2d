#pragma once

#include "http/ResourceHandler.h"

// WADO-RS retrieval of whole instances: a study, a series or one instance as
// multipart/related DICOM files, stored files streamed from disk or each
// object converted to the transfer syntax the Accept value asks for.
namespace StudiesRequestProcessor {
Http::ResponseData getStudy(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSeries(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getInstance(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace StudiesRequestProcessor
