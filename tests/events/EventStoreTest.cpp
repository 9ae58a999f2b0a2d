// The stored events: what the delivery and the administration API do with
// them, against real PostgreSQL and MariaDB.

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "events/EventDAO.h"
#include "events/EventFilter.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/events/EventsTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

using TestSupport::TestDatabase;

// The 345 milliseconds are there on purpose: a column or binding that keeps whole seconds only
// would fail the comparisons with this time.
const QDateTime march15(QDate(2024, 3, 15), QTime(10, 11, 12, 345));

// The tests write and read through EventDAO and use plain SQL where they need to see or create a
// row that the DAO would not show or write. As a parameterised fixture it runs each of its tests
// once per driver named in the instantiation at the end.
class EventStoreTest : public EventsTest::StoreTest
{
protected:
    // Stores an event as a subscriber's row and returns its id.
    static int store(const Event &event, const QString &subscriber, const QDateTime &time,
                     quint8 status = EventStatus::Pending)
    {
        // The row starts with id -1 and addEvent() fills in the real one. The flags ask for that
        // id and for the given time to be kept instead of the current one. The checks are EXPECT,
        // as a fatal assertion cannot be used in a function that returns a value.
        EventData row(event.type(), event.context(), subscriber, status, -1, time);
        EXPECT_TRUE(EventDAO::addEvent(row, true, false));
        EXPECT_GT(row.id, 0);
        return row.id;
    }

    // Returns null when the row does not exist, since getEvent() reports that as success. Tests
    // use this to check that a row is gone.
    static EventDataPtr read(int id)
    {
        EventDataPtr row;
        EXPECT_TRUE(EventDAO::getEvent(id, row));
        return row;
    }

    // Keeps the order of the rows, so comparing the ids checks the sorting as well.
    static QList<int> idsOf(const QList<EventDataPtr> &rows)
    {
        QList<int> ids;
        for (const EventDataPtr &row : rows)
            ids << row->id;
        return ids;
    }
};

TEST_P(EventStoreTest, AddAndReadBack)
{
    const MwlStatusChangedEvent event("ACC-1", "1.2.3", "IN PROGRESS");
    EventData row(event.type(), event.context(), "amqp://worklist", EventStatus::Pending, -1, march15);
    ASSERT_TRUE(EventDAO::addEvent(row, true, false));
    ASSERT_GT(row.id, 0);
    // With the first flag false the row is inserted but its new id is not fetched, so the caller's
    // -1 stays.
    EventData second(event.type(), event.context(), "amqp://other", EventStatus::Pending, -1, march15);
    ASSERT_TRUE(EventDAO::addEvent(second, false, false));
    EXPECT_EQ(second.id, -1);

    // The row as stored: type and status as numbers, the context as compact JSON.
    QSqlQuery stored = run("SELECT EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME FROM "
                           "NOTIFICATION_EVENTS WHERE ID = ?",
                           { row.id });
    // A query stands before its first row; next() must succeed before value() can be read.
    ASSERT_TRUE(stored.next());
    EXPECT_EQ(stored.value(0).toInt(), 5);
    EXPECT_EQ(stored.value(1).toString(), "amqp://worklist");
    EXPECT_EQ(stored.value(2).toString(), R"({"accessionId":"ACC-1","status":"IN PROGRESS","studyUID":"1.2.3"})");
    EXPECT_EQ(stored.value(3).toInt(), 0);
    EXPECT_EQ(stored.value(4).toDateTime(), march15);
    EXPECT_TRUE(stored.value(5).isNull());

    const EventDataPtr back = read(row.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, row.id);
    EXPECT_EQ(back->type, 5);
    EXPECT_EQ(back->status, 0);
    EXPECT_EQ(back->subscriber, "amqp://worklist");
    EXPECT_EQ(back->context, event.context());
    EXPECT_EQ(back->eventTime, march15);
    EXPECT_TRUE(back->deliveryTime.isNull());

    // No such row: success without a row.
    EventDataPtr none = back;
    // The pointer passed in already holds a row, so the check after this call shows that
    // getEvent() clears it rather than leaving the old row behind.
    EXPECT_TRUE(EventDAO::getEvent(row.id + 1000, none));
    EXPECT_FALSE(none);

    // useNow stores the time of the insert instead of the event's.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    // Carries a time in 2024 that must not be stored: if the flag were ignored, march15 would come
    // back and fall below the lower bound.
    EventData now(event.type(), event.context(), "amqp://now", EventStatus::Pending, -1, march15);
    ASSERT_TRUE(EventDAO::addEvent(now, true, true));
    const QDateTime storedNow = read(now.id)->eventTime;
    EXPECT_GE(storedNow, before);
    EXPECT_LE(storedNow, QDateTime::currentDateTime());
}

