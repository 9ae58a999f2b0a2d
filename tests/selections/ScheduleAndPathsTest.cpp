// The maintenance schedule and the paths awaiting removal against real
// PostgreSQL and MariaDB.

#include "database/ScheduleItemDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "tests/selections/IndexDatabaseFixture.h"

namespace {

using namespace SelectionsTest;

// The tests write windows with insert() or update(), read them back with selectAll() or
// selectById() and compare them field by field. selectAll() does more than read the table: when
// there are outdated series it appends an index refresh window for today that has no row of its
// own.
class ScheduleItemDAOTest : public IndexDatabaseFixture
{
protected:
    // Leaves the id at its default of -1, so a test that updates or removes a row has to set it
    // first. Days count from 0 for Monday to 6 for Sunday.
    static ScheduleItem window(qint8 taskType, qint16 day, const QTime &start, const QTime &end)
    {
        ScheduleItem item;
        item.taskType = taskType;
        item.dayOfWeek = day;
        item.startTime = start;
        item.endTime = end;
        return item;
    }

    // The status row added here is what makes selectAll() count the series as outdated and append
    // its window.
    void addOutdatedSeries()
    {
        addStudy(1, QStringLiteral("1.1"));
        addSeries(10, 1, QStringLiteral("1.1.10"));
        addStatus(10, QStringLiteral("2.0"));
    }

    // Leaves the id out, because the items the tests build do not carry the id of the stored row.
    // Callers check it separately where it matters.
    static void expectSame(const ScheduleItem &found, const ScheduleItem &expected)
    {
        EXPECT_EQ(found.taskType, expected.taskType);
        EXPECT_EQ(found.dayOfWeek, expected.dayOfWeek);
        EXPECT_EQ(found.startTime, expected.startTime);
        EXPECT_EQ(found.endTime, expected.endTime);
    }
};

TEST_P(ScheduleItemDAOTest, StoredWindowsComeBackInIdOrder)
{
    // The 456 ms here and the 999 ms in the next window show that times keep their milliseconds in
    // the database.
    const ScheduleItem first = window(ScheduleItem::Upload, 0, QTime(1, 2, 3, 456), QTime(5, 0));
    const ScheduleItem second = window(ScheduleItem::Compression, 6, QTime(22, 0), QTime(23, 59, 59, 999));
    // A task type with the high bit set travels as a negative number.
    const ScheduleItem third = window(qint8(-128), 3, QTime(0, 0), QTime(0, 0, 1));
    int ids[3] = { 0, 0, 0 };
    ASSERT_TRUE(ScheduleItemDAO::insert(first, &ids[0]));
    ASSERT_TRUE(ScheduleItemDAO::insert(second, &ids[1]));
    ASSERT_TRUE(ScheduleItemDAO::insert(third, &ids[2]));
    EXPECT_GT(ids[0], 0);
    // The ids have to rise with each insert, since the loop below matches the rows, read in id
    // order, with the order of insertion.
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    EXPECT_EQ(first.id, -1); // the new id comes back through the out value only
    // Reads the column directly: a value stored as unsigned would come back as 128, and converting
    // it to qint8 on reading could hide that.
    EXPECT_EQ(scalar(QStringLiteral("SELECT TASK_TYPE FROM TASKS_SCHEDULE WHERE ID = ?"), { ids[2] }).toInt(), -128);

    // The list starts with one item, so stored row i is found at index i + 1.
    QList<ScheduleItemPtr> items { std::make_shared<ScheduleItem>() };
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&items));
    ASSERT_EQ(items.size(), 4); // appended after what the list held
    const ScheduleItem *expected[] = { &first, &second, &third };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items.at(i + 1)->id, ids[i]);
        expectSame(*items.at(i + 1), *expected[i]);
    }
}

