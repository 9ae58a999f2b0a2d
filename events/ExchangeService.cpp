/*
 * Starts and stops the consuming of broker messages on a listener thread. start first probes the
 * broker, then hands the binding and the collected handlers to the listener and sets it running;
 * stop ends the thread and waits for it.
 */
#include "events/ExchangeService.h"

#include "core/Logger.h"

ExchangeService::ExchangeService(const Amqp::ConnectionSettings &settings, quint8 acknowledgementPolicy,
                                 QObject *parent)
    : IService(parent), m_settings(settings),
      m_listener(std::make_shared<Amqp::Listener>(settings, acknowledgementPolicy))
{
}

ExchangeService::~ExchangeService()
{
    if (m_listener->isRunning())
        stop();
}

void ExchangeService::setMessageHandler(const QString &routingKey, const Amqp::MessageHandler &handler)
{
    m_handlers.insert(routingKey, handler);
}

// The connection is only a probe: it is closed after a success too, and the first success ends the
// tries.
bool ExchangeService::canReachBroker() const
{
    for (int attempt = 0; attempt < kConnectionAttempts; ++attempt) {
        Amqp::Connection connection;
        const bool opened = connection.open(m_settings);
        connection.close(m_settings.channel); // releases a half-opened state too
        if (opened)
            return true;
    }
    return false;
}

bool ExchangeService::start(int /*port*/)
{
    if (!canReachBroker()) {
        LogRecord(LogLevel::Error, LogCategory::Exchange)
            << "Connection to RabbinMQ server failed. Messages will not consumed";
        return false;
    }
    // Done once, so a start after a stop adds nothing twice. Handlers must therefore be set before
    // the first successful start; later ones stay in m_handlers and do not reach the listener.
    if (!m_bound) {
        m_listener->addBinding(QLatin1String(kQueue), QLatin1String(kExchange), QLatin1String(kMwlRoutingKey));
        for (auto handler = m_handlers.cbegin(); handler != m_handlers.cend(); ++handler)
            m_listener->addHandler(handler.key(), handler.value());
        m_bound = true;
    }
    if (!m_listener->hasHandler(QLatin1String(kMwlRoutingKey)))
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "ExchangeService: no handler for the routing key " << kMwlRoutingKey
            << " is registered; worklist orders stay in the queue " << kQueue;
    m_listener->startListening();
    LogRecord(LogLevel::Info, LogCategory::Exchange) << "Consuming messages from RabbitMQ";
    return true;
}

void ExchangeService::stop()
{
    // The stop request and quit() come before wait(), which blocks the caller until the thread has
    // ended.
    m_listener->requestStop();
    m_listener->quit();
    m_listener->wait();
    LogRecord(LogLevel::Info, LogCategory::Exchange) << "Consuming stopped";
}
