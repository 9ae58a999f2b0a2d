// Status flags of the series and the maintenance selections against real
// PostgreSQL and MariaDB.

#include "database/SeriesStatusFlags.h"
#include "database/ScheduleItemDAO.h"
#include "tests/selections/IndexDatabaseFixture.h"

namespace {

using namespace SelectionsTest;

// Each test starts with two devices and study 1, to which addSeriesWithStatus() attaches its
// series. Both flag columns follow one scheme: 0 is pending, 1 is done, 2 is failed.
class SeriesStatusFlagsTest : public IndexDatabaseFixture
{
protected:
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        // A fatal assertion ends only the function it stands in, so a failed base SetUp() still
        // returns here. Without the check the inserts would run against a database that was not
        // prepared.
        if (HasFatalFailure())
            return;
        addDevice(1, QStringLiteral("/data/one"));
        addDevice(2, QStringLiteral("/data/two"));
        addStudy(1, QStringLiteral("1.1"));
    }

    // A series with its status row: flags and age in days.
    void addSeriesWithStatus(int id, int uploaded, int compressed, int ageDays = 0)
    {
        addSeries(id, 1, QStringLiteral("1.1.%1").arg(id));
        addStatus(id);
        setFlags(id, uploaded, compressed);
        if (ageDays > 0)
            ageSeries(id, ageDays);
    }

    int flag(const char *column, int seriesId)
    {
        return scalar(QStringLiteral("SELECT %1 FROM SERIES_STATUSES WHERE SERIES_ID = ?").arg(QLatin1String(column)),
                      { seriesId })
            .toInt();
    }

    using Selection = bool (*)(QList<int> *);

    QList<int> select(Selection selection)
    {
        QList<int> ids;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // The ids are sorted so that the tests do not depend on the order in which the server
        // returns rows.
        EXPECT_TRUE(selection(&ids));
        return sorted(ids);
    }
};

// Only the upload flag decides: 0 is taken, 1 and 2 are not. Series 13 is already compressed and
// still comes up for upload.
TEST_P(SeriesStatusFlagsTest, UploadTakesPendingSeriesOnlyAndAppends)
{
    addSeriesWithStatus(10, 0, 0);
    addSeriesWithStatus(11, 1, 0);
    addSeriesWithStatus(12, 2, 0);
    addSeriesWithStatus(13, 0, 1);

    // The 99 stands for an id collected earlier. It has to stay in front, which shows that the
    // selection appends to the caller's list instead of replacing it.
    QList<int> ids { 99 };
    ASSERT_TRUE(SeriesDAO::selectSeriesForUpload(&ids));
    EXPECT_EQ(ids.first(), 99);
    EXPECT_EQ(sorted(ids), (QList<int> { 10, 13, 99 }));

    setSetting("workers/regional_pacs_task_count", 1);
    const QList<int> limited = select(&SeriesDAO::selectSeriesForUpload);
    ASSERT_EQ(limited.size(), 1);
    EXPECT_TRUE(limited.first() == 10 || limited.first() == 13);
}

TEST_P(SeriesStatusFlagsTest, RemovalByAge)
{
    setSetting("autoremove/store_days", 30);
    addSeriesWithStatus(10, 2, 0, 40); // failed upload
    addSeriesWithStatus(11, 1, 0, 40);
    addSeriesWithStatus(12, 0, 1, 31);
    addSeriesWithStatus(13, 1, 0, 29); // too young
    addSeriesWithStatus(14, 1, 1); // new

    EXPECT_EQ(select(&SeriesDAO::selectSeriesForRemoval), (QList<int> { 10, 11, 12 }));

    // With the regional PACS a series is removed only once it is uploaded.
    setSetting("regional_pacs/enabled", true);
    // Of the three old series only 11 has upload flag 1. Series 13 is uploaded too, but its 29
    // days keep it out, so both conditions must hold.
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForRemoval), (QList<int> { 11 }));

    setSetting("regional_pacs/enabled", false);
    setSetting("workers/autoremove_task_count", 2);
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForRemoval).size(), 2);
}

