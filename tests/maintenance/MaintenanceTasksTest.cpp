// The maintenance scheduler (on a moved clock), the worker's batching and the
// compression, removal and index-refresh tasks, on PostgreSQL and MariaDB.

#include "core/ConfigKeys.h"
#include "core/ServerState.h"
#include "database/DicomObjectsDAO.h"
#include "database/IndexRemoval.h"
#include "database/PathsInFlight.h"
#include "database/SeriesDAO.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlConnection.h"
#include "database/StudyDAO.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/ReencodingRecovery.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "maintenance/GarbageCollector.h"
#include "maintenance/MaintenanceScheduler.h"
#include "maintenance/MaintenanceTasks.h"
#include "maintenance/MaintenanceWorker.h"
#include "maintenance/StrandedFiles.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>
#include <QThread>
#include <QFile>
#include <QSemaphore>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <atomic>
#include <functional>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace {

using namespace IncomingTest;

const QDate kMonday(2026, 12, 14);

// Stored objects whose file name ("<modality>.<SOP Instance UID>", escaped)
// does not give back their UID by itself, beside an ordinary one: a modality
// holding a dot, a UID holding characters the path scheme escapes (so many,
// in the last, that the name alone cannot narrow the search of the index).
struct StoredKind
{
    const char *name;
    const char *modality;
    const char *uidEnd; // appended to the object's UID
};
const StoredKind kStoredKinds[] = {
    { "modality MR", "MR", "" },
    { "modality C.T", "C.T", "" },
    { "UID with escaped characters", "MR", ":7/8_9" },
    { "UID with many escaped characters", "C.T", ":1:2:3:4:5:6:7:8:9:0:1" },
};

class MaintenanceTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("TZ", "UTC");
        tzset();
        DicomCodecs::registerAll();
    }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(prepareArchiveFolders());
        Config::compressionLevel.setValue(8);
        Config::compressionCompressAfter.setValue(0);
        Config::autoremoveStoreDays.setValue(0);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage, 100000);
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        log.reset();
        DatabaseTest::TearDown();
    }

    // Stores the sample as an object of the series, with the other values
    // given; returns the series row id.
    int store(const QString &seriesUid, const QString &sopUid, const QString &sample = QStringLiteral("CT_small.dcm"),
              QList<QPair<DcmTagKey, QString>> values = {})
    {
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        values << qMakePair(DCM_SeriesInstanceUID, seriesUid) << qMakePair(DCM_SOPInstanceUID, sopUid);
        EXPECT_TRUE(writeVariant(sampleFile(sample), received, setTexts(values)));
        StoreDicomFileContextData context;
        context.filePath = received;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.1");
        QVariant variant = QVariant::fromValue(context);
        EXPECT_TRUE(StoreDicomFileOperationManager::instance()->process(&variant));
        return scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(seriesUid)).toInt();
    }

    // Stores an object of the kind as the first of the series (*sop: its SOP
    // Instance UID); returns the series row id.
    int storeKind(const StoredKind &kind, const QString &seriesUid, QString *sop)
    {
        *sop = seriesUid + QStringLiteral(".1") + QLatin1String(kind.uidEnd);
        const int series = store(seriesUid, *sop, QStringLiteral("CT_small.dcm"),
                                 { { DCM_Modality, QLatin1String(kind.modality) } });
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(*sop)), 1)
            << kind.name;
        return series;
    }

    QString pathOf(const QString &sopUid)
    {
        std::shared_ptr<DicomObject> object;
        EXPECT_TRUE(DicomObjectsDAO::selectObject(sopUid, &object, QString(), QString()));
        return object ? object->filePath() : QString();
    }

    // What a kill between a compression's backup and its commit leaves where
    // the file system has no hard links: the first object of a new series
    // under its backup name (*backup; *path: its stored path), and the
    // record. The series row id comes back.
    int cutCommit(const QString &seriesUid, QString *path, QString *backup)
    {
        const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
        *path = pathOf(seriesUid + QStringLiteral(".1"));
        *backup = CommitCompressedFileCommand::backupPath(*path);
        EXPECT_TRUE(QFile::rename(*path, *backup));
        EXPECT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(*backup)));
        return series;
    }

    // Holds the series row, as a removal under way does, in a transaction of
    // the test's session until it ends it.
    void holdSeries(int series)
    {
        const bool postgreSql = GetParam() == QLatin1String("QPSQL");
        ASSERT_TRUE(exec(postgreSql ? QStringLiteral("BEGIN") : QStringLiteral("START TRANSACTION")));
        ASSERT_TRUE(exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID = %1 FOR UPDATE").arg(series)));
    }

    int statusOf(int seriesId, const char *column)
    {
        return scalar(QStringLiteral("SELECT %1 FROM SERIES_STATUSES WHERE SERIES_ID = %2")
                          .arg(QLatin1String(column))
                          .arg(seriesId))
            .toInt();
    }

    void addWindow(int type, int day, const QString &start, const QString &end)
    {
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                        "VALUES (%1, %2, '%3', '%4')")
                             .arg(type)
                             .arg(day)
                             .arg(start, end)));
    }

    std::unique_ptr<LogCapture> log;
};

// A scheduler on a clock the test moves, recording what it signals.
struct ScheduleProbe
{
    QDateTime now = QDateTime(kMonday, QTime(9, 0));
    MaintenanceScheduler scheduler{ [this] { return now; }, 1000 };
    QList<int> signalled;
    int loads = 0;

    ScheduleProbe()
    {
        QObject::connect(&scheduler, &MaintenanceScheduler::timeToStartTasks, [this](int type) { signalled << type; });
        QObject::connect(&scheduler, &MaintenanceScheduler::sendExistedTaskTypes, [this] { ++loads; });
    }

    QList<int> checkAt(const QDate &day, const QTime &time)
    {
        now = QDateTime(day, time);
        signalled.clear();
        scheduler.checkIsTimeToStartTasks();
        return signalled;
    }
};

using SchedulerTest = MaintenanceTest;

