#pragma once

#include "http/ResourceHandler.h"

#include <vector>

// /v2/sender: an administrator has this server push a study or series to a
// node URL (another server's receiver session or any HTTP node), polls the
// session's state and delivered UIDs, and deletes it, which stops a transfer
// under way after its current request. The sessions live in
// ContextManager<UploadContext>; each transfer runs on a thread of its own.
namespace SenderRequestProcessor {

Http::ResponseData create(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData get(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData remove(const Http::Request &request, const Http::PathParameters &parameters);

std::vector<Http::ResourceHandler> routes();

} // namespace SenderRequestProcessor
