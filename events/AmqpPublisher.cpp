/*
 * Turns an event into its AMQP message and hands it to a broker connection that lives for one
 * call, unless the exchange is switched off.
 */
#include "events/AmqpPublisher.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "events/Event.h"
#include "events/amqp/AmqpConnection.h"

bool AmqpPublisher::send(const Event &event, const QString &target)
{
    if (!Config::exchangeEnabled.value()) {
        LogRecord(LogLevel::Warn, LogCategory::Notifications)
            << "AmqpPublisher: the exchange is switched off (exchange/enabled), the event (type '"
            << eventTypeName(event.type()) << "') is not published to " << target;
        return false;
    }

    Amqp::Connection connection(Amqp::ConnectionSettings::fromConfiguration());
    // A virtual call: a plain Event gives empty texts here, so the caller must pass the typed
    // event.
    const AmqpMessage message = event.toAmqpMessage();
    // Opens, publishes and closes again, whatever happens.
    return connection.publish(target, message.body, message.routingKey, Amqp::makeMessageHash());
}
