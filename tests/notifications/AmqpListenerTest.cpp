// The AMQP listener and the exchange service against real RabbitMQ: the RIS
// side is the tests' own pika client. Listener cases use queues and exchanges
// of their own on the shared broker; the exchange service, with its fixed
// names, and everything that stops a broker run on a private broker.

#include "events/amqp/AmqpListener.h"
#include "core/Logger.h"
#include "events/ExchangeService.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/notifications/NotificationTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>

#include <functional>
#include <memory>

using namespace NotificationTest;
using DatabaseTest::LogCapture;

namespace {

const QString kMwl = QStringLiteral("MWL");

// A handler that records every message; a body starting with "fail" is
// refused, one starting with "retry" is to be retried later while retries
// are left, any other is carried out.
class RecordingHandler
{
public:
    struct Message
    {
        qint64 deliveryTag;
        QByteArray body;
        QString hash;
    };

    // Runs inside the handler before it answers (to hold a message back).
    std::function<void(const QByteArray &body)> during;

    Amqp::MessageHandler handler()
    {
        return [this](qint64 deliveryTag, const QByteArray &body, const QString &hash) {
            if (during)
                during(body);
            QMutexLocker locker(&mutex);
            messages.append(Message { deliveryTag, body, hash });
            if (body.startsWith("retry") && retriesLeft > 0) {
                --retriesLeft;
                return Amqp::MessageHandlerResult { deliveryTag, false, true };
            }
            return Amqp::MessageHandlerResult { deliveryTag, !body.startsWith("fail") };
        };
    }

    QList<Message> received() const
    {
        QMutexLocker locker(&mutex);
        return messages;
    }
    QStringList bodies() const
    {
        QStringList list;
        for (const Message &message : received())
            list << QString::fromUtf8(message.body);
        return list;
    }
    int count() const { return received().size(); }

    int retriesLeft = 0; // set before the first message

private:
    mutable QMutex mutex;
    QList<Message> messages;
};

// The RIS exchange and the order queue, both of their own, removed at the end.
struct RisNames
{
    RisNames() : exchange(uniqueName(QStringLiteral("pacs.ris.test."))), queue(exchange + QStringLiteral(".mwl"))
    {
        ris({ QStringLiteral("exchange"), exchange });
    }
    ~RisNames() { ris({ QStringLiteral("delete"), exchange, queue }); }

    void publish(const QString &body, const QString &hash = QString()) const
    {
        QStringList arguments { QStringLiteral("publish"), exchange, kMwl, body };
        if (!hash.isEmpty())
            arguments << hash;
        ris(arguments);
    }
    int ready() const { return ris({ QStringLiteral("count"), queue }).toInt(-1); }

    const QString exchange;
    const QString queue;
};

// A listener on the shared broker, stopped (as the exchange service stops it)
// at the end.
class RunningListener
{
public:
    RunningListener(const RisNames &names, quint8 policy, RecordingHandler *handler, int requeuePauseMs = -1)
        : listener(brokerSettings(), policy)
    {
        if (requeuePauseMs >= 0)
            listener.setRequeuePauseMs(requeuePauseMs);
        listener.addBinding(names.queue, names.exchange, kMwl);
        if (handler)
            listener.addHandler(kMwl, handler->handler());
        listener.startListening();
    }
    ~RunningListener() { stop(); }

    bool waitConnected()
    {
        return waitFor([this] { return listener.isConnected(); });
    }
    // Waits until count messages were handled and their results came back.
    bool waitHandled(const RecordingHandler &handler, int count)
    {
        return waitFor([&] { return handler.count() >= count && listener.messagesInHandling() == 0; });
    }
    void stop()
    {
        listener.requestStop();
        listener.quit();
        listener.wait();
    }

    Amqp::Listener listener;
};

} // namespace

