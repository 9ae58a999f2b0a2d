/*
 * Copies the broker settings from the configuration into a plain struct, either afresh on each
 * call or as one process-wide copy whose first initialization C++ guards against several threads
 * asking at once.
 */
#include "events/amqp/AmqpConnection.h"

#include "core/ConfigKeys.h"

namespace Amqp {

ConnectionSettings ConnectionSettings::fromConfiguration()
{
    ConnectionSettings settings;
    settings.host = Config::exchangeHost.value();
    settings.port = Config::exchangePort.value();
    settings.channel = Config::exchangeChannel.value();
    settings.url = Config::exchangeUrl.value();
    settings.user = Config::exchangeUser.value();
    settings.password = Config::exchangePassword.value();
    return settings;
}

const ConnectionSettings &ConnectionSettings::instance()
{
    static const ConnectionSettings snapshot = fromConfiguration();
    return snapshot;
}

} // namespace Amqp
