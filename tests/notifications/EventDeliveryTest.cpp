// Delivery of stored events with retries, marking, purge and the timers,
// against real PostgreSQL and MariaDB, with scripted senders and with the real
// e-mail and AMQP senders talking to the test SMTP server and broker.

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "events/AmqpPublisher.h"
#include "events/EmailSender.h"
#include "events/EventDAO.h"
#include "events/EventManager.h"
#include "events/NotifySender.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/events/EventsTestSupport.h"
#include "tests/notifications/NotificationTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <functional>
#include <memory>
#include <thread>

using namespace NotificationTest;
using DatabaseTest::LogCapture;
using TestSupport::TestDatabase;

namespace {

// A sender whose answers the test scripts; it records every call.
class ScriptedSender : public INotifySender
{
public:
    // One entry per send, in call order, so an entry's index is also the call number handed to the
    // hooks.
    struct Call
    {
        QString target;
        int eventId;
        // Null while the send is still running; filled in once the answer is known.
        QDateTime returned;
    };

    // Gets the zero-based call number and decides what send returns. The hooks are read without
    // the mutex, so set them while no pass is running.
    std::function<bool(int call)> answer = [](int) { return true; };
    // Runs inside send, before the answer (to block or to slow a send).
    std::function<void(int call)> during;

    // Works in three steps: the call is recorded under the lock, the hooks run without it, and the
    // lock is taken again to stamp the return time. A send held in during therefore does not block
    // a test that reads recorded() meanwhile.
    bool send(const Event &event, const QString &target) override
    {
        int number;
        {
            QMutexLocker locker(&mutex);
            // Taken before the append, so the first call is number 0 and the number indexes its
            // own entry.
            number = calls.size();
            calls.append(Call { target, event.id(), QDateTime() });
        }
        if (during)
            during(number);
        const bool result = answer(number);
        QMutexLocker locker(&mutex);
        // Found by number, not as the last entry: the lock was released in between, and another
        // send could have appended since. Entries are never removed, so the index stays valid.
        calls[number].returned = QDateTime::currentDateTime();
        return result;
    }

    // Hands out a copy made under the lock, which the test can walk through while sends go on.
    QList<Call> recorded() const
    {
        QMutexLocker locker(&mutex);
        return calls;
    }
    // Leaves the locking to recorded(). Taking the mutex here as well would deadlock, because a
    // QMutex is not recursive by default.
    QStringList targets() const
    {
        QStringList list;
        for (const Call &call : recorded())
            list << call.target;
        return list;
    }

private:
    mutable QMutex mutex;
    QList<Call> calls;
};

class EventDeliveryTest : public EventsTest::StoreTest
{
protected:
    // The scoped settings must exist before the Config values are written. If the assertion fails,
    // SetUp ends there and the test body is skipped, but TearDown still runs.
    void SetUp() override
    {
        EventsTest::StoreTest::SetUp();
        settings = std::make_unique<ScopedSettings>();
        ASSERT_TRUE(settings->isValid());
        // Three tries per row is what the counts of 3 in the tests below rest on.
        Config::eventsAttemptsProcessEvent.setValue(3);
        // In seconds: the timer test sets 1 and gets 1000 ms. The check timer has to be started
        // explicitly, so in the other tests no pass begins by itself.
        Config::eventsCheckInterval.setValue(10);
        // In hours: the purge test removes a sent row of 30 hours and keeps one of 20.
        Config::eventsEventLifetime.setValue(24);
        // The fixture keeps its own pointer to the registered sender, so a test can script it and
        // read its calls.
        sender = QSharedPointer<ScriptedSender>::create();
        registerNotifySender(QStringLiteral("scripted"), sender);
    }

    // The manager goes first, since destroying it waits for a send in progress. Only then can the
    // senders, the settings and the database be taken away from under the delivery thread.
    void TearDown() override
    {
        EventManager::destroyInstance();
        // Covers the email and amqp senders that some tests add, so none of them is left for the
        // next test.
        for (const QString &scheme : registeredSenderSchemes())
            unregisterNotifySender(scheme);
        settings.reset();
        EventsTest::StoreTest::TearDown();
    }