TEST(AmqpListenerTest, AMessageReachesItsHandlerWithTagBodyAndHash)
{
    LogCapture log(LogLevel::Debug);
    RisNames names;
    RecordingHandler handler;
    RunningListener running(names, Amqp::AcknowledgeSucceeded, &handler);
    ASSERT_TRUE(running.waitConnected());

    const QString order = QStringLiteral("<mwl><patient>M\u00fcller</patient></mwl>");
    names.publish(order, QStringLiteral("ris-hash-0001"));
    names.publish(QStringLiteral("<mwl/>"));
    ASSERT_TRUE(running.waitHandled(handler, 2));

    const QList<RecordingHandler::Message> messages = handler.received();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].body, order.toUtf8());
    EXPECT_EQ(messages[0].hash, QStringLiteral("ris-hash-0001")); // the sender's hash is kept
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(messages[1].hash).hasMatch());
    EXPECT_GT(messages[0].deliveryTag, 0);
    EXPECT_NE(messages[0].deliveryTag, messages[1].deliveryTag);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Consumed message with tag MWL delivery tag: %1 hash: ris-hash-0001")
                                        .arg(messages[0].deliveryTag)))
        << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("Message with delivery tag %1 handled successfully").arg(messages[0].deliveryTag)));

    running.stop();
    EXPECT_EQ(names.ready(), 0); // both acknowledged: nothing comes back when the connection ends
}

TEST(AmqpListenerTest, AcknowledgementFollowsThePolicyAndTheHandlersResult)
{
    struct Case
    {
        const char *label;
        quint8 policy;
        int leftInQueue; // after the connection ended
    };
    const Case cases[] = {
        { "acknowledge every handled message", Amqp::AcknowledgeHandled, 0 },
        // the refused order is rejected (not requeued), the other acknowledged
        { "acknowledge successes, reject failures", Amqp::AcknowledgeSucceeded, 0 },
        { "never acknowledge", 0, 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log(LogLevel::Debug);
        RisNames names;
        RecordingHandler handler;
        RunningListener running(names, c.policy, &handler);
        ASSERT_TRUE(running.waitConnected());
        names.publish(QStringLiteral("ok-order"));
        names.publish(QStringLiteral("fail-order"));
        ASSERT_TRUE(running.waitHandled(handler, 2));
        running.stop();
        EXPECT_EQ(names.ready(), c.leftInQueue);
        EXPECT_EQ(handler.bodies(), QStringList({ "ok-order", "fail-order" }));
        EXPECT_TRUE(log.text().contains(QStringLiteral(" handled unsuccess"))) << log.text().toStdString();
        EXPECT_EQ(log.count(QStringLiteral("rejected: its handler failed")),
                  c.policy == Amqp::AcknowledgeSucceeded ? 1 : 0);
    }
}

TEST(AmqpListenerTest, RefusedMessagesDoNotHoldUpTheOnesBehindThem)
{
    RisNames names;
    RecordingHandler handler;
    RunningListener running(names, Amqp::AcknowledgeSucceeded, &handler);
    ASSERT_TRUE(running.waitConnected());
    // More refusals than the prefetch count: left unacknowledged, they would
    // hold every slot and nothing behind them would arrive.
    const int refused = Amqp::Listener::kPrefetchCount + 2;
    for (int i = 0; i < refused; ++i)
        names.publish(QStringLiteral("fail-%1").arg(i));
    for (int i = 0; i < 3; ++i)
        names.publish(QStringLiteral("ok-%1").arg(i));
    ASSERT_TRUE(running.waitHandled(handler, refused + 3)) << handler.count();
    EXPECT_EQ(handler.bodies().mid(refused), QStringList({ "ok-0", "ok-1", "ok-2" }));
    running.stop();
    EXPECT_EQ(names.ready(), 0);
}

TEST(AmqpListenerTest, AMessageToRetryLaterGoesBackToTheQueueAfterThePause)
{
    LogCapture log(LogLevel::Debug);
    RisNames names;
    RecordingHandler handler;
    handler.retriesLeft = 2;
    RunningListener running(names, Amqp::AcknowledgeSucceeded, &handler, 300);
    ASSERT_TRUE(running.waitConnected());
    names.publish(QStringLiteral("retry-order"));
    names.publish(QStringLiteral("ok-order"));
    // Two failed attempts, then carried out; the order behind it is not held up.
    ASSERT_TRUE(running.waitHandled(handler, 4)) << handler.count();
    EXPECT_EQ(handler.bodies().count(QStringLiteral("retry-order")), 3);
    EXPECT_EQ(handler.bodies().count(QStringLiteral("ok-order")), 1);
    EXPECT_EQ(log.count(QStringLiteral("goes back to the queue in 300 ms")), 2) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("rejected: its handler failed")), 0);
    running.stop();
    EXPECT_EQ(names.ready(), 0);
}