TEST_P(SchedulerTest, WindowBoundsAreInclusiveToTheMillisecond)
{
    addWindow(1, 0, QStringLiteral("10:00:00.000"), QStringLiteral("10:05:00.000"));
    ScheduleProbe probe;
    const QList<int> compression{ 1 };
    EXPECT_EQ(probe.checkAt(kMonday, QTime(9, 59, 59, 999)), QList<int>());
    EXPECT_EQ(probe.checkAt(kMonday, QTime(10, 0)), compression);
    EXPECT_EQ(probe.checkAt(kMonday, QTime(10, 5, 0, 0)), compression);
    EXPECT_EQ(probe.checkAt(kMonday, QTime(10, 5, 0, 1)), QList<int>());
    EXPECT_EQ(probe.checkAt(kMonday.addDays(1), QTime(10, 3)), QList<int>());
}

TEST_P(SchedulerTest, TwoOpenWindowsOfOneTypeSignalOnce)
{
    addWindow(2, 0, QStringLiteral("08:00:00.000"), QStringLiteral("12:00:00.000"));
    addWindow(2, 0, QStringLiteral("09:00:00.000"), QStringLiteral("11:00:00.000"));
    ScheduleProbe probe;
    EXPECT_EQ(probe.checkAt(kMonday, QTime(10, 0)), QList<int>{ 2 });
}

TEST_P(SchedulerTest, EmptyScheduleReloadsAtEveryCheckAndANewDayReloadsFirst)
{
    ScheduleProbe probe;
    probe.checkAt(kMonday, QTime(10, 0));
    probe.checkAt(kMonday, QTime(10, 5));
    EXPECT_EQ(probe.loads, 2);

    addWindow(1, 0, QStringLiteral("00:00:00.000"), QStringLiteral("23:59:00.000"));
    probe.checkAt(kMonday, QTime(10, 10));
    EXPECT_EQ(probe.loads, 3);
    // Loaded and not empty: the same day reads nothing more.
    addWindow(2, 1, QStringLiteral("00:00:00.000"), QStringLiteral("23:59:00.000"));
    probe.checkAt(kMonday, QTime(10, 15));
    EXPECT_EQ(probe.loads, 3);
    // Tuesday's window, added after the last load, is seen at the first check of Tuesday.
    EXPECT_EQ(probe.checkAt(kMonday.addDays(1), QTime(0, 0, 1)), QList<int>{ 2 });
    EXPECT_EQ(probe.loads, 4);
}

TEST_P(SchedulerTest, TypesOfOneCheckTakeTurnsAtTheFront)
{
    addWindow(1, 0, QStringLiteral("00:00:00.000"), QStringLiteral("23:59:00.000"));
    addWindow(2, 0, QStringLiteral("00:00:00.000"), QStringLiteral("23:59:00.000"));
    addWindow(3, 0, QStringLiteral("00:00:00.000"), QStringLiteral("23:59:00.000"));
    ScheduleProbe probe;
    QSet<int> first;
    for (int i = 0; i < 3; ++i) {
        const QList<int> order = probe.checkAt(kMonday, QTime(10, i));
        ASSERT_EQ(order.size(), 3);
        first.insert(order.first());
    }
    EXPECT_EQ(first.size(), 3);
}

// Holds a pool thread until released.
class Blocker : public QRunnable
{
public:
    explicit Blocker(QSemaphore *started, QSemaphore *release) : started(started), release(release) { }
    void run() override
    {
        started->release();
        release->acquire();
    }

private:
    QSemaphore *started;
    QSemaphore *release;
};

using WorkerTest = MaintenanceTest;

TEST_P(WorkerTest, NumbersTasksFromOneAndQueuesOneBatchAtATime)
{
    const int series = store(QStringLiteral("1.2.826.0.1.3680043.10.41.1"), QStringLiteral("1.2.826.0.1.3680043.10.41.1.1"));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'")));
    ServerState::instance()->currentExistedTaskTypes({ char(ServerState::Compression) });
    MaintenanceWorker worker;

    QSemaphore started;
    QSemaphore release;
    worker.taskPool()->start(new Blocker(&started, &release));
    started.acquire();
    worker.collectTasks(ServerState::Compression);
    EXPECT_EQ(log->countLines(QStringLiteral("MaintenanceWorker: tasks wan't be collected sinse task queue is not empty")), 1);
    release.release();
    worker.taskPool()->waitForDone();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 0);

    worker.collectTasks(ServerState::Compression);
    worker.taskPool()->waitForDone();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 1);
    EXPECT_EQ(log->countLines(QStringLiteral("MaintenanceWorker: collect 1 number of compression tasks")), 1);
    // The numbers are the process's: when both databases run in one process,
    // the second run's task is number 2.
    static int tasksOfEarlierRuns = 0;
    const int number = ++tasksOfEarlierRuns;
    EXPECT_EQ(log->countLines(QStringLiteral("[%1] CompressionTask: compressing series with id %2").arg(number).arg(series)), 1)
        << qPrintable(log->text());
}

TEST_P(WorkerTest, IgnoresSignalsAfterStop)
{
    const int series = store(QStringLiteral("1.2.826.0.1.3680043.10.41.2"), QStringLiteral("1.2.826.0.1.3680043.10.41.2.1"));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'")));
    ServerState::instance()->currentExistedTaskTypes({ char(ServerState::Compression) });
    MaintenanceWorker worker;
    worker.stopWorking();
    worker.collectTasks(ServerState::Compression);
    worker.collectRemoveByStorageTasks(1);
    worker.taskPool()->waitForDone();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("MaintenanceWorker: collect")), 0);
}

using TaskTest = MaintenanceTest;

TEST_P(TaskTest, CompressionMarksTheSeriesByItsWorstObject)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.3");
    const QString good = seriesUid + QStringLiteral(".1");
    const QString bad = seriesUid + QStringLiteral(".2");
    const int series = store(seriesUid, good);
    store(seriesUid, bad);
    const QByteArray spoiled = fileBytes(pathOf(bad)).left(400);
    ASSERT_TRUE(writeBytes(pathOf(bad), spoiled));

    CompressionTask(series, 1).execute();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(good)),
              QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
    EXPECT_EQ(fileBytes(pathOf(bad)), spoiled);
}

