// Subscriptions and the fan-out of raised events into pending rows, against
// real PostgreSQL and MariaDB.

#include "core/Logger.h"
#include "events/EventDAO.h"
#include "events/EventSource.h"
#include "events/SubscriptionDAO.h"
#include "events/SubscriptionManager.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/events/EventsTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSet>
#include <QThread>

#include <functional>

namespace {

using TestSupport::TestDatabase;

// Tests the subscription rows in the database, the manager's in-memory map of event type to
// address, and the event rows written when an event is raised. A test subscribes addresses, emits
// an event through EventSource, waits for the thread pool jobs that store one row per subscriber,
// and then reads the tables back. The manager is one instance for the whole process while each
// test gets a new database, so the set-up has to reload it before a test body runs. Removals and
// failures are checked in both places, because the map must not drift from the table.
class SubscriptionTest : public EventsTest::StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // A fatal assertion returns only from the function it stands in, so a failed base set-up
        // comes back here like a good one. Without this check the reload would run with no pool
        // installed.
        if (HasFatalFailure())
            return;
        // The manager lives for the process: give it this test's (empty) table.
        ASSERT_TRUE(manager()->reload());
        // Pairs of the test before would still be in the map if reload merged rows instead of
        // replacing the map.
        ASSERT_TRUE(manager()->subscriptions().isEmpty());
    }

    static SubscriptionManager *manager() { return SubscriptionManager::instance(); }

    // As the administration API adds one: the row first, then the map.
    static void subscribe(quint8 type, const QString &address)
    {
        // When the row cannot be stored, the assertion leaves this helper before the map is
        // touched, so the two still agree. The calling test is marked failed but goes on.
        ASSERT_TRUE(SubscriptionDAO::addSubscription(type, address)) << type << " " << qPrintable(address);
        manager()->addSubscription(type, address);
    }

    static QSet<QString> pairsOf(const SubscriptionMap &map)
    {
        QSet<QString> pairs;
        for (auto it = map.begin(); it != map.end(); ++it)
            pairs << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        return pairs;
    }

    // Starts from an empty map at every call, since getSubscriptions adds to what the map already
    // holds.
    QSet<QString> storedPairs()
    {
        SubscriptionMap map;
        EXPECT_TRUE(SubscriptionDAO::getSubscriptions(map));
        return pairsOf(map);
    }

    struct Row
    {
        QString subscriber;
        QString context;
        int status;
        QDateTime eventTime;
        // Derived, not stored as such: true once DELIVERY_TIME is no longer NULL.
        bool delivered;
    };

    // The stored rows of one event type, by subscriber.
    QList<Row> rowsOfType(int type)
    {
        QSqlQuery query = run(QStringLiteral("SELECT SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME FROM "
                                             "NOTIFICATION_EVENTS WHERE EVENT_TYPE = ? ORDER BY SUBSCRIBER"),
                              { type });
        QList<Row> rows;
        while (query.next()) {
            // The braces fill Row by position, so the members of Row and the columns of the SELECT
            // must keep the same order.
            rows.append({ query.value(0).toString(), query.value(1).toString(), query.value(2).toInt(),
                          query.value(3).toDateTime(), !query.value(4).isNull() });
        }
        return rows;
    }

    // The rows are written by jobs on the global pool, and a count taken before they end could
    // miss some. This does not run the event loop: an event still queued from another thread has
    // no job yet to wait for.
    static void waitForStoringJobs() { QThreadPool::globalInstance()->waitForDone(); }
};

