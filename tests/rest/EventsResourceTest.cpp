// /v2/events and /v2/subscriptions on the real server: filters compared with
// the rows the database selects, the delivery of a raised event to a
// subscription added at run time, failed deliveries restarted, and refusals.
#include "tests/rest/AdminApiFixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// The position is the number stored in EVENT_TYPE: "test" is 0 and "new-study-received" is 6. The
// answer of /v2/events/types is compared with this list in order and letter by letter, so neither
// order nor spelling can change here alone.
const char *const kTypeNames[] = { "test", "save-file-failed", "running-out-free-space", "free-space-is-over",
                                   "unavailiable-storage", "mwl-status-changed", "new-study-received",
                                   "new-series-received" };

// Fixture for both resources. Event rows are either written straight into the table or raised by
// storing an object, and the HTTP answers are then checked against SQL on the same database.
class EventsResourceTest : public AdminApiTest
{
protected:
    // A body that is not a JSON array gives an empty array. Reading element 0 of that gives an
    // undefined value, so a wrong answer ends in a failed comparison and not in a crash.
    QJsonArray array(const Answer &answer) const { return QJsonDocument::fromJson(answer.body.toUtf8()).array(); }

    // The answer carries ids as JSON numbers while column() gives text, so they are turned into
    // decimal strings to compare directly. The order of the answer is kept, which the sort and
    // page checks rely on.
    QStringList idsOf(const Answer &answer) const
    {
        QStringList ids;
        for (const QJsonValue &event : array(answer))
            ids << QString::number(event.toObject().value(QStringLiteral("id")).toInt());
        return ids;
    }

    void insertEvent(int type, const QString &subscriber, int status, const QString &time)
    {
        // The values are pasted into the statement, so they must contain no quotes. The
        // notification time is left out, and the paging test later expects it to be null.
        column(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) "
                              "VALUES (%1, '%2', '{}', %3, '%4')")
                   .arg(type)
                   .arg(subscriber)
                   .arg(status)
                   .arg(time));
    }

    QByteArray smtpBody(int port) const
    {
        // The port is a parameter so that a test can point the server at a closed port and later
        // back at the real one. User and password go in with one two-argument call, which fills %3
        // and %4 in a single pass; a "%4" inside the user name is not replaced again.
        return QStringLiteral(R"({"address":"%1","port":%2,"connectionType":"tcp","user":"%3","password":"%4"})")
            .arg(serviceSetting(QStringLiteral("PACS_TEST_SMTP_HOST")))
            .arg(port)
            .arg(serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")), serviceSetting(QStringLiteral("PACS_TEST_SMTP_PASSWORD")))
            .toUtf8();
    }

    // The statuses of the rows in id order, once they are the expected ones
    // (or after a bounded wait).
    QStringList waitForStatuses(const QStringList &expected)
    {
        // The list lives outside the lambda, so after a timeout the caller gets the last statuses
        // read and its comparison prints them. Missing rows count as a mismatch too, which makes
        // this also a wait for rows that do not exist yet.
        QStringList statuses;
        waitUntil(
            [&] {
                statuses = column(QStringLiteral("SELECT STATUS FROM NOTIFICATION_EVENTS ORDER BY ID"));
                return statuses == expected;
            },
            30000, 100);
        return statuses;
    }

    // Removes the mails to the address from the test server's folder; true when one was there.
    bool takeMailTo(const QString &address)
    {
        // The address is searched in the raw mail text, so it has to be unique to the test run.
        // The scan goes on after a match and removes each matching mail, so a later call succeeds
        // only on a mail that arrived afterwards. The companion file shares the base name: "m.eml"
        // loses four characters and becomes "m.json".
        const QDir mail(serviceSetting(QStringLiteral("PACS_TEST_SMTP_MAIL_DIR")));
        return waitUntil(
            [&] {
                bool found = false;
                for (const QString &name : mail.entryList({ QStringLiteral("*.eml") }, QDir::Files)) {
                    QFile eml(mail.filePath(name));
                    if (eml.open(QIODevice::ReadOnly) && eml.readAll().contains(address.toUtf8())) {
                        found = true;
                        eml.remove();
                        QFile::remove(mail.filePath(name.chopped(4) + QStringLiteral(".json")));
                    }
                }
                return found;
            },
            30000, 50);
    }
};