// "not json" does not parse at all, while "[1,2]" is valid JSON but an array. Both rows must still
// be listed, with an empty context. They are inserted by SQL because EventData takes its context
// as an object and could not carry such texts.
TEST_P(EventStoreTest, ContextThatIsNoJsonObjectReadsEmpty)
{
    run("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) VALUES (?, ?, ?, ?, ?)",
        { "6", "amqp://a", "not json", "0", "2024-03-15 10:00:00.000" });
    run("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) VALUES (?, ?, ?, ?, ?)",
        { "6", "amqp://b", "[1,2]", "0", "2024-03-15 10:00:01.000" });
    QList<EventDataPtr> pending;
    ASSERT_TRUE(EventDAO::getPendingEvents(pending));
    // Fatal, because at(0) and at(1) below need both rows.
    ASSERT_EQ(pending.size(), 2);
    EXPECT_TRUE(pending.at(0)->context.isEmpty());
    EXPECT_TRUE(pending.at(1)->context.isEmpty());
}

TEST_P(EventStoreTest, DeliveryMarksResetAndRemoval)
{
    const NewStudyReceivedEvent study("1.2.3");
    // The rows are stored in the order oldest, newest, middle, which differs from their times. A
    // list sorted by id would therefore not pass as sorted by time.
    const int oldest = store(study, "amqp://a", march15.addSecs(-60));
    const int newest = store(study, "amqp://b", march15.addSecs(60));
    const int middle = store(study, "email://c@example.org", march15);
    const int failedBefore = store(study, "amqp://d", march15, EventStatus::Failed);

    // The delivery's list: pending rows only, newest first.
    QList<EventDataPtr> pending;
    ASSERT_TRUE(EventDAO::getPendingEvents(pending));
    EXPECT_EQ(idsOf(pending), QList<int>({ newest, middle, oldest }));

    // The 5 milliseconds must come back as .005, so a fraction written without leading zeros would
    // show.
    const QDateTime sentAt(QDate(2024, 3, 15), QTime(10, 12, 0, 5));
    ASSERT_TRUE(EventDAO::setEventSent(newest, sentAt));
    ASSERT_TRUE(EventDAO::setEventFailed(middle));
    EXPECT_EQ(read(newest)->status, EventStatus::Sent);
    EXPECT_EQ(read(newest)->deliveryTime, sentAt);
    EXPECT_EQ(read(middle)->status, EventStatus::Failed);
    // A failed attempt changes only the status; the delivery time belongs to sent rows.
    EXPECT_TRUE(read(middle)->deliveryTime.isNull());
    // Emptied before reuse, so the next check sees the new answer alone.
    pending.clear();
    ASSERT_TRUE(EventDAO::getPendingEvents(pending));
    EXPECT_EQ(idsOf(pending), QList<int>({ oldest }));

    // Every failed row becomes pending again; sent rows stay sent.
    ASSERT_TRUE(EventDAO::resetFailedEvents());
    // This row failed through setEventFailed(), the next one was already inserted as failed; the
    // reset does not tell them apart.
    EXPECT_EQ(read(middle)->status, EventStatus::Pending);
    EXPECT_EQ(read(failedBefore)->status, EventStatus::Pending);
    EXPECT_EQ(read(newest)->status, EventStatus::Sent);

    // One row becomes pending whatever its status.
    ASSERT_TRUE(EventDAO::resetFailedEvent(newest));
    // The row was sent before, which the reset of all failed rows above left untouched.
    EXPECT_EQ(read(newest)->status, EventStatus::Pending);
    pending.clear();
    ASSERT_TRUE(EventDAO::getPendingEvents(pending));
    // All four rows are pending again. Only the first is compared, because middle and failedBefore
    // share the same event time and their order between themselves is not fixed.
    EXPECT_EQ(pending.size(), 4);
    EXPECT_EQ(pending.first()->id, newest);

    ASSERT_TRUE(EventDAO::removeEvent(middle));
    EXPECT_FALSE(read(middle));
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 3);
    // Removing a row that is gone deletes nothing and is no failure.
    EXPECT_TRUE(EventDAO::removeEvent(middle));
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 3);
}

