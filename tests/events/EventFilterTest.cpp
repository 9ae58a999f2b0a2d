// The event search filter: value checks and the SQL tail.

#include "events/EventFilter.h"
#include "tests/events/EventsTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The schemes a subscriber address may start with in these tests, compared in exactly this
// lower-case form.
const QStringList registeredSchemes { "amqp", "email" };

// One value offered for one kind of filter entry. The flag is the expected answer of
// isValidValue() and also says whether the filter holds the value afterwards.
struct ValueCase
{
    int kind;
    const char *value;
    bool valid;
};

// Sort keys must match exactly, so "Date" and "date " fail, while types and statuses ignore case
// but not numbers. A subscriber needs a registered scheme at the very start, "://", something
// after it and no line break. Dates need eight digits that form a real day: 20240229 passes as a
// leap day, 20230229 and month 13 do not, and a trailing newline is refused. Kind 7 is taken
// without a check.
TEST(EventFilter, ValuesAreCheckedByTheirKind)
{
    const ValueCase cases[] = {
        { EventFilter::SortKey, "event-type", true },
        { EventFilter::SortKey, "subscriber", true },
        { EventFilter::SortKey, "status", true },
        { EventFilter::SortKey, "date", true },
        { EventFilter::SortKey, "Date", false },
        { EventFilter::SortKey, "time", false },
        { EventFilter::SortKey, "date ", false },
        { EventFilter::Type, "new-study-received", true },
        { EventFilter::Type, "TEST", true },
        { EventFilter::Type, "unavailable-storage", false },
        { EventFilter::Type, "6", false },
        { EventFilter::Status, "Failed", true },
        { EventFilter::Status, "pending", true },
        { EventFilter::Status, "done", false },
        { EventFilter::Subscriber, "amqp://pacs.events", true },
        { EventFilter::Subscriber, "email://admin@example.org", true },
        { EventFilter::Subscriber, "ftp://host/x", false },
        { EventFilter::Subscriber, "EMAIL://admin@example.org", false },
        { EventFilter::Subscriber, "email://", false },
        { EventFilter::Subscriber, "email:admin@example.org", false },
        { EventFilter::Subscriber, "xemail://a", false },
        { EventFilter::Subscriber, "email://a\nb", false },
        { EventFilter::EventDate, "20240315", true },
        { EventFilter::EventDate, "2024031", false },
        { EventFilter::EventDate, "202403155", false },
        { EventFilter::EventDateAfter, "2024-03-15", false },
        { EventFilter::EventDateAfter, "20240315", true },
        { EventFilter::EventDateBefore, "2024031a", false },
        { EventFilter::EventDateBefore, "20240315\n", false },
        { EventFilter::EventDateBefore, "19991231", true },
        { EventFilter::EventDate, "20241399", false },
        { EventFilter::EventDateAfter, "20230229", false },
        { EventFilter::EventDateBefore, "20240229", true },
        { 7, "anything", true },
    };
    for (const ValueCase &c : cases) {
        // A new filter for each case, because isValidValue() also stores what it accepts; with a
        // shared one contains() could report the value of an earlier row.
        EventFilter filter;
        filter.setSenderSchemes(registeredSchemes);
        EXPECT_EQ(filter.isValidValue(quint8(c.kind), QString::fromUtf8(c.value)), c.valid) << c.kind << " " << c.value;
        EXPECT_EQ(filter.contains(quint8(c.kind)), c.valid) << c.kind << " " << c.value;
    }
}

// An empty value counts as valid but is not stored, so it neither creates an entry nor clears one.
// A refused value leaves the previous one in place, and an accepted one replaces it.
TEST(EventFilter, EmptyValuesAreIgnoredAndRefusedOnesChangeNothing)
{
    EventFilter filter;
    filter.setSenderSchemes(registeredSchemes);
    EXPECT_TRUE(filter.isValidValue(EventFilter::Type, ""));
    EXPECT_FALSE(filter.contains(EventFilter::Type));

    ASSERT_TRUE(filter.isValidValue(EventFilter::Type, "test"));
    EXPECT_FALSE(filter.isValidValue(EventFilter::Type, "no-such-type"));
    EXPECT_EQ(filter.value(EventFilter::Type), "test");
    EXPECT_TRUE(filter.isValidValue(EventFilter::Type, "new-series-received"));
    EXPECT_EQ(filter.value(EventFilter::Type), "new-series-received");
    // An empty value cannot be used to reset the type: the series type set above is still there.
    EXPECT_TRUE(filter.isValidValue(EventFilter::Type, ""));
    EXPECT_EQ(filter.value(EventFilter::Type), "new-series-received");
}

// Without setSenderSchemes() only the form is checked: "://" must be present, but even an empty
// scheme before it passes. The last line shows that the second value replaced the first and that
// the refused third changed nothing.
TEST(EventFilter, WithoutRegisteredSchemesAnySchemePasses)
{
    EventFilter filter;
    EXPECT_TRUE(filter.isValidValue(EventFilter::Subscriber, "ftp://host"));
    EXPECT_TRUE(filter.isValidValue(EventFilter::Subscriber, "://host"));
    EXPECT_FALSE(filter.isValidValue(EventFilter::Subscriber, "no-scheme-here"));
    EXPECT_EQ(filter.value(EventFilter::Subscriber), "://host");
}