// The delivery thread and the hourly purge must leave the rows as written.
const QString kQuietEvents = QStringLiteral("\n[events]\ncheck_interval=100000\nevent_lifetime=1000000\n");

// Five rows with different times are inserted out of time order, so an answer in id order cannot
// pass for one sorted by date.
TEST_P(EventsResourceTest, FiltersSortsAndPagesAsTheDatabaseSelects)
{
    startServer(kQuietEvents);
    // type, subscriber, status, time
    insertEvent(6, QStringLiteral("email://a@x.test"), 1, QStringLiteral("2024-03-14 10:00:00.000"));
    // This row and the next are the first and last millisecond of 15 March. A day filter must
    // include both and leave out the row of the 16th.
    insertEvent(0, QStringLiteral("email://b@x.test"), 2, QStringLiteral("2024-03-15 00:00:00.000"));
    insertEvent(7, QStringLiteral("amqp://queue"), 0, QStringLiteral("2024-03-15 23:59:59.999"));
    insertEvent(6, QStringLiteral("email://b@x.test"), 0, QStringLiteral("2024-03-16 08:30:00.000"));
    // Inserted last but earliest in time, so it takes position 0 when sorted by date.
    insertEvent(3, QStringLiteral("amqp://queue"), 1, QStringLiteral("2024-02-29 12:00:00.000"));

    // Each query is paired with a hand-written condition that must select the same rows. Both date
    // bounds include their day: event-date-before=20240315 becomes < '2024-03-16' and finds four
    // rows, event-date-after=20240315 finds three. The combined range with status=pending leaves
    // just the row of 23:59:59.999. In the last case the date bound removes nothing, since both
    // rows of type 6 are later than 1 March.
    const struct
    {
        const char *query;
        const char *where;
        const char *order; // column and direction of the expected order; empty: any
    } cases[] = {
        { "", "1=1", "" },
        { "event-type=NEW-study-received", "EVENT_TYPE = 6", "" },
        { "status=Failed", "STATUS = 2", "" },
        { "subscriber=email://b@x.test", "SUBSCRIBER = 'email://b@x.test'", "" },
        { "event-date=20240315", "EVENT_TIME >= '2024-03-15' AND EVENT_TIME < '2024-03-16'", "" },
        { "event-date-after=20240315", "EVENT_TIME >= '2024-03-15'", "" },
        { "event-date-before=20240315", "EVENT_TIME < '2024-03-16'", "" },
        { "event-date-after=20240301&event-date-before=20240315&status=pending",
          "EVENT_TIME >= '2024-03-01' AND EVENT_TIME < '2024-03-16' AND STATUS = 0", "" },
        { "sort-by-asc=date", "1=1", "EVENT_TIME ASC" },
        { "sort-by-desc=date", "1=1", "EVENT_TIME DESC" },
        { "sort-by-asc=event-type", "1=1", "EVENT_TYPE ASC" },
        { "sort-by-desc=event-type", "1=1", "EVENT_TYPE DESC" },
        { "sort-by-asc=status", "1=1", "STATUS ASC" },
        { "sort-by-desc=status", "1=1", "STATUS DESC" },
        { "sort-by-asc=subscriber", "1=1", "SUBSCRIBER ASC" },
        { "sort-by-desc=subscriber", "1=1", "SUBSCRIBER DESC" },
        { "sort-by-asc=date&event-type=new-study-received&event-date-after=20240301", "EVENT_TYPE = 6", "EVENT_TIME ASC" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = call(QStringLiteral("GET"), QStringLiteral("/v2/events?") + QLatin1String(c.query));
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.body);
        QStringList ids = idsOf(answer);
        const QString where = QLatin1String(c.where);
        // The values of the sort column are compared, not the ids, because rows with equal values
        // may come in either order. Sorted by event type the values are 0, 3, 6, 6, 7, whichever
        // of the two 6 rows is first. The database does the expected sorting, so its own text
        // collation applies to subscribers.
        if (qstrlen(c.order) > 0) {
            // Takes the column from the order text: "EVENT_TIME ASC" gives "EVENT_TIME".
            const QString key = QString::fromLatin1(c.order).section(QLatin1Char(' '), 0, 0);
            QStringList keys;
            for (const QString &id : ids)
                keys += column(QStringLiteral("SELECT %1 FROM NOTIFICATION_EVENTS WHERE ID = %2").arg(key, id));
            EXPECT_EQ(keys, column(QStringLiteral("SELECT %1 FROM NOTIFICATION_EVENTS WHERE %2 ORDER BY %3")
                                       .arg(key, where, QLatin1String(c.order))));
        }
        // Both lists are sorted as text, so "10" comes before "9" in each. That is enough here,
        // since this step compares which rows were found and the order was checked above.
        std::sort(ids.begin(), ids.end());
        QStringList expected = column(QStringLiteral("SELECT ID FROM NOTIFICATION_EVENTS WHERE ") + where);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(answer.header(QStringLiteral("content-range")),
                  expected.isEmpty() ? QStringLiteral("items 0/0")
                                     : QStringLiteral("items */%1").arg(expected.size()));
    }

    // Positions count from 0 and both ends are included. By date the rows are 29 February, 14
    // March, 15 March 00:00, 15 March 23:59:59.999 and 16 March, so items 1-2 are the second and
    // third, and the total stays 5.
    const Answer page = call(QStringLiteral("GET"), QStringLiteral("/v2/events?sort-by-asc=date"),
                             { QStringLiteral("-H"), QStringLiteral("Range: items=1-2") });
    EXPECT_EQ(page.status, 206);
    EXPECT_EQ(page.header(QStringLiteral("content-range")), QStringLiteral("items 1-2/5"));
    EXPECT_EQ(idsOf(page), column(QStringLiteral("SELECT ID FROM NOTIFICATION_EVENTS ORDER BY EVENT_TIME")).mid(1, 2));
    // The row of 14 March, inserted with type 6 and status 1, which the answer must turn into
    // names.
    const QJsonObject first = array(page).at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("event-type")).toString(), QStringLiteral("new-study-received"));
    EXPECT_EQ(first.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    EXPECT_EQ(first.value(QStringLiteral("datetime")).toString(), QStringLiteral("2024-03-14 10:00:00.000"));
    EXPECT_EQ(first.value(QStringLiteral("context")).toString(), QStringLiteral("{}"));
    // isNull() is false for a missing key, so the answer must contain the field with an explicit
    // null.
    EXPECT_TRUE(first.value(QStringLiteral("notification-datetime")).isNull());

    // Two entries carry two bad values and so fix the order of the checks: sort before type, and
    // type before status. Sort names are case-sensitive, unlike event types. The bad dates have
    // seven digits, a month 13, dashes, and 29 February in a year that is not a leap year.
    const struct
    {
        const char *query;
        const char *message;
    } refusals[] = {
        { "sort-by-asc=Date", "Incorrect sort parameter specified." },
        { "sort-by-desc=time", "Incorrect sort parameter specified." },
        { "event-type=no-such-type&sort-by-asc=time", "Incorrect sort parameter specified." },
        { "event-type=no-such-type&status=bad", "Incorrect type parameter specified." },
        { "status=done", "Incorrect status parameter specified." },
        { "event-date=2024031", "Incorrect date parameter specified." },
        { "event-date=20241399", "Incorrect date parameter specified." },
        { "event-date-after=2024-03-15", "Incorrect date parameter specified." },
        { "event-date-before=20230229", "Incorrect date parameter specified." },
        { "subscriber=a@x.test", "Incorrect subscriber parameter specified." },
        { "subscriber=EMAIL://a@x.test", "Incorrect subscriber parameter specified." },
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.query);
        const Answer answer = call(QStringLiteral("GET"), QStringLiteral("/v2/events?") + QLatin1String(refusal.query));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, QLatin1String(refusal.message));
        // Only the beginning is compared, which leaves room for a charset after the type.
        EXPECT_TRUE(answer.header(QStringLiteral("content-type")).startsWith(QStringLiteral("text/plain")));
    }

    const Answer types = call(QStringLiteral("GET"), QStringLiteral("/v2/events/types"));
    ASSERT_EQ(types.status, 200);
    QJsonArray names;
    for (const char *name : kTypeNames)
        names.append(QLatin1String(name));
    EXPECT_EQ(array(types), names);
    // The order follows the stored numbers: 0 pending, 1 sent, 2 failed.
    EXPECT_EQ(array(call(QStringLiteral("GET"), QStringLiteral("/v2/events/statuses"))),
              QJsonArray({ QStringLiteral("pending"), QStringLiteral("sent"), QStringLiteral("failed") }));
}