TEST_P(SubscriptionTest, StoreListUpdateAndRemoveRows)
{
    subscribe(1, "email://ops@example.org");
    subscribe(6, "email://ops@example.org");
    subscribe(6, "amqp://pacs.events");
    // Addresses keep their letter case: these are two subscribers.
    subscribe(6, "email://Ops@example.org");

    SubscriptionMap map;
    // This entry has no row. It must still be there after the read, which shows that the rows are
    // added to the caller's map.
    map.insert(9, "kept://already-there");
    ASSERT_TRUE(SubscriptionDAO::getSubscriptions(map));
    EXPECT_EQ(pairsOf(map),
              QSet<QString>({ "9 kept://already-there", "1 email://ops@example.org", "6 email://ops@example.org",
                              "6 amqp://pacs.events", "6 email://Ops@example.org" }));

    // Every row of the old address, whatever its type, takes the new one.
    ASSERT_TRUE(SubscriptionDAO::updateSubscriptions("email://admin@example.org", "email://ops@example.org"));
    // The old address had types 1 and 6, and both moved. The address with the capital O stayed,
    // which a comparison that ignores letter case would have renamed too.
    EXPECT_EQ(storedPairs(),
              QSet<QString>({ "1 email://admin@example.org", "6 email://admin@example.org", "6 amqp://pacs.events",
                              "6 email://Ops@example.org" }));

    ASSERT_TRUE(SubscriptionDAO::removeSubscriptions(6, "email://Ops@example.org"));
    EXPECT_EQ(storedPairs(),
              QSet<QString>({ "1 email://admin@example.org", "6 email://admin@example.org", "6 amqp://pacs.events" }));
    // Type 255 means every type, so the rows of types 1 and 6 go in one call.
    ASSERT_TRUE(SubscriptionDAO::removeSubscriptions(255, "email://admin@example.org"));
    EXPECT_EQ(storedPairs(), QSet<QString>({ "6 amqp://pacs.events" }));
    // An empty address means every subscriber of the given type.
    ASSERT_TRUE(SubscriptionDAO::removeSubscriptions(6, ""));
    EXPECT_TRUE(storedPairs().isEmpty());
}

TEST_P(SubscriptionTest, AddressChangeToAnAddressWithSomeOfTheTypesKeepsOneRowPerType)
{
    subscribe(1, "email://old@example.org");
    subscribe(2, "email://old@example.org");
    subscribe(6, "email://old@example.org");
    subscribe(2, "email://new@example.org");
    subscribe(6, "amqp://pacs.events");

    // The old address has types 1, 2 and 6 and the new one already has 2. Renaming all three rows
    // as they are would leave type 2 twice for the new address, so one of the two has to give way:
    // 4 + 1 rows become 4.
    ASSERT_TRUE(SubscriptionDAO::updateSubscriptions("email://new@example.org", "email://old@example.org"));
    EXPECT_EQ(storedPairs(), QSet<QString>({ "1 email://new@example.org", "2 email://new@example.org",
                                             "6 email://new@example.org", "6 amqp://pacs.events" }));

    // The same address: nothing changes, nothing is lost.
    ASSERT_TRUE(SubscriptionDAO::updateSubscriptions("email://new@example.org", "email://new@example.org"));
    // Clearing the target's rows before the rename would delete the very rows to be renamed when
    // both addresses are equal. All 4 must still be there.
    EXPECT_EQ(storedPairs().size(), 4);
    // An address nobody has: nothing to change, no failure.
    ASSERT_TRUE(SubscriptionDAO::updateSubscriptions("email://x@example.org", "email://nobody@example.org"));
    EXPECT_EQ(storedPairs().size(), 4);
}

