#pragma once

#include "http/ResourceHandler.h"

// /v2/subscriptions: who hears of which event type. Changes act on the next
// raised event, without a restart.
namespace SubscriptionsRequestProcessor {

Http::ResponseData listSubscriptions(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeSubscriptions(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData addSubscription(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace SubscriptionsRequestProcessor
