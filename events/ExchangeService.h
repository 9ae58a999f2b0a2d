#pragma once

#include "core/IService.h"
#include "events/amqp/AmqpListener.h"

#include <QMap>
#include <QString>

#include <memory>

// Takes worklist orders from the RIS over AMQP: binds the durable queue
// "Quarvela.MWL" to the exchange "Quarvela.RIS" with the routing key "MWL" and
// consumes it on the listener's thread, handing every message to the handler
// registered for its routing key and acknowledging it by the handler's result.
//
// The handlers come from the subsystems that own the messages (the worklists
// register theirs for "MWL") and are set before start. Without a handler for
// "MWL" the queue is still declared and bound, so orders wait there.
class ExchangeService : public IService
{
    Q_OBJECT

public:
    static constexpr const char *kQueue = "Quarvela.MWL";
    static constexpr const char *kExchange = "Quarvela.RIS";
    static constexpr const char *kMwlRoutingKey = "MWL";
    static constexpr int kConnectionAttempts = 3;

    explicit ExchangeService(const Amqp::ConnectionSettings &settings = Amqp::ConnectionSettings::instance(),
                             quint8 acknowledgementPolicy = Amqp::AcknowledgeSucceeded, QObject *parent = nullptr);
    ~ExchangeService() override;

    // The handler of a routing key, replacing an earlier one; before start.
    void setMessageHandler(const QString &routingKey, const Amqp::MessageHandler &handler);

    // Checks that the broker can be reached (up to three attempts), then
    // starts consuming; false when the broker cannot be reached. The port is
    // not used.
    bool start(int port) override;
    // Closes the connection, ends the listener and waits for it.
    void stop() override;

    Amqp::Listener &listener() { return *m_listener; }

private:
    bool canReachBroker() const;

    Amqp::ConnectionSettings m_settings;
    std::shared_ptr<Amqp::Listener> m_listener;
    QMap<QString, Amqp::MessageHandler> m_handlers;
    bool m_bound = false;
};