// The object's row is held by another transaction when the compression
// commits, and the database gives the waiting statement up (a cancel, as a
// statement timeout or an administrator does): the object keeps its file and
// row, and the series is not marked as one that cannot be compressed, so a
// later run compresses it.
TEST_P(TaskTest, CompressionLeavesTheSeriesForALaterRunWhenTheDatabaseGivesItsChangeUp)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.30");
    const QString sop = seriesUid + QStringLiteral(".1");
    const int series = store(seriesUid, sop);
    const QByteArray original = fileBytes(pathOf(sop));
    const bool postgreSql = db->isPostgreSql();
    ASSERT_TRUE(exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(
        exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = OBJECT_NUMBER WHERE SOP_INSTANCE_UID = '%1'")
                 .arg(sop)));

    std::thread compression([series] { CompressionTask(series, 1).execute(); });
    // A session that waits for this test's own (the servers are shared).
    // InnoDB reads its transactions again only for a look 100 ms after the last.
    const QString waiting = postgreSql
        ? QStringLiteral("SELECT COALESCE(MAX(pid), 0) FROM pg_locks WHERE NOT granted AND pg_backend_pid() = "
                         "ANY(pg_blocking_pids(pid))")
        : QStringLiteral("SELECT COALESCE(MAX(r.trx_mysql_thread_id), 0) FROM information_schema.INNODB_LOCK_WAITS w "
                         "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id JOIN "
                         "information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id WHERE "
                         "b.trx_mysql_thread_id = CONNECTION_ID()");
    qint64 session = 0;
    QElapsedTimer waited;
    waited.start();
    while ((session = scalar(waiting).toLongLong()) <= 0 && waited.elapsed() < 60000)
        QThread::msleep(150);
    const bool seen = session > 0;
    if (seen) {
        exec(postgreSql ? QStringLiteral("SELECT pg_cancel_backend(%1)").arg(session)
                        : QStringLiteral("KILL QUERY %1").arg(session));
        compression.join(); // given up: the row is still held
        ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));
    } else {
        ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));
        compression.join();
    }
    ASSERT_TRUE(seen) << "the commit never waited for the row";

    EXPECT_EQ(statusOf(series, "COMPRESSED"), 0) << qPrintable(log->text());
    EXPECT_EQ(fileBytes(pathOf(sop)), original);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sop)),
        QStringLiteral(UID_LittleEndianExplicitTransferSyntax));

    CompressionTask(series, 2).execute();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 1);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sop)),
        QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
}

TEST_P(TaskTest, CompressionResolvesABackupLeftByAnInterruptedCommit)
{
    struct Case
    {
        const char *name;
        bool storedIsCompressed; // the new file was put in place before the kill
    };
    const Case cases[] = { { "killed before the rename", false }, { "killed before the row update", true } };
    int n = 0;
    for (const StoredKind &kind : kStoredKinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(kind.name);
            const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.9.%1").arg(++n);
            QString sop;
            const int series = storeKind(kind, seriesUid, &sop);
            const QString path = pathOf(sop);
            const QByteArray original = fileBytes(path);
            ASSERT_TRUE(writeBytes(CommitCompressedFileCommand::backupPath(path), original));
            ASSERT_TRUE(writeBytes(path + QStringLiteral(".part"), QByteArray("partial")));
            if (c.storedIsCompressed) {
                // Some other file content standing in for the new file: unreadable as the row's syntax.
                ASSERT_TRUE(writeBytes(path, QByteArray("not the row's file")));
            }
            CompressionTask(series, n).execute();
            EXPECT_EQ(statusOf(series, "COMPRESSED"), 1) << c.name << qPrintable(log->text());
            EXPECT_EQ(
                scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                           .arg(sop)),
                QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax))
                << c.name;
            EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path))) << c.name;
            EXPECT_FALSE(QFile::exists(path + QStringLiteral(".part"))) << c.name;
            // The compressed file is made from the original, whichever stood at the path.
            DcmFileFormat compressed;
            OFString storedSop;
            EXPECT_TRUE(compressed.loadFile(QFile::encodeName(path).constData()).good()
                        && compressed.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, storedSop).good())
                << c.name;
            EXPECT_EQ(QString::fromLatin1(storedSop.c_str()), sop) << c.name;
        }
    }
}

// The commit of a compressed file journals its backup name, makes the backup
// (a second name of the original), renames the new file over the stored path
// (across file systems through a staging copy beside it), updates the row and
// removes the backup and the record. A crash leaves the record at one of
// these steps; the garbage pass (the start's) leaves the row naming its
// file's syntax, no backup or staging copy, and the object's data whole.
TEST_P(TaskTest, GarbagePassResolvesACommitCutAtEachStep)
{
    enum class Left { BackupLink, BackupRenamed, NewFileInPlace, RowUpdated, StagingCopy };
    struct Case
    {
        const char *name;
        Left left;
        bool compressedStays;
    };
    const Case cases[] = {
        { "after the backup link", Left::BackupLink, false },
        { "while the staging copy was written", Left::StagingCopy, false },
        { "after renaming the original to the backup (no hard links)", Left::BackupRenamed, false },
        { "after the new file's rename, before the row update", Left::NewFileInPlace, false },
        { "after the row update, before the backup's removal", Left::RowUpdated, true },
    };
    const QString deflated = QStringLiteral(UID_DeflatedExplicitVRLittleEndianTransferSyntax);
    const QString explicitVr = QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
    int n = 0;
    for (const StoredKind &kind : kStoredKinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(kind.name);
            const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.30.%1").arg(++n);
            QString sop;
            storeKind(kind, seriesUid, &sop);
            const QString path = pathOf(sop);
            const QString backup = CommitCompressedFileCommand::backupPath(path);
            const QString staging = path + QStringLiteral(".part");
            const QByteArray original = fileBytes(path);
            ASSERT_EQ(ReencodingRecovery::storedFileTransferSyntax(path), explicitVr);
            // The new file, as the compression wrote it.
            const QString newFile = temporaryFolder + QStringLiteral("/new.dcm");
            {
                DcmFileFormat file;
                ASSERT_TRUE(file.loadFile(QFile::encodeName(path).constData()).good());
                ASSERT_TRUE(
                    file.saveFile(QFile::encodeName(newFile).constData(), EXS_DeflatedLittleEndianExplicit).good());
            }
            const QByteArray compressed = fileBytes(newFile);
            ASSERT_TRUE(QFile::remove(newFile));

            ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(backup)));
            switch (c.left) {
            case Left::BackupLink:
            case Left::StagingCopy:
                ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(backup).constData()), 0);
                if (c.left == Left::StagingCopy) {
                    ASSERT_TRUE(writeBytes(staging, compressed.left(compressed.size() / 2)));
                }
                break;
            case Left::BackupRenamed:
                ASSERT_TRUE(QFile::rename(path, backup));
                break;
            case Left::NewFileInPlace:
            case Left::RowUpdated:
                ASSERT_TRUE(QFile::rename(path, backup));
                ASSERT_TRUE(writeBytes(path, compressed));
                if (c.left == Left::RowUpdated) {
                    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET TRANSFER_SYNTAX_UID = '%1' WHERE "
                                                    "SOP_INSTANCE_UID = '%2'")
                                         .arg(deflated, sop)));
                }
                break;
            }

            // The start that follows, with compression off.
            Config::compressionLevel.setValue(0);
            collectGarbage();
            const QString rowSyntax
                = scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                             .arg(sop))
                      .toString();
            EXPECT_EQ(rowSyntax, c.compressedStays ? deflated : explicitVr);
            EXPECT_EQ(ReencodingRecovery::storedFileTransferSyntax(path), rowSyntax);
            EXPECT_TRUE(fileBytes(path) == (c.compressedStays ? compressed : original));
            EXPECT_FALSE(QFile::exists(backup));
            EXPECT_FALSE(QFile::exists(staging));
            EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
            EXPECT_EQ(log->countLines(QStringLiteral("Interrupted compression of ") + path), 1)
                << qPrintable(log->text());
        }
    }
}

