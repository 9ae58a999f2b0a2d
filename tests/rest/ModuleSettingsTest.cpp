// /v2/modules/*: settings round trips through the real server's INI file,
// refusals that leave the file byte-identical, restart-only keys, and the
// SMTP and broker tests against the test services.
#include "tests/rest/AdminApiFixture.h"

#include <QDir>
#include <QFile>
#include <QUuid>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// Drives the /v2/modules calls of a started server and judges the JSON answers, the raw bytes of
// its INI file and rows of its database. Each test starts the server first, sends settings with
// sendJson or call, and then reads them back or lets the server use them. The two body builders
// take addresses and accounts from the PACS_TEST_* settings, so the same JSON serves the round
// trips and the real connection attempts. The suite runs once for each database driver the test
// database lists.
class ModuleSettingsTest : public AdminApiTest
{
protected:
    // Reads the file anew on each call, so two calls around a request show what that request
    // wrote. A file that cannot be opened gives an empty array.
    QByteArray ini() const
    {
        QFile file(configPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The connection type is sent in mixed case on purpose: the round trip expects it back as tcp.
    // The port stands without quotes because the server refuses a port sent as a string. All four
    // values go into one arg call, which fills the markers in a single pass, so a percent sign in
    // a password is not taken for a marker.
    QByteArray smtpBody(const QString &password) const
    {
        return QStringLiteral(R"({"address":"%1","port":%2,"connectionType":"TcP","user":"%3","password":"%4"})")
            .arg(serviceSetting(QStringLiteral("PACS_TEST_SMTP_HOST")), serviceSetting(QStringLiteral("PACS_TEST_SMTP_PORT")),
                 serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")), password)
            .toUtf8();
    }

    // The port is a parameter so that the broker test can also point at a port where nobody
    // listens. Each arg call fills the lowest marker still left, so the order of the chain
    // matters: host to %1, port to %2, then the last three values to %3, %4 and %5.
    QByteArray exchangeBody(const QString &password, int port) const
    {
        return QStringLiteral(R"({"enabled":false,"address":"%1","port":%2,"url":"%3","channel":1,"user":"%4","password":"%5"})")
            .arg(serviceSetting(QStringLiteral("PACS_TEST_AMQP_HOST")))
            .arg(port)
            .arg(serviceSetting(QStringLiteral("PACS_TEST_AMQP_VHOST")), serviceSetting(QStringLiteral("PACS_TEST_AMQP_USER")),
                 password)
            .toUtf8();
    }
};

// The steps build on each other: the accepted writes come first, then the snapshot of the INI
// file, then the refusals that must leave it alone, and last the default address, which the
// subscription part expects to be set already.
TEST_P(ModuleSettingsTest, RoundTripsAndRefusals)
{
    startServer();
    // The test parameter is the driver name, so the server must report the very driver this run
    // was set up with.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/modules/database")).object().value(QStringLiteral("driverType")),
              GetParam());
    const QJsonObject dicom = call(QStringLiteral("GET"), QStringLiteral("/v2/modules/dicom")).object();
    EXPECT_EQ(dicom.value(QStringLiteral("aeTitle")).toString(), QStringLiteral("PACS_TEST"));
    EXPECT_EQ(dicom.value(QStringLiteral("storeServicePort")).toInt(), storePort);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/modules/http")).object().value(QStringLiteral("httpPort")).toInt(),
              httpPort);

    // A random value for each run, so finding it in the INI file could only come from the two
    // writes below.
    const QString secret = QStringLiteral("Secret-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const Answer smtp = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/smtp"), smtpBody(secret));
    ASSERT_EQ(smtp.status, 200) << qPrintable(smtp.body);
    EXPECT_EQ(smtp.object().value(QStringLiteral("connectionType")).toString(), QStringLiteral("tcp"));
    EXPECT_TRUE(smtp.object().value(QStringLiteral("configured")).toBool());
    EXPECT_FALSE(smtp.object().contains(QStringLiteral("password")));
    const Answer exchange = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/exchange"), exchangeBody(secret, 5672));
    ASSERT_EQ(exchange.status, 200) << qPrintable(exchange.body);
    EXPECT_FALSE(exchange.object().contains(QStringLiteral("password")));
    // Searches the whole body text and not just the top-level keys, so a password key nested
    // deeper would be noticed too.
    EXPECT_FALSE(call(QStringLiteral("GET"), QStringLiteral("/v2/modules/exchange")).body.contains(QLatin1String("password")));
    // Both modules were given the same secret, so one search of the file covers the two writes.
    EXPECT_FALSE(ini().contains(secret.toUtf8()));

