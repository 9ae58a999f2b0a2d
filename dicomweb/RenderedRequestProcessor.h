#pragma once

#include "http/ResourceHandler.h"

#include <QList>

// WADO-RS pictures drawn by the renderer of dicom/objects: the thumbnail of a
// study, series or instance (its first object) or of one frame, and rendered
// pictures of every frame of a study, series or instance or of the listed
// frames of an instance, one multipart part per picture. The renderer's
// failure statuses are answered with an empty body.
namespace StudiesRequestProcessor {
Http::ResponseData getStudyThumbnail(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSeriesThumbnail(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getInstanceThumbnail(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getStudyRendered(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSeriesRendered(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getInstanceRendered(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace StudiesRequestProcessor

namespace FramesRequestProcessor {
// Path parameter "frames": frame numbers from 1 in any order without repeats
// (readFrameList), else 400.
Http::ResponseData getFrameRendered(const Http::Request &request, const Http::PathParameters &parameters);
// Path parameter "frames": one frame number above 0, else 400.
Http::ResponseData getFrameThumbnail(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace FramesRequestProcessor