// A removal under way holds the series: the pass leaves what it finds beside
// the file, and its record, to the next pass, without waiting for the lock
// (the removal may be waiting for the collector).
TEST_P(TaskTest, GarbagePassLeavesACutCommitOfASeriesUnderRemovalForLater)
{
    QString path;
    QString backup;
    const int series = cutCommit(QStringLiteral("1.2.826.0.1.3680043.10.41.31"), &path, &backup);
    ASSERT_NO_FATAL_FAILURE(holdSeries(series));
    collectGarbage();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(backup));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 1);
    ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));

    collectGarbage();
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(backup));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// The record stays when its series is busy, and the collector thread tries
// it again soon after the series is free, not at its next daily pass.
TEST_P(TaskTest, CollectorThreadTriesARecordLeftForLaterAgainSoon)
{
    QString path;
    QString backup;
    const int series = cutCommit(QStringLiteral("1.2.826.0.1.3680043.10.41.32"), &path, &backup);
    ASSERT_NO_FATAL_FAILURE(holdSeries(series));
    collectGarbage();
    EXPECT_TRUE(QFile::exists(backup));
    EXPECT_TRUE(retryLeftForLater()) << "still busy: still left";
    ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));

    GarbageCollectorThread collector(50);
    collector.start();
    // Its tries come to this thread's events; a try that still finds the
    // series busy leaves the record to the next one.
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] {
            return count(QStringLiteral("DICOM_UNREMOVED_PATHS")) == 0 && QFile::exists(path) && !QFile::exists(backup);
        },
        20000))
        << "the record taken and the original put back";
    collector.quit();
    collector.wait();
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(backup));
    EXPECT_FALSE(retryLeftForLater());
}

// Objects named as a compression names what it leaves beside a stored file:
// "<S>.30.bak.bak" and "<S>.30.part" beside "<S>.30". Neither the recovery
// of an interrupted commit of "<S>.30" nor its compression takes them for
// leftovers; the compression of "<S>.30" fails (its backup name is taken),
// theirs succeed.
TEST_P(TaskTest, ObjectsNamedAsLeftoversOfACompressionAreNoLeftovers)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.33");
    const QString own = seriesUid + QStringLiteral(".30");
    const int series = store(seriesUid, own);
    const QString otherSeries = QStringLiteral("1.2.826.0.1.3680043.10.41.34");
    const int others = store(otherSeries, own + QStringLiteral(".bak.bak"));
    store(otherSeries, own + QStringLiteral(".part"));
    const QString path = pathOf(own);
    const QStringList namedAsLeftovers { pathOf(own + QStringLiteral(".bak.bak")), pathOf(own + QStringLiteral(".part")) };
    ASSERT_EQ(namedAsLeftovers, QStringList({ path + QStringLiteral(".bak.bak"), path + QStringLiteral(".part") }));
    QList<QByteArray> bytes;
    for (const QString &file : namedAsLeftovers)
        bytes << fileBytes(file);

    EXPECT_EQ(ReencodingRecovery::resolve(path, ObjectSeriesLock::Wait::Yes), ReencodingRecovery::Outcome::Resolved);
    for (int i = 0; i < namedAsLeftovers.size(); ++i)
        EXPECT_TRUE(fileBytes(namedAsLeftovers.at(i)) == bytes.at(i)) << qPrintable(namedAsLeftovers.at(i));

    CompressionTask(series, 1).execute();
    CompressionTask(others, 2).execute();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 2);
    EXPECT_EQ(statusOf(others, "COMPRESSED"), 1);
    EXPECT_EQ(ReencodingRecovery::storedFileTransferSyntax(path), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
    for (const QString &file : namedAsLeftovers) {
        EXPECT_EQ(ReencodingRecovery::storedFileTransferSyntax(file),
                  QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax))
            << qPrintable(file);
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// A removal's aside file of an object named as a backup ("<S>.30.bak.bak"),
// its removal never committed, is put back whether or not "<S>.30" exists.
TEST_P(TaskTest, GarbagePassPutsBackTheAsideFileOfAnObjectNamedAsABackup)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.35");
    const QString sop = seriesUid + QStringLiteral(".30.bak.bak");
    store(seriesUid, sop);
    const QString path = pathOf(sop);
    const QByteArray bytes = fileBytes(path);
    const QString aside = path + QStringLiteral(".removed-0123456789ab");
    ASSERT_TRUE(QFile::rename(path, aside));
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(aside)));

    collectGarbage();
    EXPECT_TRUE(fileBytes(path) == bytes);
    EXPECT_FALSE(QFile::exists(aside));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// Studies "<S>:3" and "<S>-3" of one patient and date share a folder name.
