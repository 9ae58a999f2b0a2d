/*
 * Answers HTTP requests on requested procedures and their steps by turning them into calls of the
 * worklist store, and the results into JSON or an error status. routes() binds paths and methods
 * to the handlers. The list goes through mwlFilterFromQuery, while handlers with a procedure or
 * step in their path first resolve it with procedureExists or stepOfPath, which hand back a ready
 * refusal. A store call that returns false becomes a 500; "not found" and "already taken" come
 * back through out parameters and get a 4xx status of their own.
 */
#include "worklist/MwlRequestProcessor.h"

#include "database/MPPSDAO.h"
#include "database/MWLDAO.h"
#include "database/WorklistJson.h"
#include "http/Builders.h"
#include "http/ItemsPage.h"
#include "worklist/WorklistProcedureChecks.h"

#include <QJsonArray>

namespace {

// Ties the name of a query item to the worklist key it filters by. plusIsBlank marks free text,
// where a "+" stands for a blank; in the other keys a "+" is kept as part of the value.
struct QueryKey
{
    const char *name;
    int filterKey;
    bool plusIsBlank;
};

// Query items with a name outside this table add no key of their own; only the two date bounds are
// handled apart, in mwlFilterFromQuery.
const QueryKey kQueryKeys[] = {
    { "patient-id", EntityField::WorklistPid, false },
    { "patient-name", EntityField::WorklistPatientName, true },
    { "patient-sex", EntityField::WorklistPatientSex, false },
    { "patient-dob", EntityField::WorklistPatientBirthDate, false },
    { "accession-number", EntityField::WorklistAccessionNumber, false },
    { "admission-id", EntityField::AdmissionID, false },
    { "modality", EntityField::StepModality, false },
    { "station-ae-title", EntityField::ScheduledStationAETitle, false },
    { "start-date", EntityField::StepStartDate, false },
    { "step-description", EntityField::StepDescription, true },
    { "physician-name", EntityField::ScheduledPerformingPhysicianName, true },
    { "status", EntityField::StepStatus, false },
};

const QString &procedureUidOf(const Http::PathParameters &parameters)
{
    // Static because the function returns a reference: the empty string has to outlive the call. A
    // found value is a reference into parameters and lives only as long as they do.
    static const QString none;
    const auto found = parameters.constFind(MwlJsonKey::procedureUid());
    return found == parameters.constEnd() ? none : found.value();
}

// The step id of the path, or 0 when it is not a positive decimal number.
int stepIdOf(const Http::PathParameters &parameters)
{
    bool converted = false;
    const int id = parameters.value(MwlJsonKey::stepId()).toInt(&converted, 10);
    return converted && id > 0 ? id : 0;
}

// Whether a procedure has the study UID; otherwise the answer (404 or 500) is in refusal.
bool procedureExists(const QString &studyUid, Http::ResponseData *refusal)
{
    bool found = false;
    // The return value tells whether the store could be asked, found what it answered. Keeping the
    // two apart is what separates a 500 from a 404.
    if (!MWLDAO::findProcedure(studyUid, &found)) {
        *refusal = Http::internalServerError();
        return false;
    }
    if (!found) {
        *refusal = Http::notFound();
        return false;
    }
    return true;
}

// The step of the path must belong to the procedure of the path; otherwise
// the answer (400, 404 or 500) is in refusal.
bool stepOfPath(const Http::PathParameters &parameters, QString *studyUid, int *stepId, Http::ResponseData *refusal)
{
    *studyUid = procedureUidOf(parameters);
    *stepId = stepIdOf(parameters);
    // Refused before the store is asked. A step id such as "abc", "0" or "-3" arrives here as 0,
    // so 0 can never name a step.
    if (*stepId == 0 || studyUid->isEmpty()) {
        *refusal = Http::badRequest();
        return false;
    }
    bool found = false;
    if (!MWLDAO::findStep(*studyUid, *stepId, &found)) {
        *refusal = Http::internalServerError();
        return false;
    }
    if (!found) {
        *refusal = Http::notFound();
        return false;
    }
    return true;
}

} // namespace

