#pragma once

#include "http/ResourceHandler.h"

#include <vector>

// /v2/receiver: another server or any HTTP client opens a session, sends
// DICOM files whole or in resumable chunks, commits them into the archive and
// reads what was imported and what failed. The handlers run on the request's
// HTTP worker thread; the sessions live in ContextManager<ReceiverContext>.
namespace ReceiverRequestProcessor {

Http::ResponseData create(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData upload(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData commit(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData list(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData receivedLength(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData remove(const Http::Request &request, const Http::PathParameters &parameters);

std::vector<Http::ResourceHandler> routes();

} // namespace ReceiverRequestProcessor

// Shared by the exchange resources.
namespace ExchangeResources {

// The "session-id" path parameter; 0 (never a session id) when not a number.
qint64 sessionIdOf(const Http::PathParameters &parameters);
// 201 with the object and "location: http://<host>/v2/<kind>/<id>".
Http::ResponseData created(const Http::Request &request, const QString &kind, qint64 id, const QJsonObject &body);
// A refusal with the status and its reason as a text body.
Http::ResponseData refusal(int status, const QString &text);

} // namespace ExchangeResources