// The first's row re-dated, and its object's file lost: the file of the
// second's object of the same name, in that folder under the old date, is
// that object's stored file, not a stray copy of the first's. Neither the
// index refresh (which moves stray copies to their place) nor the removal of
// the first study (which takes them) touches it.
TEST_P(TaskTest, AnotherStudysFileIsNoStrayCopy)
{
    const struct
    {
        const char *name;
        std::function<void(int studyId, const QString &studyUid)> run;
    } actions[] = {
        { "index refresh", [](int studyId, const QString &) { StrandedFiles::bringBack(studyId, 1); } },
        { "removal",
          [](int, const QString &studyUid) {
              const IndexRemoval removal = StudyDAO::removeWithFiles(studyUid);
              EXPECT_EQ(removal.outcome, IndexRemoval::Removed);
              removeRecordedFiles(removal.recordedFiles);
              collectGarbage();
          } },
    };
    int n = 0;
    for (const auto &action : actions) {
        SCOPED_TRACE(action.name);
        const QString root = QStringLiteral("1.2.826.0.1.3680043.10.41.36.%1").arg(++n);
        const QString firstStudy = root + QStringLiteral(":3");
        const QString firstSop = root + QStringLiteral(".1.1");
        // With the modality "CT.1", the first's file name.
        const QString secondSop = firstSop.mid(firstSop.indexOf(QLatin1Char('.')) + 1);
        store(root + QStringLiteral(".1"), firstSop, QStringLiteral("CT_small.dcm"),
              { { DCM_StudyInstanceUID, firstStudy } });
        const QString firstPath = pathOf(firstSop);
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_DATE = '20240202' WHERE STUDY_UID = '%1'")
                             .arg(firstStudy)));
        ASSERT_TRUE(QFile::remove(firstPath));
        store(root + QStringLiteral(".2"), secondSop, QStringLiteral("CT_small.dcm"),
              { { DCM_StudyInstanceUID, root + QStringLiteral("-3") }, { DCM_Modality, QStringLiteral("CT.1") } });
        const QString secondPath = pathOf(secondSop);
        ASSERT_EQ(secondPath, firstPath);
        const QByteArray bytes = fileBytes(secondPath);

        action.run(scalar(QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE STUDY_UID = '%1'").arg(firstStudy)).toInt(),
                   firstStudy);
        EXPECT_TRUE(fileBytes(secondPath) == bytes);
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(secondSop)), 1);
    }
}

TEST_P(TaskTest, CompressionOfASeriesWithoutObjectsMarksItDone)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.4");
    const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
    ASSERT_TRUE(exec(QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE SERIES_ID = %1").arg(series)));
    CompressionTask(series, 1).execute();
    EXPECT_EQ(statusOf(series, "COMPRESSED"), 1);
}

TEST_P(TaskTest, RemovalTakesRowsAndFilesAndTheEmptiedStudy)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.5");
    const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
    const QString path = pathOf(seriesUid + QStringLiteral(".1"));
    ASSERT_TRUE(QFile::exists(path));

    RemoveTask(series, 1, QString()).execute();
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(filesUnder(storage), QStringList());
}

// A study row re-dated after its files were stored (or written by another
// store with another Study Date): the file that is not at its place, but in
// the study's folder under its old date, goes with the removal all the same.
TEST_P(TaskTest, RemovalTakesAFileLeftUnderAnotherDateOfItsStudy)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.41");
    const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
    store(seriesUid, seriesUid + QStringLiteral(".2"));
    const QString stranded = pathOf(seriesUid + QStringLiteral(".2"));
    ASSERT_TRUE(stranded.startsWith(storage + QStringLiteral("/2004/01/19/"))) << qPrintable(stranded);
    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_DATE = '20240202'")));
    const QString first = pathOf(seriesUid + QStringLiteral(".1"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(first).absolutePath()));
    ASSERT_TRUE(QFile::rename(stranded.left(stranded.lastIndexOf(QLatin1Char('/')) + 1) + QFileInfo(first).fileName(),
                              first));

    RemoveTask(series, 1, QString()).execute();
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(filesUnder(storage), QStringList());
}

// Stores into a series while its removal runs again and again (as the remove
// task removes it): a store whose series or study row is deleted under it
// writes them again, so every acknowledged object is either in the index
// with its file or was taken, file and row, by a removal that committed after
// it; no file is left without its row, and a refused statement is never
// reported as a lost connection.
TEST_P(TaskTest, StoresRacingTheRemovalOfTheirSeriesLoseNothingTheyAcknowledge)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.40");
    const int kObjects = 40;
    const auto sopOf = [&](int i) { return seriesUid + QLatin1Char('.') + QString::number(i + 1); };
    std::vector<QString> received;
    for (int i = 0; i < kObjects; ++i) {
        received.push_back(temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128));
        ASSERT_TRUE(writeVariant(sampleFile(QStringLiteral("CT_small.dcm")), received.back(),
                                 setTexts({ qMakePair(DCM_SeriesInstanceUID, seriesUid),
                                            qMakePair(DCM_SOPInstanceUID, sopOf(i)) })));
    }
    std::vector<char> acknowledged(kObjects, 0);
    std::atomic<bool> storing { true };
    std::thread storer([&] {
        for (int i = 0; i < kObjects; ++i) {
            StoreDicomFileContextData context;
            context.filePath = received[size_t(i)];
            QVariant variant = QVariant::fromValue(context);
            acknowledged[size_t(i)] = StoreDicomFileOperationManager::instance()->process(&variant);
        }
        storing = false;
    });
    QSet<QString> removed;
    while (storing) {
        QSqlQuery query(db->connection());
        const int series
            = query.exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(seriesUid))
                && query.next()
            ? query.value(0).toInt()
            : 0;
        if (series <= 0) {
            QThread::msleep(1);
            continue;
        }
        const IndexRemoval removal = SeriesDAO::removeSelectedWithFiles(series, QString());
        for (const QString &file : removal.recordedFiles)
            removed.insert(QFileInfo(file).fileName().section(QLatin1String(IndexRemoval::kAsideMarker), 0, 0).mid(3));
        removeRecordedFiles(removal.recordedFiles);
        QThread::msleep(1);
    }
    storer.join();

    EXPECT_FALSE(removed.isEmpty()) << "the removals took objects";
    int indexed = 0;
    for (int i = 0; i < kObjects; ++i) {
        EXPECT_TRUE(acknowledged[size_t(i)]) << qPrintable(sopOf(i));
        const QString path = pathOf(sopOf(i));
        if (path.isEmpty()) {
            EXPECT_TRUE(removed.contains(sopOf(i))) << "lost: " << qPrintable(sopOf(i));
            continue;
        }
        ++indexed;
        EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);
    }
    EXPECT_EQ(filesUnder(storage).size(), indexed) << qPrintable(filesUnder(storage).join(QLatin1Char('\n')));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("unable to connect to the database")), 0);
}