    // A new manager, so that it reads the settings as they are now.
    static EventManager *freshManager()
    {
        // instance() alone would return the existing manager with its old settings.
        EventManager::destroyInstance();
        return EventManager::instance();
    }

    // One delivery pass, waited for (with any pass it caused to follow).
    static void deliver()
    {
        // Uses the current manager. A test that changed the attempts or the interval must call
        // freshManager() first.
        EventManager *manager = EventManager::instance();
        manager->processEvents();
        EXPECT_TRUE(TestSupport::waitUntil(
            [manager] {
                // Waits in slices and handles this thread's events between them. Delivery counts
                // as ended only if the manager is still idle after those events, as one of them
                // may have started the next pass.
                manager->waitForDelivery(1000);
                QCoreApplication::processEvents(); // a request that came at the end starts another pass
                return !manager->isDelivering();
            },
            60000, 1))
            << "the delivery passes did not end";
    }

    // By default the row is pending and dated now, so the next pass takes it. Give a time to set
    // its place in the newest-first order or its age for the purge.
    static int store(const Event &event, const QString &subscriber,
                     const QDateTime &time = QDateTime::currentDateTime(), quint8 status = EventStatus::Pending)
    {
        EventData row(event.type(), event.context(), subscriber, status, -1, time);
        // Not an ASSERT, because those return without a value and cannot be used in a function
        // that returns one.
        EXPECT_TRUE(EventDAO::addEvent(row, true, false));
        return row.id;
    }

    // A missing row is not an error here: getEvent is still expected to return true, and the
    // pointer stays null. The purge test relies on this to see that a row is gone.
    static EventDataPtr row(int id)
    {
        EventDataPtr data;
        EXPECT_TRUE(EventDAO::getEvent(id, data));
        return data;
    }

    // Gives -1 for a missing row, so a comparison with an expected status fails instead of reading
    // through a null pointer.
    static int statusOf(int id)
    {
        const EventDataPtr data = row(id);
        return data ? data->status : -1;
    }

    // The first send signals entered and then waits for proceed.
    void holdFirstSend()
    {
        // Must be installed before the pass starts. Calls after number 0 run straight through.
        sender->during = [this](int call) {
            if (call == 0) {
                // The release tells the test that the send is in progress; the acquire then holds
                // the delivery thread. A test using this has to release proceed, or the pass
                // cannot end.
                entered.release();
                proceed.acquire();
            }
        };
    }

    // Held by pointer so that SetUp and TearDown decide when the settings begin and end, not the
    // fixture's own construction and destruction.
    std::unique_ptr<ScopedSettings> settings;
    QSharedPointer<ScriptedSender> sender;
    // Both semaphores start at zero, so whichever side acquires first waits for the other.
    QSemaphore entered;
    QSemaphore proceed;
};

} // namespace

