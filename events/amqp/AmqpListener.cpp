/*
 * Runs a consumer loop in which one timer-driven step either connects, or sends due
 * acknowledgements and then waits for one delivery. A delivery leaves as a thread pool job; its
 * result comes back through a watcher's signal and queues the answer that a later step sends.
 * m_listenMutex is the outermost lock and keeps a step and quit() apart, m_acknowledgementMutex
 * guards the pending answers, connected flag and generation, and m_stopMutex guards the stop flag.
 * Bindings and handlers are read without a lock.
 */
#include "events/amqp/AmqpListener.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <amqp_framing.h>

namespace Amqp {

namespace {

// Makes a deep copy, because the library's bytes go away with the envelope while a handler job may
// still be reading.
QByteArray toBytes(const amqp_bytes_t &bytes)
{
    return QByteArray(static_cast<const char *>(bytes.bytes), int(bytes.len));
}

QString reconnectReason(int status)
{
    switch (status) {
    case AMQP_STATUS_UNEXPECTED_STATE:
        return QStringLiteral("Reconnect cause unexpected state");
    case AMQP_STATUS_SOCKET_ERROR:
        return QStringLiteral("Reconnect closed socket");
    case AMQP_STATUS_CONNECTION_CLOSED:
        return QStringLiteral("Reconnect closed connection");
    default:
        return QStringLiteral("Reconnect with unknown error");
    }
}

} // namespace

Listener::Listener(const ConnectionSettings &settings, quint8 acknowledgementPolicy, QObject *parent)
    : QThread(parent), m_connection(settings), m_settings(settings), m_policy(acknowledgementPolicy)
{
    qRegisterMetaType<MessageHandlerResult>();
    m_clock.start();
}

Listener::~Listener()
{
    // The order matters: the stop request wakes a reconnection pause, which holds m_listenMutex.
    // quit() needs that mutex and would otherwise block until the pause ran out, 10 s by default.
    requestStop();
    quit();
    wait();
}

void Listener::addBinding(const QString &queue, const QString &exchange, const QString &routingKey)
{
    m_bindings.append(Binding { queue, exchange, routingKey });
}

void Listener::addHandler(const QString &routingKey, const MessageHandler &handler)
{
    m_handlers.insert(routingKey, handler);
}

bool Listener::hasHandler(const QString &routingKey) const
{
    return m_handlers.contains(routingKey);
}

void Listener::startListening()
{
    {
        QMutexLocker locker(&m_stopMutex);
        m_stopRequested = false;
    }
    start();
}

void Listener::requestStop()
{
    QMutexLocker locker(&m_stopMutex);
    m_stopRequested = true;
    m_stopCondition.wakeAll();
}

bool Listener::isStopRequested() const
{
    QMutexLocker locker(&m_stopMutex);
    return m_stopRequested;
}

bool Listener::isConnected() const
{
    QMutexLocker locker(&m_acknowledgementMutex);
    return m_connected;
}

void Listener::run()
{
    QObject jobs; // watchers of handler jobs still running go with it
    // Created on this thread, so that the watchers dispatch() parents to it belong here too; the
    // Listener itself belongs to the thread that created it.
    m_jobs = &jobs;
    QTimer timer;
    m_stepTimer = &timer;
    // The timer (and so every step) belongs to this thread.
    connect(&timer, &QTimer::timeout, &timer, [this] { listen(); });
    timer.start(kListenIntervalMs);
    // A stop that came before the event loop ran is seen by the first step.
    exec();
    timer.stop();
    quit(); // the connection, when a stop ended the loop before quit() did
    m_stepTimer = nullptr;
    m_jobs = nullptr;
}

// Waits for a running step to end. QThread::quit() is not virtual, so a call through a QThread
// pointer skips the closing here, which run() then makes up for.
void Listener::quit()
{
    QMutexLocker locker(&m_listenMutex);
    if (isConnected()) {
        // Handled messages are not delivered again after a restart; those
        // waiting to be requeued go back now.
        sendAcknowledgements(true);
        // Locked only now, because isConnected() and sendAcknowledgements() take this
        // non-recursive mutex themselves.
        QMutexLocker acknowledgementLocker(&m_acknowledgementMutex);
        m_connection.close(m_settings.channel);
        m_connected = false;
    }
    QThread::quit();
}

void Listener::listen()
{
    QMutexLocker locker(&m_listenMutex);
    if (isStopRequested()) {
        // Not quit(): it would lock m_listenMutex, which this step already holds, and hang. run()
        // calls it once exec() has returned.
        exit();
        return;
    }
    if (!isConnected()) {
        setStepInterval(kListenIntervalMs);
        connectAndSetUp();
        return;
    }
    sendAcknowledgements();

    // Handlers at work: come back soon to acknowledge them (their results
    // reach this thread between steps).
    const bool handling = messagesInHandling() > 0;
    amqp_connection_state_t state = m_connection.state();
    // Lets the library recycle the memory of frames already handled, which would otherwise pile up
    // while the connection lives.
    amqp_maybe_release_buffers(state);
    amqp_envelope_t envelope;
    // In microseconds: 200 while handlers run, else 100 * 1000 = 100000. tv_usec has to stay below
    // 1000000, so kConsumeTimeoutMs must be under 1000.
    timeval timeout { 0, handling ? kBusyConsumeTimeoutUs : kConsumeTimeoutMs * 1000 };
    const amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &timeout, 0);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        dispatch(envelope);
        amqp_destroy_envelope(&envelope);
        // With interval 0 the timer fires again once the event loop has delivered its waiting
        // events, so finished handlers still get their turn between steps.
        setStepInterval(0); // more may be waiting
        return;
    }
    const int status
        = reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? reply.library_error : int(AMQP_STATUS_UNEXPECTED_STATE);
    if (status == AMQP_STATUS_TIMEOUT) {
        setStepInterval(messagesInHandling() > 0 ? 0 : kListenIntervalMs);
        return;
    }
    setStepInterval(kListenIntervalMs);
    reconnectAfter(status == AMQP_STATUS_UNEXPECTED_STATE ? readUnexpectedFrame() : status);
}

