#pragma once

#include "events/Event.h"

#include <QDateTime>
#include <QList>

class EventFilter;

// The table NOTIFICATION_EVENTS: one row per event and subscriber, pending
// until the delivery marks it sent or failed. Every operation takes its own
// pooled connection, so the delivery thread, the insert jobs and the
// administration API may call it at the same time.
class EventDAO
{
public:
    // Stores data as a new row with its type, subscriber, context and status;
    // EVENT_TIME is now (useNow) or the event's time. With setId, data.id
    // becomes the new row's id.
    static bool addEvent(EventData &data, bool setId, bool useNow);

    // The delivery's marks.
    static bool setEventSent(int id, const QDateTime &time);
    static bool setEventFailed(int id);

    // Every failed row becomes pending again.
    static bool resetFailedEvents();
    // The row becomes pending, whatever its status was. *found, when given:
    // whether the row was there (a removal may have come first).
    static bool resetFailedEvent(int id, bool *found = nullptr);
    // *found, when given: whether a row was deleted.
    static bool removeEvent(int id, bool *found = nullptr);
    // Deletes the sent rows at least events/event_lifetime hours old (by the
    // database's clock); pending and failed rows stay.
    static bool removeOutdatedEvents();

    // Appends the pending rows, newest EVENT_TIME first.
    static bool getPendingEvents(QList<EventDataPtr> &list);
    // The row with that id, or null when there is none (still true).
    static bool getEvent(int id, EventDataPtr &event);
    // Appends one page of the rows that match filter (limit and offset < 0:
    // no bound). With total, it receives the number of all matching rows; it
    // stays as the caller set it when nothing matches on PostgreSQL.
    static bool searchEvents(QList<EventDataPtr> &list, const EventFilter &filter, int *total, int limit, int offset);

    // The text form of EVENT_TIME and DELIVERY_TIME.
    static constexpr const char *kTimeFormat = "yyyy-MM-dd hh:mm:ss.zzz";
};
