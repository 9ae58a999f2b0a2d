/*
 * Tests the AMQP connection code on two levels. The AmqpTextsTest cases build library replies and
 * header tables by hand and need no broker. The AmqpBrokerTest cases publish through
 * Amqp::Connection to a real broker and fetch the message back with a separate Python client, so
 * that the sending code is not checked against itself. BoundQueue supplies the exchange and queue
 * for a test, and QtMessageCapture holds the log lines that the failure tests look into.
 */
#include "events/amqp/AmqpConnection.h"
#include "tests/email/QtMessageCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUuid>

#include <amqp_framing.h>

using TestSupport::serviceSetting;

namespace {

// The same five names are read by brokerSettings and handed to the Python client, so both sides
// reach the same broker. A new setting has to be added in both places.
const char *const kBrokerSettings[] = { "PACS_TEST_AMQP_HOST", "PACS_TEST_AMQP_PORT", "PACS_TEST_AMQP_USER",
                                        "PACS_TEST_AMQP_PASSWORD", "PACS_TEST_AMQP_VHOST" };

Amqp::ConnectionSettings brokerSettings()
{
    Amqp::ConnectionSettings settings;
    settings.host = serviceSetting(QStringLiteral("PACS_TEST_AMQP_HOST"));
    // toInt gives 0 when the setting is empty or not a number.
    settings.port = serviceSetting(QStringLiteral("PACS_TEST_AMQP_PORT")).toInt();
    settings.user = serviceSetting(QStringLiteral("PACS_TEST_AMQP_USER"));
    settings.password = serviceSetting(QStringLiteral("PACS_TEST_AMQP_PASSWORD"));
    settings.url = serviceSetting(QStringLiteral("PACS_TEST_AMQP_VHOST"));
    settings.channel = 1;
    return settings;
}

// Runs the tests' own pika client; returns what it printed as JSON.
QJsonValue peer(const QStringList &arguments)
{
    // The settings are laid over the inherited environment, so the client still sees the usual
    // variables, and the password does not appear among its arguments.
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : kBrokerSettings)
        environment.insert(QLatin1String(name), serviceSetting(QLatin1String(name)));
    python.setProcessEnvironment(environment);
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/amqp/amqp_peer.py") } + arguments);
    // The limit is well above the 10 seconds that BoundQueue::next asks for by default; a longer
    // wait there needs a longer one here.
    python.waitForFinished(60000);
    // A failed expectation does not stop the test; it goes on with whatever value is returned
    // below.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    const QByteArray output = python.readAllStandardOutput().trimmed();
    // The brackets let a bare value such as null be parsed, since a JSON document in Qt must be an
    // array or an object. Empty output becomes an empty array, and at(0) then gives an undefined
    // value.
    return QJsonDocument::fromJson("[" + output + "]").array().at(0);
}

// A durable exchange with one bound queue, both removed at the end.
class BoundQueue
{
public:
    explicit BoundQueue(const QString &routingKey)
    {
        // A fresh id for each object keeps tests and parallel runs from receiving each other's
        // messages. The queue must be bound before publishing, because a broker drops a message
        // that no queue is bound for.
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        exchange = QStringLiteral("pacs.test.%1").arg(id);
        queue = QStringLiteral("pacs.test.queue.%1").arg(id);
        peer({ QStringLiteral("declare"), exchange, queue, routingKey });
    }
    // Runs also when a failed ASSERT leaves the test early, so the broker is cleared up then too.
    ~BoundQueue() { peer({ QStringLiteral("delete"), exchange, queue }); }
    QJsonObject next(int seconds = 10) const
    {
        // An answer that is not a JSON object turns into an empty one, so a missing message shows
        // up as isEmpty or as missing fields.
        return peer({ QStringLiteral("get"), queue, QString::number(seconds) }).toObject();
    }

    QString exchange;
    QString queue;
};

} // namespace