TEST_P(ScheduleItemDAOTest, SelectUpdateAndRemoveById)
{
    int id = 0;
    ASSERT_TRUE(ScheduleItemDAO::insert(window(ScheduleItem::Removal, 2, QTime(3, 0), QTime(4, 30)), &id));

    ScheduleItemPtr item;
    ASSERT_TRUE(ScheduleItemDAO::selectById(id, &item));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, id);

    ScheduleItem changed = window(ScheduleItem::IndexRefresh, 5, QTime(10, 15, 30, 250), QTime(11, 0));
    // update() finds its row by id, and window() has left that at -1.
    changed.id = id;
    ASSERT_TRUE(ScheduleItemDAO::update(changed));
    // Read into a new pointer, so that the comparison sees the stored row and not the item
    // selected before the update.
    ScheduleItemPtr reread;
    ASSERT_TRUE(ScheduleItemDAO::selectById(id, &reread));
    ASSERT_TRUE(reread);
    expectSame(*reread, changed);

    // A missing id: success, the pointer stays as it was.
    ScheduleItemPtr untouched = item;
    EXPECT_TRUE(ScheduleItemDAO::selectById(id + 100, &untouched));
    EXPECT_EQ(untouched, item);
    // Updating or removing an id that has no row affects nothing and counts as success.
    ScheduleItem missing = changed;
    missing.id = id + 100;
    EXPECT_TRUE(ScheduleItemDAO::update(missing));
    EXPECT_TRUE(ScheduleItemDAO::remove(missing));

    ASSERT_TRUE(ScheduleItemDAO::remove(changed));
    QList<ScheduleItemPtr> items;
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&items));
    // No series status was added in this test, so no refresh window can appear and an empty list
    // means the row is gone.
    EXPECT_TRUE(items.isEmpty());
}

TEST_P(ScheduleItemDAOTest, OutdatedSeriesAddTodaysIndexRefreshWindow)
{
    // The starting point: without outdated series selectAll() adds no window.
    QList<ScheduleItemPtr> items;
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&items));
    EXPECT_TRUE(items.isEmpty());

    addOutdatedSeries();
    int id = 0;
    // A stored row beside the window shows the order: stored rows first, the added window last.
    ASSERT_TRUE(ScheduleItemDAO::insert(window(ScheduleItem::Upload, 1, QTime(8, 0), QTime(9, 0)), &id));
    SearchTest::LogCapture log;
    // The day is taken before and after the call, so the test also passes when midnight falls in
    // between. Qt numbers Monday as 1, hence the minus 1.
    const int dayBefore = QDate::currentDate().dayOfWeek() - 1;
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&items));
    const int dayAfter = QDate::currentDate().dayOfWeek() - 1;
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.first()->id, id);
    const ScheduleItem &refresh = *items.last();
    // The window is built by selectAll() and not stored, so it has no row id.
    EXPECT_EQ(refresh.id, -1);
    EXPECT_EQ(refresh.taskType, ScheduleItem::IndexRefresh);
    EXPECT_TRUE(refresh.dayOfWeek == dayBefore || refresh.dayOfWeek == dayAfter) << refresh.dayOfWeek;
    EXPECT_EQ(refresh.startTime, QTime(0, 0, 0, 0));
    EXPECT_EQ(refresh.endTime, QTime(23, 59, 0, 0));
    // The count line includes the window.
    EXPECT_TRUE(log.text().contains(QLatin1String("ScheduleItemDAO: Schedules were found. Count: 2")))
        << qPrintable(log.text());
}

TEST_P(ScheduleItemDAOTest, FailedCountKeepsTheRowsWithoutWindow)
{
    addOutdatedSeries();
    int id = 0;
    ASSERT_TRUE(ScheduleItemDAO::insert(window(ScheduleItem::Upload, 1, QTime(8, 0), QTime(9, 0)), &id));
    // The schedule table stays intact, so reading the rows works and the count of outdated series
    // that follows fails.
    exec(QStringLiteral("DROP TABLE SERIES_STATUSES"));
    SearchTest::LogCapture log;
    QList<ScheduleItemPtr> items;
    // False does not mean an empty list here: the stored rows are already in it, and just the
    // refresh window is absent.
    EXPECT_FALSE(ScheduleItemDAO::selectAll(&items));
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first()->id, id);
    EXPECT_TRUE(log.text().contains(
        QLatin1String("ScheduleItemDAO: Error during count deprecated series. Can not execute query(")));
}

