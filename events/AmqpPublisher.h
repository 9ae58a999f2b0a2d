#pragma once

#include "events/NotifySender.h"

// Publishes an event's AMQP message to a broker exchange, one connection per
// message, with the exchange/* settings as they are at the call. Registered
// for the scheme "amqp"; the target is the exchange's name.
class AmqpPublisher : public INotifySender
{
public:
    // True only when the broker confirmed the message. With exchange/enabled
    // false nothing is published and the result is false (with a log line):
    // the event was not delivered, so its row must not read as sent.
    bool send(const Event &event, const QString &target) override;
};