SearchFilter mwlFilterFromQuery(const Http::QueryItems &query)
{
    SearchFilter filter;
    QString startDateAfter;
    QString startDateBefore;
    for (const auto &item : query) {
        // An item without a value sets no key, so "modality=" filters no more than leaving the
        // item out.
        if (item.second.isEmpty())
            continue;
        if (item.first == QLatin1String("start-date-after"))
            startDateAfter = item.second;
        else if (item.first == QLatin1String("start-date-before"))
            startDateBefore = item.second;
        for (const QueryKey &key : kQueryKeys) {
            if (item.first != QLatin1String(key.name))
                continue;
            QString value = item.second;
            if (key.plusIsBlank)
                value.replace(QLatin1Char('+'), QLatin1Char(' '));
            filter.insert(key.filterKey, value);
        }
    }
    // Done after the loop so that the range wins over "start-date" wherever that stands in the
    // query. A missing bound leaves its side open: after 20240101 alone gives "20240101-", before
    // 20240131 alone gives "-20240131", both give "20240101-20240131". The two-argument arg()
    // fills both places in one pass, so a "%2" inside the first value is not replaced.
    if (!startDateAfter.isEmpty() || !startDateBefore.isEmpty())
        filter.insert(EntityField::StepStartDate, QStringLiteral("%1-%2").arg(startDateAfter, startDateBefore));
    return filter;
}