TEST_P(ScheduleItemDAOTest, WithoutAConnectionNothingIsRead)
{
    useRefusingPool();
    SearchTest::LogCapture log;
    QList<ScheduleItemPtr> items;
    EXPECT_FALSE(ScheduleItemDAO::selectAll(&items));
    EXPECT_TRUE(items.isEmpty());
    // A recognisable start value: a failed insert must not write to the out value.
    int id = 5;
    EXPECT_FALSE(ScheduleItemDAO::insert(window(0, 0, QTime(1, 0), QTime(2, 0)), &id));
    EXPECT_EQ(id, 5);
    EXPECT_TRUE(log.text().contains(QLatin1String(
        "ScheduleItemDAO: Error during selecting Schedule items list. Cannot open connection(no connection)")));
    EXPECT_TRUE(log.text().contains(
        QLatin1String("ScheduleItemDAO: Error during insertion Schedule item. Cannot open connection(no connection)")));
}

// A plain TEST, since the calculation needs no database and so runs once. Qt gives 1 for Monday
// and 7 for Sunday, from which the window makes 0 and 6.
TEST(ScheduleItemDAO, IndexRefreshWindowCountsDaysFromMonday)
{
    EXPECT_EQ(ScheduleItemDAO::indexRefreshWindow(QDate(2024, 1, 1))->dayOfWeek, 0); // a Monday
    EXPECT_EQ(ScheduleItemDAO::indexRefreshWindow(QDate(2024, 1, 7))->dayOfWeek, 6); // a Sunday
}

// Adds nothing to the fixture, but gives these tests a suite name of their own, which TEST_P and
// the instantiation below need.
class UnremovedPathsDAOTest : public IndexDatabaseFixture
{
};

