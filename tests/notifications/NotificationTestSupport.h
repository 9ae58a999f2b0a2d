#pragma once

#include "events/amqp/AmqpConnection.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace NotificationTest {

// Binds the settings store to an INI file of its own while it lives, so the
// senders read exactly what a test wrote (secrets enciphered with a key file
// in the same folder).
class ScopedSettings
{
public:
    ScopedSettings();
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;

    bool isValid() const { return m_valid; }
    // smtp/* for the test SMTP server in a connection mode (0 plain, 1 TLS, 2 STARTTLS).
    void useSmtpServer(int connectionType, const QString &password = QString());
    // exchange/* for a broker on the given port (0: the shared test broker);
    // exchange/enabled as given.
    void useBroker(bool enabled, int port = 0);

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

// The test SMTP server's certificate comes from a private CA: trust it (or not)
// in the default TLS configuration the client verifies against.
void trustTestCa(bool trusted);

struct ReceivedMail
{
    QJsonObject envelope; // mode, mail_from, rcpt_tos, login, mechanism, tls, ehlo
    QByteArray data; // the message as the server received it
    bool isEmpty() const { return data.isEmpty(); }
};
// Takes the mail that contains token out of the test server's folder, waiting
// up to timeoutMs for it; empty when none came.
ReceivedMail takeReceivedMail(const QString &token, int timeoutMs = 10000);

// Broker settings for the shared test broker, or for one on another port.
Amqp::ConnectionSettings brokerSettings(int port = 0);

// Runs one of the tests' pika clients (path relative to the source tree) and
// returns what it printed as JSON; port 0 means the shared test broker.
QJsonValue runPeer(const QString &script, const QStringList &arguments, int port = 0);
// tests/notifications/ris_peer.py: the RIS side.
QJsonValue ris(const QStringList &arguments, int port = 0);

// Polls (running the event loop) until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000);

QString uniqueName(const QString &prefix);

// A RabbitMQ node of its own for a test that stops and restarts its broker
// (the shared one is never stopped): scripts/test-services.d/rabbitmq.sh
// with an instance name and port of its own, its files in a temporary folder.
class PrivateBroker
{
public:
    PrivateBroker();
    ~PrivateBroker(); // stops the node
    PrivateBroker(const PrivateBroker &) = delete;
    PrivateBroker &operator=(const PrivateBroker &) = delete;

    bool start();
    bool stop();
    int port() const { return m_port; }
    QString output() const { return m_output; }

private:
    bool run(const QString &command);

    QTemporaryDir m_dir;
    QString m_instance;
    int m_port = 0;
    bool m_started = false;
    QString m_output;
};

} // namespace NotificationTest