TEST_P(SubscriptionTest, RefusedRequestsNeverReachTheDatabase)
{
    subscribe(2, "email://ops@example.org");
    // Capturing starts after the valid subscription, so the counts below cover the refused calls
    // alone.
    DatabaseTest::LogCapture log(LogLevel::Warn);
    // Without any pool a statement would fail with "Cannot open connection".
    DatabaseConnectionPool::setInstance(nullptr);
    EXPECT_FALSE(SubscriptionDAO::addSubscription(255, ""));
    EXPECT_FALSE(SubscriptionDAO::removeSubscriptions(255, ""));
    EXPECT_FALSE(SubscriptionDAO::updateSubscriptions("", "email://ops@example.org"));
    EXPECT_FALSE(SubscriptionDAO::updateSubscriptions("email://new@example.org", ""));
    // The manager reports a refusal as -1, which keeps it apart from 0, a valid request that
    // matched nothing.
    EXPECT_EQ(manager()->removeSubscriptions(255, ""), -1);
    // The reads at the end of the test need a pool again, so it is put back before any of them.
    DatabaseConnectionPool::setInstance(pool.get());

    const QString text = log.text();
    EXPECT_EQ(text.count("[WARN] Storage Module: SubscriptionDAO: Error during adding subscription. Invalid request "
                         "parameters."),
              1)
        << qPrintable(text);
    // Two warnings: one for the direct call and one for the call through the manager, which leaves
    // the refusal to the DAO.
    EXPECT_EQ(text.count("[WARN] Storage Module: SubscriptionDAO: Error removing subscription. Invalid request "
                         "parameters."),
              2)
        << qPrintable(text);
    EXPECT_EQ(text.count("[WARN] Storage Module: SubscriptionDAO: Error updating list of subscriptions. Incorrect "
                         "data to update"),
              2)
        << qPrintable(text);
    // The message would appear if a refused request had got as far as asking for a connection.
    EXPECT_FALSE(text.contains("Cannot open connection")) << qPrintable(text);
    EXPECT_EQ(storedPairs(), QSet<QString>({ "2 email://ops@example.org" }));
    EXPECT_EQ(pairsOf(manager()->subscriptions()), QSet<QString>({ "2 email://ops@example.org" }));
}

TEST_P(SubscriptionTest, ManagerRemovesFromTheDatabaseThenTheMap)
{
    subscribe(1, "email://a@example.org");
    subscribe(6, "email://a@example.org");
    subscribe(6, "amqp://b");
    subscribe(2, "amqp://b");
    subscribe(3, "amqp://c");

    // The steps build on each other: each starts from the pairs the one before left, so their
    // order matters. The number of pairs goes 5, 5, 3, 2, 2, 1, 1.
    const struct
    {
        quint8 type;
        const char *address;
        // The number of pairs taken out, with 0 for a valid request that matched none and -1 for a
        // refused one.
        int removed;
        QSet<QString> left;
    } steps[] = {
        // All types and no address: refused, nothing deleted.
        { 255,
          "",
          -1,
          { "1 email://a@example.org", "6 email://a@example.org", "6 amqp://b", "2 amqp://b", "3 amqp://c" } },
        // One address under every type.
        { 255, "email://a@example.org", 2, { "6 amqp://b", "2 amqp://b", "3 amqp://c" } },
        // One pair.
        { 6, "amqp://b", 1, { "2 amqp://b", "3 amqp://c" } },
        // A type nobody subscribed to.
        { 4, "", 0, { "2 amqp://b", "3 amqp://c" } },
        // A whole type.
        { 3, "", 1, { "2 amqp://b" } },
        // An address written in other letters is another address.
        { 255, "AMQP://B", 0, { "2 amqp://b" } },
    };
    for (const auto &step : steps) {
        // std::to_string turns the type into digits; a quint8 written straight to a stream would
        // come out as a character.
        SCOPED_TRACE(std::to_string(step.type) + " " + step.address);
        EXPECT_EQ(manager()->removeSubscriptions(step.type, QLatin1String(step.address)), step.removed);
        EXPECT_EQ(pairsOf(manager()->subscriptions()), step.left);
        EXPECT_EQ(storedPairs(), step.left);
    }

    // A failed delete leaves the map as it was.
    run("DROP TABLE NOTIFICATION_SUBSCRIPTIONS");
    // The delete runs before the map is changed, so an error can return -1 with nothing to undo.
    // In the other order the subscriber would be gone from memory.
    EXPECT_EQ(manager()->removeSubscriptions(2, "amqp://b"), -1);
    EXPECT_EQ(pairsOf(manager()->subscriptions()), QSet<QString>({ "2 amqp://b" }));
}

