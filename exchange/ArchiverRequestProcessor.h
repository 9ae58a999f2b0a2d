#pragma once

#include "http/ResourceHandler.h"

#include <vector>

// /v2/archiver: an administrator packs a study or series into a ZIP archive,
// polls the session, downloads the archive whole or by byte ranges and
// deletes it. The sessions live in ContextManager<ArchiveContext>; each
// archive is written on a thread of its own.
namespace ArchiverRequestProcessor {

Http::ResponseData list(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData create(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData get(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData remove(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData result(const Http::Request &request, const Http::PathParameters &parameters);

std::vector<Http::ResourceHandler> routes();

} // namespace ArchiverRequestProcessor
