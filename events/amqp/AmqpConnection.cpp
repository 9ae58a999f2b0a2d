/*
 * Drives one rabbitmq-c connection through its stages: socket, login, then channel, with close
 * undoing them in reverse. Two flags record which stages the broker still holds open, so that
 * close sends only the farewells that can be answered. Publishing uses a fresh connection for each
 * message: it opens, switches the channel to confirms, sends, waits for the broker's verdict and
 * closes again. The free functions at the end turn replies and status codes into results and log
 * text, and read or create the hash that travels in a message's headers.
 */
#include "events/amqp/AmqpConnection.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QUuid>

#include <amqp_tcp_socket.h>

#include <cstring>

namespace Amqp {

namespace {

// These three are proposals made at login, which the broker may lower. The frame limit of 131072
// bytes is 128 KiB.
constexpr int kChannelMax = 2047;
constexpr int kFrameMax = 131072;
constexpr int kHeartbeatSeconds = 120;
// A broker that accepts the TCP connection but never answers must not hold
// the caller forever.
constexpr int kConnectTimeoutSeconds = 15;
constexpr int kRpcTimeoutSeconds = 30;
// The budget for the whole wait, not for each frame.
constexpr int kConfirmTimeoutMs = 30000;

// Points into the array without copying, so the array must outlive every use of the result. The
// const_cast is needed because amqp_bytes_t has only a non-const pointer; the bytes are just read
// when sending.
amqp_bytes_t bytesOf(const QByteArray &bytes)
{
    amqp_bytes_t result;
    result.len = size_t(bytes.size());
    result.bytes = const_cast<char *>(bytes.constData());
    return result;
}

// AMQP strings carry a length and no terminating zero, so the length has to be passed on.
QString textOf(const amqp_bytes_t &bytes)
{
    return QString::fromUtf8(static_cast<const char *>(bytes.bytes), int(bytes.len));
}

// Gives a close method that arrived as an ordinary frame the shape replyErrorText expects. The
// decoded arguments are shared with the frame, not copied.
amqp_rpc_reply_t serverException(const amqp_method_t &method)
{
    amqp_rpc_reply_t reply {};
    reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
    reply.reply = method;
    return reply;
}

// 1500 ms becomes 1 s and 500000 µs.
timeval toTimeval(int milliseconds)
{
    timeval value;
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
    return value;
}

} // namespace

Connection::Connection(const ConnectionSettings &settings) : m_settings(settings) { }

Connection::~Connection()
{
    // Frees the memory and the socket without the closing handshake; for an orderly end, close has
    // to be called first.
    release();
}

void Connection::release()
{
    // Destroying the state also frees the socket attached to it. Resetting the pointer makes a
    // second call do nothing here.
    if (m_state)
        amqp_destroy_connection(m_state);
    m_state = nullptr;
    m_loggedIn = false;
    m_channelOpen = false;
}

// On failure the half-open state stays allocated, with m_failedStage naming the step that failed.
// The next close, open or the destructor frees it.
bool Connection::open(const ConnectionSettings &settings)
{
    close(); // a connection still open is ended properly first
    m_settings = settings;
    // The stage is set before its step is tried, so each early return leaves the right one behind.
    m_failedStage = Stage::Tcp;
    m_state = amqp_new_connection();
    // The new socket belongs to the connection state and is never freed on its own.
    amqp_socket_t *socket = m_state ? amqp_tcp_socket_new(m_state) : nullptr;
    if (!socket) {
        qCritical().noquote() << "Creating TCP socket failed";
        return false;
    }
    timeval connectTimeout = toTimeval(kConnectTimeoutSeconds * 1000);
    if (amqp_socket_open_noblock(socket, settings.host.toLocal8Bit().constData(), settings.port, &connectTimeout)
        != AMQP_STATUS_OK) {
        qCritical().noquote() << "Opening TCP socket failed";
        return false;
    }
    timeval rpcTimeout = toTimeval(kRpcTimeoutSeconds * 1000);
    amqp_set_rpc_timeout(m_state, &rpcTimeout);
    m_failedStage = Stage::Login;

    // The second argument of amqp_login is the virtual host, so settings.url is used as its name
    // and not as the address to connect to.
    const amqp_rpc_reply_t login = amqp_login(
        m_state, settings.url.toLocal8Bit().constData(), kChannelMax, kFrameMax, kHeartbeatSeconds,
        AMQP_SASL_METHOD_PLAIN, settings.user.toLocal8Bit().constData(), settings.password.toLocal8Bit().constData());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        qCritical().noquote() << "Rabbit login failed: " + replyErrorText(login);
        return false;
    }
    // From here on close has to say goodbye to the broker, even if opening the channel fails.
    m_loggedIn = true;
    m_failedStage = Stage::Channel;

