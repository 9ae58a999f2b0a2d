#pragma once

#include "http/ResourceHandler.h"

// QIDO-RS: the searches for studies, series and instances, at the top level
// and below a study or a series named in the path. Answers a DICOM JSON
// array or one application/dicom+xml part per result.
namespace QidoRequestProcessor {
Http::ResponseData searchStudies(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData searchSeries(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData searchStudySeries(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData searchInstances(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData searchStudyInstances(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData searchSeriesInstances(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace QidoRequestProcessor
