// Senders chosen by address scheme: the registry and address rule, e-mails to
// the test SMTP server and AMQP messages to the test broker.

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "events/AmqpPublisher.h"
#include "events/EmailSender.h"
#include "events/Event.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/notifications/NotificationTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>

using namespace NotificationTest;
using DatabaseTest::LogCapture;

namespace {

// The registry as start-up fills it, emptied again afterwards.
class SenderRegistryTest : public ::testing::Test
{
protected:
    // The registry outlives a single test, so whatever is already registered is removed first;
    // otherwise the exact scheme list checked below would depend on what ran before.
    void SetUp() override
    {
        for (const QString &scheme : registeredSenderSchemes())
            unregisterNotifySender(scheme);
        registerNotifySender(QStringLiteral("email"), email);
        registerNotifySender(QStringLiteral("amqp"), amqp);
    }
    void TearDown() override
    {
        for (const QString &scheme : registeredSenderSchemes())
            unregisterNotifySender(scheme);
    }

    // Kept as members so that tests can compare a lookup result with the very instance registered.
    // Each test gets a new fixture and so new senders.
    const NotifySenderPtr email = NotifySenderPtr(new EmailSender);
    const NotifySenderPtr amqp = NotifySenderPtr(new AmqpPublisher);
};

// A queue bound to a fresh exchange on the shared broker, read with the AMQP
// tests' own pika client; both are removed at the end.
class SubscriberQueue
{
public:
    // The queue name is built from exchange, which works because exchange is declared first;
    // members are initialised in order of declaration. Create this object before publishing: an
    // exchange drops messages for which no queue is bound.
    explicit SubscriberQueue(const QString &routingKey)
        : exchange(uniqueName(QStringLiteral("pacs.notify.test."))), queue(exchange + QStringLiteral(".queue"))
    {
        runPeer(kPeer, { QStringLiteral("declare"), exchange, queue, routingKey });
    }
    ~SubscriberQueue() { runPeer(kPeer, { QStringLiteral("delete"), exchange, queue }); }
    // The wait happens in the client process, for the given number of seconds. Output that is not
    // a JSON object comes back as an empty object, which tests must check before reading fields.
    QJsonObject next(int seconds = 10) const
    {
        return runPeer(kPeer, { QStringLiteral("get"), queue, QString::number(seconds) }).toObject();
    }

    static constexpr const char *kPeer = "tests/amqp/amqp_peer.py";
    const QString exchange;
    const QString queue;
};

} // namespace