    amqp_channel_open(m_state, amqp_channel_t(settings.channel));
    // amqp_get_rpc_reply reports on the latest call only, so it must come before any other
    // request.
    const amqp_rpc_reply_t channel = amqp_get_rpc_reply(m_state);
    if (channel.reply_type != AMQP_RESPONSE_NORMAL) {
        qCritical().noquote() << "Open channel failed: " + replyErrorText(channel);
        return false;
    }
    m_channelOpen = true;
    m_failedStage = Stage::None;
    return true;
}

// The channel must be the one that was opened. A failed farewell is logged but stops nothing: the
// state is released in any case.
void Connection::close(int channel)
{
    if (!m_state)
        return;
    // Steps the broker already ended (or that never began) are skipped.
    if (m_channelOpen)
        checkReply(amqp_channel_close(m_state, amqp_channel_t(channel), AMQP_REPLY_SUCCESS),
                   QStringLiteral("Closing channel"));
    // The channel goes first, because closing the connection ends its channels too.
    if (m_loggedIn)
        checkReply(amqp_connection_close(m_state, AMQP_REPLY_SUCCESS), QStringLiteral("Closing connection"));
    release();
}

// Without this mode the broker sends no acknowledgement for a publish, and waitForConfirm would
// run into its timeout.
bool Connection::selectConfirms()
{
    amqp_confirm_select(m_state, amqp_channel_t(m_settings.channel));
    return checkReply(m_state, QStringLiteral("Selecting publisher confirms"));
}

bool Connection::publish(const QString &exchange, const QString &body, const QString &routingKey,
                         const QByteArray &hash)
{
    // If opening fails, selectConfirms is not tried. close then ends whatever stages were reached.
    if (!open(m_settings) || !selectConfirms()) {
        close();
        return false;
    }
    // The entry and the hash bytes are only pointed to by the properties, so both must live until
    // the publish call returns. The receiving side finds the value again through makeMessageHash
    // by the key "hash".
    amqp_table_entry_t hashEntry;
    hashEntry.key = amqp_cstring_bytes("hash");
    hashEntry.value.kind = AMQP_FIELD_KIND_UTF8;
    hashEntry.value.value.bytes = bytesOf(hash);

    amqp_basic_properties_t properties {};
    // Only properties whose flag is set are sent; a new property needs its flag here as well.
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2; // persistent
    properties.headers.num_entries = 1;
    properties.headers.entries = &hashEntry;

    const QByteArray exchangeBytes = exchange.toUtf8();
    const QByteArray routingKeyBytes = routingKey.toUtf8();
    const QByteArray bodyBytes = body.toUtf8();
    // The two zeros are the mandatory and immediate flags. With mandatory off, the broker does not
    // report a message that no queue is bound for, so a confirm means the broker took it, not that
    // a queue holds it.
    const int status = amqp_basic_publish(m_state, amqp_channel_t(m_settings.channel), bytesOf(exchangeBytes),
                                          bytesOf(routingKeyBytes), 0, 0, &properties, bytesOf(bodyBytes));
    // AMQP_STATUS_OK says only that the message was handed to the connection; the broker's verdict
    // follows in waitForConfirm.
    bool published = status == AMQP_STATUS_OK;
    if (!published)
        qWarning().noquote() << "Publishing message failed: " + libraryErrorText(status);
    else
        published = waitForConfirm();
    close();
    return published;
}