namespace MwlRequestProcessor {

Http::ResponseData listProcedures(const Http::Request &request, const Http::PathParameters &)
{
    Http::ItemsPage page;
    Http::ResponseData refusal;
    if (!Http::itemsPageFromRequest(request, page, refusal))
        return refusal;

    // Split before decoding: an encoded "&" or "=" stays inside its value.
    const Http::QueryItems query = Http::queryItems(request);
    const SearchFilter filter = mwlFilterFromQuery(query);
    QString sortKey = Http::queryValue(query, QStringLiteral("sort-by-asc"));
    // An ascending key takes precedence when both sort items are given. With neither, the search
    // gets an empty sort key and ascending is false.
    const bool ascending = !sortKey.isEmpty();
    if (!ascending)
        sortKey = Http::queryValue(query, QStringLiteral("sort-by-desc"));

    QVector<ScheduledProceduresWorklist> procedures;
    int totalCount = 0;
    if (!MWLDAO::searchProcedures(filter, &procedures, &totalCount, quint32(page.limit), quint32(page.offset), sortKey,
                                  ascending))
        return Http::internalServerError();

    QJsonArray records;
    for (const ScheduledProceduresWorklist &procedure : qAsConst(procedures))
        records.append(procedureToJson(procedure, false));
    return Http::itemsPageResponse(records, page, totalCount);
}

Http::ResponseData addProcedure(const Http::Request &request, const Http::PathParameters &)
{
    // Tests for containment rather than equality, so a header with parameters, such as
    // "application/json; charset=utf-8", is accepted too.
    if (!Http::headerValue(request, QStringLiteral("content-type")).contains(QLatin1String("application/json"),
                                                                              Qt::CaseInsensitive))
        return Http::unsupportedMediaType();

    Http::ResponseData parsing = Http::ok();
    const QJsonObject body = Http::parseJsonBody(request, {}, &parsing);
    // A body that parses to an empty object is refused like one that does not parse.
    if (parsing.status != 200 || body.isEmpty())
        return Http::badRequest(QStringLiteral("Parsing json failed"));

    // Read before the record narrows it to its column.
    const QJsonValue pregnancy = body.value(MwlJsonKey::pregnancyStatus());
    // The range tests come first, so the conversion to int only sees values from 0 to 4, where it
    // is well defined. 2.5 passes the range but becomes 2, differs from it and is refused; 7
    // already fails the range. A value that is not a JSON number is not judged here.
    if (pregnancy.isDouble()
        && (pregnancy.toDouble() < 0 || pregnancy.toDouble() > 4 || pregnancy.toDouble() != int(pregnancy.toDouble())))
        return Http::badRequest(MwlJsonKey::pregnancyStatus() + QStringLiteral(": not 0 to 4"));
    ScheduledProceduresWorklist procedure = procedureFromJson(body);
    if (procedure.steps.isEmpty())
        return Http::badRequest(QStringLiteral("Requested procedures cannot be added without steps"));
    const ProcedureProblem problem = checkNewProcedure(procedure, true);
    if (problem.found())
        return Http::badRequest(problem.text());

    // Two procedures of one study UID would be removed together and offered
    // to the modality as one study; an accession number entered twice would
    // tie the images of two orders together.
    bool studyUidTaken = false;
    bool accessionNumberTaken = false;
    // The test for duplicates and the insertion are one store call, so the handler leaves no gap
    // between them for a second request with the same numbers. The flags are read only after the
    // call returned true; if both are set, the study UID is the one reported.
    if (!MWLDAO::insertUnlessStudyUidOrAccessionNumberTaken(procedure, &studyUidTaken, &accessionNumberTaken))
        return Http::internalServerError();
    if (studyUidTaken)
        return Http::conflict(MwlJsonKey::studyUid() + QStringLiteral(": used by another procedure"));
    if (accessionNumberTaken)
        return Http::conflict(MwlJsonKey::accessionNumber() + QStringLiteral(": used by another procedure"));

    // The helper prepares a 200 answer; the status is then replaced by 201 and the location header
    // points to the new procedure.
    Http::ResponseData created = Http::okJsonObject(procedureToJson(procedure, true));
    created.status = 201;
    Http::setHeader(created.headers, QStringLiteral("location"), QStringLiteral("/v2/mwl/%1").arg(procedure.studyUid));
    return created;
}

Http::ResponseData cleanup(const Http::Request &, const Http::PathParameters &)
{
    return MWLDAO::removeFinishedProcedures() ? Http::noContent() : Http::internalServerError();
}

Http::ResponseData getStatuses(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonArray(QJsonArray::fromStringList(MwlStepStatus::all()));
}

Http::ResponseData getSteps(const Http::Request &, const Http::PathParameters &parameters)
{
    const QString &studyUid = procedureUidOf(parameters);
    Http::ResponseData refusal;
    // Asked first, so that an unknown study UID gives a 404 instead of an empty list of steps.
    if (!procedureExists(studyUid, &refusal))
        return refusal;
    QVector<ScheduledProcedureStep> steps;
    if (!MWLDAO::stepsOfProcedure(studyUid, &steps))
        return Http::internalServerError();
    QJsonArray records;
    for (const ScheduledProcedureStep &step : qAsConst(steps))
        records.append(stepToJson(step));
    return Http::okJsonArray(records);
}

Http::ResponseData removeProcedure(const Http::Request &, const Http::PathParameters &parameters)
{
    const QString &studyUid = procedureUidOf(parameters);
    Http::ResponseData refusal;
    if (!procedureExists(studyUid, &refusal))
        return refusal;
    return MWLDAO::removeProcedure(studyUid) ? Http::noContent() : Http::internalServerError();
}

Http::ResponseData removeStep(const Http::Request &, const Http::PathParameters &parameters)
{
    QString studyUid;
    int stepId = 0;
    Http::ResponseData refusal;
    if (!stepOfPath(parameters, &studyUid, &stepId, &refusal))
        return refusal;
    // The number of steps decides what is removed: with 1 step the whole procedure goes, with 2 or
    // more only the step of the path.
    int count = 0;
    if (!MWLDAO::countSteps(studyUid, &count))
        return Http::internalServerError();
    // A procedure never stays without steps: its last step takes it along.
    const bool removed = count < 2 ? MWLDAO::removeProcedure(studyUid) : MWLDAO::removeStep(stepId);
    return removed ? Http::noContent() : Http::internalServerError();
}

Http::ResponseData resetStep(const Http::Request &, const Http::PathParameters &parameters)
{
    QString studyUid;
    int stepId = 0;
    Http::ResponseData refusal;
    if (!stepOfPath(parameters, &studyUid, &stepId, &refusal))
        return refusal;
    QString status;
    if (!MWLDAO::stepStatus(studyUid, stepId, &status))
        return Http::internalServerError();
    // The performed step of a step in progress goes: the modality starts anew.
    if (status == QLatin1String(MwlStepStatus::InProgress) && !MPPSDAO::removeByStep(stepId))
        return Http::internalServerError();
    // Comes after the removal of the performed step. If that removal fails, the handler has
    // already returned and the step still reads as in progress, so it is not offered as scheduled
    // while its performed step exists.
    if (!MWLDAO::setStepStatus(stepId, QString::fromLatin1(MwlStepStatus::Scheduled)))
        return Http::internalServerError();
    // Read back from the store, so the answer shows the step as it is kept after the reset.
    ScheduledProcedureStep step;
    if (!MWLDAO::getStep(stepId, &step))
        return Http::internalServerError();
    return Http::okJsonObject(stepToJson(step));
}

std::vector<Http::ResourceHandler> routes()
{
    using Http::ResourceHandler;
    // The names in braces must agree with the MwlJsonKey names by which procedureUidOf and
    // stepIdOf look up their values. A GET on a procedure and on its "/steps" are served by the
    // same handler.
    return {
        ResourceHandler(QStringLiteral("/v2/mwl")).get(&listProcedures).post(&addProcedure),
        ResourceHandler(QStringLiteral("/v2/mwl/cleanup")).post(&cleanup),
        ResourceHandler(QStringLiteral("/v2/mwl/statuses")).get(&getStatuses),
        ResourceHandler(QStringLiteral("/v2/mwl/{procedure-uid}")).get(&getSteps).del(&removeProcedure),
        ResourceHandler(QStringLiteral("/v2/mwl/{procedure-uid}/steps")).get(&getSteps),
        ResourceHandler(QStringLiteral("/v2/mwl/{procedure-uid}/steps/{step-id}")).del(&removeStep),
        ResourceHandler(QStringLiteral("/v2/mwl/{procedure-uid}/steps/{step-id}/reset")).post(&resetStep),
    };
}

} // namespace MwlRequestProcessor
