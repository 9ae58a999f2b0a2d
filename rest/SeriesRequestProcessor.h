#pragma once

#include "http/ResourceHandler.h"

// The series of the archive index, each route under two paths:
// /v2/studies/{study-uid}/series/{series-uid}... and /v2/series/{series-uid}...
// Under a study, a series of another study is not found.
namespace SeriesRequestProcessor {

// GET: JSON with its status, or the ZIP download.
Http::ResponseData getSeries(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData downloadSeries(const Http::Request &request, const Http::PathParameters &parameters);
// DELETE: the series, and its study when it was the last one.
Http::ResponseData removeSeries(const Http::Request &request, const Http::PathParameters &parameters);
// GET .../objects
Http::ResponseData getSeriesObjects(const Http::Request &request, const Http::PathParameters &parameters);
// POST .../move?aetitle-id=N
// GET .../thumbnail: the first object as a 150 × 150 JPEG on black.
Http::ResponseData getSeriesThumbnail(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData moveSeries(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace SeriesRequestProcessor