// A message counts as published only once the broker confirmed it: a missing
// exchange closes the channel instead, which basic.publish cannot see.
bool Connection::waitForConfirm()
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // After 12000 ms of unrelated frames 18000 ms remain. At zero or below, the wait is
        // skipped and treated as a timeout, and qMax keeps the timeval from going negative.
        const int remaining = int(kConfirmTimeoutMs - timer.elapsed());
        timeval timeout = toTimeval(qMax(0, remaining));
        amqp_frame_t frame;
        const int status
            = remaining > 0 ? amqp_simple_wait_frame_noblock(m_state, &frame, &timeout) : int(AMQP_STATUS_TIMEOUT);
        if (status != AMQP_STATUS_OK) {
            qWarning().noquote() << "Publishing message failed: " + libraryErrorText(status);
            // After a plain timeout the flags stay, as the connection may still answer close.
            // After other errors close must not wait for a reply that cannot come.
            if (status != AMQP_STATUS_TIMEOUT)
                m_channelOpen = m_loggedIn = false; // the connection is gone
            return false;
        }
        // Frames that carry no method cannot hold the verdict.
        if (frame.frame_type != AMQP_FRAME_METHOD)
            continue;
        switch (frame.payload.method.id) {
        // One message is published per connection, so the acknowledgement can only be for it and
        // the delivery tag need not be compared.
        case AMQP_BASIC_ACK_METHOD:
            return true;
        case AMQP_BASIC_NACK_METHOD:
            qWarning().noquote() << "Publishing message failed: the broker did not accept the message";
            return false;
        // The protocol wants a close-ok in answer. The connection itself survives, so m_loggedIn
        // stays set and close still ends it properly.
        case AMQP_CHANNEL_CLOSE_METHOD: {
            qWarning().noquote() << "Publishing message failed: "
                    + replyErrorText(serverException(frame.payload.method));
            amqp_channel_close_ok_t closeOk {};
            amqp_send_method(m_state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
            m_channelOpen = false;
            return false;
        }
        // Connection methods travel on channel 0. Nothing is left to close after this, so both
        // flags drop.
        case AMQP_CONNECTION_CLOSE_METHOD: {
            qWarning().noquote() << "Publishing message failed: "
                    + replyErrorText(serverException(frame.payload.method));
            amqp_connection_close_ok_t closeOk {};
            amqp_send_method(m_state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &closeOk);
            m_channelOpen = m_loggedIn = false;
            return false;
        }
        default:
            break;
        }
    }
}

// An empty what keeps a failure out of the log; the result is the same.
bool checkReply(const amqp_rpc_reply_t &reply, const QString &what)
{
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    if (!what.isEmpty())
        qCritical().noquote() << what + QStringLiteral(" failed: ") + replyErrorText(reply);
    return false;
}

// Judges the latest request on the connection. A null connection counts as a missing reply and
// therefore fails.
bool checkReply(amqp_connection_state_t connection, const QString &what)
{
    amqp_rpc_reply_t reply {};
    reply.reply_type = AMQP_RESPONSE_NONE;
    return checkReply(connection ? amqp_get_rpc_reply(connection) : reply, what);
}

// Id128 gives 32 hex digits without braces or hyphens.
QByteArray makeMessageHash()
{
    return QUuid::createUuid().toByteArray(QUuid::Id128);
}