TEST_P(UnremovedPathsDAOTest, PathsAreRecordedListedAndRemoved)
{
    // A quote, non-ASCII letters and backslashes: characters that would break or change if the
    // path were pasted into the SQL text or converted to the wrong character set.
    const QString paths[] = { QStringLiteral("/data/one/1.2.3"), QStringLiteral("/data/it's ünïcode/dir"),
                              QStringLiteral("C:\\archive\\x") };
    QList<int> ids;
    for (const QString &path : paths) {
        int id = 0;
        ASSERT_TRUE(UnremovedPathsDAO::insert(path, &id));
        EXPECT_GT(id, 0);
        ids.append(id);
    }
    EXPECT_EQ(QSet<int>(ids.begin(), ids.end()).size(), 3);

    // The map already holds an old value under the second id and an entry with no row behind it.
    // The first must be overwritten and the second kept, which makes 3 + 1 = 4 entries.
    QMap<int, QString> found { { ids.at(1), QStringLiteral("stale") }, { 9999, QStringLiteral("kept") } };
    ASSERT_TRUE(UnremovedPathsDAO::selectAll(&found));
    EXPECT_EQ(found.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(found.value(ids.at(i)), paths[i]);
    EXPECT_EQ(found.value(9999), QStringLiteral("kept"));

    ASSERT_TRUE(UnremovedPathsDAO::remove(ids.at(0)));
    EXPECT_TRUE(UnremovedPathsDAO::remove(ids.at(0))); // already gone
    QMap<int, QString> left;
    ASSERT_TRUE(UnremovedPathsDAO::selectAll(&left));
    // QMap returns its keys in ascending order, so this also expects the later path to have the
    // higher id.
    EXPECT_EQ(left.keys(), (QList<int> { ids.at(1), ids.at(2) }));
}

// A path is recorded unless an object row carries one of the UIDs, with
// either commit, and then nothing is recorded.
TEST_P(UnremovedPathsDAOTest, APathIsRecordedOnlyWhileNoObjectCarriesAUid)
{
    addDevice(1, QStringLiteral("/data"));
    addStudy(1, QStringLiteral("1.2"));
    addSeries(1, 1, QStringLiteral("1.2.3"));
    // The one indexed object, with UID 2.5, which the cases below either name or just miss.
    addObject(1, 1, QStringLiteral("2.5"));
    for (const UnremovedPathsDAO::Commit commit :
         { UnremovedPathsDAO::Commit::Flushed, UnremovedPathsDAO::Commit::Unflushed }) {
        SCOPED_TRACE(commit == UnremovedPathsDAO::Commit::Flushed ? "flushed" : "unflushed");
        // UIDs are compared whole: 1.2.5 ends in 2.5, and 5 is its last part, yet neither blocks
        // the path. One match among several is enough to block it, and an empty list blocks
        // nothing.
        const struct
        {
            QStringList uids;
            bool recorded;
        } cases[] = { { {}, true },
                      { { QStringLiteral("1.2.5"), QStringLiteral("5") }, true },
                      { { QStringLiteral("1.2.5"), QStringLiteral("2.5"), QStringLiteral("5") }, false },
                      { { QStringLiteral("2.5") }, false } };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.uids.join(' ').toStdString());
            const QString path = QStringLiteral("/data/CT.1.2.5.%1").arg(c.uids.size());
            int id = -1;
            // Starts as the opposite of what is expected, so the check fails if the call leaves
            // the value unset.
            bool inserted = !c.recorded;
            // The call succeeds even when it records nothing; inserted tells the two outcomes
            // apart, and id then stays at -1.
            ASSERT_TRUE(UnremovedPathsDAO::insertUnlessIndexed(path, c.uids, &id, &inserted, commit));
            EXPECT_EQ(inserted, c.recorded);
            EXPECT_EQ(id > 0, c.recorded);
            // Looks in the table itself instead of relying on the out values. An invalid QVariant
            // means that the path has no row.
            const QVariant recordedId
                = scalar(QStringLiteral("SELECT ID FROM DICOM_UNREMOVED_PATHS WHERE PATH = ?"), { path });
            EXPECT_EQ(recordedId.isValid(), c.recorded);
            EXPECT_EQ(recordedId.isValid() ? recordedId.toInt() : -1, c.recorded ? id : -1);
            // Both commit modes use the same paths, so a row left from the first round would be
            // found again in the second.
            exec(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS"));
        }
    }
}

TEST_P(UnremovedPathsDAOTest, FailuresAreReported)
{
    useRefusingPool();
    SearchTest::LogCapture log;
    // Must still be -7 after the failed insert.
    int id = -7;
    EXPECT_FALSE(UnremovedPathsDAO::insert(QStringLiteral("/x"), &id));
    EXPECT_EQ(id, -7);
    QMap<int, QString> paths;
    EXPECT_FALSE(UnremovedPathsDAO::selectAll(&paths));
    EXPECT_FALSE(UnremovedPathsDAO::remove(1));
    // Each of the three operations logs its own wording, so a message swapped between them would
    // be noticed.
    for (const char *message :
         { "UnremovedPathsDAO: Error during inserting unremoved path. Cannot open connection(no connection)",
           "UnremovedPathsDAO: Error during selecting unremoved path. Cannot open connection(no connection)",
           "UnremovedPathsDAO: Error during removing garbage path. Cannot open connection(no connection)" })
        EXPECT_TRUE(log.text().contains(QLatin1String(message))) << message;
}

// Each suite needs its own instantiation to run against both servers; the plain TEST above needs
// none.
INSTANTIATE_ON_BOTH_SERVERS(ScheduleItemDAOTest);
INSTANTIATE_ON_BOTH_SERVERS(UnremovedPathsDAOTest);

} // namespace