// Reads the frame that amqp_consume_message() left in place and answers a close from the broker.
// Whatever it returns, the caller reconnects; the value only picks the log text.
int Listener::readUnexpectedFrame()
{
    // Something other than a delivery came: the broker closing the channel or
    // the connection (at its shutdown, for example) says why.
    amqp_connection_state_t state = m_connection.state();
    amqp_frame_t frame;
    timeval noWait { 0, 0 };
    if (amqp_simple_wait_frame_noblock(state, &frame, &noWait) != AMQP_STATUS_OK
        || frame.frame_type != AMQP_FRAME_METHOD)
        return AMQP_STATUS_UNEXPECTED_STATE;
    amqp_rpc_reply_t reply {};
    // Presented as a server exception so that replyErrorText() can word the broker's reason.
    reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
    reply.reply = frame.payload.method;
    switch (frame.payload.method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        qWarning().noquote() << replyErrorText(reply);
        amqp_connection_close_ok_t closeOk {};
        // Connection methods travel on channel 0, while a channel's close is answered on that
        // channel.
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &closeOk);
        return AMQP_STATUS_CONNECTION_CLOSED;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        qWarning().noquote() << replyErrorText(reply);
        amqp_channel_close_ok_t closeOk {};
        amqp_send_method(state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
        break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
        qWarning().noquote() << "The broker cancelled the consumer";
        break;
    default:
        break;
    }
    return AMQP_STATUS_UNEXPECTED_STATE;
}

void Listener::connectAndSetUp()
{
    bool ready = m_connection.open(m_settings);
    for (int i = 0; ready && i < m_bindings.size(); ++i)
        ready = setUpBinding(m_bindings.at(i));
    if (ready) {
        // Reached only when all bindings are in place. Tags start anew with each connection, so a
        // result dispatched under generation 1 that returns when this is 2 no longer matches, and
        // messageHandled() drops it.
        QMutexLocker locker(&m_acknowledgementMutex);
        m_connected = true;
        ++m_generation;
        m_pending.clear(); // tags of an earlier connection are void
        return;
    }
    m_connection.close(m_settings.channel);
    qInfo().noquote() << "Trying reconnect to broker";
    pause(m_reconnectPauseMs);
}

