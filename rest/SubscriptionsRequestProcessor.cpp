/*
 * Lists, removes and adds pairs of event type and subscriber address, which SubscriptionManager
 * holds. Each handler turns type names into numbers and checks addresses before it filters or
 * changes anything, then maps the manager's result to an HTTP status. Successful changes also
 * report the server's needRestart flag, which is only read here.
 */
#include "rest/SubscriptionsRequestProcessor.h"

#include "core/ServerState.h"
#include "events/Event.h"
#include "events/NotifySender.h"
#include "events/SubscriptionManager.h"
#include "http/ItemsPage.h"
#include "rest/JsonBodyChecks.h"

#include <QJsonArray>

namespace SubscriptionsRequestProcessor {

namespace {

// Both keys serve as query items and as JSON members, so a change here alters the filters, the
// accepted body and the answers together.
const QString kTypeKey = QStringLiteral("event-type");
const QString kSubscriberKey = QStringLiteral("subscriber");

// Shared by the list and the answer to an addition, so a subscription looks the same in both.
QJsonObject subscriptionToJson(quint8 type, const QString &address)
{
    return { { kTypeKey, eventTypeName(type) }, { kSubscriberKey, address } };
}

Http::ResponseData badSubscriber()
{
    return Http::badRequest(QStringLiteral("Incorrect 'subscriber' parameter specified."));
}

Http::ResponseData badEventType()
{
    return Http::badRequest(QStringLiteral("Incorrect 'event-type' parameter specified."));
}

bool needRestart()
{
    return ServerState::instance()->needRestart();
}

} // namespace

Http::ResponseData listSubscriptions(const Http::Request &request, const Http::PathParameters &)
{
    Http::ItemsPage page;
    Http::ResponseData refusal;
    if (!Http::itemsPageFromRequest(request, page, refusal))
        return refusal;
    // The loop below walks this local copy, so the page and the total come from one state of the
    // map.
    const SubscriptionMap subscriptions = SubscriptionManager::instance()->subscriptions();
    const Http::QueryItems query = Http::queryItems(request);
    const QString typeName = Http::queryValue(query, kTypeKey);
    // -1 stands for "no type filter", but an unknown name is negative too. The check below
    // therefore also asks whether a name was given; without that, a plain list request would be
    // refused.
    const int type = typeName.isEmpty() ? -1 : eventTypeFromName(typeName);
    if (!typeName.isEmpty() && type < 0)
        return Http::badRequest(QStringLiteral("Incorrect 'type' parameter specified."));
    const QString address = Http::queryValue(query, kSubscriberKey);
    if (!address.isEmpty() && !isValidSubscriberAddress(address))
        return badSubscriber();

    QJsonArray records;
    int total = 0;
    for (auto entry = subscriptions.cbegin(); entry != subscriptions.cend(); ++entry) {
        if ((type >= 0 && entry.key() != type) || (!address.isEmpty() && entry.value() != address))
            continue;
        // Every match is counted, but only those inside the page are added. With offset 2 and
        // limit 2, matches 0 and 1 are skipped, 2 and 3 are added, and later ones only raise the
        // total.
        if (total >= page.offset && records.size() < page.limit)
            records.append(subscriptionToJson(entry.key(), entry.value()));
        ++total;
    }
    return Http::itemsPageResponse(records, page, total);
}

Http::ResponseData removeSubscriptions(const Http::Request &request, const Http::PathParameters &)
{
    const Http::QueryItems query = Http::queryItems(request);
    const QString typeName = Http::queryValue(query, kTypeKey);
    const QString address = Http::queryValue(query, kSubscriberKey);
    // One filter is required, so a request without any cannot reach the manager as a removal with
    // no conditions.
    if (typeName.isEmpty() && address.isEmpty())
        return Http::badRequest(QStringLiteral("Specify at least one of the two options."));
    // A missing type is passed on as EventType::None and a missing address as empty text; a name
    // that is given but unknown is negative and refused.
    const int type = typeName.isEmpty() ? int(EventType::None) : eventTypeFromName(typeName);
    if (type < 0)
        return badEventType();
    if (!address.isEmpty() && !isValidSubscriberAddress(address))
        return badSubscriber();
    // Negative means the removal failed, 0 that nothing matched, and a positive number that
    // something was removed.
    const int removed = SubscriptionManager::instance()->removeSubscriptions(quint8(type), address);
    if (removed < 0)
        return Http::internalServerError();
    if (removed == 0)
        return Http::notFound();
    return Http::okJsonObject({ { QStringLiteral("needRestart"), needRestart() } });
}

Http::ResponseData addSubscription(const Http::Request &request, const Http::PathParameters &)
{
    if (!JsonBodyChecks::hasContentType(request, QStringLiteral("application/json")))
        return Http::unsupportedMediaType();
    Http::ResponseData refusal;
    const QJsonObject body = Http::parseJsonBody(request, { kTypeKey, kSubscriberKey }, &refusal);
    // A status still at 200 means the body was accepted. Any other refusal is replaced by this one
    // 400 text, which also covers an empty object.
    if (refusal.status != 200 || body.isEmpty())
        return Http::badRequest(
            QStringLiteral("the body must be a JSON object with the strings event-type and subscriber"));
    // A member that is no string reads as "" and is refused by its own check.
    const int type = eventTypeFromName(body.value(kTypeKey).toString());
    // Must come before the cast to quint8, which would turn -1 into 255 and hide the unknown name.
    if (type < 0)
        return badEventType();
    const QString address = body.value(kSubscriberKey).toString();
    if (!isValidSubscriberAddress(address))
        return badSubscriber();

    SubscriptionManager *manager = SubscriptionManager::instance();
    // Only Added goes on to the 201 answer; a pair that is already there gets 406, not a silent
    // success.
    switch (manager->storeSubscription(quint8(type), address)) {
    case SubscriptionManager::AddResult::AlreadyPresent:
        return Http::notAcceptable();
    case SubscriptionManager::AddResult::StoreFailed:
        return Http::internalServerError();
    case SubscriptionManager::AddResult::Added:
        break; // stored and in the map: a removal after it is a later change, not this one's failure
    }
    QJsonObject answer = subscriptionToJson(quint8(type), address);
    answer.insert(QStringLiteral("needRestart"), needRestart());
    Http::ResponseData created = Http::okJsonObject(answer);
    created.status = 201;
    return created;
}

} // namespace SubscriptionsRequestProcessor