// A removal that the database chooses as a deadlock victim runs again, and
// the series goes. The test's own session holds the object row, waits until
// the removal waits for it (its study and series rows locked, its file
// aside), then asks for the series row: a cycle. PostgreSQL ends the one
// that waited first, MariaDB the one that changed less (the session has
// written more rows first); either is the removal. A store has put the
// object's file back at its place meanwhile, so the failed run cannot move
// its aside copy back: the collector's short retry removes that copy. Should
// the session be the victim all the same (a slow start on a loaded
// machine), the case is tried again with another series.
TEST_P(TaskTest, ARemovalChosenAsADeadlockVictimRunsAgain)
{
    const bool postgreSql = GetParam() == QLatin1String("QPSQL");
    bool removalWasVictim = false;
    for (int attempt = 0; attempt < 3 && !removalWasVictim; ++attempt) {
        SCOPED_TRACE(attempt);
        const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.50.%1").arg(attempt);
        const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
        const QString path = pathOf(seriesUid + QStringLiteral(".1"));
        ASSERT_TRUE(QFile::exists(path));
        const int retriesBefore = log->countLines(QStringLiteral("met a passing fault"));

        ASSERT_TRUE(exec(postgreSql ? QStringLiteral("BEGIN") : QStringLiteral("START TRANSACTION")));
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                            "VALUES (0, 0, '00:00:00.000', '00:00:01.000')")));
        }
        ASSERT_TRUE(exec(QStringLiteral("SELECT ID FROM DICOM_OBJECTS WHERE SERIES_ID = %1 FOR UPDATE").arg(series)));
        IndexRemoval removal;
        std::thread remover([&] {
            removal = SeriesDAO::removeSelectedWithFiles(series, QString());
            removeRecordedFiles(removal.recordedFiles);
        });
        const QString waiting = postgreSql
            ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                             "wait_event_type = 'Lock'") // only the object row is held
            // (InnoDB lists no transaction that waits before its first change.)
            : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                             "CONNECTION_ID() AND INFO LIKE 'DELETE%' AND TIME_MS > 100");
        // Looked at from a session of its own: PostgreSQL shows a transaction
        // the activity as it was at its first look.
        SqlConnection watcher;
        const bool removalWaits = TestSupport::waitUntil(
            [&] { return watcher.exec(waiting) && watcher.query().next() && watcher.query().value(0).toInt() > 0; },
            30000, 5);
        EXPECT_TRUE(removalWaits) << "the removal never waited for the object row";
        // Meanwhile a store puts the object's file at its place again (as an
        // overwrite does while the removal holds its file aside).
        ASSERT_TRUE(writeBytes(path, QByteArrayLiteral("stored anew")));
        // Closes the cycle: returns once the removal is rolled back, or
        // fails when this session is the victim.
        QSqlQuery closing(db->connection());
        const bool sessionWon = removalWaits
            && closing.exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID = %1 FOR UPDATE").arg(series));
        ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));
        remover.join();

        EXPECT_EQ(removal.outcome, IndexRemoval::Removed) << qPrintable(log->text().right(4000));
        EXPECT_EQ(count(QStringLiteral("DICOM_SERIES"), QStringLiteral("ID = %1").arg(series)), 0);
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = %1").arg(series)), 0);
        EXPECT_EQ(count(QStringLiteral("TASKS_SCHEDULE")), 0);
        removalWasVictim = sessionWon;
        if (sessionWon) {
            EXPECT_EQ(log->countLines(QStringLiteral("met a passing fault")), retriesBefore + 1)
                << qPrintable(log->text().right(4000));
            EXPECT_EQ(log->countLines(QStringLiteral("it is run again (attempt 2 of 5)")), retriesBefore + 1);
            // The second run took the new file with the rows; the first
            // could not put its aside copy back over it: that copy waits
            // for the collector's short retry, not for its next pass.
            EXPECT_FALSE(QFile::exists(path));
            EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 1);
            EXPECT_FALSE(retryLeftForLater());
        } else {
            QFile::remove(path); // not the removal's: it had moved the original aside already
        }
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
        EXPECT_EQ(filesUnder(storage), QStringList());
    }
    EXPECT_TRUE(removalWasVictim) << "the test's session was the victim every time";
    EXPECT_EQ(log->countLines(QStringLiteral("failed after")), 0);
}

// Files a removal moved aside and recorded before a crash: the garbage pass
// puts back the one whose rows the removal never deleted and deletes the one
// whose removal committed.
TEST_P(TaskTest, GarbagePassPutsBackFilesOfARemovalThatNeverCommitted)
{
    int n = 0;
    for (const StoredKind &kind : kStoredKinds) {
        SCOPED_TRACE(kind.name);
        QString keptSop;
        QString removedSop;
        storeKind(kind, QStringLiteral("1.2.826.0.1.3680043.10.41.9.%1").arg(++n), &keptSop);
        storeKind(kind, QStringLiteral("1.2.826.0.1.3680043.10.41.10.%1").arg(n), &removedSop);
        const QString keptPath = pathOf(keptSop);
        const QString removedPath = pathOf(removedSop);
        const QByteArray keptBytes = fileBytes(keptPath);
        const QString suffix = QStringLiteral(".removed-0123456789ab");
        for (const QString &path : { keptPath, removedPath }) {
            ASSERT_TRUE(QFile::rename(path, path + suffix));
            ASSERT_TRUE(
                exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(path + suffix)));
        }
        ASSERT_TRUE(exec(QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(removedSop)));

        // The start that follows, with compression off.
        Config::compressionLevel.setValue(0);
        collectGarbage();
        EXPECT_TRUE(fileBytes(keptPath) == keptBytes);
        EXPECT_FALSE(QFile::exists(keptPath + suffix));
        EXPECT_EQ(pathOf(keptSop), keptPath);
        EXPECT_FALSE(QFile::exists(removedPath + suffix));
        EXPECT_FALSE(QFile::exists(removedPath));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    }
}