// Each case gets its own manager and sender, so attempts are read anew and call numbers start at 0
// again. Rows of earlier cases are already sent or failed, and passes read pending rows only, so
// they do not disturb the counts.
TEST_P(EventDeliveryTest, EachRowIsTriedUpToTheAttemptsAndMarked)
{
    struct Case
    {
        const char *label;
        int attempts;
        int failuresBeforeSuccess; // -1: never succeeds
        // With 3 attempts and 2 failures, calls 0 and 1 are refused and call 2 is accepted: three
        // calls, row sent. With 0 attempts the sender would accept, but it is not asked, and the
        // row still ends failed.
        int expectedCalls;
        int expectedStatus;
    };
    const Case cases[] = {
        { "succeeds on the third of three tries", 3, 2, 3, EventStatus::Sent },
        { "fails three times of three", 3, -1, 3, EventStatus::Failed },
        { "succeeds at once", 3, 0, 1, EventStatus::Sent },
        { "one attempt, failing", 1, -1, 1, EventStatus::Failed },
        { "no attempts: no try at all", 0, 0, 0, EventStatus::Failed },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Has to come before freshManager(), because the number of attempts is read when the
        // manager is created.
        Config::eventsAttemptsProcessEvent.setValue(c.attempts);
        freshManager();
        sender = QSharedPointer<ScriptedSender>::create();
        registerNotifySender(QStringLiteral("scripted"), sender);
        // Capturing the case by reference is fine because deliver() waits for the pass before the
        // loop moves on. With -1 the first condition is false, so every call is refused.
        sender->answer = [&c](int call) { return c.failuresBeforeSuccess >= 0 && call >= c.failuresBeforeSuccess; };
        // Failing tries take a while, so the time of the success is clearly later than the pass's start.
        sender->during = [&c](int call) {
            // Two failures put the success at least 300 ms after the start of the pass. With -1 or
            // 0 no call number is below the limit, so nothing sleeps.
            if (call < c.failuresBeforeSuccess)
                QThread::msleep(150);
        };

        LogCapture log(LogLevel::Trace);
        const int id = store(TestEmailEvent(), QStringLiteral("scripted://ops"));
        deliver();

        const QList<ScriptedSender::Call> calls = sender->recorded();
        // Stops the test on a wrong count, so calls.last() below is not reached with an empty
        // list.
        ASSERT_EQ(calls.size(), c.expectedCalls);
        for (const ScriptedSender::Call &call : calls) {
            EXPECT_EQ(call.target, QStringLiteral("ops"));
            EXPECT_EQ(call.eventId, id);
        }
        const EventDataPtr stored = row(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.expectedStatus);
        // Counted per row, not per try: three refused tries still give one line.
        const int errorLines = log.count(QStringLiteral("Event (type 'test') delivery error to scripted://ops."));
        if (c.expectedStatus == EventStatus::Sent) {
            // Marked with the time of the successful try, not of the pass's start.
            const QDateTime success = calls.last().returned;
            // Allows the stored time to lie up to 5 ms before the recorded return. In the first
            // case the pass began at least 300 ms earlier, so marking with its start time would
            // fail here.
            EXPECT_GE(stored->deliveryTime, success.addMSecs(-5)) << stored->deliveryTime.toString().toStdString();
            EXPECT_LE(stored->deliveryTime, QDateTime::currentDateTime());
            EXPECT_EQ(errorLines, 0);
        } else {
            // A failed row keeps no delivery time, even though it was tried.
            EXPECT_TRUE(stored->deliveryTime.isNull());
            EXPECT_EQ(errorLines, 1) << log.text().toStdString();
        }
    }
}

// Puts four rows that cannot be delivered beside one that can, and checks that they are marked
// failed without reaching the sender and without holding up the good one.
TEST_P(EventDeliveryTest, RowsNoSenderCanTakeFailWithoutATry)
{
    LogCapture log(LogLevel::Trace);
    const int unknownScheme = store(TestEmailEvent(), QStringLiteral("ftp://host/file"));
    const int noScheme = store(TestEmailEvent(), QStringLiteral("scripted:/ops"));
    // Schemes are compared with regard to case: the sender registered as scripted is not found for
    // this one.
    const int capitalScheme = store(TestEmailEvent(), QStringLiteral("SCRIPTED://ops"));
    // Built by hand because store() needs an Event object, and no event can be made for this type.
    // The address is a good one, so the type alone makes the row fail.
    EventData unknownType(12, QJsonObject(), QStringLiteral("scripted://ops"));
    ASSERT_TRUE(EventDAO::addEvent(unknownType, true, false));
    const int good = store(TestEmailEvent(), QStringLiteral("scripted://ops"));

    deliver();

    EXPECT_EQ(sender->targets(), QStringList({ "ops" })); // only the good row was tried
    EXPECT_EQ(statusOf(good), EventStatus::Sent);
    for (int id : { unknownScheme, noScheme, capitalScheme, unknownType.id })
        EXPECT_EQ(statusOf(id), EventStatus::Failed) << id;
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("Could not find sender entity for address: ftp://host/file")));
    EXPECT_TRUE(text.contains(QStringLiteral("Could not find sender entity for address: scripted:/ops")));
    EXPECT_TRUE(text.contains(QStringLiteral("Could not find sender entity for address: SCRIPTED://ops")));
    EXPECT_TRUE(text.contains(QStringLiteral("Unable to process event with id %1").arg(unknownType.id)))
        << text.toStdString();
}