// The direction matters only together with a sort key; on its own it adds nothing to the SQL.
TEST(EventFilter, DescendingUnlessSet)
{
    EXPECT_FALSE(EventFilter().isAscending());
}

// Input for one filter and the SQL tail expected for each database. There is one list of binds
// because the dialects differ only in how they turn the date text into a date.
struct TailCase
{
    const char *name;
    std::vector<std::pair<int, const char *>> values;
    bool ascending;
    const char *postgres;
    const char *mysql;
    QVariantList binds;
};

// Conditions come out in a fixed order (type, status, subscriber, day, from, to) whatever the
// order of setting, and the binds must follow it, since each "?" is matched by position. The
// second large row sets them shuffled to prove this. The date limits include the day itself (>=
// and <=). The sort key becomes a column name, not a bind, with DESC unless ascending. The tail
// starts with a space so it can follow a SELECT directly, and is empty when nothing is set.
TEST(EventFilter, SqlTailInBothDialects)
{
    const TailCase cases[] = {
        { "nothing set", {}, false, "", "", {} },
        { "a day, ascending by date",
          { { EventFilter::EventDate, "20240315" }, { EventFilter::SortKey, "date" } },
          true,
          " WHERE DATE(EVENT_TIME) = TO_DATE(?, 'YYYYMMDD') ORDER BY EVENT_TIME",
          " WHERE DATE(EVENT_TIME) = STR_TO_DATE(?, '%Y%m%d') ORDER BY EVENT_TIME",
          { "20240315" } },
        { "every condition, in their fixed order, descending by type",
          { { EventFilter::EventDateBefore, "20241231" },
            { EventFilter::Subscriber, "amqp://x" },
            { EventFilter::SortKey, "event-type" },
            { EventFilter::EventDateAfter, "20240101" },
            { EventFilter::Status, "FAILED" },
            { EventFilter::EventDate, "20240601" },
            { EventFilter::Type, "mwl-status-changed" } },
          false,
          " WHERE EVENT_TYPE = ? AND STATUS = ? AND SUBSCRIBER = ? AND DATE(EVENT_TIME) = TO_DATE(?, 'YYYYMMDD') AND "
          "DATE(EVENT_TIME) >= TO_DATE(?, 'YYYYMMDD') AND DATE(EVENT_TIME) <= TO_DATE(?, 'YYYYMMDD') ORDER BY "
          "EVENT_TYPE DESC",
          " WHERE EVENT_TYPE = ? AND STATUS = ? AND SUBSCRIBER = ? AND DATE(EVENT_TIME) = STR_TO_DATE(?, '%Y%m%d') "
          "AND DATE(EVENT_TIME) >= STR_TO_DATE(?, '%Y%m%d') AND DATE(EVENT_TIME) <= STR_TO_DATE(?, '%Y%m%d') ORDER BY "
          "EVENT_TYPE DESC",
          { 5, 2, "amqp://x", "20240601", "20240101", "20241231" } },
        { "sort only, by subscriber",
          { { EventFilter::SortKey, "subscriber" } },
          false,
          " ORDER BY SUBSCRIBER DESC",
          " ORDER BY SUBSCRIBER DESC",
          {} },
        { "sort only, by status ascending",
          { { EventFilter::SortKey, "status" } },
          true,
          " ORDER BY STATUS",
          " ORDER BY STATUS",
          {} },
        { "a condition without sort",
          { { EventFilter::Status, "sent" } },
          true,
          " WHERE STATUS = ?",
          " WHERE STATUS = ?",
          { 1 } },
    };
    for (const TailCase &c : cases) {
        SCOPED_TRACE(c.name);
        EventFilter filter;
        filter.setSenderSchemes(registeredSchemes);
        filter.setAscending(c.ascending);
        // Stops the test on a refused value, since the SQL would then lack a condition and the
        // mismatch would point to the wrong place.
        for (const auto &value : c.values)
            ASSERT_TRUE(filter.isValidValue(quint8(value.first), QLatin1String(value.second)));
        // toSql() fills the list it is given, so each dialect gets its own empty one.
        QVariantList postgresBinds;
        // The dialect is chosen by the Qt driver name: QPSQL gives TO_DATE, QMYSQL gives
        // STR_TO_DATE.
        EXPECT_EQ(filter.toSql("QPSQL", postgresBinds), QLatin1String(c.postgres));
        EXPECT_EQ(postgresBinds, c.binds);
        QVariantList mysqlBinds;
        EXPECT_EQ(filter.toSql("QMYSQL", mysqlBinds), QLatin1String(c.mysql));
        EXPECT_EQ(mysqlBinds, c.binds);
        // Types and statuses are bound as numbers.
        for (const QVariant &bind : postgresBinds)
            EXPECT_TRUE(bind.type() == QVariant::String || bind.type() == QVariant::Int) << bind.typeName();
    }
}

} // namespace