    // The key is spelled notifyThresold in the interface, and requests must use that spelling: a
    // body without it is refused below.
    const Answer email = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/notifications/email"),
                                  R"({"notifyThresold":2048,"defaultEmail":"ward@example.test"})");
    ASSERT_EQ(email.status, 200) << qPrintable(email.body);
    EXPECT_EQ(email.object().value(QStringLiteral("notifyThresold")).toInt(), 2048);
    EXPECT_EQ(email.object().value(QStringLiteral("defaultEmail")).toString(), QStringLiteral("ward@example.test"));

    // Taken after the accepted writes, so a later difference can only come from a request that
    // should have been refused.
    const QByteArray before = ini();
    struct Case
    {
        // The message is a part of the expected body, not the whole of it, which is why one row
        // can stop at "must be".
        const char *path;
        const char *body;
        const char *message;
    };
    // Each row breaks one rule. The exchange rows fill in the other fields, so the answer has just
    // one thing to name: channel 70000, for example, lies above 65535. In these raw strings \n and
    // \r\n stay as backslash sequences, which the JSON parser turns into real control characters,
    // so the server sees a line break inside the value.
    const Case refused[] = {
        { "/v2/modules/smtp", R"({"address":"mail host"})", "address must not contain blanks" },
        { "/v2/modules/smtp", R"({"address":"mail","connectionType":"starttls"})", "connectionType must be tcp, ssl or tls" },
        { "/v2/modules/smtp", R"({"address":"mail","port":0})", "port must be a number from 1 to 65535" },
        { "/v2/modules/smtp", R"({"user":"a\nb"})", "user must not contain control characters" },
        { "/v2/modules/smtp", R"({"port":"25"})", "port must be an integer" },
        { "/v2/modules/exchange", R"({"enabled":true,"address":"h","port":5672,"url":"/","channel":1,"user":"u"})",
          "request json has no password" },
        { "/v2/modules/exchange", R"({"enabled":true,"address":"h","port":5672,"url":"/","channel":70000,"user":"u","password":"p"})",
          "channel must be a number from 1 to 65535" },
        { "/v2/modules/exchange", R"({"enabled":"yes","address":"h","port":5672,"url":"/","channel":1,"user":"u","password":"p"})",
          "enabled must be true or false" },
        { "/v2/modules/notifications/email", R"({"notifyThresold":1,"defaultEmail":"a@b.test, c@d.test"})",
          "defaultEmail must be a single e-mail address" },
        { "/v2/modules/notifications/email", R"({"defaultEmail":"a@b.test"})", "request json has no notifyThresold" },
        { "/v2/modules/wado", R"({"activateWado":true,"wadoStudyServicePort":0})", "wadoStudyServicePort must be" },
        { "/v2/modules/wado", R"({"activateWado":1,"wadoStudyServicePort":8080})", "activateWado must be true or false" },
        { "/v2/modules/smtp/test", R"({"address":"a@b.test\r\nRCPT TO:<x@y.test>"})", "address must be a single e-mail address" },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.body);
        // The mail test is the one action in the table and takes POST; the other rows write
        // settings with PUT.
        const Answer answer = sendJson(QLatin1String(c.path) == QLatin1String("/v2/modules/smtp/test") ? QStringLiteral("POST")
                                                                                                   : QStringLiteral("PUT"),
                                       QLatin1String(c.path), c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body.contains(QLatin1String(c.message))) << qPrintable(answer.body);
    }
    // An empty object is valid JSON, so the content type alone must cause this refusal.
    EXPECT_EQ(call(QStringLiteral("PUT"), QStringLiteral("/v2/modules/smtp"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"), QStringLiteral("--data-binary"),
                     QStringLiteral("{}") })
                  .status,
              415);
    // One comparison covers the whole table and the 415 above: none of them may have changed a
    // byte.
    EXPECT_EQ(ini(), before);

    // A new default address is carried into the subscriptions; an empty one clears the setting only.
    column(QStringLiteral("INSERT INTO NOTIFICATION_SUBSCRIPTIONS (EVENT_TYPE, SUBSCRIBER) VALUES (1, 'email://ward@example.test')"));
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/notifications/email"),
                       R"({"notifyThresold":2048,"defaultEmail":"desk@example.test"})")
                  .status,
              200);
    // Exactly one row is expected: the old address is replaced, not kept beside the new one.
    EXPECT_EQ(column(QStringLiteral("SELECT SUBSCRIBER FROM NOTIFICATION_SUBSCRIPTIONS")),
              QStringList { QStringLiteral("email://desk@example.test") });
    const Answer cleared = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/notifications/email"),
                                    R"({"notifyThresold":2048,"defaultEmail":""})");
    EXPECT_EQ(cleared.object().value(QStringLiteral("defaultEmail")).toString(), QString());
    EXPECT_EQ(column(QStringLiteral("SELECT SUBSCRIBER FROM NOTIFICATION_SUBSCRIPTIONS")),
              QStringList { QStringLiteral("email://desk@example.test") });
}

