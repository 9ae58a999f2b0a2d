#pragma once

#include "http/ResourceHandler.h"

// /v2/modules/*: the settings of the server's modules mapped onto their
// configuration keys (read and written through the keys, so restart-only
// keys, transforms and enciphered passwords apply), and connection tests for
// SMTP and the AMQP broker. Every member of a body is checked before the
// first key is written; passwords are never answered.
namespace ModulesRequestProcessor {

Http::ResponseData getDatabase(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getDicom(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getHttp(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getWado(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putWado(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getEmailNotifications(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putEmailNotifications(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData testSmtp(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSmtp(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putSmtp(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getExchange(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putExchange(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData testExchange(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getMaintenance(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData postMaintenance(const Http::Request &request, const Http::PathParameters &parameters);

// A single e-mail address: one "@" between non-empty parts, no blanks,
// control characters or list separators.
bool isSingleEmailAddress(const QString &address);

} // namespace ModulesRequestProcessor
