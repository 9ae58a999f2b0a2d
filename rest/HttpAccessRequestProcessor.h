/*
 * Declares the handlers that HttpService binds under /v2/http-access: reading, removing and
 * updating the master cookie, the update being a POST on its own path, and get, put and delete for
 * the acceptable address, each returning its complete response.
 */
#pragma once

#include "http/ResourceHandler.h"

// The master cookie and the one client address it is accepted from.
namespace HttpAccessRequestProcessor {
Http::ResponseData getMasterCookie(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeMasterCookie(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData updateMasterCookie(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getAcceptableAddress(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setAcceptableAddress(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeAcceptableAddress(const Http::Request &request, const Http::PathParameters &parameters);
} // namespace HttpAccessRequestProcessor
