#pragma once

#include "database/EntityField.h"
#include "http/ResourceHandler.h"

#include <QString>

// /v2/studies: the archive index at study level.
namespace StudyRequestProcessor {

// GET /v2/studies: filters, sorting and item pages.
Http::ResponseData listStudies(const Http::Request &request, const Http::PathParameters &parameters);
// GET /v2/studies/{study-uid}: JSON, or the ZIP download.
Http::ResponseData getStudy(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData downloadStudy(const Http::Request &request, const Http::PathParameters &parameters);
// DELETE /v2/studies/{study-uid}
Http::ResponseData removeStudy(const Http::Request &request, const Http::PathParameters &parameters);
// GET /v2/studies/{study-uid}/series
Http::ResponseData getStudySeries(const Http::Request &request, const Http::PathParameters &parameters);
// POST /v2/studies/{study-uid}/move?aetitle-id=N
Http::ResponseData moveStudy(const Http::Request &request, const Http::PathParameters &parameters);

// The study-level conditions of the list's query items.
SearchFilter searchFilterFromQuery(const Http::QueryItems &items);
// Why the list's query items cannot make a search (a date that is not a
// calendar date YYYYMMDD or a range of them, a modality list with an empty
// member); empty when they can.
QString filterProblem(const Http::QueryItems &items);

} // namespace StudyRequestProcessor
