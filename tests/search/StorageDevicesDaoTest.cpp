// The storage-device store against real PostgreSQL and MariaDB.

#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

using TestSupport::TestDatabase;

// A fresh database with the schema and a pool of its own made the
// process-wide one for the test.
class StorageDevicesDaoTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        // The database comes first because the pool settings are taken from it. A failed ASSERT
        // here ends SetUp and GoogleTest skips the test body but still runs TearDown, so TearDown
        // has to cope with a pool that was never made.
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        usePool(db->port());
    }

    // Undoes SetUp in reverse: the process-wide pointer is cleared before the pool it points to is
    // destroyed, and the database goes last because the pool's settings point at it.
    void TearDown() override
    {
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        db.reset();
    }

    // Makes a pool for the given port the process-wide one. SetUp calls it with the database's own
    // port; NoConnectionIsReported calls it again with another, which replaces the first pool.
    void usePool(int port)
    {
        // The old pool is destroyed by the assignment below, so nothing may reach it through the
        // process-wide pointer any more. On the first call there is no old pool and this changes
        // nothing.
        DatabaseConnectionPool::setInstance(nullptr);
        pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*db, 4, port),
                                                        QStringLiteral("devices_"));
        pool->setAcquireTimeout(0);
        DatabaseConnectionPool::setInstance(pool.get());
    }

    // Reads one value over the test's own connection, past the DAO and its pool, so a test can see
    // what the table really holds. A failed statement and an empty result both give an invalid
    // QVariant, which reads as an empty string.
    QVariant scalar(const QString &statement)
    {
        QSqlQuery query(db->connection());
        if (!query.exec(statement) || !query.next())
            return QVariant();
        return query.value(0);
    }

    // A failure is recorded with the server's text but does not stop the test; callers that cannot
    // go on without the statement wrap the call in ASSERT_TRUE.
    bool exec(const QString &statement)
    {
        QSqlQuery query(db->connection());
        const bool ok = query.exec(statement);
        EXPECT_TRUE(ok) << qPrintable(query.lastError().text());
        return ok;
    }

    int insertDevice(const QString &path, bool enabled, int freeSpace)
    {
        // The record starts with id -1 and no path. The id that counts is the one insert hands
        // back through its pointer, and filling the path field directly passes on the exact text,
        // mixed separators included.
        DicomStorageDevice device(-1, QString());
        device.path = path; // as the caller holds it
        device.enabled = enabled;
        device.freeSpace = freeSpace;
        // Starting from -1 makes an insert that reports success without giving an id fail the
        // check below.
        int id = -1;
        EXPECT_TRUE(DicomStorageDevicesDAO::insert(device, &id));
        EXPECT_GT(id, 0);
        return id;
    }

    // Gives null for an id that is not in the list. Callers that dereference the result check the
    // list size first; the last line of ListAddChangeRemove uses the null as proof of removal.
    static DicomStorageDevicePtr byId(const QList<DicomStorageDevicePtr> &devices, int id)
    {
        const auto it = std::find_if(devices.begin(), devices.end(), [id](const auto &d) { return d->id == id; });
        return it == devices.end() ? nullptr : *it;
    }

    // Declared before the pool so that, even without TearDown, members destroyed in reverse order
    // would let the pool go before the database.
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

