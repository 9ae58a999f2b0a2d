/*
 * Answers the requests on stored events: listing a page, removing or restarting one, and the bulk
 * clean-up and restart. The handlers reach the queue through EventDAO and keep nothing between
 * requests. The helpers that can refuse return false with a ready answer in refusal, which the
 * handler returns at once. Handlers for a single event first read it through eventOfPath, then
 * change it by id in a second call, which reports through found whether the row was still there.
 */
#include "rest/EventsRequestProcessor.h"

#include "events/EventDAO.h"
#include "events/EventFilter.h"
#include "events/NotifySender.h"
#include "http/ItemsPage.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace EventsRequestProcessor {

namespace {

const QString kIdParameter = QStringLiteral("event-id");

struct FilterParameter
{
    quint8 kind;
    const char *name;
    const char *refusal;
};

// The checks in the order the refusals are given.
const FilterParameter kFilterParameters[] = {
    { EventFilter::Type, "event-type", "Incorrect type parameter specified." },
    { EventFilter::Status, "status", "Incorrect status parameter specified." },
    { EventFilter::EventDate, "event-date", "Incorrect date parameter specified." },
    { EventFilter::EventDateAfter, "event-date-after", "Incorrect date parameter specified." },
    { EventFilter::EventDateBefore, "event-date-before", "Incorrect date parameter specified." },
};

QString statusName(quint8 status)
{
    return status == 255 ? QStringLiteral("unknown") : eventStatusName(status);
}

// The filter of the query; false with the 400 in refusal.
bool filterFromQuery(const Http::Request &request, EventFilter &filter, Http::ResponseData &refusal)
{
    const Http::QueryItems query = Http::queryItems(request);
    // With both sort parameters present sort-by-asc wins: "sort-by-asc=a&sort-by-desc=b" sorts
    // ascending by a. With neither, the key is empty and the order descending.
    QString sortKey = Http::queryValue(query, QStringLiteral("sort-by-asc"));
    filter.setAscending(!sortKey.isEmpty());
    if (sortKey.isEmpty())
        sortKey = Http::queryValue(query, QStringLiteral("sort-by-desc"));
    if (!filter.isValidValue(EventFilter::SortKey, sortKey)) {
        refusal = Http::badRequest(QStringLiteral("Incorrect sort parameter specified."));
        return false;
    }
    // The filter gets these values only through isValidValue, so the calls cannot be dropped as
    // mere checks. The first value refused ends the loop.
    for (const FilterParameter &parameter : kFilterParameters) {
        if (!filter.isValidValue(parameter.kind, Http::queryValue(query, QLatin1String(parameter.name)))) {
            refusal = Http::badRequest(QLatin1String(parameter.refusal));
            return false;
        }
    }
    // The schemes go in first, so that the filter has them when the subscriber is checked.
    filter.setSenderSchemes(registeredSenderSchemes());
    if (!filter.isValidValue(EventFilter::Subscriber, Http::queryValue(query, QStringLiteral("subscriber")))) {
        refusal = Http::badRequest(QStringLiteral("Incorrect subscriber parameter specified."));
        return false;
    }
    return true;
}

// The event of the path; false with the answer (400, 404 or 500) in refusal.
bool eventOfPath(const Http::PathParameters &parameters, EventDataPtr &event, Http::ResponseData &refusal)
{
    bool isNumber = false;
    // An empty text, "12a" and 2147483648, one above the int range, all leave isNumber false and
    // give 400; "-5" parses and goes on to the lookup.
    const int id = parameters.value(kIdParameter).toInt(&isNumber, 10);
    if (!isNumber) {
        refusal = Http::badRequest(QStringLiteral("event-id must be a decimal integer"));
        return false;
    }
    // False means the lookup itself failed; a missing row is a true result with a null event, so
    // both tests are needed before event is used.
    if (!EventDAO::getEvent(id, event)) {
        refusal = Http::internalServerError();
        return false;
    }
    if (event.isNull()) {
        refusal = Http::notFound();
        return false;
    }
    return true;
}

Http::ResponseData noContentOr500(bool done)
{
    return done ? Http::noContent() : Http::internalServerError();
}

} // namespace