TEST_P(SubscriptionTest, MapOperationsAddCheckAndReload)
{
    EXPECT_EQ(manager()->storeSubscription(6, "amqp://first"), SubscriptionManager::AddResult::Added);
    EXPECT_EQ(manager()->storeSubscription(6, "amqp://second"), SubscriptionManager::AddResult::Added);
    EXPECT_EQ(manager()->storeSubscription(6, "amqp://first"), SubscriptionManager::AddResult::AlreadyPresent);
    // The repeated pair added no row. The count is needed here, as a set of pairs would hide a
    // duplicate.
    EXPECT_EQ(count("NOTIFICATION_SUBSCRIPTIONS"), 2);
    // The most recently added first.
    EXPECT_EQ(manager()->subscribersOf(6), QStringList({ "amqp://second", "amqp://first" }));
    EXPECT_TRUE(manager()->subscribersOf(7).isEmpty());
    EXPECT_TRUE(manager()->hasSubscription(6, "amqp://first"));
    EXPECT_FALSE(manager()->hasSubscription(7, "amqp://first"));

    // A copy is independent of the map.
    SubscriptionMap copy = manager()->subscriptions();
    // Were the returned map shared with the manager, this insert would create a subscription that
    // has no row.
    copy.insert(1, "email://x@example.org");
    EXPECT_FALSE(manager()->hasSubscription(1, "email://x@example.org"));

    // Reload replaces the map with the rows.
    run("INSERT INTO NOTIFICATION_SUBSCRIPTIONS (EVENT_TYPE, SUBSCRIBER) VALUES (?, ?)",
        { 0, "email://t@example.org" });
    // One row is added and one deleted behind the manager's back, so the reload has to show both a
    // new pair and a missing one.
    run("DELETE FROM NOTIFICATION_SUBSCRIPTIONS WHERE SUBSCRIBER = ?", { "amqp://second" });
    ASSERT_TRUE(manager()->reload());
    EXPECT_EQ(pairsOf(manager()->subscriptions()), QSet<QString>({ "6 amqp://first", "0 email://t@example.org" }));

    // Failures keep the map.
    run("DROP TABLE NOTIFICATION_SUBSCRIPTIONS");
    EXPECT_FALSE(manager()->reload());
    // The pair whose row could not be written must not enter the map, or events would be stored
    // for a subscription that a reload would drop.
    EXPECT_EQ(manager()->storeSubscription(5, "amqp://third"), SubscriptionManager::AddResult::StoreFailed);
    EXPECT_EQ(pairsOf(manager()->subscriptions()), QSet<QString>({ "6 amqp://first", "0 email://t@example.org" }));
}

TEST_P(SubscriptionTest, EachRaisedEventIsStoredOncePerSubscriber)
{
    const QString everything = QStringLiteral("amqp://all.events");
    const QString operators = QStringLiteral("email://ops@example.org");
    for (quint8 type = 0; type < 8; ++type)
        subscribe(type, everything);
    // Types 0 to 4 get a second subscriber, type 6 gets two more below, and types 5 and 7 keep
    // one. A fan-out that mixed up types would show in the totals.
    for (quint8 type = 0; type < 5; ++type)
        subscribe(type, operators);
    subscribe(6, "amqp://studies.one");
    subscribe(6, "amqp://studies.two");

    // One event per type in the order of the type numbers, because the check of the pending rows
    // uses the type as an index into this list. The elements are plain Event values: the derived
    // objects are sliced, so type, context and time must live in the base class.
    const QList<Event> events = {
        TestEmailEvent(),
        SaveFileFailedError("/tmp/in/1.2.3.dcm", "No storage device with free space"),
        RunningOutFreeSpaceEvent(3, 120, "/srv/store 1"),
        FreeSpaceIsOverEvent(4, "/srv/store2"),
        UnavailableStorageEvent(5, "/mnt/nas/\"quoted\""),
        MwlStatusChangedEvent("ACC-1", "1.2.840.99", "COMPLETED"),
        NewStudyReceivedEvent("1.2.840.10008.1"),
        NewSeriesReceivedEvent("1.2.840.10008.1.1"),
    };
    const QHash<int, QStringList> subscribers = {
        { 0, { everything, operators } },
        { 1, { everything, operators } },
        { 2, { everything, operators } },
        { 3, { everything, operators } },
        { 4, { everything, operators } },
        { 5, { everything } },
        { 6, { everything, "amqp://studies.one", "amqp://studies.two" } },
        { 7, { everything } },
    };
    // Only errors are written: a lost row shows why without slowing the jobs.
    DatabaseTest::LogCapture errors(LogLevel::Error);
    // Emitted on the test's own thread, the signal has been handled when emit returns, so waiting
    // for the pool is enough and no event loop has to run.
    for (const Event &event : events)
        emit EventSource::instance()->sendEvent(event);
    waitForStoringJobs();

    // Types 0 to 4 with two subscribers give 10 rows, type 5 gives 1, type 6 gives 3 and type 7
    // gives 1: 15 in all.
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 2 * 5 + 1 + 3 + 1) << qPrintable(errors.text());
    for (const Event &event : events) {
        SCOPED_TRACE(eventTypeName(event.type()).toStdString());
        const QList<Row> rows = rowsOfType(event.type());
        QStringList stored;
        for (const Row &row : rows) {
            stored << row.subscriber;
            EXPECT_EQ(row.context, QString::fromUtf8(QJsonDocument(event.context()).toJson(QJsonDocument::Compact)));
            EXPECT_EQ(row.status, 0);
            // The row holds the time the event was raised, not the time of the insert, and the
            // column must keep its milliseconds for the two to be equal.
            EXPECT_EQ(row.eventTime, event.eventTime());
            EXPECT_FALSE(row.delivered);
        }
        QStringList expected = subscribers.value(event.type());
        // Both lists are sorted here, as the order the database returns follows its own collation,
        // which may differ from Qt's.
        expected.sort();
        stored.sort();
        EXPECT_EQ(stored, expected);
        // The raiser's own payload is not changed.
        EXPECT_EQ(event.id(), -1);
        EXPECT_TRUE(event.subscriber().isEmpty());
    }

    // The rows read back through the store are the delivery's work list.
    QList<EventDataPtr> pending;
    ASSERT_TRUE(EventDAO::getPendingEvents(pending));
    // None of the rows has been delivered, so all 15 are pending.
    EXPECT_EQ(pending.size(), 15);
    for (const EventDataPtr &row : pending) {
        const EventPtr typed = Event::fromData(row);
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->context(), events.at(row->type).context());
    }
}

