#pragma once

#include "events/Event.h"
#include "http/ResourceHandler.h"

#include <QJsonObject>

// /v2/events: the queue of notifications, one row per event and subscriber,
// which the delivery thread sends and marks sent or failed.
namespace EventsRequestProcessor {

QJsonObject eventToJson(const EventData &event);

Http::ResponseData listEvents(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData cleanup(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData restartFailed(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData listTypes(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData listStatuses(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeEvent(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData restartEvent(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace EventsRequestProcessor
