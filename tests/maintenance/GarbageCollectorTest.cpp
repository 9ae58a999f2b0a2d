// One pass of the garbage collector against real PostgreSQL and MariaDB.
#include "maintenance/GarbageCollector.h"
#include "core/Logger.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexRemoval.h"
#include "database/SeriesDAO.h"
#include "database/StoragePaths.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/PlacementJournal.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using TestSupport::TestDatabase;

namespace {

class GarbageCollectorTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*db, 4), QStringLiteral("gc_"));
        DatabaseConnectionPool::setInstance(pool.get());
        ASSERT_TRUE(Logger::openLogFile(dir.path() + QStringLiteral("/logs/gc_%1.log"), QStringLiteral("hhmmsszzz")));
        Logger::setCurrentLogLevel(LogLevel::Trace);
    }

    void TearDown() override
    {
        Logger::closeLogFile();
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        db.reset();
    }

    int record(const QString &path)
    {
        int id = 0;
        EXPECT_TRUE(UnremovedPathsDAO::insert(path, &id));
        return id;
    }

    QMap<int, QString> rows()
    {
        QMap<int, QString> paths;
        EXPECT_TRUE(UnremovedPathsDAO::selectAll(&paths));
        return paths;
    }

    QString logText()
    {
        QFile file(Logger::currentLogFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

TEST_P(GarbageCollectorTest, RemovesWhatItCanAndKeepsTheRest)
{
    const QString root = dir.path() + QStringLiteral("/storage");
    ASSERT_TRUE(QDir().mkpath(root + "/2024/03/empty/leaf"));
    ASSERT_TRUE(QDir().mkpath(root + "/full"));
    QFile keeper(root + "/full/object.dcm");
    ASSERT_TRUE(keeper.open(QIODevice::WriteOnly));
    keeper.close();
    QFile stray(root + "/stray.dcm");
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();

    DicomStorageDevice device(-1, root);
    int deviceId = 0;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));
    const QString outside = dir.path() + QStringLiteral("/outside.dcm");
    QFile outsideFile(outside);
    ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.close();
    const int outsideRow = record(outside);
    const int rootRow = record(root);
    const int escaping = record(root + "/../outside.dcm");

    const int missing = record(root + "/no/such/file.dcm");
    const int emptyFolder = record(root + "/2024/03/empty/leaf");
    const int file = record(root + "/stray.dcm");
    const int nonEmptyFolder = record(root + "/full");

    collectGarbage();

    const QMap<int, QString> left = rows();
    EXPECT_FALSE(left.contains(missing));
    EXPECT_FALSE(left.contains(emptyFolder));
    EXPECT_FALSE(left.contains(file));
    EXPECT_TRUE(left.contains(nonEmptyFolder));
    EXPECT_FALSE(QFile::exists(root + "/stray.dcm"));
    // The folder went with the parents it left empty.
    EXPECT_FALSE(QDir(root + "/2024").exists());
    EXPECT_TRUE(QFile::exists(root + "/full/object.dcm"));
    // Nothing outside the storage folders goes, nor a root itself; their
    // records are dropped rather than tried again at every pass.
    EXPECT_FALSE(left.contains(outsideRow));
    EXPECT_FALSE(left.contains(rootRow));
    EXPECT_FALSE(left.contains(escaping));
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QDir(root).exists());
}

// A file recorded before it is moved into place stays while its store runs;
// after a failed store that left it, it goes; after a committed one (the
// record left with the rows) it stays for good.
TEST_P(GarbageCollectorTest, LeavesPlacementsInFlightAlone)
{
    const QString root = dir.path() + QStringLiteral("/storage");
    ASSERT_TRUE(QDir().mkpath(root));
    DicomStorageDevice device(-1, root);
    int deviceId = 0;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));
    const auto place = [&](const QString &name) {
        const QString path = root + QLatin1Char('/') + name;
        EXPECT_TRUE(PlacementJournal::begin(path));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    };
    const QString failed = place(QStringLiteral("failed.dcm"));
    const QString committed = place(QStringLiteral("committed.dcm"));
    collectGarbage();
    EXPECT_TRUE(QFile::exists(failed));
    EXPECT_TRUE(QFile::exists(committed));
    EXPECT_EQ(rows().size(), 2);

    PlacementJournal::end(failed, false); // the undo could not remove it
    ASSERT_TRUE(UnremovedPathsDAO::removePath(committed)); // as the rows' transaction does
    PlacementJournal::end(committed, true);
    collectGarbage();
    EXPECT_FALSE(QFile::exists(failed));
    EXPECT_TRUE(QFile::exists(committed));
    EXPECT_TRUE(rows().isEmpty());
}