TEST(AmqpListenerTest, AMessageWaitingToBeRequeuedIsRequeuedAtStop)
{
    RisNames names;
    RecordingHandler handler;
    handler.retriesLeft = 1000;
    RunningListener running(names, Amqp::AcknowledgeSucceeded, &handler, 3600 * 1000);
    ASSERT_TRUE(running.waitConnected());
    names.publish(QStringLiteral("retry-order"));
    ASSERT_TRUE(running.waitHandled(handler, 1));
    running.stop();
    EXPECT_EQ(names.ready(), 1); // back in the queue, not dropped
    EXPECT_EQ(handler.count(), 1); // and not handed out again during the pause
}

TEST(AmqpListenerTest, AMessageWithoutAHandlerIsRejectedAndNotHandled)
{
    LogCapture log(LogLevel::Debug);
    RisNames names;
    RecordingHandler handler;
    RunningListener running(names, Amqp::AcknowledgeSucceeded, &handler);
    ASSERT_TRUE(running.waitConnected());
    // Straight into the queue through the default exchange: its routing key is the queue's name.
    ris({ QStringLiteral("publish"), QString(), names.queue, QStringLiteral("stray") });
    names.publish(QStringLiteral("ok-after-stray"));
    ASSERT_TRUE(running.waitHandled(handler, 1));
    EXPECT_EQ(handler.bodies(), QStringList({ "ok-after-stray" }));
    running.stop();
    EXPECT_EQ(names.ready(), 0);
    EXPECT_TRUE(log.text().contains(QStringLiteral("rejected: no handler for the routing key \"%1\"").arg(names.queue)))
        << log.text().toStdString();
}

TEST(AmqpListenerTest, WithoutAHandlerTheQueueKeepsItsMessages)
{
    RisNames names;
    {
        RunningListener unhandled(names, Amqp::AcknowledgeSucceeded, nullptr);
        ASSERT_TRUE(unhandled.waitConnected()); // the queue is declared and bound
        names.publish(QStringLiteral("ok-early-1"));
        names.publish(QStringLiteral("ok-early-2"));
        EXPECT_EQ(names.ready(), 2); // not consumed
    }
    EXPECT_EQ(names.ready(), 2);

    RecordingHandler handler;
    RunningListener handled(names, Amqp::AcknowledgeSucceeded, &handler);
    ASSERT_TRUE(handled.waitHandled(handler, 2));
    // Handlers run side by side on the thread pool: either may finish first.
    QStringList bodies = handler.bodies();
    bodies.sort();
    EXPECT_EQ(bodies, QStringList({ "ok-early-1", "ok-early-2" }));
}

TEST(AmqpListenerTest, MissingExchangeIsRetriedAfterAPause)
{
    LogCapture log(LogLevel::Debug);
    const QString exchange = uniqueName(QStringLiteral("pacs.ris.late."));
    const QString queue = exchange + QStringLiteral(".mwl");
    Amqp::Listener listener(brokerSettings(), Amqp::AcknowledgeSucceeded);
    listener.setReconnectPauseMs(200);
    RecordingHandler handler;
    listener.addBinding(queue, exchange, kMwl);
    listener.addHandler(kMwl, handler.handler());
    listener.startListening();
    EXPECT_TRUE(waitFor([&] { return log.text().contains(QStringLiteral("Trying reconnect to broker")); }));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Binding queue %1 failed: Server channel error 404").arg(queue)))
        << log.text().toStdString();
    EXPECT_FALSE(listener.isConnected());

    // The RIS declares its exchange later: the listener binds and consumes then.
    ris({ QStringLiteral("exchange"), exchange });
    EXPECT_TRUE(waitFor([&] { return listener.isConnected(); }));
    ris({ QStringLiteral("publish"), exchange, kMwl, QStringLiteral("ok-late") });
    EXPECT_TRUE(waitFor([&] { return handler.count() == 1; }));
    listener.requestStop();
    listener.quit();
    listener.wait();
    ris({ QStringLiteral("delete"), exchange, queue });
}

// ---- exchange service --------------------------------------------------------