// The first send is held while a third row and a second request come in, which fixes the moment at
// which the pass reads the rows again.
TEST_P(EventDeliveryTest, NewestFirstAndARequestDuringAPassReReadsTheRows)
{
    // All three times derive from one moment, so the order by time does not depend on how fast the
    // rows are stored.
    const QDateTime now = QDateTime::currentDateTime();
    store(TestEmailEvent(), QStringLiteral("scripted://older"), now.addSecs(-7200));
    store(TestEmailEvent(), QStringLiteral("scripted://newer"), now.addSecs(-3600));
    holdFirstSend();

    EventManager *manager = freshManager();
    manager->processEvents();
    // Once this succeeds the pass has listed the two stored rows and is sending the newer one. The
    // limit keeps a pass that never starts from hanging the test.
    ASSERT_TRUE(entered.tryAcquire(1, 30000));
    // While the first row is being sent: a new row and a request for a pass.
    store(TestEmailEvent(), QStringLiteral("scripted://newest"), now);
    manager->processEvents();
    // The second request returned at once and left the running pass going.
    EXPECT_TRUE(manager->isDelivering());
    proceed.release();
    deliver();

    // The running pass read the rows again after its first one, so the new
    // row came before the older one it had already listed.
    EXPECT_EQ(sender->targets(), QStringList({ "newer", "newest", "older" }));
    // Three targets and three marked rows: no row was sent twice, although the rows were read
    // again and deliver() asked for one more pass.
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS"), QStringLiteral("STATUS = 1")), 3);
}

// Holds the first send until the manager has been told to stop, so the stop is certain to fall in
// the middle of a send with a second row still waiting.
TEST_P(EventDeliveryTest, StoppingCompletesTheSendInProgressAndNothingMore)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The later time makes this row the first to be sent; the second is a minute older.
    const int first = store(TestEmailEvent(), QStringLiteral("scripted://first"), now);
    const int second = store(TestEmailEvent(), QStringLiteral("scripted://second"), now.addSecs(-60));
    holdFirstSend();
    EventManager *manager = freshManager();
    // The send may go on only once the stop has been asked for.
    QObject::connect(
        &manager->deliveryThread(), &IStoppable::stopRequested, &manager->deliveryThread(),
        [this] { proceed.release(); }, Qt::DirectConnection);
    manager->processEvents();
    ASSERT_TRUE(entered.tryAcquire(1, 30000));

    // This thread is blocked here until the delivery thread ends. The release therefore runs
    // directly in the call that emits stopRequested; a queued call could wait for an event loop
    // that is itself waiting here.
    EventManager::destroyInstance(); // waits for the send in progress

    EXPECT_EQ(sender->targets(), QStringList({ "first" }));
    // The result of the held send is still written after the stop request. Without that, the next
    // manager would send the same event again.
    EXPECT_EQ(statusOf(first), EventStatus::Sent);
    // Left pending, not failed, so a later manager can still deliver it.
    EXPECT_EQ(statusOf(second), EventStatus::Pending);
}

// A failed row is out of reach of later passes even when the sender would accept it by now; only
// the reset makes it pending again.
TEST_P(EventDeliveryTest, FailedRowsStayFailedUntilReset)
{
    sender->answer = [](int) { return false; };
    const int id = store(TestEmailEvent(), QStringLiteral("scripted://ops"));
    deliver();
    ASSERT_EQ(statusOf(id), EventStatus::Failed);
    ASSERT_EQ(sender->recorded().size(), 3);

    // Changed between passes, when the delivery thread is not calling it.
    sender->answer = [](int) { return true; };
    deliver();
    deliver();
    EXPECT_EQ(sender->recorded().size(), 3); // later passes read pending rows only
    EXPECT_EQ(statusOf(id), EventStatus::Failed);

    ASSERT_TRUE(EventDAO::resetFailedEvent(id));
    deliver();
    // The three refused tries plus one accepted after the reset.
    EXPECT_EQ(sender->recorded().size(), 4);
    EXPECT_EQ(statusOf(id), EventStatus::Sent);
}