// A record that names the file of an indexed object (a placement record that
// outlived the commit of its rows, or a removal's record of a file that a
// store has put back since) never costs the object: the file stays, the
// record goes with a WARN line. What lies beside it unindexed still goes.
// Both deleters of recorded files are held to it: the garbage pass and the
// background deletion that follows a removal. The object is found through
// the index whatever its file name holds: a modality with a dot, a UID with
// characters the path scheme escapes.
TEST_P(GarbageCollectorTest, NeverDeletesTheFileOfAnIndexedObject)
{
    const QString root = dir.path() + QStringLiteral("/storage");
    DicomStorageDevice device(-1, root);
    int deviceId = 0;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));
    const struct
    {
        const char *modality;
        const char *studyUid;
        const char *uidEnd; // of the SOP Instance UIDs
    } kinds[] = {
        { "CT", "5.1", "" },
        { "C.T", "5.2", "" },
        { "MR", "5.3", ":7/8_9" },
        { "MR", "5.4", "-_-_-_-_-_-_" }, // too many forms: found through its study
    };
    const struct
    {
        const char *name;
        std::function<void(const QMap<int, QString> &)> pass;
        QString warning;
    } deleters[] = {
        { "garbage pass", [](const QMap<int, QString> &) { collectGarbage(); },
          QStringLiteral("[WARN] ServerCore Module: Garbage Collector: %1 is the file of an indexed object; left in "
                         "place, its record dropped") },
        { "deletion after a removal", [](const QMap<int, QString> &records) { removeRecordedFiles(records); },
          QStringLiteral("[WARN] Storage Module: IndexRemoval: %1 is the file of an indexed object again; left in "
                         "place, its record dropped") },
    };
    for (const auto &kind : kinds) {
        SCOPED_TRACE(std::string(kind.modality) + kind.uidEnd);
        Study study;
        study.studyUid = QLatin1String(kind.studyUid);
        study.studyDate = QStringLiteral("20240315");
        study.pid = QStringLiteral("PID");
        ASSERT_TRUE(StudyDAO::insert(&study));
        auto *series = new Series(new Study(study));
        series->uid = study.studyUid + QStringLiteral(".1");
        series->modality = QLatin1String(kind.modality);
        ASSERT_TRUE(SeriesDAO::insert(series));
        DicomObject object(series);
        object.storageDevice = new DicomStorageDevice(deviceId, root);
        object.sopInstanceUid = series->uid + QStringLiteral(".1") + QLatin1String(kind.uidEnd);
        ASSERT_TRUE(DicomObjectsDAO::insert(object));
        const QString indexed = object.filePath();
        const QString folder = QFileInfo(indexed).absolutePath();
        const QString unindexed = folder + QLatin1Char('/')
            + StoragePaths::objectFileName(series->modality,
                                           series->uid + QStringLiteral(".2") + QLatin1String(kind.uidEnd));
        const QString leftover = indexed + QStringLiteral(".part");

        for (const auto &deleter : deleters) {
            SCOPED_TRACE(deleter.name);
            QMap<int, QString> records;
            for (const QString &path : { indexed, unindexed, leftover }) {
                ASSERT_TRUE(QDir().mkpath(folder));
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                records.insert(record(path), path);
            }
            deleter.pass(records);
            EXPECT_TRUE(QFile::exists(indexed));
            EXPECT_FALSE(QFile::exists(unindexed));
            EXPECT_FALSE(QFile::exists(leftover));
            EXPECT_TRUE(rows().isEmpty());
            EXPECT_TRUE(logText().contains(deleter.warning.arg(indexed))) << qPrintable(logText());
        }
    }
}

