/*
 * Gives the notification tests their surroundings: a temporary INI file behind the settings store,
 * connection details read through serviceSetting(), and ways to collect what was delivered. Mail
 * is picked up from a folder by a token in its text, while AMQP traffic goes through Python
 * clients run as child processes that print JSON. brokerSettings() feeds both the settings store
 * and those clients, so sender and peer meet at the same broker when given the same port. The
 * settings store and the default TLS configuration are shared by the whole process, so a change
 * made here reaches other code running in it.
 */
#include "tests/notifications/NotificationTestSupport.h"

#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <unistd.h>

using TestSupport::serviceSetting;

namespace NotificationTest {

namespace {

// Indexed by the connection type, so the order must stay plain, TLS, STARTTLS. There is no range
// check: callers must pass 0, 1 or 2.
const char *const kSmtpPorts[] = { "PACS_TEST_SMTP_PORT", "PACS_TEST_SMTPS_PORT", "PACS_TEST_SMTP_STARTTLS_PORT" };

} // namespace

ScopedSettings::ScopedSettings()
{
    QFile file(m_dir.filePath(QStringLiteral("server.ini")));
    // The chain stops at the first failure. A good write returns 9, the length of "[events]\n",
    // and the close below flushes it before load() reads the file.
    m_valid = m_dir.isValid() && file.open(QIODevice::WriteOnly) && file.write("[events]\n") > 0;
    file.close();
    // Closed even when the file could not be made, so a failed setup does not go on using the
    // store that was open before.
    Configuration::Settings::instance().close();
    m_valid = m_valid && Configuration::Settings::instance().load(file.fileName());
}

ScopedSettings::~ScopedSettings()
{
    // Runs before the members are destroyed, so the store lets go of the INI file before m_dir
    // deletes its folder. The store opened before this object is not brought back.
    Configuration::Settings::instance().close();
}

void ScopedSettings::useSmtpServer(int connectionType, const QString &password)
{
    Config::smtpHost.setValue(serviceSetting(QStringLiteral("PACS_TEST_SMTP_HOST")));
    // Type 2, for example, reads PACS_TEST_SMTP_STARTTLS_PORT. Text that is not a number becomes
    // port 0.
    Config::smtpPort.setValue(serviceSetting(QLatin1String(kSmtpPorts[connectionType])).toInt());
    Config::smtpUser.setValue(serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")));
    // An empty argument selects the configured password, so a test that needs an empty one must
    // write Config::smtpPassword itself after this call.
    Config::smtpPassword.setValue(password.isEmpty() ? serviceSetting(QStringLiteral("PACS_TEST_SMTP_PASSWORD"))
                                                     : password);
    Config::smtpConnectionType.setValue(short(connectionType));
}

void ScopedSettings::useBroker(bool enabled, int port)
{
    const Amqp::ConnectionSettings broker = brokerSettings(port);
    // exchange/enabled takes effect at a restart: write it to the file itself.
    Configuration::Settings::instance().setValue(QStringLiteral("exchange/enabled"), enabled);
    Config::exchangeHost.setValue(broker.host);
    Config::exchangePort.setValue(broker.port);
    Config::exchangeChannel.setValue(broker.channel);
    Config::exchangeUrl.setValue(broker.url);
    Config::exchangeUser.setValue(broker.user);
    Config::exchangePassword.setValue(broker.password);
}

void trustTestCa(bool trusted)
{
    // Initialised on the first call only, before this function has changed the default. Each call
    // starts from this copy, so trusting twice adds the CA once and trustTestCa(false) takes it
    // away again.
    static const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    QSslConfiguration configuration = system;
    if (trusted) {
        const auto ca = QSslCertificate::fromPath(serviceSetting(QStringLiteral("PACS_TEST_SMTP_CA")));
        // A failed ASSERT leaves this function only, which must therefore return void. The default
        // configuration stays as it was and the caller carries on.
        ASSERT_FALSE(ca.isEmpty()) << "test CA missing; is scripts/test-services running?";
        configuration.addCaCertificates(ca);
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
}

ReceivedMail takeReceivedMail(const QString &token, int timeoutMs)
{
    const QDir folder(serviceSetting(QStringLiteral("PACS_TEST_SMTP_MAIL_DIR")));
    const QDeadlineTimer deadline(timeoutMs);
    // The folder is read before the deadline is checked, so even a timeout of 0 gets one full
    // look.
    for (;;) {
        // The server writes NAME.eml first and NAME.json last.
        for (const QString &name : folder.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name)) {
            // Drops the five characters of ".json": "a1.json" gives "a1", from which both file
            // names are built.
            const QString base = folder.filePath(name.chopped(5));
            QFile data(base + QStringLiteral(".eml"));
            QFile envelope(base + QStringLiteral(".json"));
            if (!data.open(QIODevice::ReadOnly) || !envelope.open(QIODevice::ReadOnly))
                continue;
            ReceivedMail mail { QJsonDocument::fromJson(envelope.readAll()).object(), data.readAll() };
            // Mail without the token stays in the folder for whichever call is looking for it.
            if (!mail.data.contains(token.toUtf8()))
                continue;
            // Both contents are already in memory. Removing the pair keeps a later call with the
            // same token from getting this mail again.
            data.remove();
            envelope.remove();
            return mail;
        }
        if (deadline.hasExpired())
            return {};
        QThread::msleep(50);
    }
}

Amqp::ConnectionSettings brokerSettings(int port)
{
    Amqp::ConnectionSettings settings;
    settings.host = serviceSetting(QStringLiteral("PACS_TEST_AMQP_HOST"));
    settings.port = port ? port : serviceSetting(QStringLiteral("PACS_TEST_AMQP_PORT")).toInt();
    settings.user = serviceSetting(QStringLiteral("PACS_TEST_AMQP_USER"));
    settings.password = serviceSetting(QStringLiteral("PACS_TEST_AMQP_PASSWORD"));
    settings.url = serviceSetting(QStringLiteral("PACS_TEST_AMQP_VHOST"));
    settings.channel = 1;
    return settings;
}

QJsonValue runPeer(const QString &script, const QStringList &arguments, int port)
{
    const Amqp::ConnectionSettings broker = brokerSettings(port);
    // Starts from the full environment so that the child keeps PATH and the like, then overrides
    // the broker values, because port may differ from the one in the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PACS_TEST_AMQP_HOST"), broker.host);
    environment.insert(QStringLiteral("PACS_TEST_AMQP_PORT"), QString::number(broker.port));
    environment.insert(QStringLiteral("PACS_TEST_AMQP_USER"), broker.user);
    environment.insert(QStringLiteral("PACS_TEST_AMQP_PASSWORD"), broker.password);
    environment.insert(QStringLiteral("PACS_TEST_AMQP_VHOST"), broker.url);
    QProcess python;
    python.setProcessEnvironment(environment);
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList { TestSupport::sourceDir() + QLatin1Char('/') + script } + arguments);
    python.waitForFinished(60000);
    // EXPECT records the failure without leaving, so callers still receive a value and have to
    // check it.
    EXPECT_EQ(python.exitCode(), 0) << script.toStdString() << " " << arguments.join(' ').toStdString() << ": "
                                    << python.readAllStandardError().constData();
    const QByteArray output = python.readAllStandardOutput().trimmed();
    // The brackets let a bare value be parsed as well: output 5 becomes [5] and yields 5. Empty or
    // malformed output leaves an empty array, whose at(0) is undefined and turns into an empty
    // object in toObject().
    return QJsonDocument::fromJson("[" + output + "]").array().at(0);
}

QJsonValue ris(const QStringList &arguments, int port)
{
    return runPeer(QStringLiteral("tests/notifications/ris_peer.py"), arguments, port);
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    return TestSupport::waitUntil(condition, timeoutMs);
}

QString uniqueName(const QString &prefix)
{
    // Id128 gives 32 hex digits without braces or hyphens, so the name can go into queue names,
    // file names and mail text as it is.
    return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

// ---- private broker ---------------------------------------------------------

PrivateBroker::PrivateBroker()
{
    static int counter = 0;
    // The process id separates test programs running side by side, the counter separates brokers
    // within one of them: notify_4711_1, then notify_4711_2.
    m_instance = QStringLiteral("notify_%1_%2").arg(::getpid()).arg(++counter);
    // The node also uses the ten ports from its AMQP port + 10.
    m_port = qMax(0, TestSupport::freePort(21));
}

PrivateBroker::~PrivateBroker()
{
    if (m_started)
        stop();
}

bool PrivateBroker::start()
{
    // Set before the script runs, so the destructor also stops a node whose start failed halfway.
    // Folder, instance name and port are fixed in the constructor, so a start after stop() uses
    // the same ones.
    m_started = true;
    return run(QStringLiteral("start"));
}

bool PrivateBroker::stop()
{
    const bool stopped = run(QStringLiteral("stop"));
    // The script's stop returns once the node is told to end; wait until its
    // port no longer answers.
    waitFor(
        [this] {
            // A new socket for each poll. The condition holds once a connection attempt fails or
            // takes longer than 200 ms.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            return !socket.waitForConnected(200);
        },
        30000);
    m_started = false;
    // Reports the script's result only; the outcome of the wait does not enter into it.
    return stopped;
}

bool PrivateBroker::run(const QString &command)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DIR"), m_dir.path());
    environment.insert(QStringLiteral("PACS_TEST_RABBITMQ_INSTANCE"), m_instance);
    environment.insert(QStringLiteral("PACS_TEST_AMQP_PORT"), QString::number(m_port));
    QProcess script;
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("/bin/bash"),
                 { TestSupport::sourceDir() + QStringLiteral("/scripts/test-services.d/rabbitmq.sh"), command });
    const bool finished = script.waitForFinished(300000);
    // Appended, not replaced, so output() shows all commands run so far, with error output merged
    // in.
    m_output += QString::fromUtf8(script.readAll());
    return m_dir.isValid() && m_port && finished && script.exitCode() == 0;
}

} // namespace NotificationTest