// Neither timer runs on a new manager; both have to be started. This test does not call deliver(),
// so a sent row proves that the timer began the pass.
TEST_P(EventDeliveryTest, TimersAskForDeliveryAndPurge)
{
    Config::eventsCheckInterval.setValue(1);
    EventManager *manager = freshManager();
    EXPECT_EQ(manager->checkIntervalMs(), 1000);
    EXPECT_FALSE(manager->checkTimer().isActive());
    EXPECT_FALSE(manager->purgeTimer().isActive());
    manager->startPurgeTimer();
    manager->startCheckTimer();
    // One hour, while the check interval follows the setting.
    EXPECT_EQ(manager->purgeTimer().interval(), 3600000);
    EXPECT_EQ(manager->checkTimer().interval(), 1000);

    // Nobody asks for a pass: the check timer does.
    const int id = store(TestEmailEvent(), QStringLiteral("scripted://ops"));
    EXPECT_TRUE(waitFor([&] { return statusOf(id) == EventStatus::Sent; }, 30000));

    // Settings are read when the manager is created: a later change waits for the next one.
    Config::eventsCheckInterval.setValue(5);
    // The setting now says 5, which would be 5000 ms in a new manager.
    EXPECT_EQ(manager->checkIntervalMs(), 1000);
}

// Four rows separate the two conditions: age decides between the sent ones, and status protects
// the failed and pending ones, which at 300 hours are far beyond the lifetime.
TEST_P(EventDeliveryTest, PurgeRemovesOnlyOldSentRows)
{
    const QDateTime now = QDateTime::currentDateTime();
    const int oldSent
        = store(TestEmailEvent(), QStringLiteral("scripted://a"), now.addSecs(-30 * 3600), EventStatus::Sent);
    const int youngSent
        = store(TestEmailEvent(), QStringLiteral("scripted://b"), now.addSecs(-20 * 3600), EventStatus::Sent);
    const int oldFailed
        = store(TestEmailEvent(), QStringLiteral("scripted://c"), now.addSecs(-300 * 3600), EventStatus::Failed);
    const int oldPending
        = store(TestEmailEvent(), QStringLiteral("scripted://d"), now.addSecs(-300 * 3600), EventStatus::Pending);

    EventManager::instance()->removeOutdatedEvents();
    // The purge runs on the global thread pool. Without this wait the rows would be read before it
    // is done.
    QThreadPool::globalInstance()->waitForDone();

    EXPECT_FALSE(row(oldSent));
    EXPECT_TRUE(row(youngSent));
    EXPECT_EQ(statusOf(oldFailed), EventStatus::Failed);
    EXPECT_EQ(statusOf(oldPending), EventStatus::Pending);

    // The lifetime is read at every purge.
    Config::eventsEventLifetime.setValue(10);
    EventManager::instance()->removeOutdatedEvents();
    QThreadPool::globalInstance()->waitForDone();
    // At 20 hours the row was within the lifetime of 24 but is beyond the new one of 10, with the
    // same manager still in use.
    EXPECT_FALSE(row(youngSent));
    // The failed and the pending row remain of the four.
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS")), 2);
}

// ---- the real senders ---------------------------------------------------------