// A file whose name and study folder stand for too many UIDs for the index
// to be searched by them: the texts of its name as they stand still find an
// object whose row leads to it, but finding none proves nothing. Such a file
// is kept, whatever it is (one beside the objects' files, a removal's aside
// file, a compression's backup): the pass drops its record with a WARN line
// naming it, so that the next pass neither tries nor logs it again; the
// deletion after a removal leaves it, and its record, to the pass.
TEST_P(GarbageCollectorTest, KeepsAFileTheIndexCannotTellAbout)
{
    const QString root = dir.path() + QStringLiteral("/storage");
    DicomStorageDevice device(-1, root);
    int deviceId = 0;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));
    const QString ambiguous = QStringLiteral("-_-_-_-_-_-_"); // each "-" or "_" may stand for two characters
    Study study;
    study.studyUid = QStringLiteral("6.1") + ambiguous;
    study.studyDate = QStringLiteral("20240315");
    study.pid = QStringLiteral("PID");
    ASSERT_TRUE(StudyDAO::insert(&study));
    auto *series = new Series(new Study(study));
    series->uid = QStringLiteral("6.1.1");
    series->modality = QStringLiteral("MR");
    ASSERT_TRUE(SeriesDAO::insert(series));
    DicomObject object(series);
    object.storageDevice = new DicomStorageDevice(deviceId, root);
    object.sopInstanceUid = QStringLiteral("6.1.1.1") + ambiguous;
    ASSERT_TRUE(DicomObjectsDAO::insert(object));
    const QString indexed = object.filePath();
    const QString folder = QFileInfo(indexed).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto unindexed = [&](int number) { return folder + QStringLiteral("/MR.6.1.1.%1").arg(number) + ambiguous; };
    const QStringList kept { unindexed(2), unindexed(3) + QStringLiteral(".removed-0123456789ab"),
                             unindexed(4) + QStringLiteral(".bak.bak") };
    for (const QString &path : kept + QStringList { indexed }) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QMap<int, QString> records;
    records.insert(record(kept.at(0)), kept.at(0));
    removeRecordedFiles(records);
    EXPECT_EQ(rows(), records);
    for (const QString &path : { kept.at(1), kept.at(2), indexed })
        records.insert(record(path), path);

    collectGarbage();
    const QString warning = QStringLiteral("[WARN] ServerCore Module: Garbage Collector: %1 cannot be matched to an "
                                           "object through the index; left in place, its record dropped");
    for (const QString &path : kept) {
        EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);
        EXPECT_EQ(logText().count(warning.arg(path)), 1) << qPrintable(logText());
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("[WARN] ServerCore Module: Interrupted compression of %1: the index "
                                                  "cannot tell which object it belongs to; it and its backup kept")
                                       .arg(unindexed(4))));
    EXPECT_TRUE(QFile::exists(indexed));
    EXPECT_TRUE(
        logText().contains(QStringLiteral("Garbage Collector: %1 is the file of an indexed object").arg(indexed)));
    EXPECT_TRUE(rows().isEmpty());
    const int warnings = logText().count(QStringLiteral("[WARN]"));
    collectGarbage();
    EXPECT_EQ(logText().count(QStringLiteral("[WARN]")), warnings);
}

TEST_P(GarbageCollectorTest, EmptyTableStillLogsBothLines)
{
    collectGarbage();
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] ServerCore Module: Garbage Collector: delete unremoved items")))
        << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("[TRACE] Main: Garbage Collector work time: ")));
}

INSTANTIATE_TEST_SUITE_P(Servers, GarbageCollectorTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

TEST(GarbageCollectorInterval, StaysWithinWhatATimerAccepts)
{
    EXPECT_EQ(GarbageCollectorThread::intervalMs(1440), 1440 * 60000);
    EXPECT_EQ(GarbageCollectorThread::intervalMs(0), 60000);
    EXPECT_EQ(GarbageCollectorThread::intervalMs(-5), 60000);
    EXPECT_EQ(GarbageCollectorThread::intervalMs(35791), 35791 * 60000);
    EXPECT_EQ(GarbageCollectorThread::intervalMs(1000000), 35791 * 60000);
}

} // namespace