// One long walk in which each step builds on the rows left by the one before, so the order of the
// blocks matters. Four devices are added, two of them enabled; the change enables a third, and the
// removal leaves three rows.
TEST_P(StorageDevicesDaoTest, ListAddChangeRemove)
{
    // Four kinds of path, each with separators that normalising may have to change: drive letter,
    // UNC, absolute POSIX and relative. The first two read back with backslashes, the UNC one also
    // with a closing backslash; the other two read back with forward slashes, so relative\dir
    // becomes relative/dir.
    const int drive = insertDevice("D:/archive/store", true, 1000);
    const int unc = insertDevice("\\\\nas\\share/store", false, 20);
    const int posix = insertDevice("/var/lib/store\\sub", true, 3);
    const int relative = insertDevice("relative\\dir", false, 0);
    EXPECT_EQ(QSet<int>({ drive, unc, posix, relative }).size(), 4);

    // The table keeps the paths as written; records read them normalised.
    EXPECT_EQ(scalar(QString("SELECT STORAGE_PATH FROM DICOM_STORAGE_DEVICES WHERE ID = %1").arg(unc)).toString(),
              "\\\\nas\\share/store");
    QList<DicomStorageDevicePtr> all;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectAll(&all));
    // Stops here on a wrong count, since the lines below dereference what byId finds.
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(byId(all, drive)->path, "D:\\archive\\store");
    EXPECT_EQ(byId(all, unc)->path, "\\\\nas\\share\\store\\");
    EXPECT_EQ(byId(all, posix)->path, "/var/lib/store/sub");
    EXPECT_EQ(byId(all, relative)->path, "relative/dir");
    EXPECT_TRUE(byId(all, drive)->enabled);
    EXPECT_FALSE(byId(all, unc)->enabled);
    EXPECT_EQ(byId(all, drive)->freeSpace, 1000);
    EXPECT_EQ(byId(all, unc)->freeSpace, 20);

    QList<DicomStorageDevicePtr> enabled;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectEnabled(&enabled));
    ASSERT_EQ(enabled.size(), 2);
    // With the size already known to be two, finding both ids means the list holds exactly these
    // devices.
    EXPECT_TRUE(byId(enabled, drive) && byId(enabled, posix));
    for (const auto &device : enabled)
        EXPECT_TRUE(device->enabled);
    EXPECT_EQ(byId(enabled, posix)->freeSpace, 3);
    EXPECT_EQ(byId(enabled, posix)->path, "/var/lib/store/sub");

    DicomStorageDevicePtr one;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectById(unc, &one));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id, unc);
    EXPECT_EQ(one->path, "\\\\nas\\share\\store\\");
    EXPECT_FALSE(one->enabled);
    EXPECT_EQ(one->freeSpace, 20);

    // Only the free space may change: the device was enabled with 3 and must still be enabled with
    // 777.
    ASSERT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(posix, 777));
    ASSERT_TRUE(DicomStorageDevicesDAO::selectById(posix, &one));
    EXPECT_EQ(one->freeSpace, 777);
    EXPECT_TRUE(one->enabled);

    // A full update finds its row by the record's id and writes path, flag and free space
    // together; the row was disabled with 20 before.
    DicomStorageDevice changed(unc, "/mnt/new");
    changed.enabled = true;
    changed.freeSpace = 55;
    ASSERT_TRUE(DicomStorageDevicesDAO::update(changed));
    ASSERT_TRUE(DicomStorageDevicesDAO::selectById(unc, &one));
    EXPECT_EQ(one->path, "/mnt/new");
    EXPECT_TRUE(one->enabled);
    EXPECT_EQ(one->freeSpace, 55);
    // Emptied first so that the count comes from this select alone: drive, posix and the device
    // just enabled.
    enabled.clear();
    ASSERT_TRUE(DicomStorageDevicesDAO::selectEnabled(&enabled));
    EXPECT_EQ(enabled.size(), 3);

    // The record carries an id and no path, so this passes only if the row is found by its id.
    ASSERT_TRUE(DicomStorageDevicesDAO::remove(DicomStorageDevice(drive, QString())));
    // Starts as a copy of a filled pointer, so a select that wrote anything, even null, would
    // show. Selecting an id without a row still returns true: callers have to look at the pointer,
    // not only at the result.
    DicomStorageDevicePtr kept = one;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectById(drive, &kept));
    EXPECT_EQ(kept, one) << "a missing device leaves the pointer as it was";
    all.clear();
    ASSERT_TRUE(DicomStorageDevicesDAO::selectAll(&all));
    EXPECT_EQ(all.size(), 3);
    EXPECT_FALSE(byId(all, drive));
}

// A statement that matches no row counts as success for update, remove and select alike; false is
// kept for statements that could not run. The single real row is read at the end to show that none
// of the calls touched it.
TEST_P(StorageDevicesDaoTest, MissingIdsChangeNothing)
{
    const int id = insertDevice("/data", true, 10);
    DicomStorageDevice missing(id + 100, "/elsewhere");
    missing.freeSpace = 1;
    EXPECT_TRUE(DicomStorageDevicesDAO::update(missing));
    EXPECT_TRUE(DicomStorageDevicesDAO::remove(missing));
    EXPECT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(id + 100, 5));
    DicomStorageDevicePtr none;
    EXPECT_TRUE(DicomStorageDevicesDAO::selectById(id + 100, &none));
    EXPECT_FALSE(none);

    QList<DicomStorageDevicePtr> all;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectAll(&all));
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first()->path, "/data");
    EXPECT_EQ(all.first()->freeSpace, 10);
}

// The two selects treat the flag differently. A row with 5 reads as enabled in selectAll, yet
// selectEnabled leaves it out and returns only the row with 1. The rows are written directly
// because insertDevice takes a bool and could not store a 5.
TEST_P(StorageDevicesDaoTest, AnyNonZeroFlagReadsEnabledButOnlyOneIsSelected)
{
    ASSERT_TRUE(exec("INSERT INTO DICOM_STORAGE_DEVICES (ID, STORAGE_PATH, ENABLED, FREE_SPACE) "
                     "VALUES (1, '/five', 5, 0), (2, '/one', 1, 0)"));
    QList<DicomStorageDevicePtr> all;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectAll(&all));
    ASSERT_EQ(all.size(), 2);
    EXPECT_TRUE(byId(all, 1)->enabled);
    QList<DicomStorageDevicePtr> enabled;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectEnabled(&enabled));
    ASSERT_EQ(enabled.size(), 1);
    EXPECT_EQ(enabled.first()->id, 2);
}