// Covers lookup and splitting together, since findNotifySender() returns the sender and writes the
// target through its second argument.
TEST_F(SenderRegistryTest, AddressesSplitAtTheFirstSchemeSeparator)
{
    struct Case
    {
        const char *address;
        NotifySenderPtr expected;
        const char *target; // the target afterwards ("unchanged" = left as it was)
    };
    const Case cases[] = {
        { "email://ris@example.test", email, "ris@example.test" },
        { "amqp://x://y", amqp, "x://y" },
        { "amqp://", amqp, "" },
        { "EMAIL://ris@example.test", nullptr, "ris@example.test" }, // the scheme is looked up exactly
        { "ftp://host/file", nullptr, "host/file" },
        { "email:ris@example.test", nullptr, "unchanged" },
        { "", nullptr, "unchanged" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        QString target = QStringLiteral("unchanged");
        EXPECT_EQ(findNotifySender(QString::fromUtf8(c.address), target), c.expected);
        EXPECT_EQ(target, QString::fromUtf8(c.target));
    }

    // The e-mail sender was registered first but is expected second: the list is in alphabetical
    // order, not in order of registration.
    EXPECT_EQ(registeredSenderSchemes(), QStringList({ "amqp", "email" }));
    // Registering a scheme again replaces its sender.
    const NotifySenderPtr other(new AmqpPublisher);
    // Both are AmqpPublisher objects, so only comparing the pointers shows that the new one took
    // over.
    registerNotifySender(QStringLiteral("amqp"), other);
    QString target;
    EXPECT_EQ(findNotifySender(QStringLiteral("amqp://x"), target), other);
    EXPECT_EQ(registeredSenderSchemes().size(), 2);
}

TEST_F(SenderRegistryTest, AddressCheckAcceptsOnlyRegisteredSchemesWithATarget)
{
    // The last few entries pin the scheme to the start of the address: a leading space or an extra
    // letter makes it a different, unregistered scheme.
    const std::pair<const char *, bool> cases[] = {
        { "email://ris@example.test", true },
        { "amqp://Quarvela.Events", true },
        { "amqp://a", true },
        { "amqp://", false },
        { "email://", false },
        { "ftp://host", false },
        { "EMAIL://ris@example.test", false },
        { "Amqp://x", false },
        { "email:/x", false },
        { " email://x", false },
        { "xemail://x", false },
        { "", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidSubscriberAddress(QString::fromUtf8(c.first)), c.second) << c.first;

    // The check follows the registry as it is now, so an address accepted a moment ago is refused
    // once its sender is gone. TearDown then finds nothing left to remove.
    for (const QString &scheme : registeredSenderSchemes())
        unregisterNotifySender(scheme);
    EXPECT_FALSE(isValidSubscriberAddress(QStringLiteral("email://ris@example.test"))); // nothing can deliver it
}

// ---- e-mail ---------------------------------------------------------------

TEST(EmailSenderTest, NothingIsSentWhileSmtpIsNotConfigured)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    trustTestCa(true);
    // Each case spoils a single setting, so a refusal can be traced to that one value.
    const std::pair<const char *, std::function<void()>> cases[] = {
        { "port 0", [] { Config::smtpPort.setValue(0); } },
        { "no host", [] { Config::smtpHost.setValue(QString()); } },
        { "no user", [] { Config::smtpUser.setValue(QString()); } },
        { "no password", [] { Config::smtpPassword.setValue(QString()); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Has to come before the case's own change: it writes all SMTP values anew, which undoes
        // the previous case and leaves just one of them missing.
        settings.useSmtpServer(0);
        c.second();
        LogCapture log(LogLevel::Trace);
        // The token serves as the file name in the event, so it would appear in the text of any
        // mail that got out.
        const QString token = uniqueName(QStringLiteral("unconfigured-"));
        EXPECT_FALSE(EmailSender().send(SaveFileFailedError(token, QString()), QStringLiteral("ris@example.test")));
        // Not even a connection attempt: the client would have logged one.
        EXPECT_FALSE(log.text().contains(QStringLiteral("SMTP Client"))) << log.text().toStdString();
        // Proving that nothing came uses up the whole wait, so it is kept short: four cases take
        // about 1.2 seconds.
        EXPECT_TRUE(takeReceivedMail(token, 300).isEmpty());
    }
}

TEST(EmailSenderTest, EventMailArrivesInEveryConnectionMode)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    trustTestCa(true);
    // Shows up twice in the mail, as the sender's display name and in the body text.
    Config::dicomAeTitle.setValue(QStringLiteral("NOTIFY_AE"));
    // The position is the connection type passed to useSmtpServer(), the text is what the server
    // notes as mode in the envelope. The two must stay in step.
    const char *const modes[] = { "plain", "tls", "starttls" };
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(modes[type]);
        settings.useSmtpServer(type);
        const QString token = uniqueName(QStringLiteral("file-"));
        // Differs for each mode (ris-0, ris-1, ris-2), so a mail left from another round cannot
        // satisfy the recipient check.
        const QString recipient = QStringLiteral("ris-%1@example.test").arg(type);
        ASSERT_TRUE(EmailSender().send(SaveFileFailedError(token, QStringLiteral("disk full")), recipient));

        const ReceivedMail mail = takeReceivedMail(token);
        ASSERT_FALSE(mail.isEmpty());
        // Shows that the mail travelled over the intended kind of connection, which arrival alone
        // would not prove.
        EXPECT_EQ(mail.envelope.value("mode").toString(), QLatin1String(modes[type]));
        EXPECT_EQ(mail.envelope.value("mechanism").toString(), QStringLiteral("LOGIN"));
        EXPECT_EQ(mail.envelope.value("mail_from").toString(),
                  TestSupport::serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")));
        // Compares the whole array, so an additional recipient would fail too.
        EXPECT_EQ(mail.envelope.value("rcpt_tos").toArray(), QJsonArray({ recipient }));
        const QString data = QString::fromUtf8(mail.data);
        // The line breaks on both sides tie the match to a complete header line. The two spaces
        // after the colon are part of the expected text, here and in the from and to lines.
        EXPECT_TRUE(data.contains(QStringLiteral("\r\nsubject:  Error saving file on server\r\n")))
            << data.toStdString();
        EXPECT_TRUE(data.contains(QStringLiteral("\r\nfrom:  NOTIFY_AE <%1>\r\n")
                                      .arg(TestSupport::serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")))))
            << data.toStdString();
        EXPECT_TRUE(data.contains(QStringLiteral("\r\nto:  <%1>\r\n").arg(recipient))) << data.toStdString();
        EXPECT_TRUE(
            data.contains(QStringLiteral("Error saving the file '%1' on the server NOTIFY_AE: disk full.").arg(token)))
            << data.toStdString();
    }
}

// With an empty target the sender falls back to the subscriber address stored in the event.
TEST(EmailSenderTest, WithoutTargetTheEventsOwnAddressIsTheRecipient)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    settings.useSmtpServer(0);
    const QString token = uniqueName(QStringLiteral("own-"));
    SaveFileFailedError event(token, QString());
    event.data()->subscriber = QStringLiteral("email://own-address@example.test");
    ASSERT_TRUE(EmailSender().send(event, QString()));
    const ReceivedMail mail = takeReceivedMail(token);
    ASSERT_FALSE(mail.isEmpty());
    EXPECT_EQ(mail.envelope.value("rcpt_tos").toArray(), QJsonArray({ "own-address@example.test" }));
    EXPECT_TRUE(mail.data.contains("Error saving the file '" + token.toUtf8() + "' on the server"));
    // The event was made with an empty reason, and this sentence stands in its place; compare
    // "disk full" in the test above.
    EXPECT_TRUE(mail.data.contains("Something went wrong."));
}

TEST(EmailSenderTest, WrongPasswordFailsWithTheClientsErrorCode)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    // A random value, so that finding it in the log could not be a coincidence.
    const QString wrongPassword = uniqueName(QStringLiteral("wrong-"));
    settings.useSmtpServer(0, wrongPassword);
    LogCapture log(LogLevel::Trace);
    const QString token = uniqueName(QStringLiteral("refused-"));
    EXPECT_FALSE(EmailSender().send(SaveFileFailedError(token, QString()), QStringLiteral("ris@example.test")));
    // 535 is the SMTP reply for refused credentials, so this shows that the server was reached and
    // turned the login down, not that the connection failed.
    EXPECT_TRUE(log.text().contains(QStringLiteral("SMTP Client error 40: SMTP Server Error (server code: 535")))
        << log.text().toStdString();
    // Checked with the capture at Trace level, so the password must stay out of the most detailed
    // messages as well.
    EXPECT_FALSE(log.text().contains(wrongPassword));
    EXPECT_TRUE(takeReceivedMail(token, 300).isEmpty());
}

// ---- AMQP -----------------------------------------------------------------

TEST(AmqpPublisherTest, EventMessageArrivesWithTheSystemsProperties)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    settings.useBroker(true);
    // The member is a plain Event, so storing a derived event here keeps only the base part. The
    // loop gets the full type back through Event::fromData().
    const struct
    {
        const char *label;
        Event event;
    } cases[] = {
        { "new study", NewStudyReceivedEvent(QStringLiteral("1.2.840.1")) },
        { "new series", NewSeriesReceivedEvent(QStringLiteral("1.2.840.1.2")) },
        { "worklist status",
          MwlStatusChangedEvent(QStringLiteral("ACC-7"), QStringLiteral("1.2.3"), QStringLiteral("COMPLETED")) },
        { "e-mail type: empty routing key and body", TestEmailEvent() },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const EventPtr typed = Event::fromData(c.event.data());
        ASSERT_TRUE(typed);
        // Expected values come from the event itself, so the loop tests that they arrive
        // unchanged. The wording is pinned separately by the literal text at the end.
        const AmqpMessage expected = typed->toAmqpMessage();
        // A new exchange and queue for each case, bound with the key this event will use and in
        // place before the send. For the e-mail type that key is empty.
        SubscriberQueue subscriber(expected.routingKey);
        ASSERT_TRUE(AmqpPublisher().send(*typed, subscriber.exchange));

        const QJsonObject message = subscriber.next();
        ASSERT_FALSE(message.isEmpty());
        EXPECT_EQ(message.value("exchange").toString(), subscriber.exchange);
        EXPECT_EQ(message.value("routing_key").toString(), expected.routingKey);
        EXPECT_EQ(message.value("body").toString(), expected.body);
        EXPECT_EQ(message.value("content_type").toString(), QStringLiteral("text/plain"));
        // 2 marks a message as persistent in AMQP.
        EXPECT_EQ(message.value("delivery_mode").toInt(), 2);
        const QJsonObject headers = message.value("headers").toObject();
        // The full key list is compared, so any header besides hash would fail the test.
        EXPECT_EQ(headers.keys(), QStringList({ "hash" }));
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(headers.value("hash").toString()).hasMatch());
    }

    // The texts the subscribers rely on.
    SubscriberQueue study(QStringLiteral("pacs_new_study_rk"));
    ASSERT_TRUE(AmqpPublisher().send(NewStudyReceivedEvent(QStringLiteral("1.2.3")), study.exchange));
    // An exact comparison, spaces included: two before the uid element and none after it.
    EXPECT_EQ(study.next().value("body").toString(),
              QStringLiteral("<?xml version=\"1.1\" encoding=\"UTF-8\" ?><study>  <uid>1.2.3</uid></study>"));
}

TEST(AmqpPublisherTest, EveryPublishCarriesItsOwnHash)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    settings.useBroker(true);
    SubscriberQueue subscriber(QStringLiteral("pacs_new_series_rk"));
    const NewSeriesReceivedEvent event(QStringLiteral("1.2.3.4"));
    // The same event object is sent twice, so a difference in the hash can only come from
    // publishing, not from the event's data.
    ASSERT_TRUE(AmqpPublisher().send(event, subscriber.exchange));
    ASSERT_TRUE(AmqpPublisher().send(event, subscriber.exchange));
    // Both messages wait in the one queue, and each call takes the next of them.
    const QString first = subscriber.next().value("headers").toObject().value("hash").toString();
    const QString second = subscriber.next().value("headers").toObject().value("hash").toString();
    // A message that never came would give an empty string here, so the length shows that a real
    // hash was read.
    EXPECT_EQ(first.size(), 32);
    EXPECT_NE(first, second);
}

