/*
 * Creates the one signal source on first use, with the language guarding the static against a
 * second creation, and registers the meta-type before connecting because queued delivery needs it.
 */
#include "events/EventSource.h"

#include "events/SubscriptionManager.h"

#include <QCoreApplication>

EventSource *EventSource::instance()
{
    static EventSource *const source = [] {
        auto *created = new EventSource();
        if (QCoreApplication *application = QCoreApplication::instance())
            created->moveToThread(application->thread());
        return created;
    }();
    return source;
}

EventSource::EventSource()
{
    registerEventMetaType();
    connect(this, &EventSource::sendEvent, SubscriptionManager::instance(), &SubscriptionManager::onEvent);
}