// Codes are looked up by value in separate blocks: small ones, some near -256 and some near -512.
// -100 falls between the blocks and 1 is positive; both must give an empty text. Texts are
// compared whole, so a change of wording has to be made here as well.
TEST(AmqpTextsTest, LibraryErrorTexts)
{
    EXPECT_EQ(Amqp::libraryErrorText(0), QStringLiteral("Operation successful"));
    EXPECT_EQ(Amqp::libraryErrorText(-6), QStringLiteral("The broker advertised an incompaible AMQP version"));
    EXPECT_EQ(Amqp::libraryErrorText(-13), QStringLiteral("Operation timed out"));
    EXPECT_EQ(Amqp::libraryErrorText(-21), QStringLiteral("Internal value"));
    EXPECT_EQ(Amqp::libraryErrorText(-258), QStringLiteral("Internal value"));
    EXPECT_EQ(Amqp::libraryErrorText(-517), QStringLiteral("Internal value"));
    EXPECT_EQ(Amqp::libraryErrorText(-515), QStringLiteral("SSL handshake failed"));
    EXPECT_EQ(Amqp::libraryErrorText(-100), QString());
    EXPECT_EQ(Amqp::libraryErrorText(1), QString());
}

// Walks through the reply types with one reply that is changed step by step, so each check depends
// on the fields set before it.
TEST(AmqpTextsTest, ReplyErrorTexts)
{
    amqp_rpc_reply_t reply {};
    reply.reply_type = AMQP_RESPONSE_NONE;
    EXPECT_EQ(Amqp::replyErrorText(reply), QStringLiteral("Missing RPC reply type"));
    reply.reply_type = AMQP_RESPONSE_NORMAL;
    EXPECT_EQ(Amqp::replyErrorText(reply), QString());

    reply.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
    reply.library_error = AMQP_STATUS_SOCKET_ERROR;
    EXPECT_FALSE(Amqp::replyErrorText(reply).isEmpty());

    amqp_channel_close_t channelClose {};
    channelClose.reply_code = 404;
    channelClose.reply_text = amqp_cstring_bytes("NOT_FOUND - no exchange");
    reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
    // decoded is an untyped pointer and the method id alone tells what it points to, so the two
    // have to be changed together.
    reply.reply.id = AMQP_CHANNEL_CLOSE_METHOD;
    reply.reply.decoded = &channelClose;
    EXPECT_EQ(Amqp::replyErrorText(reply),
              QStringLiteral("Server channel error 404, message: NOT_FOUND - no exchange"));

    amqp_connection_close_t connectionClose {};
    connectionClose.reply_code = 320;
    connectionClose.reply_text = amqp_cstring_bytes("CONNECTION_FORCED");
    reply.reply.id = AMQP_CONNECTION_CLOSE_METHOD;
    reply.reply.decoded = &connectionClose;
    EXPECT_EQ(Amqp::replyErrorText(reply), QStringLiteral("Server connection error 320, message: CONNECTION_FORCED"));

    // The id is class 60 and method 80, 0x003C0050, printed in hex without leading zeros. decoded
    // still points to the connection close, which must not be read under this id.
    reply.reply.id = AMQP_BASIC_ACK_METHOD;
    EXPECT_EQ(Amqp::replyErrorText(reply), QStringLiteral("Unknown server error, method id 3c0050"));
    EXPECT_FALSE(Amqp::checkReply(reply, QString()));
    // A null reply counts as a failure. state() returns null once a connection is closed, so such
    // a result can be passed on directly.
    EXPECT_FALSE(Amqp::checkReply(nullptr, QString()));
}

TEST(AmqpTextsTest, MessageHashComesFromTheHeadersOrIsNew)
{
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    const QByteArray fresh = Amqp::makeMessageHash();
    EXPECT_TRUE(hex32.match(QString::fromLatin1(fresh)).hasMatch()) << fresh.constData();
    EXPECT_NE(Amqp::makeMessageHash(), fresh);

    // "hashes" comes first on purpose: AMQP strings carry a length and no terminator, and a
    // comparison of just the first four letters would return "not this".
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("hashes");
    entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[0].value.value.bytes = amqp_cstring_bytes("not this");
    entries[1].key = amqp_cstring_bytes("hash");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("sender-hash");
    amqp_table_t headers { 2, entries };
    EXPECT_EQ(Amqp::makeMessageHash(headers), QByteArray("sender-hash"));

    // The "hash" entry is still in the array, so this also shows that the count is respected.
    headers.num_entries = 1; // only "hashes": not the key
    EXPECT_TRUE(hex32.match(QString::fromLatin1(Amqp::makeMessageHash(headers))).hasMatch());
    // With a count of zero the null entries pointer must not be followed.
    amqp_table_t empty { 0, nullptr };
    EXPECT_TRUE(hex32.match(QString::fromLatin1(Amqp::makeMessageHash(empty))).hasMatch());
}