// Three ways to fail, each expected to return false: switched off, no broker listening, and a
// broker without the named exchange.
TEST(AmqpPublisherTest, NotDeliveredIsNeverReportedAsDelivered)
{
    ScopedSettings settings;
    ASSERT_TRUE(settings.isValid());
    const NewStudyReceivedEvent event(QStringLiteral("1.2.3"));

    // Exchange switched off: no connection is even tried (nothing listens on
    // the port, so an attempt would log a failed socket), and no success.
    settings.useBroker(false, TestSupport::freePort());
    {
        // Lives in a block of its own, so the capture covers the switched-off case only and not
        // the failed connection provoked further down.
        LogCapture log(LogLevel::Trace);
        EXPECT_FALSE(AmqpPublisher().send(event, QStringLiteral("Quarvela.Events")));
        EXPECT_FALSE(log.text().contains(QStringLiteral("Opening TCP socket failed"))) << log.text().toStdString();
        // The refusal must be explained in the log, naming the setting, the event type and the
        // target, as the return value alone does not tell the cases apart.
        EXPECT_TRUE(log.text().contains(QStringLiteral("AmqpPublisher: the exchange is switched off "
                                                       "(exchange/enabled), the event (type 'new-study-received') "
                                                       "is not published to Quarvela.Events")))
            << log.text().toStdString();
    }

    // No broker, and an exchange that does not exist.
    settings.useBroker(true, TestSupport::freePort());
    // Here the exchange is switched on, so the sender does try to connect, to a port where nothing
    // is expected to listen.
    EXPECT_FALSE(AmqpPublisher().send(event, QStringLiteral("Quarvela.Events")));
    settings.useBroker(true);
    // The broker answers this time, but no one has declared the exchange. A plain AMQP publish
    // gets no reply of its own, so a sender that returned true right after writing would fail
    // here.
    EXPECT_FALSE(AmqpPublisher().send(event, uniqueName(QStringLiteral("pacs.notify.missing."))));
}