TEST_P(SubscriptionTest, EventsOfTypesNobodySubscribedToStoreNothing)
{
    subscribe(6, "amqp://studies");
    // Types 7 and 1 are raised while only type 6 has a subscriber.
    emit EventSource::instance()->sendEvent(NewSeriesReceivedEvent("1.2.3.4"));
    emit EventSource::instance()->sendEvent(SaveFileFailedError("", ""));
    waitForStoringJobs();
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 0);

    // A removed subscriber gets no new copies.
    ASSERT_EQ(manager()->removeSubscriptions(6, ""), 1);
    // Type 6 would have been stored before the removal, so a count of 0 shows that the fan-out
    // follows the current map.
    emit EventSource::instance()->sendEvent(NewStudyReceivedEvent("1.2.3"));
    waitForStoringJobs();
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 0);
}

TEST_P(SubscriptionTest, EventsRaisedOnOtherThreadsReachTheMainThread)
{
    subscribe(6, "amqp://studies");
    subscribe(7, "amqp://studies");
    // A missing row shows why.
    DatabaseTest::LogCapture errors(LogLevel::Error);
    std::unique_ptr<QThread> raiser(QThread::create([] {
        emit EventSource::instance()->sendEvent(NewStudyReceivedEvent("1.2.3"));
        emit EventSource::instance()->sendEvent(NewSeriesReceivedEvent("1.2.3.4"));
    }));
    raiser->start();
    ASSERT_TRUE(raiser->wait(60000));
    // Queued to the main thread: nothing is stored before its loop runs.
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 0);
    // The order inside the condition matters: processEvents handles the queued events and starts
    // the jobs, the wait lets them finish, and only then is the count meaningful.
    EXPECT_TRUE(DatabaseTest::waitUntil([this] {
        QCoreApplication::processEvents();
        waitForStoringJobs();
        return count("NOTIFICATION_EVENTS") == 2;
    })) << qPrintable(errors.text());
    EXPECT_EQ(count("NOTIFICATION_EVENTS", "CONTEXT = ?", { "{\"uid\":\"1.2.3\"}" }), 1);
    EXPECT_EQ(count("NOTIFICATION_EVENTS", "CONTEXT = ?", { "{\"uid\":\"1.2.3.4\"}" }), 1);
}