// ---- against the test broker ----------------------------------------------

TEST(AmqpBrokerTest, PublishedMessageArrivesWithTheSystemsProperties)
{
    ASSERT_FALSE(brokerSettings().host.isEmpty()) << "RabbitMQ not configured; run scripts/test-services start";
    const QString routingKey = QStringLiteral("pacs_new_study_rk");
    BoundQueue queue(routingKey);
    // The accented letter, the quotes and the double space would show a wrong encoding or a
    // changed text after the round trip.
    const QString body
        = QStringLiteral("<?xml version=\"1.1\" encoding=\"UTF-8\" ?><study>  <uid>1.2.3.\u00e9</uid></study>");
    const QByteArray hash = Amqp::makeMessageHash();

    // No open call is needed: publish opens the connection from these settings and closes it
    // before it returns.
    Amqp::Connection connection(brokerSettings());
    ASSERT_TRUE(connection.publish(queue.exchange, body, routingKey, hash));
    EXPECT_EQ(connection.state(), nullptr); // closed and released again

    const QJsonObject message = queue.next();
    ASSERT_FALSE(message.isEmpty());
    EXPECT_EQ(message.value("exchange").toString(), queue.exchange);
    EXPECT_EQ(message.value("routing_key").toString(), routingKey);
    EXPECT_EQ(message.value("body").toString(), body);
    EXPECT_EQ(message.value("content_type").toString(), QStringLiteral("text/plain"));
    // 2 marks a persistent message in AMQP.
    EXPECT_EQ(message.value("delivery_mode").toInt(), 2);
    const QJsonObject headers = message.value("headers").toObject();
    // Comparing the whole key list also rules out additional headers.
    EXPECT_EQ(headers.keys(), QStringList({ "hash" }));
    EXPECT_EQ(headers.value("hash").toString(), QString::fromLatin1(hash));
    // isNull is false for a missing key, so the client has to report unset properties as JSON
    // null.
    EXPECT_TRUE(message.value("priority").isNull());
    EXPECT_TRUE(message.value("message_id").isNull());
}

TEST(AmqpBrokerTest, EveryPublishCarriesItsOwnHash)
{
    BoundQueue queue(QStringLiteral("mwl_state_rk"));
    Amqp::Connection connection(brokerSettings());
    // Both messages go through one Connection object, so this also covers publishing again after
    // the first close.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(connection.publish(queue.exchange, QStringLiteral("<mwl/>"), QStringLiteral("mwl_state_rk"),
                                       Amqp::makeMessageHash()));
    const QString first = queue.next().value("headers").toObject().value("hash").toString();
    const QString second = queue.next().value("headers").toObject().value("hash").toString();
    // The lengths matter too: a missing hash next to a real one would pass the comparison below.
    EXPECT_EQ(first.size(), 32);
    EXPECT_EQ(second.size(), 32);
    EXPECT_NE(first, second);
}

// AMQP has no reply to a publish; the broker answers a missing exchange by closing the channel
// with code 404. Success must therefore not be reported just because the bytes were sent.
TEST(AmqpBrokerTest, PublishingToAMissingExchangeFails)
{
    QtMessageCapture capture;
    QtMessageCapture::clear();
    Amqp::Connection connection(brokerSettings());
    const QString missing = QStringLiteral("pacs.test.missing.%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    EXPECT_FALSE(connection.publish(missing, QStringLiteral("<study/>"), QStringLiteral("pacs_new_study_rk"),
                                    Amqp::makeMessageHash()));
    EXPECT_EQ(connection.state(), nullptr);
    const QString log = QtMessageCapture::all();
    EXPECT_TRUE(log.contains(QStringLiteral("warning: Publishing message failed: Server channel error 404, message: "
                                            "NOT_FOUND")))
        << log.toStdString();
    // The broker has already closed the channel, so the clean-up must not log a second error about
    // closing it.
    EXPECT_FALSE(log.contains(QStringLiteral("Closing channel failed"))) << log.toStdString();

    // The connection record is usable again afterwards.
    BoundQueue queue(QStringLiteral("k"));
    EXPECT_TRUE(connection.publish(queue.exchange, QStringLiteral("again"), QStringLiteral("k"), "h"));
    EXPECT_EQ(queue.next().value("body").toString(), QStringLiteral("again"));
}