TEST_P(SeriesStatusFlagsTest, RemovalByStorageTakesEachSeriesOnceRegardlessOfAge)
{
    addSeriesWithStatus(10, 1, 0);
    addSeriesWithStatus(11, 0, 0);
    addSeriesWithStatus(12, 2, 0, 400);
    addSeriesWithStatus(13, 1, 0); // on the other device only
    // With 120 objects of one series on one device, a plain join with the object table would
    // return id 10 once per object, while the expected list has it once.
    for (int i = 0; i < 120; ++i)
        addObject(1000 + i, 10, QStringLiteral("2.10.%1").arg(i));
    addObject(2000, 11, QStringLiteral("2.11.1"));
    addObject(2001, 12, QStringLiteral("2.12.1"));
    addObject(2002, 12, QStringLiteral("2.12.2"), QStringLiteral("2"), 2);
    addObject(2003, 13, QStringLiteral("2.13.1"), QStringLiteral("1"), 2);

    const auto byStorage = [](int device) {
        QList<int> ids;
        EXPECT_TRUE(SeriesDAO::selectSeriesForRemovalByStorage(device, &ids));
        return sorted(ids);
    };
    // Series 10 and 11 are new and 12 is 400 days old, with upload flags 1, 0 and 2: neither age
    // nor flag matters while the regional PACS is off.
    EXPECT_EQ(byStorage(1), (QList<int> { 10, 11, 12 }));
    EXPECT_EQ(byStorage(2), (QList<int> { 12, 13 }));

    setSetting("regional_pacs/enabled", true);
    // Now the upload flag counts: 11 is pending and 12 failed, so 10 is left. The next setting
    // lifts that condition and brings both back.
    EXPECT_EQ(byStorage(1), (QList<int> { 10 }));
    setSetting("autoremove/remove_not_uploaded_enabled", true);
    EXPECT_EQ(byStorage(1), (QList<int> { 10, 11, 12 }));

    setSetting("workers/autoremove_by_storage_task_count", 2);
    // The limit counts series, not object rows; otherwise two of the 120 rows of series 10 could
    // use it up.
    EXPECT_EQ(byStorage(1).size(), 2);
}

// The age must lie between compress_after and store_days, and the compression flag must be 0,
// which keeps 13 and 14 out of every case below. A store_days of 0 means no upper bound.
TEST_P(SeriesStatusFlagsTest, CompressionWindowOfAges)
{
    addSeriesWithStatus(10, 1, 0, 5); // too young
    addSeriesWithStatus(11, 1, 0, 8);
    addSeriesWithStatus(12, 0, 0, 40);
    addSeriesWithStatus(13, 1, 1, 40); // done
    addSeriesWithStatus(14, 1, 2, 40); // failed
    addSeriesWithStatus(15, 1, 0, 40);

    struct Case
    {
        const char *name;
        int storeDays;
        int compressAfter;
        bool regional;
        QList<int> expected;
    };
    // The candidates are 8 days old (series 11) and 40 days old (12 and 15). Bounds of 7 and 30
    // leave only 11. With 7 and 50 all three fit, but the regional PACS drops 12, which is not
    // uploaded. Bounds of 7 and 5 leave no age at all.
    const Case cases[] = {
        { "no_upper_bound", 0, 7, false, { 11, 12, 15 } },
        { "older_ones_left_to_removal", 30, 7, false, { 11 } },
        { "store_days_below_compress_after", 5, 7, false, {} },
        { "regional_takes_uploaded_only", 0, 7, true, { 11, 15 } },
        { "both_bounds_and_regional", 50, 7, true, { 11, 15 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setSetting("autoremove/store_days", c.storeDays);
        setSetting("compression/compress_after", c.compressAfter);
        setSetting("regional_pacs/enabled", c.regional);
        EXPECT_EQ(select(&SeriesDAO::selectSeriesForCompression), c.expected);
    }

    // Back to the first case, with compress_after still 7 from the last one: three series qualify
    // and the limit alone cuts them to one.
    setSetting("autoremove/store_days", 0);
    setSetting("regional_pacs/enabled", false);
    setSetting("workers/compression_task_count", 1);
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForCompression).size(), 1);
}