TEST_P(SubscriptionTest, AFailedInsertIsLoggedWithTheEvent)
{
    subscribe(1, "email://ops@example.org");
    // The subscription stays, so the event still gets a subscriber and reaches the insert, which
    // then fails.
    run("DROP TABLE NOTIFICATION_EVENTS");
    DatabaseTest::LogCapture log(LogLevel::Warn);
    const SaveFileFailedError event("/tmp/in/lost.dcm", "disk full");
    emit EventSource::instance()->sendEvent(event);
    waitForStoringJobs();

    const QString text = log.text();
    EXPECT_TRUE(text.contains("[WARN] Storage Module: EventDAO: Error during adding event. Can not execute query"))
        << qPrintable(text);
    // The line carries the whole event, since no row keeps it. QJsonObject orders its keys, so
    // errorMessage comes before fileName whatever order they were set in.
    const QString expected
        = QStringLiteral("[ERROR] Notifications Module: SubscriptionManager: Failed to store the event for delivery: "
                         "type 1 (save-file-failed), subscriber email://ops@example.org, event time %1, context "
                         "{\"errorMessage\":\"disk full\",\"fileName\":\"/tmp/in/lost.dcm\"}")
              .arg(event.eventTime().toString("yyyy-MM-dd hh:mm:ss.zzz"));
    EXPECT_TRUE(text.contains(expected)) << qPrintable(text);
}

// The insert of a copy waits for the events table (an administrator's lock)
// and the database gives it up (a cancel, as a statement timeout does): the
// copy is stored by a later try, not logged away.
TEST_P(SubscriptionTest, ACopyTheDatabaseGivesUpForNowIsTriedAgain)
{
    subscribe(6, "amqp://studies");
    const bool postgreSql = db->isPostgreSql();
    // PostgreSQL holds a table lock until the transaction ends, hence the BEGIN. SHARE mode blocks
    // inserts but not reads. The MariaDB lock lasts until UNLOCK TABLES.
    if (postgreSql) {
        run("BEGIN");
        run("LOCK TABLE NOTIFICATION_EVENTS IN SHARE MODE");
    } else {
        run("LOCK TABLES NOTIFICATION_EVENTS WRITE");
    }
    DatabaseTest::LogCapture log(LogLevel::Warn);
    emit EventSource::instance()->sendEvent(NewStudyReceivedEvent("1.2.3"));
    // A session that waits for this test's own (the servers are shared).
    const QString waiting = postgreSql
        ? QStringLiteral("SELECT COALESCE(MAX(pid), 0) FROM pg_locks WHERE NOT granted AND pg_backend_pid() = "
                         "ANY(pg_blocking_pids(pid))")
        : QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                         "STATE = 'Waiting for table metadata lock'");
    // Stays 0 while no session is waiting, because COALESCE turns the missing maximum into 0.
    qint64 session = 0;
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return (session = scalar(waiting).toLongLong()) > 0; }, 60000));
    if (session > 0) {
        // Both commands end the running statement and leave the session connected.
        run(postgreSql ? QStringLiteral("SELECT pg_cancel_backend(%1)").arg(session)
                       : QStringLiteral("KILL QUERY %1").arg(session));
        // Given up before the table is free again, or the insert would go through.
        EXPECT_TRUE(DatabaseTest::waitUntil([&] { return scalar(waiting).toLongLong() != session; }, 60000));
    }
    // The lock must go before the wait for the pool: the new try would otherwise block on it, and
    // the wait would not end.
    run(postgreSql ? "COMMIT" : "UNLOCK TABLES");
    waitForStoringJobs();

    // Exactly one row: the cancelled try left nothing behind and the copy was not stored twice.
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 1);
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("[WARN] Notifications Module: SubscriptionManager: the event for "
                                             "amqp://studies could not be stored: the database cancelled its "
                                             "statement (a timeout); tried again")))
        << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("Failed to store the event for delivery"))) << qPrintable(text);
}

// Runs every test above once for each driver in the list.
INSTANTIATE_TEST_SUITE_P(Servers, SubscriptionTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