// A removal begun again after a crash holds its series' row lock while it
// reads the paths and commits: a garbage pass meanwhile must not put back a
// file that removal did not see, or the file would be left without a row.
TEST_P(TaskTest, GarbagePassLeavesTheFilesOfARemovalUnderWayAlone)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.11");
    const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
    const QString path = pathOf(seriesUid + QStringLiteral(".1"));
    const QString aside = path + QStringLiteral(".removed-0123456789ab");
    ASSERT_TRUE(QFile::rename(path, aside));
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(aside)));

    // The removal under way, on a session of its own.
    const bool postgreSql = GetParam() == QLatin1String("QPSQL");
    ASSERT_TRUE(exec(postgreSql ? QStringLiteral("BEGIN") : QStringLiteral("START TRANSACTION")));
    ASSERT_TRUE(exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID = %1 FOR UPDATE").arg(series)));
    collectGarbage();
    EXPECT_FALSE(QFile::exists(path)) << "put back under a removal under way";
    EXPECT_TRUE(QFile::exists(aside));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 1);
    ASSERT_TRUE(exec(QStringLiteral("DELETE FROM DICOM_SERIES WHERE ID = %1").arg(series)));
    ASSERT_TRUE(exec(QStringLiteral("COMMIT")));

    // Once it has committed, the next pass deletes the file.
    collectGarbage();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(aside));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// A removal cut off after it moved an object's file aside, whose series is
// busy when the garbage pass comes; with overwrite_image on, a newer version
// of the object is stored at the empty place meanwhile. The aside copy is
// never put back over it: the next pass removes it with its record (not
// while a store is still placing the object's file, which may give up).
TEST_P(TaskTest, AnAsideCopyWhoseObjectWasStoredAnewIsRemovedByTheNextPass)
{
    Config::overwriteImage.setValue(true);
    int n = 0;
    for (const StoredKind &kind : kStoredKinds) {
        SCOPED_TRACE(kind.name);
        QString sop;
        const int series = storeKind(kind, QStringLiteral("1.2.826.0.1.3680043.10.41.12.%1").arg(++n), &sop);
        const QString path = pathOf(sop);
        const QString aside = path + QStringLiteral(".removed-0123456789ab");
        ASSERT_TRUE(QFile::rename(path, aside));
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(aside)));
        ASSERT_NO_FATAL_FAILURE(holdSeries(series));
        collectGarbage();
        ASSERT_TRUE(QFile::exists(aside));
        ASSERT_FALSE(QFile::exists(path));
        ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));

        store(QStringLiteral("1.2.826.0.1.3680043.10.41.12.%1").arg(n), sop, QStringLiteral("CT_small.dcm"),
              { { DCM_Modality, QLatin1String(kind.modality) }, { DCM_InstanceNumber, QStringLiteral("9") } });
        const QByteArray newer = fileBytes(path);
        ASSERT_FALSE(newer.isEmpty());
        ASSERT_FALSE(newer == fileBytes(aside)) << "the newer version is in place";
        // A store placing the object's file still: the copy waits.
        PathsInFlight::add(path);
        EXPECT_TRUE(retryLeftForLater());
        EXPECT_TRUE(QFile::exists(aside));
        PathsInFlight::remove(path);

        EXPECT_FALSE(retryLeftForLater());
        EXPECT_FALSE(QFile::exists(aside));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
        EXPECT_TRUE(fileBytes(path) == newer);
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sop))
                .toString(),
            QStringLiteral("9"));
        EXPECT_EQ(
            log->countLines(QStringLiteral("%1 is not put back: its object was stored anew at %2").arg(aside, path)),
            1);
        EXPECT_EQ(log->countLines(QStringLiteral("cannot put back")), 0);
    }
}

TEST_P(TaskTest, RemovalLeavesASeriesThatNoLongerMeetsItsSelection)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.6");
    const int series = store(seriesUid, seriesUid + QStringLiteral(".1"));
    // Selected while uploaded, then a new object reset the flag.
    RemoveTask(series, 1, QStringLiteral("UPLOADED = 1")).execute();
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1);
    EXPECT_TRUE(QFile::exists(pathOf(seriesUid + QStringLiteral(".1"))));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);

    ASSERT_TRUE(SeriesDAO::setUploaded(series, 1));
    RemoveTask(series, 2, QStringLiteral("UPLOADED = 1")).execute();
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
}

TEST_P(TaskTest, RefreshRestoresRowsAndSkipsWhatFails)
{
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.7");
    const QString sop = seriesUid + QStringLiteral(".1");
    const int series = store(seriesUid, sop);
    const QString number = scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS")).toString();
    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = 'spoiled'")));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0")));

    UpdateDatabaseEntitiesTask(series, 1).execute();
    EXPECT_EQ(scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS")).toString(), number);
    EXPECT_DOUBLE_EQ(scalar(QStringLiteral("SELECT VERSION FROM SERIES_STATUSES")).toDouble(), 2.1);

    // A file that holds another object: its row and the version stay, and the
    // series is not selected again.
    const QString other = QStringLiteral("1.2.826.0.1.3680043.10.41.8");
    const int otherSeries = store(other, other + QStringLiteral(".1"));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET SOP_INSTANCE_UID = '1.2.3.4', OBJECT_NUMBER = 'x' "
                                    "WHERE SERIES_ID = %1")
                         .arg(otherSeries)));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0 WHERE SERIES_ID = %1").arg(otherSeries)));
    UpdateDatabaseEntitiesTask(otherSeries, 2).execute();
    EXPECT_EQ(statusOf(otherSeries, "VERSION"), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS WHERE SERIES_ID = %1").arg(otherSeries)),
              QStringLiteral("x"));
    QList<int> selected;
    ASSERT_TRUE(SeriesDAO::selectDeprecatedSeries(&selected, UpdateDatabaseEntitiesTask::seriesToSkip()));
    EXPECT_FALSE(selected.contains(otherSeries));
    QList<int> unskipped;
    ASSERT_TRUE(SeriesDAO::selectDeprecatedSeries(&unskipped));
    EXPECT_TRUE(unskipped.contains(otherSeries));
}