TEST(AmqpBrokerTest, OpenAndCloseOnTheConfiguredChannel)
{
    QtMessageCapture capture;
    QtMessageCapture::clear();
    Amqp::ConnectionSettings settings = brokerSettings();
    // Differs from the 1 in brokerSettings, so that a fixed channel number in the code would not
    // go unnoticed.
    settings.channel = 7;
    Amqp::Connection connection;
    ASSERT_TRUE(connection.open(settings));
    EXPECT_TRUE(connection.isOpen());
    EXPECT_TRUE(Amqp::checkReply(connection.state(), QStringLiteral("Opening")));
    connection.close(settings.channel);
    EXPECT_EQ(connection.state(), nullptr);
    connection.close(settings.channel); // closing twice is harmless
    // Covers the whole log since clear, including both calls of close.
    EXPECT_FALSE(QtMessageCapture::all().contains(QStringLiteral("failed"))) << QtMessageCapture::all().toStdString();
}

TEST(AmqpBrokerTest, FailuresToOpenAreReportedAndReleased)
{
    // A row names the changed setting and the log text of the step that must fail. The rows cover
    // the socket, the login and the channel, in the order in which a connection is opened.
    struct Case
    {
        const char *label;
        Amqp::ConnectionSettings settings;
        QString expectedLog;
    };
    // Each copy differs from the working settings in one field, so a failure can be traced to that
    // field.
    Amqp::ConnectionSettings noBroker = brokerSettings();
    noBroker.port = TestSupport::freePort();
    Amqp::ConnectionSettings wrongPassword = brokerSettings();
    wrongPassword.password = QStringLiteral("wrong-password");
    Amqp::ConnectionSettings unknownUser = brokerSettings();
    unknownUser.user = QStringLiteral("nobody");
    Amqp::ConnectionSettings unknownHost = brokerSettings();
    // The .invalid ending is reserved and does not resolve.
    unknownHost.host = QStringLiteral("no-such-host.invalid");
    Amqp::ConnectionSettings badChannel = brokerSettings();
    badChannel.channel = 0; // the connection's own channel: no channel can be opened on it
    const Case cases[] = {
        { "no broker listening", noBroker, QStringLiteral("critical: Opening TCP socket failed") },
        { "unknown host", unknownHost, QStringLiteral("critical: Opening TCP socket failed") },
        { "wrong password", wrongPassword,
          QStringLiteral("critical: Rabbit login failed: Server connection error 403, message: ACCESS_REFUSED") },
        { "unknown user", unknownUser, QStringLiteral("critical: Rabbit login failed: ") },
        { "channel out of range", badChannel, QStringLiteral("critical: Open channel failed: ") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture, cleared for each row, keeps an earlier row's messages from satisfying
        // this one.
        QtMessageCapture capture;
        QtMessageCapture::clear();
        Amqp::Connection connection(c.settings);
        // amq.direct is predeclared by the broker, so the exchange cannot be the reason for the
        // failure.
        EXPECT_FALSE(connection.publish(QStringLiteral("amq.direct"), QStringLiteral("x"), QStringLiteral("k"), "h"));
        EXPECT_EQ(connection.state(), nullptr);
        EXPECT_TRUE(QtMessageCapture::all().contains(c.expectedLog)) << QtMessageCapture::all().toStdString();
        // The password in use, right or wrong, must not reach the log.
        EXPECT_FALSE(QtMessageCapture::all().contains(c.settings.password)) << QtMessageCapture::all().toStdString();

        // The same through open, then close by the caller.
        Amqp::Connection opened;
        EXPECT_FALSE(opened.open(c.settings));
        EXPECT_FALSE(opened.isOpen());
        // After a failed open the caller still calls close, and state is expected to be null after
        // that.
        opened.close(c.settings.channel);
        EXPECT_EQ(opened.state(), nullptr);
    }
}
