#pragma once

#include "http/ResourceHandler.h"

// /v2/tasks/regional-pacs: the connection to the regional PACS that the
// upload task sends series to, its verification, its certificate and the
// reset that makes every series upload again. Settings writes check every
// member first and emit ServerState::updateServerState once; the enabled
// and extended-search switches wait for a restart ("needRestart").
namespace RegionalPacsTaskRequestProcessor {

Http::ResponseData getSettings(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setSettings(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData echo(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData restartUploads(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getCertificate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putCertificate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeCertificate(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace RegionalPacsTaskRequestProcessor