// A study whose series carry different Study Dates (a report or a document
// made on another day): refreshing either series, in either order, leaves
// the study where its files are, while the other study fields come back from
// the files.
TEST_P(TaskTest, RefreshKeepsTheStudyWhereItsFilesAre)
{
    const QString imagesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.12");
    const QString reportUid = QStringLiteral("1.2.826.0.1.3680043.10.41.13");
    const int images = store(imagesUid, imagesUid + QStringLiteral(".1"));
    store(imagesUid, imagesUid + QStringLiteral(".2"));
    const int report = store(reportUid, reportUid + QStringLiteral(".1"), QStringLiteral("CT_small.dcm"),
                             { { DCM_StudyDate, QStringLiteral("20240202") },
                               { DCM_PatientID, QStringLiteral("OTHER-ID") },
                               { DCM_Modality, QStringLiteral("DOC") } });
    const QString studyDate = scalar(QStringLiteral("SELECT STUDY_DATE FROM DICOM_STUDIES")).toString();
    const QStringList sops { imagesUid + QStringLiteral(".1"), imagesUid + QStringLiteral(".2"),
                             reportUid + QStringLiteral(".1") };
    QStringList paths;
    for (const QString &sop : sops)
        paths << pathOf(sop);

    const QList<QList<int>> orders { { report, images }, { images, report } };
    int number = 0;
    for (const QList<int> &order : orders) {
        SCOPED_TRACE(order.first() == report ? "the report first" : "the images first");
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_DESCRIPTION = 'spoiled'")));
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_SERIES SET SERIES_DESCRIPTION = 'spoiled'")));
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0")));
        for (const int series : order)
            UpdateDatabaseEntitiesTask(series, ++number).execute();

        EXPECT_EQ(scalar(QStringLiteral("SELECT STUDY_DATE FROM DICOM_STUDIES")).toString(), studyDate);
        EXPECT_EQ(scalar(QStringLiteral("SELECT PID FROM DICOM_STUDIES")).toString(), QStringLiteral("1CT1"));
        EXPECT_NE(scalar(QStringLiteral("SELECT STUDY_DESCRIPTION FROM DICOM_STUDIES")).toString(),
                  QStringLiteral("spoiled"));
        EXPECT_EQ(count(QStringLiteral("DICOM_SERIES"), QStringLiteral("SERIES_DESCRIPTION = 'spoiled'")), 0);
        EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES"), QStringLiteral("VERSION < 2.1")), 0) << qPrintable(log->text());
        for (int i = 0; i < sops.size(); ++i) {
            EXPECT_EQ(pathOf(sops.at(i)), paths.at(i));
            EXPECT_TRUE(QFile::exists(paths.at(i))) << qPrintable(paths.at(i));
        }
    }
    EXPECT_EQ(log->countLines(QStringLiteral("Can not open the file")), 0);
}

// What an earlier refresh left: the study row re-dated (and given another
// patient ID) from a series of another date, its files still under the old
// values, the series that could no longer be read still outdated. The next
// refresh puts every file of the study back at its place, those of its
// current series too; a copy whose object was stored again since goes to the
// garbage collector; the old folders go; a removal then leaves nothing on
// disk.
TEST_P(TaskTest, RefreshBringsBackFilesStrandedUnderAnotherDateOfTheirStudy)
{
    struct Case
    {
        const char *name;
        const char *rowChange;
    };
    const Case cases[] = {
        { "re-dated", "STUDY_DATE = '20240202'" },
        { "re-dated under another patient ID", "STUDY_DATE = '20240202', PID = 'OTHER-ID'" },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = QStringLiteral("1.2.826.0.1.3680043.10.41.14.%1").arg(++n);
        const QString studyUid = root + QStringLiteral(".0");
        const QString imagesUid = root + QStringLiteral(".1");
        const QString reportUid = root + QStringLiteral(".2");
        const QString laterUid = root + QStringLiteral(".3");
        const QString image1 = imagesUid + QStringLiteral(".1");
        const QString image2 = imagesUid + QStringLiteral(".2");
        const QString reportSop = reportUid + QStringLiteral(".1");
        const QList<QPair<DcmTagKey, QString>> ofStudy { { DCM_StudyInstanceUID, studyUid } };
        const int images = store(imagesUid, image1, QStringLiteral("CT_small.dcm"), ofStudy);
        store(imagesUid, image2, QStringLiteral("CT_small.dcm"), ofStudy);
        store(reportUid, reportSop, QStringLiteral("CT_small.dcm"),
              ofStudy + QList<QPair<DcmTagKey, QString>> { { DCM_StudyDate, QStringLiteral("20240202") },
                                                           { DCM_Modality, QStringLiteral("DOC") } });
        const QString strandedImage2 = pathOf(image2);
        ASSERT_TRUE(strandedImage2.startsWith(storage + QStringLiteral("/2004/01/19/"))) << qPrintable(strandedImage2);

        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_STUDIES SET %1 WHERE STUDY_UID = '%2'")
                             .arg(QLatin1String(c.rowChange), studyUid)));
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0 WHERE SERIES_ID = %1").arg(images)));
        // Stored since: an object of a new series, at the study's new place,
        // and the second image again (overwrite_image on).
        store(laterUid, laterUid + QStringLiteral(".1"), QStringLiteral("CT_small.dcm"), ofStudy);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(pathOf(image2)).absolutePath()));
        ASSERT_TRUE(QFile::copy(strandedImage2, pathOf(image2)));
        const int movedBefore = log->countLines(QStringLiteral(" moved to its place "));

        UpdateDatabaseEntitiesTask(images, n).execute();

        for (const QString &sop : { image1, image2, reportSop, laterUid + QStringLiteral(".1") }) {
            const QString path = pathOf(sop);
            EXPECT_TRUE(path.startsWith(storage + QStringLiteral("/2024/02/02/"))) << qPrintable(path);
            EXPECT_TRUE(QFile::exists(path)) << qPrintable(path + log->text());
        }
        EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES"), QStringLiteral("VERSION < 2.1")), 0)
            << qPrintable(log->text());
        EXPECT_EQ(log->countLines(QStringLiteral(" moved to its place ")) - movedBefore, 2);
        EXPECT_EQ(scalar(QStringLiteral("SELECT PATH FROM DICOM_UNREMOVED_PATHS")).toString(), strandedImage2);

        collectGarbage();
        EXPECT_FALSE(QDir(storage + QStringLiteral("/2004")).exists()) << qPrintable(filesUnder(storage).join('\n'));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);

        const IndexRemoval removal = StudyDAO::removeWithFiles(studyUid);
        ASSERT_EQ(removal.outcome, IndexRemoval::Removed);
        removeRecordedFiles(removal.recordedFiles);
        EXPECT_EQ(filesUnder(storage), QStringList());
        EXPECT_EQ(QDir(storage).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
}

INCOMING_ON_BOTH_SERVERS(SchedulerTest);
INCOMING_ON_BOTH_SERVERS(WorkerTest);
INCOMING_ON_BOTH_SERVERS(TaskTest);

} // namespace
