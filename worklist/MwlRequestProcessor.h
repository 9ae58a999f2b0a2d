#pragma once

#include "database/EntityField.h"
#include "http/Request.h"
#include "http/ResourceHandler.h"

#include <vector>

// The modality worklist of the administration API under /v2/mwl: list,
// create, read and delete requested procedures and their steps, put a step
// back to SCHEDULED, list the step statuses, remove finished procedures.
// The handlers run on the HTTP worker thread of the request and call the
// worklist store synchronously; they keep no state.

// The worklist filter of the list's query items: each item with a value
// becomes a worklist key; "+" becomes a blank in the name and description
// keys; "start-date-after" and "start-date-before" make a date range that
// replaces "start-date".
SearchFilter mwlFilterFromQuery(const Http::QueryItems &query);

namespace MwlRequestProcessor {

Http::ResponseData listProcedures(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData addProcedure(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData cleanup(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getStatuses(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSteps(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeProcedure(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeStep(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData resetStep(const Http::Request &request, const Http::PathParameters &parameters);

// The /v2/mwl routes in matching order: the fixed paths before the
// parameterised ones.
std::vector<Http::ResourceHandler> routes();

} // namespace MwlRequestProcessor