// Returns a copy of the bytes, so the result outlives the message. Headers without a usable hash
// get a new random one, so two calls on them give different values.
QByteArray makeMessageHash(const amqp_table_t &headers)
{
    for (int i = 0; i < headers.num_entries; ++i) {
        const amqp_table_entry_t &entry = headers.entries[i];
        // The length is compared first, so memcmp never reads past a shorter key.
        const bool isHash = entry.key.len == 4 && std::memcmp(entry.key.bytes, "hash", 4) == 0;
        if (isHash && (entry.value.kind == AMQP_FIELD_KIND_UTF8 || entry.value.kind == AMQP_FIELD_KIND_BYTES))
            return QByteArray(static_cast<const char *>(entry.value.value.bytes.bytes),
                              int(entry.value.value.bytes.len));
    }
    return makeMessageHash();
}

QString replyErrorText(const amqp_rpc_reply_t &reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NONE:
        return QStringLiteral("Missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return QString::fromUtf8(amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The method id decides what decoded points to, so each cast must stay under its own case.
        switch (reply.reply.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto *close = static_cast<const amqp_connection_close_t *>(reply.reply.decoded);
            return QStringLiteral("Server connection error %1, message: %2")
                .arg(close->reply_code)
                .arg(textOf(close->reply_text));
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto *close = static_cast<const amqp_channel_close_t *>(reply.reply.decoded);
            return QStringLiteral("Server channel error %1, message: %2")
                .arg(close->reply_code)
                .arg(textOf(close->reply_text));
        }
        default:
            // Printed in hex, with the class in the upper 16 bits and the method in the lower:
            // 14000b is class 20, method 11.
            return QStringLiteral("Unknown server error, method id %1").arg(reply.reply.id, 0, 16);
        }
    default:
        // A normal reply has no error text.
        return {};
    }
}

// Covers the rabbitmq-c status codes, which come in three blocks: general from -1, TCP from -256
// and SSL from -512.
QString libraryErrorText(int status)
{
    switch (status) {
    case 0:
        return QStringLiteral("Operation successful");
    case -1:
        return QStringLiteral("Memory allocation failed");
    case -2:
        return QStringLiteral("Incorrect or corrupt data was received from the broker");
    case -3:
        return QStringLiteral("An unknown AMQP class was received");
    case -4:
        return QStringLiteral("An unknown AMQP method was received");
    case -5:
        return QStringLiteral("Unable to resolve the hostname");
    case -6:
        return QStringLiteral("The broker advertised an incompaible AMQP version");
    case -7:
        return QStringLiteral("The connection to the broker has been closed");
    case -8:
        return QStringLiteral("Malformed AMQP URL");
    case -9:
        return QStringLiteral("A socket error occurred");
    case -10:
        return QStringLiteral("An invalid parameter was passed into the function");
    case -11:
        return QStringLiteral("The amqp_table_t object cannot be serialized because the output buffer is too small");
    case -12:
        return QStringLiteral("The wrong method was received");
    case -13:
        return QStringLiteral("Operation timed out");
    case -14:
        return QStringLiteral("The underlying system timer facility failed");
    case -15:
        return QStringLiteral("Timed out waiting for heartbeat");
    case -16:
        return QStringLiteral("Unexpected protocol state");
    case -17:
        return QStringLiteral("Underlying socket is closed");
    case -18:
        return QStringLiteral("Underlying socket is already open");
    case -19:
        return QStringLiteral("Broker does not support the requested SASL mechanism");
    case -20:
        return QStringLiteral("Parameter is unsupported in this version");
    case -21:
    // These three lie one past the last status of each block and mark its end.
    case -258:
    case -517:
        return QStringLiteral("Internal value");
    case -256:
        return QStringLiteral("A generic TCP error occurred");
    case -257:
        return QStringLiteral("An error occurred trying to initialize the socket library");
    case -512:
        return QStringLiteral("A generic SSL error occurred");
    case -513:
        return QStringLiteral("SSL validation of hostname against peer certificate failed");
    case -514:
        return QStringLiteral("SSL validation of peer certificate failed");
    case -515:
        return QStringLiteral("SSL handshake failed");
    case -516:
        return QStringLiteral("SSL setting engine failed");
    default:
        // An unlisted code gives an empty text, so the log line ends after its prefix.
        return {};
    }
}

} // namespace Amqp