TEST_P(EventsResourceTest, RemovesRestartsAndCleansUp)
{
    // The long check interval keeps the delivery thread away from the pending rows, while the
    // short lifetime makes the rows of 2020 old enough for the cleanup.
    startServer(QStringLiteral("\n[events]\ncheck_interval=100000\nevent_lifetime=24\n"));
    insertEvent(0, QStringLiteral("email://old-sent@x.test"), 1, QStringLiteral("2020-01-01 00:00:00.000"));
    insertEvent(0, QStringLiteral("email://old-failed@x.test"), 2, QStringLiteral("2020-01-01 00:00:00.000"));
    insertEvent(0, QStringLiteral("email://old-pending@x.test"), 0, QStringLiteral("2020-01-01 00:00:00.000"));
    // EVENT_TIME is left to the table's default. The test relies on that time being recent,
    // because this row must survive the cleanup although it is sent.
    column(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS) "
                          "VALUES (0, 'email://new-sent@x.test', '{}', 1)"));
    const QString byAddress = QStringLiteral("SELECT ID FROM NOTIFICATION_EVENTS WHERE SUBSCRIBER = 'email://%1@x.test'");

    // Cleanup removes a row that is both sent and past its lifetime. Old failed and old pending
    // rows stay, so four rows become three.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/events/cleanup")).status, 204);
    EXPECT_EQ(column(QStringLiteral("SELECT SUBSCRIBER FROM NOTIFICATION_EVENTS ORDER BY SUBSCRIBER")),
              QStringList({ QStringLiteral("email://new-sent@x.test"), QStringLiteral("email://old-failed@x.test"),
                            QStringLiteral("email://old-pending@x.test") }));

    // An id that is not a number gives 400, and a number without a row gives 404. The count
    // afterwards shows that none of these four requests removed a row.
    const Answer bad = call(QStringLiteral("DELETE"), QStringLiteral("/v2/events/abc"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(bad.body.isEmpty());
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/events/abc/restart")).status, 400);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/events/999999")).status, 404);
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/events/999999/restart")).status, 404);
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS")), 3);

    // A sent event restarted is pending again; the answer shows the record so.
    const QString newSent = column(byAddress.arg(QStringLiteral("new-sent"))).value(0);
    const Answer restarted = call(QStringLiteral("POST"), QStringLiteral("/v2/events/%1/restart").arg(newSent));
    ASSERT_EQ(restarted.status, 200) << qPrintable(restarted.body);
    EXPECT_EQ(restarted.object().value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(restarted.object().value(QStringLiteral("id")).toInt(), newSent.toInt());
    // The table is read as well as the answer, to show that the new status was stored. The row is
    // still pending at this point because the delivery thread is idle.
    EXPECT_EQ(column(QStringLiteral("SELECT STATUS FROM NOTIFICATION_EVENTS WHERE ID = ") + newSent),
              QStringList { QStringLiteral("0") });

    const QString oldFailed = column(byAddress.arg(QStringLiteral("old-failed"))).value(0);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/events/") + oldFailed).status, 204);
    EXPECT_TRUE(column(byAddress.arg(QStringLiteral("old-failed"))).isEmpty());
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS")), 2);
}