TEST_P(StorageDevicesDaoTest, PathIsBoundNotWritten)
{
    // Pasted into the statement text, the quote would end the string literal early. The path
    // begins with a slash and holds no backslash, so normalising leaves it alone and the
    // comparison can be exact.
    const QString path = "/data/it's; DROP TABLE DICOM_STORAGE_DEVICES; --";
    const int id = insertDevice(path, false, 0);
    DicomStorageDevicePtr device;
    ASSERT_TRUE(DicomStorageDevicesDAO::selectById(id, &device));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->path, path);
}

TEST_P(StorageDevicesDaoTest, LogsEachOperation)
{
    // The capture has to exist before the first operation. The results of the calls after the
    // insert are ignored because only the log is under test, and remove comes last since the
    // others use the row.
    SearchTest::LogCapture log;
    const int id = insertDevice("/data", true, 1);
    QList<DicomStorageDevicePtr> list;
    DicomStorageDevicePtr device;
    DicomStorageDevicesDAO::selectAll(&list);
    DicomStorageDevicesDAO::selectById(id, &device);
    DicomStorageDevicesDAO::updateFreeSpace(id, 2);
    DicomStorageDevicesDAO::update(DicomStorageDevice(id, "/data"));
    DicomStorageDevicesDAO::remove(DicomStorageDevice(id, "/data"));
    const QString text = log.text();
    // Each line is looked for anywhere in the log, so neither the order nor the number of entries
    // is checked.
    for (const char *line :
         { "DicomStorageDevicesDAO: Inserting DicomStorageDevice", "DicomStorageDevicesDAO: Storage Device inserted",
           "DicomStorageDevicesDAO: Selecting Storage Devices",
           "DicomStorageDevicesDAO: Selecting Storage Device by ID ",
           "DicomStorageDevicesDAO: Updating Storage Device free size", "] Storage Module: Updating DicomStorageDevice",
           "DicomStorageDevicesDAO: Removing DicomStorageDevice" })
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text.toStdString();
    EXPECT_TRUE(text.contains(QString("Selecting Storage Device by ID %1").arg(id)));
}

// Runs every operation once; each must fail and leave its outputs alone.
void expectEveryOperationFails()
{
    // Outputs start from values that a write would disturb: an empty list, a null pointer and -7.
    // One list serves both selects, so the check at the end covers them together.
    QList<DicomStorageDevicePtr> list;
    DicomStorageDevicePtr device;
    int id = -7;
    EXPECT_FALSE(DicomStorageDevicesDAO::selectAll(&list));
    EXPECT_FALSE(DicomStorageDevicesDAO::selectEnabled(&list));
    EXPECT_FALSE(DicomStorageDevicesDAO::selectById(1, &device));
    EXPECT_FALSE(DicomStorageDevicesDAO::updateFreeSpace(1, 1));
    EXPECT_FALSE(DicomStorageDevicesDAO::insert(DicomStorageDevice(0, "/x"), &id));
    EXPECT_FALSE(DicomStorageDevicesDAO::update(DicomStorageDevice(1, "/x")));
    EXPECT_FALSE(DicomStorageDevicesDAO::remove(DicomStorageDevice(1, "/x")));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(device);
    EXPECT_EQ(id, -7);
}

// The failure text of each operation, followed by the given reason.
void expectFailureLines(const QString &log, const QString &reason)
{
    for (const char *operation :
         { "Error during selecting Storage Devices", "Error during selecting enabled Storage Devices",
           "Error during selecting Storage Device", "Error during updating Storage Device free size",
           "Error during inserting new Storage Device", "Error while updating Storage Device",
           "Error while removing Storage Device" }) {
        // The reason follows the operation without a gap, and it starts with a full stop. That
        // keeps "Storage Device" from being satisfied by the line for "Storage Devices".
        const QString line = QStringLiteral("DicomStorageDevicesDAO: ") + operation + reason;
        EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
    }
}

TEST_P(StorageDevicesDaoTest, StatementFailureIsReported)
{
    // Without the table the connection still opens, so each operation gets as far as its statement
    // and fails there.
    ASSERT_TRUE(exec("DROP TABLE DICOM_STORAGE_DEVICES"));
    SearchTest::LogCapture log;
    expectEveryOperationFails();
    // Checked only up to the opening bracket, which leaves the error text inside it free to differ
    // between servers.
    expectFailureLines(log.text(), ". Can not execute query(");
}

TEST_P(StorageDevicesDaoTest, NoConnectionIsReported)
{
    // Replaces the pool made in SetUp while the database itself keeps running, so the failure
    // comes from connecting and not from a statement.
    usePool(TestSupport::freePort()); // nothing listens there
    SearchTest::LogCapture log;
    expectEveryOperationFails();
    expectFailureLines(log.text(), ". Cannot open connection(no connection)");
}

// Runs each test once per driver name; the name reaches TestDatabase through GetParam in SetUp.
INSTANTIATE_TEST_SUITE_P(Servers, StorageDevicesDaoTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