TEST_P(EventDeliveryTest, EmailAndAmqpSubscribersReceiveTheirMessages)
{
    // Registered beside the scripted sender; the scheme of each row's address picks which one is
    // used.
    registerNotifySender(QStringLiteral("email"), NotifySenderPtr(new EmailSender));
    registerNotifySender(QStringLiteral("amqp"), NotifySenderPtr(new AmqpPublisher));
    settings->useBroker(true);
    trustTestCa(true);
    Config::dicomAeTitle.setValue(QStringLiteral("DELIVERY_AE"));
    // Names of their own, because other tests use the same broker.
    const QString exchange = uniqueName(QStringLiteral("pacs.notify.delivery."));
    const QString queue = exchange + QStringLiteral(".queue");
    const QString peer = QStringLiteral("tests/amqp/amqp_peer.py");
    // The queue is bound before anything is published: RabbitMQ drops a message that no queue is
    // bound to receive.
    runPeer(peer, { QStringLiteral("declare"), exchange, queue, QStringLiteral("pacs_new_study_rk") });

    const char *const modes[] = { "plain", "tls", "starttls" };
    // The index picks both the SMTP server and the mode name expected in the envelope. The manager
    // stays the same across the rounds, so the mail settings have to take effect without a new
    // one.
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(modes[type]);
        settings->useSmtpServer(type);
        // Travels in the mail text and identifies this round's mail among those the test server
        // received.
        const QString token = uniqueName(QStringLiteral("delivered-"));
        const QString recipient = QStringLiteral("ops-%1@example.test").arg(type);
        const int mail = store(RunningOutFreeSpaceEvent(3, 120, token), QStringLiteral("email://") + recipient);
        const QString uid = QStringLiteral("1.2.826.0.1.%1").arg(type);
        const int message = store(NewStudyReceivedEvent(uid), QStringLiteral("amqp://") + exchange);

        deliver();

        EXPECT_EQ(statusOf(mail), EventStatus::Sent);
        EXPECT_EQ(statusOf(message), EventStatus::Sent);
        const ReceivedMail received = takeReceivedMail(token);
        // An empty result means no mail with the token arrived, and the checks below would have
        // nothing to look at.
        ASSERT_FALSE(received.isEmpty());
        EXPECT_EQ(received.envelope.value("mode").toString(), QLatin1String(modes[type]));
        EXPECT_EQ(received.envelope.value("rcpt_tos").toArray(), QJsonArray({ recipient }));
        // The line breaks on both sides make this match a whole header line, with its lower-case
        // name and two spaces.
        EXPECT_TRUE(received.data.contains("\r\nsubject:  The server is running out of free space\r\n"));
        EXPECT_TRUE(received.data.contains("The free space in storage 3 (" + token.toUtf8()
                                           + ") on the server DELIVERY_AE is running out. Remaining space: 120 MB."))
            << received.data.constData();

        const QJsonObject published = runPeer(peer, { QStringLiteral("get"), queue, QStringLiteral("10") }).toObject();
        EXPECT_EQ(published.value("routing_key").toString(), QStringLiteral("pacs_new_study_rk"));
        // Compares the complete body, so spacing and the XML declaration count too. The uid
        // differs per round, which rules out a message left from the round before.
        EXPECT_EQ(published.value("body").toString(),
                  QStringLiteral("<?xml version=\"1.1\" encoding=\"UTF-8\" ?><study>  <uid>%1</uid></study>").arg(uid));
        EXPECT_EQ(published.value("headers").toObject().value("hash").toString().size(), 32);
    }
    runPeer(peer, { QStringLiteral("delete"), exchange, queue });
}

// Both rows fail for reasons in the real senders, a refused login and a disabled exchange, and
// must go through the same retries and marking as scripted refusals.
TEST_P(EventDeliveryTest, UndeliverableRealMessagesEndFailed)
{
    registerNotifySender(QStringLiteral("email"), NotifySenderPtr(new EmailSender));
    registerNotifySender(QStringLiteral("amqp"), NotifySenderPtr(new AmqpPublisher));
    // A unique value, so finding it in the log below could not be a coincidence.
    const QString wrongPassword = uniqueName(QStringLiteral("wrong-"));
    settings->useSmtpServer(0, wrongPassword);
    settings->useBroker(false);
    freshManager();

    LogCapture log(LogLevel::Trace);
    const QString token = uniqueName(QStringLiteral("refused-"));
    const int mail = store(SaveFileFailedError(token, QString()), QStringLiteral("email://ops@example.test"));
    const int message = store(NewStudyReceivedEvent(QStringLiteral("1.2.3")), QStringLiteral("amqp://Quarvela.Events"));
    deliver();

    // The wrong password: the client's error code at every one of the three tries.
    EXPECT_EQ(statusOf(mail), EventStatus::Failed);
    const QString text = log.text();
    // The sender logs at every try, hence 3, while the manager's delivery error below appears once
    // per row.
    EXPECT_EQ(log.count(QStringLiteral("SMTP Client error 40: SMTP Server Error (server code: 535")), 3)
        << text.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Event (type 'save-file-failed') delivery error to email://ops@example.test.")),
              1);
    // Holds even at trace level, the most detailed log captured here.
    EXPECT_FALSE(text.contains(wrongPassword));
    // A short wait is enough, as no mail is expected.
    EXPECT_TRUE(takeReceivedMail(token, 300).isEmpty());

    // The exchange switched off: not published, so not marked sent.
    EXPECT_EQ(statusOf(message), EventStatus::Failed);
    // A switched-off exchange counts as a refused send, so it uses up all three tries like any
    // other failure.
    EXPECT_EQ(log.count(QStringLiteral("AmqpPublisher: the exchange is switched off")), 3);
    EXPECT_EQ(log.count(QStringLiteral("Event (type 'new-study-received') delivery error to amqp://Quarvela.Events.")),
              1);
}