bool Listener::setUpBinding(const Binding &binding)
{
    amqp_connection_state_t state = m_connection.state();
    const amqp_channel_t channel = amqp_channel_t(m_settings.channel);
    // amqp_cstring_bytes() only points into these arrays, so they have to live until the last call
    // that uses them.
    const QByteArray queue = binding.queue.toUtf8();
    const QByteArray exchange = binding.exchange.toUtf8();
    const QByteArray routingKey = binding.routingKey.toUtf8();

    // Flags: not passive, durable, not exclusive, not deleted automatically. A queue that exists
    // with other properties makes the broker refuse and close the channel, so each call is checked
    // before the next is sent.
    amqp_queue_declare(state, channel, amqp_cstring_bytes(queue.constData()), 0, 1, 0, 0, amqp_empty_table);
    if (!checkReply(state, QStringLiteral("Declaring queue %1").arg(binding.queue)))
        return false;
    amqp_queue_bind(state, channel, amqp_cstring_bytes(queue.constData()), amqp_cstring_bytes(exchange.constData()),
                    amqp_cstring_bytes(routingKey.constData()), amqp_empty_table);
    if (!checkReply(state, QStringLiteral("Binding queue %1").arg(binding.queue)))
        return false;
    // In RabbitMQ this applies separately to each consumer started later on the channel, so it has
    // to precede the consume call. Two consumed queues can have 16 messages outstanding.
    amqp_basic_qos(state, channel, 0, kPrefetchCount, 0);
    if (!checkReply(state, QStringLiteral("Setting qos for queue %1").arg(binding.queue)))
        return false;
    // Without a handler the queue keeps its messages for a later consumer.
    if (!hasHandler(binding.routingKey))
        return true;
    // The routing key doubles as the consumer tag, which must be unique on a channel, so consumed
    // bindings cannot share one. The second 0 is no_ack: the broker waits for an answer to each
    // message.
    amqp_basic_consume(state, channel, amqp_cstring_bytes(queue.constData()),
                       amqp_cstring_bytes(routingKey.constData()), 0, 0, 0, amqp_empty_table);
    return checkReply(state, QStringLiteral("Consuming in the queue %1").arg(binding.queue));
}

// A requeue noted at 12000 ms with a pause of 5000 is due at 17000. Steps before that carry it
// over in later, while quit() passes all and sends it at once.
void Listener::sendAcknowledgements(bool all)
{
    QMutexLocker locker(&m_acknowledgementMutex);
    const amqp_channel_t channel = amqp_channel_t(m_settings.channel);
    const qint64 now = m_clock.elapsed();
    QList<Acknowledgement> later;
    for (const Acknowledgement &acknowledgement : qAsConst(m_pending)) {
        if (!all && acknowledgement.dueMs > now) {
            later.append(acknowledgement);
            continue;
        }
        const bool accept = acknowledgement.kind == Acknowledgement::Accept;
        // Answers one tag per call (multiple is 0), since handlers can finish in another order
        // than their messages came.
        const int status = accept ? amqp_basic_ack(m_connection.state(), channel, acknowledgement.deliveryTag, 0)
                                  : amqp_basic_reject(m_connection.state(), channel, acknowledgement.deliveryTag,
                                                      acknowledgement.kind == Acknowledgement::Requeue);
        if (status != AMQP_STATUS_OK)
            qWarning().noquote() << (accept ? "Acknowledging" : "Rejecting") << "message"
                                 << acknowledgement.deliveryTag << "failed:" << libraryErrorText(status);
    }
    m_pending = later;
}

void Listener::dispatch(const amqp_envelope_t &envelope)
{
    const QString routingKey = QString::fromUtf8(toBytes(envelope.routing_key));
    const quint64 deliveryTag = envelope.delivery_tag;
    const MessageHandler handler = m_handlers.value(routingKey);
    if (!handler) {
        reject(deliveryTag, QStringLiteral("no handler for the routing key \"%1\"").arg(routingKey));
        return;
    }
    const QByteArray body = toBytes(envelope.message.body);
    const bool hasHeaders = envelope.message.properties._flags & AMQP_BASIC_HEADERS_FLAG;
    const QString hash
        = QString::fromUtf8(hasHeaders ? makeMessageHash(envelope.message.properties.headers) : makeMessageHash());
    qDebug().noquote() << QStringLiteral("Consumed message with tag ") + routingKey + QStringLiteral(" delivery tag: ")
            + QString::number(deliveryTag) + QStringLiteral(" hash: ") + hash;

    quint64 generation;
    {
        QMutexLocker locker(&m_acknowledgementMutex);
        generation = m_generation;
    }
    m_inHandling.ref();
    auto *watcher = new QFutureWatcher<MessageHandlerResult>(m_jobs);
    // Connected before setFuture(), so that a job finishing at once is not missed. The watcher as
    // context makes the lambda run on the listener's thread.
    connect(watcher, &QFutureWatcherBase::finished, watcher, [this, watcher, generation, deliveryTag] {
        messageHandled(generation, deliveryTag, watcher->result());
        watcher->deleteLater();
    });
    // The job holds copies and neither this nor the envelope, so it can run on after the step or
    // the connection has ended.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [handler, deliveryTag, body, hash] {
        return handler(qint64(deliveryTag), body, hash);
    }));
}