// context is sent as text, not as nested JSON: {"a":1} arrives as the string "{\"a\":1}", which
// the client has to parse again. An event without a valid deliveryTime keeps the
// notification-datetime key, with null.
QJsonObject eventToJson(const EventData &event)
{
    const QString format = QLatin1String(EventDAO::kTimeFormat);
    return {
        { QStringLiteral("id"), event.id },
        { QStringLiteral("event-type"), eventTypeName(event.type) },
        { QStringLiteral("subscriber"), event.subscriber },
        { QStringLiteral("context"),
          QString::fromUtf8(QJsonDocument(event.context).toJson(QJsonDocument::Compact)) },
        { QStringLiteral("status"), statusName(event.status) },
        { QStringLiteral("datetime"), event.eventTime.toString(format) },
        { QStringLiteral("notification-datetime"),
          event.deliveryTime.isValid() ? QJsonValue(event.deliveryTime.toString(format)) : QJsonValue() },
    };
}

Http::ResponseData listEvents(const Http::Request &request, const Http::PathParameters &)
{
    Http::ItemsPage page;
    Http::ResponseData refusal;
    // The page is read first, so a bad page is refused before a bad filter, and neither reaches
    // the database.
    if (!Http::itemsPageFromRequest(request, page, refusal))
        return refusal;
    EventFilter filter;
    if (!filterFromQuery(request, filter, refusal))
        return refusal;
    QList<EventDataPtr> events;
    int total = 0;
    if (!EventDAO::searchEvents(events, filter, &total, page.limit, page.offset))
        return Http::internalServerError();
    QJsonArray records;
    for (const EventDataPtr &event : events)
        records.append(eventToJson(*event));
    return Http::itemsPageResponse(records, page, total);
}

Http::ResponseData cleanup(const Http::Request &, const Http::PathParameters &)
{
    return noContentOr500(EventDAO::removeOutdatedEvents());
}

Http::ResponseData restartFailed(const Http::Request &, const Http::PathParameters &)
{
    return noContentOr500(EventDAO::resetFailedEvents());
}

Http::ResponseData listTypes(const Http::Request &, const Http::PathParameters &)
{
    QJsonArray names;
    // Type numbers run from 0 to kCount - 1, so the place of a name in the array is the number of
    // its type.
    for (int type = 0; type < EventType::kCount; ++type)
        names.append(eventTypeName(type));
    return Http::okJsonArray(names);
}

Http::ResponseData listStatuses(const Http::Request &, const Http::PathParameters &)
{
    // Written out by hand: a new status must be added here too. The "unknown" of statusName is not
    // listed.
    return Http::okJsonArray({ eventStatusName(EventStatus::Pending), eventStatusName(EventStatus::Sent),
                               eventStatusName(EventStatus::Failed) });
}

Http::ResponseData removeEvent(const Http::Request &, const Http::PathParameters &parameters)
{
    EventDataPtr event;
    Http::ResponseData refusal;
    if (!eventOfPath(parameters, event, refusal))
        return refusal;
    bool found = false;
    if (!EventDAO::removeEvent(event->id, &found))
        return Http::internalServerError();
    // Another removal took it between the read and the delete.
    return found ? Http::noContent() : Http::notFound();
}

Http::ResponseData restartEvent(const Http::Request &, const Http::PathParameters &parameters)
{
    EventDataPtr event;
    Http::ResponseData refusal;
    if (!eventOfPath(parameters, event, refusal))
        return refusal;
    bool found = false;
    if (!EventDAO::resetFailedEvent(event->id, &found))
        return Http::internalServerError();
    if (!found)
        return Http::notFound(); // removed meanwhile: nothing was put back
    // The event was read before the reset, so its status is set here; otherwise the answer would
    // show the old one.
    event->status = EventStatus::Pending;
    return Http::okJsonObject(eventToJson(*event));
}

} // namespace EventsRequestProcessor