TEST_P(EventStoreTest, PurgeDeletesOnlySentRowsPastTheirLifetime)
{
    // The database's clock decides what is old; times are stored as its wall clock.
    const QDateTime now = scalar(db->isPostgreSql() ? "SELECT LOCALTIMESTAMP" : "SELECT SYSDATE()").toDateTime();
    // The ages below are counted from this value, so the test is pointless without it.
    ASSERT_TRUE(now.isValid());
    const int previousLifetime = Config::eventsEventLifetime.value();
    // The lifetime is in hours: with 24, a row 25 hours old is past it and one 23 hours old is
    // not. The hour of distance on either side keeps the result independent of how long the test
    // runs.
    Config::eventsEventLifetime.setValue(24);
    const NewSeriesReceivedEvent series("1.2.3.4");
    // Only an event time is given, even for sent rows, so the age must be measured from that.
    const int sentOld = store(series, "amqp://a", now.addSecs(-25 * 3600), EventStatus::Sent);
    const int sentVeryOld = store(series, "amqp://a", now.addDays(-30), EventStatus::Sent);
    const int sentYoung = store(series, "amqp://a", now.addSecs(-23 * 3600), EventStatus::Sent);
    // As old as the second sent row but failed, so its survival shows that status counts besides
    // age. The pending row after it does the same.
    const int failedOld = store(series, "amqp://a", now.addDays(-30), EventStatus::Failed);
    const int pendingOld = store(series, "amqp://a", now.addDays(-30), EventStatus::Pending);

    ASSERT_TRUE(EventDAO::removeOutdatedEvents());
    EXPECT_FALSE(read(sentOld));
    EXPECT_FALSE(read(sentVeryOld));
    EXPECT_TRUE(read(sentYoung));
    EXPECT_TRUE(read(failedOld));
    EXPECT_TRUE(read(pendingOld));

    // A shorter lifetime takes the younger sent row as well.
    Config::eventsEventLifetime.setValue(1);
    ASSERT_TRUE(EventDAO::removeOutdatedEvents());
    // 23 hours are now more than the lifetime of 1 hour. The two rows left are the failed and the
    // pending one.
    EXPECT_FALSE(read(sentYoung));
    EXPECT_EQ(count("NOTIFICATION_EVENTS"), 2);
    Config::eventsEventLifetime.setValue(previousLifetime);
}