void Listener::reject(quint64 deliveryTag, const QString &why)
{
    qWarning().noquote() << QStringLiteral("Message with delivery tag %1 rejected: %2").arg(deliveryTag).arg(why);
    const int status = amqp_basic_reject(m_connection.state(), amqp_channel_t(m_settings.channel), deliveryTag, 0);
    if (status != AMQP_STATUS_OK)
        qWarning().noquote() << "Rejecting message" << deliveryTag << "failed:" << libraryErrorText(status);
}

void Listener::messageHandled(quint64 generation, quint64 deliveryTag, const MessageHandlerResult &result)
{
    qDebug().noquote() << QStringLiteral("Message with delivery tag ") + QString::number(deliveryTag)
            + QStringLiteral(" handled ")
            + (result.success ? QStringLiteral("successfully") : QStringLiteral("unsuccess"));
    QMutexLocker locker(&m_acknowledgementMutex);
    // Comes before the generation check, since jobs of earlier connections were counted as well.
    m_inHandling.deref();
    if (generation != m_generation) {
        // Its delivery tag belongs to a closed connection; the broker redelivers the message.
        qDebug().noquote() << "Message with delivery tag" << deliveryTag << "came from an earlier connection";
        return;
    }
    const qint64 now = m_clock.elapsed();
    // Under AcknowledgeHandled a failure is accepted too, and retryLater has no effect.
    if (m_policy == AcknowledgeHandled || (m_policy == AcknowledgeSucceeded && result.success)) {
        m_pending.append(Acknowledgement { deliveryTag, Acknowledgement::Accept, now });
    } else if (m_policy == AcknowledgeSucceeded && result.retryLater) {
        qWarning().noquote() << QStringLiteral("Message with delivery tag %1 goes back to the queue in %2 ms: its "
                                               "handler could not carry it out now")
                                    .arg(deliveryTag)
                                    .arg(m_requeuePauseMs);
        m_pending.append(Acknowledgement { deliveryTag, Acknowledgement::Requeue, now + m_requeuePauseMs });
    } else if (m_policy == AcknowledgeSucceeded) {
        qWarning().noquote()
            << QStringLiteral("Message with delivery tag %1 rejected: its handler failed").arg(deliveryTag);
        m_pending.append(Acknowledgement { deliveryTag, Acknowledgement::Drop, now });
    }
}

void Listener::reconnectAfter(int status)
{
    qWarning().noquote() << libraryErrorText(status);
    qInfo().noquote() << reconnectReason(status);
    QMutexLocker locker(&m_acknowledgementMutex);
    // m_pending and m_generation stay as they are: a result arriving before the next connection is
    // still queued, then cleared by connectAndSetUp(). Nothing sends it in between, as sending
    // needs m_connected.
    m_connected = false;
    m_connection.close(m_settings.channel);
}

void Listener::setStepInterval(int milliseconds)
{
    if (m_stepTimer && m_stepTimer->interval() != milliseconds)
        m_stepTimer->setInterval(milliseconds);
}

void Listener::pause(int milliseconds)
{
    QMutexLocker locker(&m_stopMutex);
    // Tested under the mutex that requestStop() locks, so a wake cannot slip in between test and
    // wait. A negative pause counts as 0, since ulong would turn it into a huge one.
    if (!m_stopRequested)
        m_stopCondition.wait(&m_stopMutex, ulong(qMax(0, milliseconds)));
}

} // namespace Amqp
