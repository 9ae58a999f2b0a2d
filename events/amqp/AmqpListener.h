#pragma once

#include "events/amqp/AmqpConnection.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <functional>

class QTimer;

namespace Amqp {

// What a message handler reports: the delivery tag it was given and whether
// it carried the message out.
struct MessageHandlerResult
{
    qint64 deliveryTag = 0;
    bool success = false;
    // A failure of the handler's side (its database was out of reach, say),
    // not of the message: the message is given back to the queue after a
    // pause instead of being dropped, so it waits until it can be carried out.
    bool retryLater = false;
};

// Handles one consumed message on Qt's global thread pool: (delivery tag,
// body, hash) -> result. The hash is the sender's "hash" header, or a new value.
using MessageHandler
    = std::function<MessageHandlerResult(qint64 deliveryTag, const QByteArray &body, const QString &hash)>;

// A durable queue bound to an exchange with a routing key.
struct Binding
{
    QString queue;
    QString exchange;
    QString routingKey;
};

// What happens to a handled message.
enum AcknowledgementPolicy : quint8 {
    AcknowledgeHandled = 1, // acknowledge every handled message
    AcknowledgeSucceeded = 2, // acknowledge a success, reject a failure
    // any other value: never acknowledge
};

// Consumes messages from the broker on its own thread and hands each to the
// handler of its routing key.
//
// Every 100 ms the thread runs one listen step: (re)connect and set up the
// bindings when not connected (pausing after a failed attempt), else send the
// pending acknowledgements and wait up to 100 ms for one delivery. While
// deliveries come or handlers run, steps follow each other at once and wait
// only 0.2 ms, so that finished handlers are acknowledged (freeing their
// prefetch slots) without delay and a full queue drains at the handlers' pace. A delivery
// goes to its handler on the global thread pool; when the handler is done, its
// message is acknowledged (or rejected) at the next step, over the same
// connection only: results that come back after a reconnection are dropped,
// since the broker redelivers those messages anyway.
//
// A message whose routing key has no handler, or one that a handler refused
// under AcknowledgeSucceeded, is rejected without requeueing, so it never
// holds a prefetch slot; one whose handler asked to retry it later is rejected
// with requeueing after the requeue pause (it holds its slot meanwhile). A binding whose routing key has no handler is set up
// (the queue keeps collecting messages) but not consumed from.
class Listener : public QThread
{
    Q_OBJECT

public:
    static constexpr int kListenIntervalMs = 100;
    static constexpr int kConsumeTimeoutMs = 100;
    static constexpr int kBusyConsumeTimeoutUs = 200;
    static constexpr int kReconnectPauseMs = 10000;
    static constexpr int kPrefetchCount = 8;
    static constexpr int kRequeuePauseMs = 5000;

    Listener(const ConnectionSettings &settings, quint8 acknowledgementPolicy, QObject *parent = nullptr);
    // Stops the thread and waits for it.
    ~Listener() override;

    // Before the thread starts; not changed while it runs.
    void addBinding(const QString &queue, const QString &exchange, const QString &routingKey);
    void addHandler(const QString &routingKey, const MessageHandler &handler);
    bool hasHandler(const QString &routingKey) const;
    QList<Binding> bindings() const { return m_bindings; }
    quint8 acknowledgementPolicy() const { return m_policy; }

    // Clears an earlier stop request and starts the thread.
    void startListening();
    // Later listen steps end the thread, and a reconnection pause ends early.
    void requestStop();
    bool isStopRequested() const;
    bool isConnected() const;
    // Messages handed to a handler whose result has not come back yet.
    int messagesInHandling() const { return m_inHandling.loadAcquire(); }
    // The pause after a failed connection attempt (kReconnectPauseMs).
    void setReconnectPauseMs(int milliseconds) { m_reconnectPauseMs = milliseconds; }
    // The pause before a message to retry later goes back to the queue (kRequeuePauseMs).
    void setRequeuePauseMs(int milliseconds) { m_requeuePauseMs = milliseconds; }

public slots:
    // One step; runs on the listener's thread (its timer calls it).
    void listen();
    // Sends the acknowledgements still pending, closes the connection when
    // connected and ends the thread's event loop. Callable from any thread.
    void quit();

protected:
    void run() override;

private:
    struct Acknowledgement
    {
        enum Kind { Accept, Drop, Requeue }; // basic.ack, basic.reject without or with requeue
        quint64 deliveryTag;
        Kind kind;
        qint64 dueMs; // on m_clock: not sent before
    };

    void connectAndSetUp();
    bool setUpBinding(const Binding &binding);
    // Those that are due; all of them when the connection is about to close.
    void sendAcknowledgements(bool all = false);
    void dispatch(const amqp_envelope_t &envelope);
    void reject(quint64 deliveryTag, const QString &why);
    // The status to report for a frame other than a delivery.
    int readUnexpectedFrame();
    void reconnectAfter(int status);
    // Called on the listener's thread when a handler job finished.
    void messageHandled(quint64 generation, quint64 deliveryTag, const MessageHandlerResult &result);
    void pause(int milliseconds);
    // The interval of the listen steps: 0 while busy, else kListenIntervalMs.
    void setStepInterval(int milliseconds);

    Connection m_connection;
    const ConnectionSettings m_settings;
    const quint8 m_policy;
    QList<Binding> m_bindings;
    QMap<QString, MessageHandler> m_handlers;
    int m_reconnectPauseMs = kReconnectPauseMs;
    int m_requeuePauseMs = kRequeuePauseMs;
    QElapsedTimer m_clock;

    QObject *m_jobs = nullptr; // parent of the watchers of running handler jobs; lives in run()
    QTimer *m_stepTimer = nullptr; // calls listen(); lives in run()

    mutable QMutex m_acknowledgementMutex;
    QList<Acknowledgement> m_pending;
    bool m_connected = false;
    quint64 m_generation = 0; // counts connections; results of earlier ones are void
    QAtomicInt m_inHandling;

    mutable QMutex m_stopMutex;
    QWaitCondition m_stopCondition;
    bool m_stopRequested = false;

    QMutex m_listenMutex;
};

} // namespace Amqp

Q_DECLARE_METATYPE(Amqp::MessageHandlerResult)