TEST_P(EventStoreTest, FailuresAreLoggedAndReported)
{
    const int id = store(TestEmailEvent(), "email://a@example.org", march15);
    // Takes the table away but leaves the connection working, so each call gets as far as its
    // query and fails there, not when opening the connection.
    run("DROP TABLE NOTIFICATION_EVENTS");
    DatabaseTest::LogCapture log(LogLevel::Warn);
    // Built without an id, so it holds the default -1. With the empty list and the total of -1 it
    // shows later whether a failing call touched its output.
    EventData row(6, QJsonObject(), "amqp://a");
    QList<EventDataPtr> list;
    EventDataPtr one;
    EventFilter filter;
    int total = -1;
    const struct
    {
        const char *message;
        // Captures by reference, so all calls share the variables above and these can be checked
        // once after the loop.
        std::function<bool()> call;
    } cases[] = {
        { "EventDAO: Error during adding event. Can not execute query",
          [&] { return EventDAO::addEvent(row, true, false); } },
        { "EventDAO: Error of changing the status in the database for the event. Can not execute query",
          [&] { return EventDAO::setEventSent(id, march15); } },
        { "EventDAO: Error of changing the status in the database for the event. Can not execute query",
          [&] { return EventDAO::setEventFailed(id); } },
        { "EventDAO: Reset failed events error. Can not execute query", [] { return EventDAO::resetFailedEvents(); } },
        { "EventDAO: Reset failed event error. Can not execute query", [&] { return EventDAO::resetFailedEvent(id); } },
        { "EventDAO: Remove event error. Can not execute query", [&] { return EventDAO::removeEvent(id); } },
        { "EventDAO: Remove outdated events error. Can not execute query",
          [] { return EventDAO::removeOutdatedEvents(); } },
        { "EventDAO: Error getting list of pending events. Can not execute query",
          [&] { return EventDAO::getPendingEvents(list); } },
        { "EventDAO: Get one event error. Can not execute query", [&] { return EventDAO::getEvent(id, one); } },
        { "EventDAO: Error find events. Can not execute query",
          [&] { return EventDAO::searchEvents(list, filter, &total, 10, 0); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Two calls, setEventSent() and setEventFailed(), log the same text. The count must
        // therefore rise by one per call; an absolute count of 1 would be wrong for the second.
        const int before = log.count(QLatin1String(c.message));
        EXPECT_FALSE(c.call());
        EXPECT_EQ(log.count(QLatin1String(c.message)), before + 1);
    }
    // A failed call leaves the caller's values alone: no id, no rows and no total are written.
    EXPECT_EQ(row.id, -1);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(total, -1);

    // Without a database at all.
    DatabaseConnectionPool::setInstance(nullptr);
    EXPECT_FALSE(EventDAO::removeEvent(id));
    // The wording differs from the failed query of removeEvent() in the loop, so exactly one such
    // line is expected.
    EXPECT_EQ(log.count("EventDAO: Remove event error. Cannot open connection"), 1);
    // Puts the fixture's pool back, so that whatever runs after this point finds a database again.
    DatabaseConnectionPool::setInstance(pool.get());
}

// Events of three days, types, subscribers and statuses to search in.
class EventSearchTest : public EventStoreTest
{
protected:
    void SetUp() override
    {
        // The database must be ready before store() can insert anything.
        EventStoreTest::SetUp();
        // A fatal failure in the base only returns from the base's SetUp(). Without this check the
        // rows would be stored into a database that was never set up.
        if (HasFatalFailure())
            return;
        const QDate day(2024, 3, 15);
        // The place in ids is the 1-based row number the cases use. Row 4 lies on the last
        // millisecond of March 15 and row 5 exactly at the following midnight, one millisecond
        // later, so a day filter that is off at its upper edge picks the wrong rows.
        ids << store(NewStudyReceivedEvent("1.1"), "amqp://a", QDateTime(day.addDays(-1), QTime(9, 0)))
            << store(NewStudyReceivedEvent("1.2"), "amqp://b", QDateTime(day, QTime(9, 0)), EventStatus::Sent)
            << store(NewSeriesReceivedEvent("1.2.1"), "amqp://a", QDateTime(day, QTime(10, 0)), EventStatus::Failed)
            << store(TestEmailEvent(), "email://c@example.org", QDateTime(day, QTime(23, 59, 59, 999)))
            << store(SaveFileFailedError("x", "y"), "email://c@example.org", QDateTime(day.addDays(1), QTime(0, 0)),
                     EventStatus::Failed);
    }

    // Bundles what searchEvents() returns and writes, so a test can check success, order and total
    // separately.
    struct Search
    {
        QList<int> ids;
        int total = -1;
        bool ok = false;
    };

    Search search(const std::vector<std::pair<int, const char *>> &values, bool ascending, int limit = -1,
                  int offset = -1, int initialTotal = -1)
    {
        EventFilter filter;
        // The subscribers in the fixture use both of these schemes.
        filter.setSenderSchemes({ "amqp", "email" });
        filter.setAscending(ascending);
        // isValidValue() does more than check: an accepted value is also kept in the filter, and
        // that is how the conditions and the sort key reach the search.
        for (const auto &value : values)
            EXPECT_TRUE(filter.isValidValue(quint8(value.first), QLatin1String(value.second)));
        Search result;
        // Planted before the call, so a test can tell a total that was written from one that was
        // left alone.
        result.total = initialTotal;
        QList<EventDataPtr> rows;
        result.ok = EventDAO::searchEvents(rows, filter, &result.total, limit, offset);
        result.ids = idsOf(rows);
        return result;
    }

    // Row i (1-based) of the fixture.
    int id(int i) const { return ids.at(i - 1); }

    // Database ids in the order of storing; id(1) is the first element.
    QList<int> ids;
};

TEST_P(EventSearchTest, FiltersSortAndPages)
{
    // Day filters include the whole day named: "up to" 20240315 still takes row 4 at 23:59:59.999
    // but not row 5, and "from" takes row 2 at 9:00 but not row 1 of the day before. Sorting by
    // type or status follows the numbers, so the failed rows come as 5 (type 1), then 3 (type 7).
    const struct
    {
        const char *name;
        std::vector<std::pair<int, const char *>> values;
        bool ascending;
        // -1 for limit and offset asks for all rows without paging.
        int limit;
        int offset;
        QList<int> rows; // of the fixture, 1-based
        // Counts all matches, not the rows of the page. In the combined case rows 5 and 4 match,
        // newest first; limit 1 with offset 1 skips row 5 and returns row 4, while the total stays
        // 2.
        int total;
    } cases[] = {
        { "all by date, newest first", { { EventFilter::SortKey, "date" } }, false, -1, -1, { 5, 4, 3, 2, 1 }, 5 },
        { "all by date, oldest first", { { EventFilter::SortKey, "date" } }, true, -1, -1, { 1, 2, 3, 4, 5 }, 5 },
        { "one page of all", { { EventFilter::SortKey, "date" } }, true, 2, 1, { 2, 3 }, 5 },
        { "the whole list as the administration API asks for it",
          { { EventFilter::SortKey, "date" } },
          true,
          2147483647,
          0,
          { 1, 2, 3, 4, 5 },
          5 },
        { "by type",
          { { EventFilter::Type, "New-Study-Received" }, { EventFilter::SortKey, "date" } },
          true,
          -1,
          -1,
          { 1, 2 },
          2 },
        { "by status",
          { { EventFilter::Status, "failed" }, { EventFilter::SortKey, "event-type" } },
          true,
          -1,
          -1,
          { 5, 3 },
          2 },
        { "by subscriber, exact",
          { { EventFilter::Subscriber, "amqp://a" }, { EventFilter::SortKey, "date" } },
          false,
          -1,
          -1,
          { 3, 1 },
          2 },
        { "one day, to its last millisecond",
          { { EventFilter::EventDate, "20240315" }, { EventFilter::SortKey, "date" } },
          true,
          -1,
          -1,
          { 2, 3, 4 },
          3 },
        { "from a day on",
          { { EventFilter::EventDateAfter, "20240315" }, { EventFilter::SortKey, "date" } },
          true,
          -1,
          -1,
          { 2, 3, 4, 5 },
          4 },
        { "up to a day",
          { { EventFilter::EventDateBefore, "20240315" }, { EventFilter::SortKey, "date" } },
          false,
          -1,
          -1,
          { 4, 3, 2, 1 },
          4 },
        { "conditions together, paged",
          { { EventFilter::EventDateAfter, "20240314" },
            { EventFilter::EventDateBefore, "20240316" },
            { EventFilter::Subscriber, "email://c@example.org" },
            { EventFilter::SortKey, "date" } },
          false,
          1,
          1,
          { 4 },
          2 },
        { "pending, by subscriber",
          { { EventFilter::Status, "pending" }, { EventFilter::SortKey, "subscriber" } },
          true,
          -1,
          -1,
          { 1, 4 },
          2 },
        { "sorted by status, descending",
          { { EventFilter::Type, "new-study-received" }, { EventFilter::SortKey, "status" } },
          false,
          -1,
          -1,
          { 2, 1 },
          2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Search result = search(c.values, c.ascending, c.limit, c.offset);
        ASSERT_TRUE(result.ok);
        // Ids are assigned by the database, so the row numbers of the case are translated before
        // comparing.
        QList<int> expected;
        for (const int row : c.rows)
            expected << id(row);
        EXPECT_EQ(result.ids, expected);
        EXPECT_EQ(result.total, c.total);
    }
}

TEST_P(EventSearchTest, RowsComeBackWhole)
{
    EventFilter filter;
    // This call also puts the type into the filter; without it the search would not be limited to
    // row 5.
    ASSERT_TRUE(filter.isValidValue(EventFilter::Type, "save-file-failed"));
    QList<EventDataPtr> rows;
    // Without a total nothing counts the rows.
    ASSERT_TRUE(EventDAO::searchEvents(rows, filter, nullptr, -1, -1));
    // Fatal, since first() must not be called on an empty list.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first()->id, id(5));
    EXPECT_EQ(rows.first()->type, EventType::SaveFileFailed);
    EXPECT_EQ(rows.first()->status, EventStatus::Failed);
    EXPECT_EQ(rows.first()->subscriber, "email://c@example.org");
    EXPECT_EQ(rows.first()->context, SaveFileFailedError("x", "y").context());
    EXPECT_EQ(rows.first()->eventTime, QDateTime(QDate(2024, 3, 16), QTime(0, 0)));
    EXPECT_TRUE(rows.first()->deliveryTime.isNull());
}

TEST_P(EventSearchTest, TotalWhenNothingMatches)
{
    // No row of the fixture has this type. 77 is neither a possible count here nor the default -1,
    // so it can be recognised if it is still there afterwards.
    const Search result = search({ { EventFilter::Type, "mwl-status-changed" } }, false, 10, 0, 77);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.ids.isEmpty());
    // PostgreSQL counts in the rows, so with none the caller's value stays;
    // MySQL reads the count of the search.
    EXPECT_EQ(result.total, db->isPostgreSql() ? 77 : 0);
}

TEST_P(EventSearchTest, TracesTheSearch)
{
    // Must exist before the search, as it is the search that writes the lines.
    DatabaseTest::LogCapture log(LogLevel::Trace);
    // Rows 1 and 4 are pending, which gives the count of 2 expected in the log.
    ASSERT_TRUE(search({ { EventFilter::Status, "pending" } }, false).ok);
    const QString text = log.text();
    EXPECT_TRUE(text.contains("[TRACE] Storage Module: EventDAO: Searching events time: ")) << qPrintable(text);
    // The line break belongs to the match: without it a count such as 20 would pass too. The
    // duration in the line before varies, so that check stops at "time: ".
    EXPECT_TRUE(text.contains("[TRACE] Storage Module: EventDAO: Events were selected. Count: 2\n"))
        << qPrintable(text);
}

INSTANTIATE_TEST_SUITE_P(Servers, EventStoreTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);
// Deriving from EventStoreTest does not bring its tests along: parameterised tests belong to the
// suite they are named in. Each suite needs its own instantiation, and the search fixture's rows
// are never present in the store tests.
INSTANTIATE_TEST_SUITE_P(Servers, EventSearchTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
