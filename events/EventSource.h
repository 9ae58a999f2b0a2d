#pragma once

#include "events/Event.h"

#include <QObject>

// The one way to raise an event: emit EventSource::instance()->sendEvent(...)
// from any thread. The subscription manager receives it on the main thread
// (queued when raised elsewhere) and stores it for every subscriber.
class EventSource : public QObject
{
    Q_OBJECT

public:
    // Created on first use (for the main thread): registers the meta-type
    // "Event" and connects sendEvent to SubscriptionManager::onEvent.
    static EventSource *instance();

signals:
    void sendEvent(const Event &event);

private:
    EventSource();
};