TEST_P(EventsResourceTest, SubscriptionsAreManagedAndActOnTheNextEvent)
{
    QDir().mkpath(path(QStringLiteral("storage")));
    // The device row and its folder are in place before the server starts, so that the objects
    // sent later can be stored.
    column(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('%1', 1, 1000)")
               .arg(path(QStringLiteral("storage"))));
    // Events are checked at a short interval, and with one attempt allowed a single failed
    // delivery is enough to end in status failed.
    startServer(QStringLiteral("\n[events]\ncheck_interval=1\nattempts_process_event=1\n"));
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                       R"({"title":"EVENTS_SCU","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true})")
                  .status,
              201);
    // Id128 gives 32 hex digits without braces or dashes, which fit into a mail address. The
    // random part keeps mails from other runs out of takeMailTo's search.
    const QString target = QStringLiteral("events-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString subscriber = QStringLiteral("email://") + target;
    const QByteArray body
        = QStringLiteral(R"({"event-type":"new-study-received","subscriber":"%1"})").arg(subscriber).toUtf8();

    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"), QStringLiteral("--data-binary"),
                     QString::fromUtf8(body) })
                  .status,
              415);
    // The event type must be a name: the number 6 is refused although the table stores it that
    // way. The scheme of the subscriber must be a known one in lower case.
    const struct
    {
        const char *body;
        const char *message; // empty: any non-empty text
    } refusals[] = {
        { "not json", "" },
        { "{}", "" },
        { R"({"event-type":"test"})", "" },
        { R"({"event-type":"no-such","subscriber":"email://a@x.test"})", "Incorrect 'event-type' parameter specified." },
        { R"({"event-type":6,"subscriber":"email://a@x.test"})", "Incorrect 'event-type' parameter specified." },
        { R"({"event-type":"test","subscriber":"EMAIL://a@x.test"})", "Incorrect 'subscriber' parameter specified." },
        { R"({"event-type":"test","subscriber":"ftp://a"})", "Incorrect 'subscriber' parameter specified." },
        { R"({"event-type":"test","subscriber":true})", "Incorrect 'subscriber' parameter specified." },
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.body);
        const Answer answer = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"), refusal.body);
        EXPECT_EQ(answer.status, 400);
        if (qstrlen(refusal.message) > 0)
            EXPECT_EQ(answer.body, QLatin1String(refusal.message));
        else
            EXPECT_FALSE(answer.body.isEmpty());
    }
    // A refused request must not leave a row behind.
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_SUBSCRIPTIONS")), 0);

    const Answer added = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"), body);
    ASSERT_EQ(added.status, 201) << qPrintable(added.body);
    EXPECT_EQ(added.object().value(QStringLiteral("subscriber")).toString(), subscriber);
    // No restart is asked for, and none happens before the deliveries below, so the running server
    // has to pick up the subscription itself.
    EXPECT_FALSE(added.object().value(QStringLiteral("needRestart")).toBool());
    // The same pair again is refused with 406. The next two requests share one address under
    // different types and are accepted, so it is the pair that must be unique. "Test" also shows
    // that the type is matched without regard to case.
    EXPECT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"), body).status, 406);
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"),
                       R"({"event-type":"Test","subscriber":"amqp://queue"})")
                  .status,
              201);
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"),
                       R"({"event-type":"mwl-status-changed","subscriber":"amqp://queue"})")
                  .status,
              201);
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_SUBSCRIPTIONS")), 3);

    const Answer all = call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions"));
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header(QStringLiteral("content-range")), QStringLiteral("items */3"));
    // "test" was added second but is listed first, so the list is not in order of insertion. Its
    // type number, 0, is the lowest of the three.
    EXPECT_EQ(array(all).at(0).toObject().value(QStringLiteral("event-type")).toString(), QStringLiteral("test"));
    const Answer ofType = call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions?event-type=NEW-study-received"));
    ASSERT_EQ(array(ofType).size(), 1);
    EXPECT_EQ(array(ofType).at(0).toObject().value(QStringLiteral("subscriber")).toString(), subscriber);
    EXPECT_EQ(array(call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions?subscriber=amqp://queue"))).size(), 2);
    // The range reaches past the end and is cut to what exists: of items 0 to 2, a request for 2-5
    // returns item 2 alone.
    const Answer paged = call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions"),
                              { QStringLiteral("-H"), QStringLiteral("Range: items=2-5") });
    EXPECT_EQ(paged.status, 206);
    EXPECT_EQ(paged.header(QStringLiteral("content-range")), QStringLiteral("items 2-2/3"));
    const Answer badType = call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions?event-type=nothing"));
    EXPECT_EQ(badType.status, 400);
    EXPECT_EQ(badType.body, QStringLiteral("Incorrect 'type' parameter specified."));

    // Delivery fails while the SMTP port is closed; the rows end failed.
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/smtp"), smtpBody(freePort())).status, 200);
    // Each of the two objects has its own study UID, so each store raises one new-study event. The
    // subscription matches that type, giving one row per study.
    ASSERT_EQ(store(QStringLiteral("EVENTS_SCU"), writeObject(QStringLiteral("a"), QStringLiteral("1.2.3.71"),
                                                              QStringLiteral("1.2.3.71.1"), QStringLiteral("1.2.3.71.1.1")))
                  .exitCode,
              0);
    ASSERT_EQ(store(QStringLiteral("EVENTS_SCU"), writeObject(QStringLiteral("b"), QStringLiteral("1.2.3.72"),
                                                              QStringLiteral("1.2.3.72.1"), QStringLiteral("1.2.3.72.1.1")))
                  .exitCode,
              0);
    const QStringList bothFailed { QStringLiteral("2"), QStringLiteral("2") };
    ASSERT_EQ(waitForStatuses(bothFailed), bothFailed);
    const Answer failed = call(QStringLiteral("GET"),
                               QStringLiteral("/v2/events?status=failed&event-type=new-study-received&subscriber=") + subscriber);
    ASSERT_EQ(array(failed).size(), 2) << qPrintable(failed.body);
    // A failed attempt leaves the notification time null; it is a string once the event has been
    // sent, as checked further down.
    EXPECT_TRUE(array(failed).at(0).toObject().value(QStringLiteral("notification-datetime")).isNull());

    // With the port put back, one restarted by id and then the rest are delivered.
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/modules/smtp"),
                       smtpBody(serviceSetting(QStringLiteral("PACS_TEST_SMTP_PORT")).toInt()))
                  .status,
              200);
    const QStringList ids = column(QStringLiteral("SELECT ID FROM NOTIFICATION_EVENTS ORDER BY ID"));
    ASSERT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/events/%1/restart").arg(ids.at(0))).status, 200);
    // The second row must still be failed, which shows that a restart by id leaves the others
    // alone.
    const QStringList firstSent { QStringLiteral("1"), QStringLiteral("2") };
    EXPECT_EQ(waitForStatuses(firstSent), firstSent);
    // The first mail has to be taken before the remaining event is restarted. Otherwise the second
    // takeMailTo could succeed on this mail and prove nothing about the second delivery.
    EXPECT_TRUE(takeMailTo(target));
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/events/restart-failed")).status, 204);
    const QStringList bothSent { QStringLiteral("1"), QStringLiteral("1") };
    EXPECT_EQ(waitForStatuses(bothSent), bothSent);
    EXPECT_TRUE(takeMailTo(target));
    const Answer sent = call(QStringLiteral("GET"), QStringLiteral("/v2/events?status=sent"));
    ASSERT_EQ(array(sent).size(), 2);
    EXPECT_TRUE(array(sent).at(0).toObject().value(QStringLiteral("notification-datetime")).isString());

    // Removal: refusals, then by pair, by address and by type.
    const Answer neither = call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions"));
    // Without a type or an address the request is refused, and not read as a wish to remove
    // everything.
    EXPECT_EQ(neither.status, 400);
    EXPECT_EQ(neither.body, QStringLiteral("Specify at least one of the two options."));
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?event-type=nothing")).body,
              QStringLiteral("Incorrect 'event-type' parameter specified."));
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?subscriber=mail:x")).body,
              QStringLiteral("Incorrect 'subscriber' parameter specified."));
    // The type and the address both exist, but in different rows. The two options must match the
    // same row, so the answer is 404 and the three rows stay.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?event-type=test&subscriber=") + subscriber).status,
              404);
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_SUBSCRIPTIONS")), 3);
    const Answer pair = call(QStringLiteral("DELETE"),
                             QStringLiteral("/v2/subscriptions?event-type=test&subscriber=amqp://queue"));
    EXPECT_EQ(pair.status, 200);
    EXPECT_FALSE(pair.object().value(QStringLiteral("needRestart")).toBool());
    // The pair request took the "test" row, so this removes the remaining amqp row,
    // "mwl-status-changed", and leaves the mail subscription for the removal by type.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?subscriber=amqp://queue")).status, 200);
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_SUBSCRIPTIONS")), 1);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?event-type=new-study-received")).status, 200);
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_SUBSCRIPTIONS")), 0);
    EXPECT_EQ(array(call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions"))).size(), 0);

    // Removed: the next study raises no event row.
    ASSERT_EQ(store(QStringLiteral("EVENTS_SCU"), writeObject(QStringLiteral("c"), QStringLiteral("1.2.3.73"),
                                                              QStringLiteral("1.2.3.73.1"), QStringLiteral("1.2.3.73.1.1")))
                  .exitCode,
              0);
    // The two rows are those of the first two studies.
    EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS")), 2);
}

// The suite runs once per driver the helper returns, so the SQL written in these tests has to be
// valid for each of them.
INSTANTIATE_TEST_SUITE_P(Servers, EventsResourceTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