TEST(ExchangeServiceTest, BrokerDownAtStartMeansThreeAttemptsAndNoConsuming)
{
    LogCapture log(LogLevel::Debug);
    ExchangeService service(brokerSettings(TestSupport::freePort()));
    EXPECT_FALSE(service.start(0));
    EXPECT_FALSE(service.listener().isRunning());
    EXPECT_EQ(log.count(QStringLiteral("Opening TCP socket failed")), ExchangeService::kConnectionAttempts)
        << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("[ERROR] Exchange Module: Connection to RabbinMQ server failed. Messages will not consumed")))
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("Trying reconnect"))); // no pause between the attempts
}

TEST(ExchangeServiceTest, ConsumesWorklistOrdersAndSurvivesABrokerRestart)
{
    PrivateBroker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    const QString exchange = QLatin1String(ExchangeService::kExchange);
    const QString queue = QLatin1String(ExchangeService::kQueue);
    ris({ QStringLiteral("exchange"), exchange }, broker.port());
    auto publish = [&](const QString &body) {
        ris({ QStringLiteral("publish"), exchange, kMwl, body }, broker.port());
    };

    LogCapture log(LogLevel::Debug);
    RecordingHandler handler;
    QSemaphore slowEntered;
    QSemaphore slowRelease;
    bool holdSlow = true;
    handler.during = [&](const QByteArray &body) {
        if (body == "ok-slow" && holdSlow) {
            holdSlow = false;
            slowEntered.release();
            slowRelease.acquire();
        }
    };
    ExchangeService service(brokerSettings(broker.port()));
    service.setMessageHandler(kMwl, handler.handler());
    service.listener().setReconnectPauseMs(500);
    ASSERT_TRUE(service.start(0));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[INFO] Exchange Module: Consuming messages from RabbitMQ")));
    ASSERT_TRUE(waitFor([&] { return service.listener().isConnected(); }));
    const Amqp::Binding binding = service.listener().bindings().value(0);
    EXPECT_EQ(binding.queue, queue);
    EXPECT_EQ(binding.exchange, exchange);
    EXPECT_EQ(binding.routingKey, kMwl);

    publish(QStringLiteral("ok-first"));
    ASSERT_TRUE(waitFor([&] { return handler.count() == 1; }));

    // An order still in its handler while the broker goes away.
    publish(QStringLiteral("ok-slow"));
    ASSERT_TRUE(slowEntered.tryAcquire(1, 30000));
    ASSERT_TRUE(broker.stop()) << broker.output().toStdString();
    EXPECT_TRUE(waitFor([&] { return !service.listener().isConnected(); }));
    EXPECT_TRUE(waitFor([&] { return log.text().contains(QStringLiteral("Trying reconnect to broker")); }));
    // The broker's shutdown closed the connection with its reason.
    EXPECT_TRUE(log.text().contains(QStringLiteral("Server connection error 320, message: CONNECTION_FORCED")))
        << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("Reconnect closed connection"))) << log.text().toStdString();

    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return service.listener().isConnected(); }, 60000));
    // Its result comes back on the new connection: not acknowledged there; the
    // broker delivers the order again instead.
    slowRelease.release();
    ASSERT_TRUE(waitFor([&] { return handler.count() == 3 && service.listener().messagesInHandling() == 0; }));
    EXPECT_EQ(handler.bodies(), QStringList({ "ok-first", "ok-slow", "ok-slow" }));
    EXPECT_TRUE(log.text().contains(QStringLiteral("came from an earlier connection"))) << log.text().toStdString();

    publish(QStringLiteral("ok-after-restart"));
    ASSERT_TRUE(waitFor([&] { return handler.count() == 4 && service.listener().messagesInHandling() == 0; }));
    service.stop();
    EXPECT_TRUE(log.text().contains(QStringLiteral("[INFO] Exchange Module: Consuming stopped")));
    EXPECT_FALSE(service.listener().isRunning());
    EXPECT_EQ(ris({ QStringLiteral("count"), queue }, broker.port()).toInt(-1), 0);
    // Acknowledgements only ever went to tags of their own connection.
    EXPECT_FALSE(log.text().contains(QStringLiteral("PRECONDITION_FAILED"))) << log.text().toStdString();
}
