#pragma once

#include <QByteArray>
#include <QString>

#include <amqp.h>

namespace Amqp {

// Where and as whom the system talks to its broker.
struct ConnectionSettings
{
    QString host;
    int port = 5672;
    int channel = 1; // used for everything
    QString url; // the virtual host
    QString user;
    QString password;

    // The broker settings as they are configured now.
    static ConnectionSettings fromConfiguration();
    // A process-wide snapshot taken at first use (changes need a restart).
    static const ConnectionSettings &instance();
};

// One AMQP 0-9-1 connection (rabbitmq-c) with one open channel. Belongs to
// one thread at a time; never shared.
class Connection
{
public:
    explicit Connection(const ConnectionSettings &settings = {});
    ~Connection(); // releases a state that was not closed
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // TCP socket, login and the configured channel; false when a stage fails
    // (the state then still exists until close releases it).
    bool open(const ConnectionSettings &settings);
    bool open() { return open(m_settings); }
    // Closes the channel and the connection (reply code 200) and releases
    // the state; safe to call on a closed or half-opened connection.
    void close(int channel);
    void close() { close(m_settings.channel); }

    // Opens, publishes one persistent "text/plain" message carrying the
    // "hash" header, waits for the broker's confirmation and closes again.
    // True only when the broker took the message.
    bool publish(const QString &exchange, const QString &body, const QString &routingKey, const QByteArray &hash);

    amqp_connection_state_t state() const { return m_state; }
    const ConnectionSettings &settings() const { return m_settings; }
    bool isOpen() const { return m_state && m_channelOpen; }

    // The stage at which the last open failed, for messages to the user.
    enum class Stage { None, Tcp, Login, Channel };
    Stage failedStage() const { return m_failedStage; }

private:
    bool selectConfirms();
    bool waitForConfirm();
    void release();

    ConnectionSettings m_settings;
    amqp_connection_state_t m_state = nullptr;
    Stage m_failedStage = Stage::None;
    bool m_loggedIn = false;
    bool m_channelOpen = false;
};

// True when the last RPC reply of the connection is normal; otherwise, when
// what is not empty, writes the critical message "<what> failed: <reason>".
bool checkReply(amqp_connection_state_t connection, const QString &what);
bool checkReply(const amqp_rpc_reply_t &reply, const QString &what);

// The "hash" header's value of a message, or a new random 32-digit hex id.
QByteArray makeMessageHash(const amqp_table_t &headers);
QByteArray makeMessageHash();

QString replyErrorText(const amqp_rpc_reply_t &reply);
QString libraryErrorText(int status);

} // namespace Amqp