// Runs the tests of this suite once per database driver. Tests belong to the suite they name, so
// the derived class below does not repeat them.
INSTANTIATE_TEST_SUITE_P(Servers, EventDeliveryTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

// ---- a broker that goes away and comes back ----------------------------------

class BrokerRestartDeliveryTest : public EventDeliveryTest
{
};

// Follows two events through an outage: one uses up its tries while the broker is down and needs a
// reset, the other is stored in the outage but not tried until the broker is back. No timer is
// started, so deliver() alone decides when tries happen.
TEST_P(BrokerRestartDeliveryTest, PendingEventsAreDeliveredOnceTheBrokerIsBack)
{
    PrivateBroker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    registerNotifySender(QStringLiteral("amqp"), NotifySenderPtr(new AmqpPublisher));
    settings->useBroker(true, broker.port());
    const QString peer = QStringLiteral("tests/amqp/amqp_peer.py");
    // Fixed names can be used here because the broker belongs to this test.
    const QString exchange = QStringLiteral("Quarvela.Events");
    const QString queue = QStringLiteral("ris.events");
    // Declared once, before the stop. The checks after the restart rely on the exchange, the queue
    // and their binding still being there.
    runPeer(peer, { QStringLiteral("declare"), exchange, queue, QStringLiteral("pacs_new_series_rk") }, broker.port());
    freshManager();

    ASSERT_TRUE(broker.stop()) << broker.output().toStdString();
    LogCapture log(LogLevel::Trace);
    const int whileDown = store(NewSeriesReceivedEvent(QStringLiteral("1.1")), QStringLiteral("amqp://") + exchange);
    deliver();
    EXPECT_EQ(statusOf(whileDown), EventStatus::Failed);
    // One failed connection per try, so the three tries were really made and not cut short after
    // the first.
    EXPECT_EQ(log.count(QStringLiteral("Opening TCP socket failed")), 3) << log.text().toStdString();

    // Raised while the broker is down, delivered by the first pass after it is back.
    const int pending = store(NewSeriesReceivedEvent(QStringLiteral("2.2")), QStringLiteral("amqp://") + exchange);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    deliver();
    // The row stored before it stays failed in this pass, so the queue holds just the message with
    // uid 2.2.
    EXPECT_EQ(statusOf(pending), EventStatus::Sent);
    EXPECT_TRUE(runPeer(peer, { QStringLiteral("get"), queue, QStringLiteral("10") }, broker.port())
                    .toObject()
                    .value("body")
                    .toString()
                    .contains(QStringLiteral("<uid>2.2</uid>")));

    // The failed one goes out once reset.
    ASSERT_TRUE(EventDAO::resetFailedEvent(whileDown));
    // The tries start over after the reset: the three used up during the outage do not count
    // against this pass.
    deliver();
    EXPECT_EQ(statusOf(whileDown), EventStatus::Sent);
    // The earlier get took the 2.2 message off the queue, so this one finds the event that was
    // reset.
    EXPECT_TRUE(runPeer(peer, { QStringLiteral("get"), queue, QStringLiteral("10") }, broker.port())
                    .toObject()
                    .value("body")
                    .toString()
                    .contains(QStringLiteral("<uid>1.1</uid>")));
}

// One database server is enough: the broker is what comes and goes.
INSTANTIATE_TEST_SUITE_P(PostgreSql, BrokerRestartDeliveryTest, testing::Values(QStringLiteral("QPSQL")),
                         TestDatabase::testNameOf);
