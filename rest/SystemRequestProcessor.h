#pragma once

#include "http/ResourceHandler.h"

// Which version runs and whether a restart is pending.
namespace SystemRequestProcessor {
// GET /v2/about: {"version": ...}
Http::ResponseData getAbout(const Http::Request &request, const Http::PathParameters &parameters);
// GET /v2/system/status: {"needRestart": ...}
Http::ResponseData getStatus(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace SystemRequestProcessor