// The port a client reads is the one in use, not the one last written. The PUT therefore still
// answers with the old port and sets needReboot; after the restart the new port is shown and the
// flag is down again.
TEST_P(ModuleSettingsTest, DicomWebPortTakesEffectAfterARestart)
{
    startServer();
    const QJsonObject before = call(QStringLiteral("GET"), QStringLiteral("/v2/modules/wado")).object();
    const int oldPort = before.value(QStringLiteral("wadoStudyServicePort")).toInt();
    EXPECT_FALSE(before.value(QStringLiteral("needReboot")).toBool());
    // A port that is free now, so that the restarted server can listen on it.
    const int newPort = freePort();
    const Answer changed = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/wado"),
                                    QStringLiteral(R"({"activateWado":true,"wadoStudyServicePort":%1})").arg(newPort).toUtf8());
    ASSERT_EQ(changed.status, 200) << qPrintable(changed.body);
    EXPECT_EQ(changed.object().value(QStringLiteral("wadoStudyServicePort")).toInt(), oldPort);
    EXPECT_TRUE(changed.object().value(QStringLiteral("needReboot")).toBool());
    restartServer();
    const QJsonObject after = call(QStringLiteral("GET"), QStringLiteral("/v2/modules/wado")).object();
    EXPECT_EQ(after.value(QStringLiteral("wadoStudyServicePort")).toInt(), newPort);
    EXPECT_FALSE(after.value(QStringLiteral("needReboot")).toBool());
}

TEST_P(ModuleSettingsTest, SmtpAndBrokerTests)
{
    startServer();
    // A random recipient, so the mail of this run can be told from others in the same folder.
    const QString target = QStringLiteral("admin-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QByteArray testBody = QStringLiteral(R"({"address":"%1"})").arg(target).toUtf8();
    // Has to come before the PUT below, while no SMTP server is stored yet.
    const Answer unconfigured = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/modules/smtp/test"), testBody);
    EXPECT_EQ(unconfigured.object().value(QStringLiteral("message")).toString(), QStringLiteral("SMTP server not configured"));

    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/smtp"),
                       smtpBody(serviceSetting(QStringLiteral("PACS_TEST_SMTP_PASSWORD"))))
                  .status,
              200);
    const Answer sent = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/modules/smtp/test"), testBody);
    EXPECT_EQ(sent.status, 200);
    EXPECT_TRUE(sent.object().value(QStringLiteral("success")).toBool()) << qPrintable(sent.body + server.output());
    const QDir mail(serviceSetting(QStringLiteral("PACS_TEST_SMTP_MAIL_DIR")));
    // The mail file may turn up later than the HTTP answer, so the folder is listed anew on each
    // try until the mail is found or the time is up.
    const bool arrived = waitUntil(
        [&] {
            bool found = false;
            for (const QString &name : mail.entryList({ QStringLiteral("*.eml") }, QDir::Files)) {
                QFile eml(mail.filePath(name));
                if (eml.open(QIODevice::ReadOnly)) {
                    const QByteArray data = eml.readAll();
                    // Both the recipient and the text must be there. A file that is not yet
                    // written to its end simply fails this check and is read again on the next
                    // try.
                    if (data.contains(target.toUtf8()) && data.contains("Server test")) {
                        found = true;
                        // Removes the mail once found, together with the JSON file of the same
                        // base name: chopped(4) cuts ".eml", so a.eml leads to a.json. A missing
                        // JSON file does no harm, as the result is not looked at.
                        eml.remove();
                        QFile::remove(mail.filePath(name.chopped(4) + QStringLiteral(".json")));
                    }
                }
            }
            return found;
        },
        30000, 50);
    EXPECT_TRUE(arrived);

    const int brokerPort = serviceSetting(QStringLiteral("PACS_TEST_AMQP_PORT")).toInt();
    const QString password = serviceSetting(QStringLiteral("PACS_TEST_AMQP_PASSWORD"));
    // One row each for a good login, a wrong password and a port without a listener. The bodies
    // all carry enabled false and the first row still expects success, so the connection test does
    // not depend on the module being switched on.
    const struct
    {
        QByteArray body;
        bool success;
        const char *message;
    } brokers[] = {
        { exchangeBody(password, brokerPort), true, "Success" },
        { exchangeBody(password + QStringLiteral("x"), brokerPort), false, "Login failed" },
        { exchangeBody(password, freePort()), false, "Opening TCP socket failed" },
    };
    for (const auto &broker : brokers) {
        SCOPED_TRACE(broker.message);
        // Must succeed before going on, because the test call below has no body and works with the
        // stored settings; after a failed PUT it would try those of the row before.
        ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/exchange"), broker.body).status, 200);
        const QJsonObject answer = call(QStringLiteral("POST"), QStringLiteral("/v2/modules/exchange/test")).object();
        EXPECT_EQ(answer.value(QStringLiteral("success")).toBool(), broker.success);
        EXPECT_EQ(answer.value(QStringLiteral("message")).toString(), QLatin1String(broker.message));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ModuleSettingsTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