TEST_P(SeriesStatusFlagsTest, VersionComparesAsDecimalInBothQueries)
{
    struct Row
    {
        int id;
        QVariant version;
        bool outdated;
    };
    // Written the ways the system writes it: the single-precision number of
    // the series insert, the decimal text and older versions.
    const Row rows[] = {
        { 10, QVariant(2.1f), false },        { 11, QStringLiteral("2.10"), false },
        { 12, QStringLiteral("2.1"), false }, { 13, QStringLiteral("2.11"), false },
        { 14, QStringLiteral("3"), false },   { 15, QVariant(2.09f), true },
        { 16, QStringLiteral("2.0"), true },  { 17, QStringLiteral("0"), true },
    };
    QList<int> outdated;
    for (const Row &row : rows) {
        addSeries(row.id, 1, QStringLiteral("1.1.%1").arg(row.id));
        addStatus(row.id, row.version);
        if (row.outdated)
            outdated.append(row.id);
    }
    EXPECT_EQ(select(&SeriesDAO::selectDeprecatedSeries), outdated);

    QList<ScheduleItemPtr> schedule;
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&schedule));
    // Three outdated series give a single schedule item with id -1, not one item per series. Once
    // they are current, the item is gone too.
    ASSERT_EQ(schedule.size(), 1);
    EXPECT_EQ(schedule.first()->id, -1);

    // The index refresh marks the series current: nothing is selected again.
    for (int id : outdated)
        ASSERT_TRUE(SeriesDAO::setVersion(id, SeriesDAO::kCurrentEntityVersion));
    // Rows 10, 11 and 12 were current from the start, and 15, 16 and 17 have just been updated.
    // Rows 13 with 2.11 and 14 with 3 are newer and do not match.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE VERSION = 2.10")).toInt(), 6);
    EXPECT_TRUE(select(&SeriesDAO::selectDeprecatedSeries).isEmpty());
    schedule.clear();
    ASSERT_TRUE(ScheduleItemDAO::selectAll(&schedule));
    EXPECT_TRUE(schedule.isEmpty());
}

TEST_P(SeriesStatusFlagsTest, OutdatedSelectionStopsAt250)
{
    QStringList series;
    QStringList statuses;
    for (int id = 1; id <= 300; ++id) {
        // One arg() call replaces both marks, so id 7 gives (7, 1, '1.1.7').
        series.append(QStringLiteral("(%1, 1, '1.1.%1')").arg(id));
        statuses.append(QStringLiteral("(%1, 1.5)").arg(id));
    }
    exec(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID) VALUES ") + series.join(','));
    exec(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) VALUES ") + statuses.join(','));
    QList<int> ids;
    ASSERT_TRUE(SeriesDAO::selectDeprecatedSeries(&ids));
    EXPECT_EQ(ids.size(), 250);
    EXPECT_EQ(QSet<int>(ids.begin(), ids.end()).size(), 250);
}

TEST_P(SeriesStatusFlagsTest, FlagWritersAndResets)
{
    addSeriesWithStatus(10, 0, 0);
    addSeriesWithStatus(11, 1, 2);
    addSeriesWithStatus(12, 2, 1);

    ASSERT_TRUE(SeriesDAO::setUploaded(10, 2));
    ASSERT_TRUE(SeriesDAO::setCompressed(10, 1));
    EXPECT_EQ(flag("UPLOADED", 10), 2);
    EXPECT_EQ(flag("COMPRESSED", 10), 1);
    // A series without a status row: nothing to change, no failure.
    EXPECT_TRUE(SeriesDAO::setUploaded(4711, 1));

    ASSERT_TRUE(SeriesDAO::resetFlagsOfSeries(11));
    EXPECT_EQ(flag("UPLOADED", 11), 0);
    EXPECT_EQ(flag("COMPRESSED", 11), 0);
    EXPECT_TRUE(SeriesDAO::resetFlagsOfSeries(11));

    // Covers all series but one column: the 2 of series 10 and 12 is cleared, while their
    // compression flag of 1 stays until the next reset.
    ASSERT_TRUE(SeriesDAO::resetUploadedFlags());
    for (int id : { 10, 11, 12 })
        EXPECT_EQ(flag("UPLOADED", id), 0) << id;
    EXPECT_EQ(flag("COMPRESSED", 10), 1);
    EXPECT_EQ(flag("COMPRESSED", 12), 1);
    EXPECT_TRUE(SeriesDAO::resetUploadedFlags()); // nothing left to change

    ASSERT_TRUE(SeriesDAO::resetCompressedFlags());
    for (int id : { 10, 11, 12 })
        EXPECT_EQ(flag("COMPRESSED", id), 0) << id;
    // Reset series are taken again by the next runs.
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForUpload), (QList<int> { 10, 11, 12 }));
}

