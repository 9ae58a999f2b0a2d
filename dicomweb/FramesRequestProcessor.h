#pragma once

#include "http/ResourceHandler.h"

// WADO-RS frames of one instance: /studies/{study}/series/{series}/instances/{instance}/frames/{frames}.
//
// The frame list is comma-separated, non-empty and non-decreasing (else 400).
// Each requested frame is one part holding that frame alone, typed by what it
// holds: "application/octet-stream; transfer-syntax=<UID>" for native bytes,
// the compressed type (image/jpeg, image/jls, image/jp2, image/dicom-rle)
// with its transfer-syntax otherwise. The syntax follows the Accept value:
// application/octet-stream without transfer-syntax gives uncompressed frames
// (compressed ones decoded); transfer-syntax=* the frames as stored; an
// offered UID the frames in that syntax; an image type without transfer-syntax
// the frames as stored when they are of that family, else converted to its
// default syntax. A frame carries no data set: its reader takes the samples
// through the instance's own attributes (/metadata), so a lossy syntax codes
// the stored values as they are, and an instance whose values it cannot code
// so is not converted (its reason in the log: 404 for the one instance). A
// frame beyond the instance's last is left out (206); when no frame is left
// the answer is 404.
namespace FramesRequestProcessor {
Http::ResponseData getFramePixeldata(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace FramesRequestProcessor
