#pragma once

#include "http/ResourceHandler.h"

// STOW-RS: POST /studies and /studies/{study} store the DICOM parts of the
// body (one plain body or multipart/related), each through the incoming-object
// pipeline as a C-STORE would, and answer per instance with the Referenced
// SOP Sequence (stored or already archived) and the Failed SOP Sequence.
namespace StudiesRequestProcessor {
Http::ResponseData insertStudy(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData insertInstancesInStudy(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace StudiesRequestProcessor