// Only the version is given, so the flags come from the insert's defaults. No setting is written
// either, so the default compression age applies, for which 0 days are too few and 8 are enough.
TEST_P(SeriesStatusFlagsTest, NewStatusRowIsPendingAndCurrent)
{
    addSeries(10, 1, QStringLiteral("1.1.10"));
    addStatus(10, QVariant(SeriesDAO::kCurrentEntityVersion));
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForUpload), (QList<int> { 10 }));
    EXPECT_TRUE(select(&SeriesDAO::selectDeprecatedSeries).isEmpty());
    EXPECT_TRUE(select(&SeriesDAO::selectSeriesForCompression).isEmpty()); // not old enough
    ageSeries(10, 8);
    EXPECT_EQ(select(&SeriesDAO::selectSeriesForCompression), (QList<int> { 10 }));
}

TEST_P(SeriesStatusFlagsTest, WithoutAConnectionEveryOperationFailsWithItsText)
{
    addSeriesWithStatus(10, 1, 1);
    // From here on the DAO calls get no connection. The flag() at the end still reads the table,
    // so the fixture's own queries do not depend on this pool.
    useRefusingPool();
    SearchTest::LogCapture log;
    QList<int> ids { 7 };
    EXPECT_FALSE(SeriesDAO::selectSeriesForUpload(&ids));
    EXPECT_FALSE(SeriesDAO::selectSeriesForRemoval(&ids));
    EXPECT_FALSE(SeriesDAO::selectSeriesForRemovalByStorage(1, &ids));
    EXPECT_FALSE(SeriesDAO::selectSeriesForCompression(&ids));
    EXPECT_FALSE(SeriesDAO::selectDeprecatedSeries(&ids));
    EXPECT_EQ(ids, (QList<int> { 7 }));
    EXPECT_FALSE(SeriesDAO::setUploaded(10, 0));
    EXPECT_FALSE(SeriesDAO::setCompressed(10, 0));
    EXPECT_FALSE(SeriesDAO::setVersion(10, 2.1f));
    EXPECT_FALSE(SeriesDAO::resetFlagsOfSeries(10));
    EXPECT_FALSE(SeriesDAO::resetUploadedFlags());
    EXPECT_FALSE(SeriesDAO::resetCompressedFlags());
    const QString text = log.text();
    for (const char *message :
         { "SeriesDAO: Error during search Series for upload. Cannot open connection(no connection)",
           "SeriesDAO: Error during search Series for compression. Cannot open connection(no connection)",
           "SeriesDAO: Error during search deprecated Series. Cannot open connection(no connection)",
           "SeriesDAO: Error during updating uploaded flag for Series. Cannot open connection(no connection)",
           "SeriesDAO: Error during updating compressed flag for Series. Cannot open connection(no connection)",
           "SeriesDAO: Error during updating version for Series. Cannot open connection(no connection)",
           "SeriesDAO: Error during reset series flags. Cannot open connection(no connection)",
           "SeriesDAO: Error during reset uploaded flag Series. Cannot open connection(no connection)",
           "SeriesDAO: Error during reset compressed flag Series. Cannot open connection(no connection)" })
        EXPECT_EQ(text.count(QLatin1String(message)), 1) << message;
    // Removal by age and removal by storage log the same text, hence two.
    EXPECT_EQ(text.count(QLatin1String("SeriesDAO: Error during search Series for remove. Cannot open connection")), 2);
    // setUploaded() and the resets would have written 0; the 1 shows that nothing reached the
    // table.
    EXPECT_EQ(flag("UPLOADED", 10), 1);
}

TEST_P(SeriesStatusFlagsTest, FailedStatementAppendsNothing)
{
    addSeriesWithStatus(10, 0, 0);
    // The connection still opens but the statement fails, which is logged with another text than a
    // missing connection.
    exec(QStringLiteral("DROP TABLE SERIES_STATUSES"));
    SearchTest::LogCapture log;
    QList<int> ids;
    EXPECT_FALSE(SeriesDAO::selectSeriesForUpload(&ids));
    EXPECT_TRUE(ids.isEmpty());
    EXPECT_FALSE(SeriesDAO::resetUploadedFlags());
    EXPECT_TRUE(
        log.text().contains(QLatin1String("SeriesDAO: Error during search Series for upload. Can not execute query(")));
    EXPECT_TRUE(log.text().contains(
        QLatin1String("SeriesDAO: Error during reset uploaded flag Series. Can not execute query(")));
}

INSTANTIATE_ON_BOTH_SERVERS(SeriesStatusFlagsTest);

} // namespace
