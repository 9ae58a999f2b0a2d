// The server binary runs scheduled maintenance: a TASKS_SCHEDULE window open
// all of today, eligibility set by SQL, the first check made at start.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <unistd.h>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const int kObjects = 6;
const int kKillAuditObjects = 200;

class ServerMaintenanceTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override { prepare(kObjects); }

    void prepare(int objects)
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        for (int i = 0; i < objects; ++i) {
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.41.100.%1").arg(i + 1);
            const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
            ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
            sent.append(path);
        }
    }

    // Sets section/key in the configuration text, inside the section when it is there already.
    static void setSetting(QString &ini, const QString &section, const QString &key, const QString &value)
    {
        const QString header = QStringLiteral("[%1]\n").arg(section);
        const int at = ini.indexOf(header);
        if (at < 0)
            ini += QStringLiteral("\n") + header + key + QLatin1Char('=') + value + QLatin1Char('\n');
        else
            ini.insert(at + header.size(), key + QLatin1Char('=') + value + QLatin1Char('\n'));
    }

    void setConfiguration(const QString &compressionLevel, const QString &storeDays,
                            const QMap<QString, QString> &extra = {})
    {
        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini.replace(QStringLiteral("[compression]\nlevel=0"),
                    QStringLiteral("[compression]\nlevel=") + compressionLevel);
        ini.replace(QStringLiteral("store_days=0"), QStringLiteral("store_days=") + storeDays);
        // Every series in one collection: the next check of the schedule is minutes away.
        setSetting(ini, QStringLiteral("workers"), QStringLiteral("compression_task_count"),
                   QString::number(kKillAuditObjects));
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            setSetting(ini, it.key().section(QLatin1Char('/'), 0, 0), it.key().section(QLatin1Char('/'), 1),
                       it.value());
        // Nobody reads the console while objects are stored: a full pipe would stall the server.
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        ASSERT_GT(storePort, 0);
        configuration = ini;
    }

    bool startServer(ServerProcess &server)
    {
        return server.startWithConfiguration(dir.path(), configuration)
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    // Stores the objects with storescu into a running server, then stops it.
    void fillArchive()
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        // Several short associations rather than one long one.
        const ToolResult result = storeFiles(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"), sent);
        ASSERT_EQ(result.exitCode, 0) << qPrintable(result.output);
        ASSERT_TRUE(server.terminate());
        ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), sent.size());
    }

    // Every series imported long ago: old enough for any task.
    void ageEverySeries()
    {
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'")));
    }

    // Runs the server until the statement gives the value, then stops it.
    void runServerUntil(const QString &statement, const QVariant &value)
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(database->waitForValue(statement, value)) << qPrintable(statement) << qPrintable(server.output());
        ASSERT_TRUE(server.terminate());
    }

    // A window of the type over the whole of today.
    void openWindowToday(int type)
    {
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                        "VALUES (%1, %2, '00:00:00.000', '23:59:59.999')")
                             .arg(type)
                             .arg(QDate::currentDate().dayOfWeek() - 1)));
    }

    bool exec(const QString &statement)
    {
        QSqlQuery query(database->connection());
        return query.exec(statement);
    }

    QVariant scalar(const QString &statement)
    {
        QSqlQuery query(database->connection());
        return query.exec(statement) && query.next() ? query.value(0) : QVariant();
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configuration; // of the last setConfiguration
    QStringList sent;
    int storePort = 0;
};

} // namespace

TEST_P(ServerMaintenanceTest, CompressesOldSeriesToJpeg2000LosslessAndLeavesAnUnreadableObject)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("8"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    // One stored file cut inside its data set: nothing can be read of it.
    const QString unreadableUid = sopInstanceOf(sent.first());
    const QString unreadable = filesByInstance(storage).value(unreadableUid);
    ASSERT_FALSE(unreadable.isEmpty());
    QByteArray cut;
    {
        QFile file(unreadable);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        cut = file.read(300);
    }
    {
        QFile file(unreadable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(cut), cut.size());
    }
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(1);

    ASSERT_NO_FATAL_FAILURE(
        runServerUntil(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE COMPRESSED = 0"), 0));

    const QMap<QString, QString> stored = filesByInstance(storage);
    ASSERT_EQ(stored.size(), kObjects);
    for (const QString &original : qAsConst(sent)) {
        const QString uid = sopInstanceOf(original);
        SCOPED_TRACE(uid.toStdString());
        const QString compression = QStringLiteral("SELECT s.COMPRESSED FROM SERIES_STATUSES s JOIN DICOM_OBJECTS o ON "
                                                   "o.SERIES_ID = s.SERIES_ID WHERE o.SOP_INSTANCE_UID = '%1'")
                                        .arg(uid);
        const QString syntax
            = QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid);
        if (uid == unreadableUid) {
            QFile file(unreadable);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), cut);
            EXPECT_EQ(scalar(syntax).toString(), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
            EXPECT_EQ(scalar(compression).toInt(), 2);
            continue;
        }
        const QString file = stored.value(uid);
        EXPECT_EQ(transferSyntaxOf(file), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
        EXPECT_EQ(scalar(syntax).toString(), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
        EXPECT_EQ(scalar(compression).toInt(), 1);
        // Decoded by another implementation, the pixels are the original ones.
        auto originalFile = DicomTestImages::load(original);
        ASSERT_TRUE(originalFile);
        DicomTestImages::Pixels expected, decoded;
        QString error;
        ASSERT_TRUE(DicomTestImages::decodePixels(originalFile->getDataset(), expected, &error)) << qPrintable(error);
        ASSERT_TRUE(DicomTestImages::decodeWithGdcm(file, dir.path(), decoded, &error)) << qPrintable(error);
        DicomTestImages::expectSamePixels(expected, decoded);
    }
}

TEST_P(ServerMaintenanceTest, RemovesSeriesOlderThanTheStoreDays)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("1")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    const QMap<QString, QString> stored = filesByInstance(storage);
    ASSERT_EQ(stored.size(), kObjects);
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(2);

    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES"), 0));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_STUDIES")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")).toInt(), 0);
    for (const QString &file : stored)
        EXPECT_FALSE(QFile::exists(file)) << qPrintable(file);
}

// A file that cannot be deleted (immutable) loses its rows with its series;
// its path is recorded and the garbage pass of the next start removes it.
TEST_P(ServerMaintenanceTest, AFileThatCannotBeDeletedIsRemovedByTheNextPass)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("1")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    const QString stuck = filesByInstance(storage).value(sopInstanceOf(sent.first()));
    ASSERT_FALSE(stuck.isEmpty());
    if (TestSupport::runTool(QStringLiteral("chattr"), { QStringLiteral("+i"), stuck }).exitCode != 0)
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    struct Mutable
    {
        QString path;
        ~Mutable() { TestSupport::runTool(QStringLiteral("chattr"), { QStringLiteral("-i"), path }); }
    } unlockAtEnd { stuck };
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(2);

    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES"), 0));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), 0);
    EXPECT_TRUE(QFile::exists(stuck));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS WHERE PATH = '%1'").arg(stuck)).toInt(),
              1);

    ASSERT_EQ(TestSupport::runTool(QStringLiteral("chattr"), { QStringLiteral("-i"), stuck }).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0));
    EXPECT_FALSE(QFile::exists(stuck));
    EXPECT_TRUE(QDir(storage).exists());
}

// A device with less free space than the threshold gets its series removed
// when removal by storage is on and confirmed, without a schedule window.
TEST_P(ServerMaintenanceTest, RemovalByStorageEmptiesADeviceBelowTheThreshold)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    const QMap<QString, QString> stored = filesByInstance(storage);
    ASSERT_EQ(stored.size(), kObjects);
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0"),
                                               { { "autoremove/threshold", "2000000000" },
                                                 { "autoremove/by_storage_enabled", "true" },
                                                 { "autoremove/by_storage_confirmed", "true" },
                                                 { "storage/disk_free_space_check_frequency", "1" } }));
    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES"), 0));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), 0);
    for (const QString &file : stored)
        EXPECT_FALSE(QFile::exists(file)) << qPrintable(file);
    EXPECT_TRUE(QDir(storage).exists());
}

// Outdated rows are written again from their files; a file that holds
// another object leaves its row and version as they are.
TEST_P(ServerMaintenanceTest, RefreshRestoresOutdatedRowsAndKeepsAMismatchedOne)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    QMap<QString, QString> numbers;
    {
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT SOP_INSTANCE_UID, OBJECT_NUMBER FROM DICOM_OBJECTS")));
        while (query.next())
            numbers.insert(query.value(0).toString(), query.value(1).toString());
    }
    ASSERT_EQ(numbers.size(), kObjects);
    const QMap<QString, QString> stored = filesByInstance(storage);
    const QString mismatched = sopInstanceOf(sent.at(0));
    ASSERT_TRUE(QFile::remove(stored.value(mismatched)));
    ASSERT_TRUE(QFile::copy(stored.value(sopInstanceOf(sent.at(1))), stored.value(mismatched)));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = 'spoiled'")));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0")));
    openWindowToday(3);

    ASSERT_NO_FATAL_FAILURE(
        runServerUntil(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE VERSION < 2.1"), 1));

    for (auto it = numbers.cbegin(); it != numbers.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString row = QStringLiteral("SELECT %1 FROM DICOM_OBJECTS o JOIN SERIES_STATUSES s ON s.SERIES_ID = "
                                           "o.SERIES_ID WHERE o.SOP_INSTANCE_UID = '%2'");
        const bool kept = it.key() == mismatched;
        EXPECT_EQ(scalar(row.arg(QStringLiteral("o.OBJECT_NUMBER"), it.key())).toString(),
                  kept ? QStringLiteral("spoiled") : it.value());
        EXPECT_DOUBLE_EQ(scalar(row.arg(QStringLiteral("s.VERSION"), it.key())).toDouble(), kept ? 2.0 : 2.1);
    }
}

// The garbage pass at start removes recorded paths under the storage roots
// (missing ones only lose their row) and keeps anything outside them, whose
// record it drops once.
TEST_P(ServerMaintenanceTest, StartUpGarbagePassStaysUnderTheStorageRoots)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
    const QString emptyFolder = storage + QStringLiteral("/2024/05/empty/leaf");
    ASSERT_TRUE(QDir().mkpath(emptyFolder));
    const QString file = storage + QStringLiteral("/stray.dcm");
    const QString outside = dir.filePath(QStringLiteral("outside.dcm"));
    for (const QString &path : { file, outside }) {
        QFile created(path);
        ASSERT_TRUE(created.open(QIODevice::WriteOnly));
    }
    const QStringList recorded { storage + QStringLiteral("/no/such/file.dcm"), emptyFolder, file, outside };
    for (const QString &path : recorded)
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(path)));

    // The path outside every root stays on disk; its record is dropped with a warning.
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0)) << qPrintable(server.output());
    EXPECT_TRUE(server.waitForOutput(outside + QStringLiteral(" lies outside every storage folder")))
        << qPrintable(server.output());
    ASSERT_TRUE(server.terminate());
    EXPECT_EQ(server.output().count(QStringLiteral("lies outside every storage folder")), 1);
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(QDir(storage + QStringLiteral("/2024")).exists());
    EXPECT_TRUE(QDir(storage).exists());
}

// Killed (SIGKILL) at points of a compression batch, then started again: the
// window finishes the work and leaves no orphan, backup or staging file.
class CompressionKillAuditTest : public ServerMaintenanceTest
{
protected:
    void SetUp() override { prepare(kKillAuditObjects); }

    // Every file under the storage folder, by path.
    QStringList filesUnderStorage() const
    {
        QStringList files;
        QDirIterator it(storage, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        return files;
    }

    // Every folder under the storage folder.
    QStringList foldersUnderStorage() const
    {
        QStringList folders;
        QDirIterator it(storage, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            folders << it.next();
        folders.sort();
        return folders;
    }

    // Every object row's file exists and reads; every file under the storage
    // folder outside keep is an object row's file.
    void expectIndexAndFilesAgree(const QString &keep)
    {
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT o.SOP_INSTANCE_UID FROM DICOM_OBJECTS o")));
        QSet<QString> rows;
        while (query.next())
            rows.insert(query.value(0).toString());
        const QMap<QString, QString> stored = filesByInstance(storage);
        for (const QString &uid : qAsConst(rows)) {
            EXPECT_TRUE(stored.contains(uid)) << qPrintable(uid);
            EXPECT_FALSE(transferSyntaxOf(stored.value(uid)).isEmpty()) << qPrintable(stored.value(uid));
        }
        for (const QString &file : filesUnderStorage()) {
            if (!keep.isEmpty() && file.startsWith(keep + QLatin1Char('/')))
                continue;
            EXPECT_TRUE(rows.contains(sopInstanceOf(file))) << "no row names " << qPrintable(file);
        }
    }

    // count recorded paths under the storage folder that never go: folders
    // that keep a file.
    QString makeBacklog(int count)
    {
        const QString root = storage + QStringLiteral("/backlog");
        for (int i = 0; i < count; ++i) {
            const QString folder = root + QStringLiteral("/f%1").arg(i);
            EXPECT_TRUE(QDir().mkpath(folder));
            QFile kept(folder + QStringLiteral("/kept"));
            EXPECT_TRUE(kept.open(QIODevice::WriteOnly));
        }
        QSqlQuery query(database->connection());
        for (int first = 0; first < count; first += 500) {
            QStringList values;
            for (int i = first; i < qMin(count, first + 500); ++i)
                values << QStringLiteral("('%1/f%2')").arg(root).arg(i);
            EXPECT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ") + values.join(',')))
                << qPrintable(query.lastError().text());
        }
        return root;
    }

    void killDuringRemoval(int backlog)
    {
        // Fresh rows and files for each run.
        ASSERT_TRUE(exec(QStringLiteral("DELETE FROM TASKS_SCHEDULE")));
        ASSERT_TRUE(exec(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS")));
        ASSERT_TRUE(QDir(storage).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(storage));
        ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
        ASSERT_NO_FATAL_FAILURE(fillArchive());
        const QString keep = backlog > 0 ? makeBacklog(backlog) : QString();
        ASSERT_NO_FATAL_FAILURE(
            setConfiguration(QStringLiteral("0"), QStringLiteral("1"),
                               { { "workers/autoremove_task_count", QString::number(kKillAuditObjects) } }));
        ASSERT_NO_FATAL_FAILURE(ageEverySeries());
        openWindowToday(2);
        const QString series = QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES");

        for (const int left : { kKillAuditObjects - 1, kKillAuditObjects / 2 }) {
            ServerProcess server;
            ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
            ASSERT_TRUE(TestSupport::waitUntil([&] { return scalar(series).toInt() <= left; }, 120000, 2))
                << qPrintable(server.output());
            ASSERT_TRUE(server.kill());
            EXPECT_GT(scalar(series).toInt(), 0) << "the kill came mid-batch";
            // Every object row still names an existing file.
            QSqlQuery query(database->connection());
            ASSERT_TRUE(query.exec(QStringLiteral("SELECT o.SOP_INSTANCE_UID FROM DICOM_OBJECTS o")));
            const QMap<QString, QString> stored = filesByInstance(storage);
            while (query.next())
                EXPECT_TRUE(stored.contains(query.value(0).toString())) << qPrintable(query.value(0).toString());
        }

        // The restarted window, then one more start for its garbage pass.
        const QString unremoved
            = QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS WHERE PATH NOT LIKE '%1/%'").arg(keep);
        ASSERT_NO_FATAL_FAILURE(runServerUntil(series, 0));
        ASSERT_TRUE(exec(QStringLiteral("DELETE FROM TASKS_SCHEDULE")));
        ASSERT_NO_FATAL_FAILURE(runServerUntil(unremoved, 0));
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), 0);
        expectIndexAndFilesAgree(keep);
        QStringList folders = foldersUnderStorage();
        folders.erase(std::remove_if(folders.begin(), folders.end(),
                                     [&](const QString &folder) { return !keep.isEmpty() && folder.startsWith(keep); }),
                      folders.end());
        EXPECT_EQ(folders, QStringList()) << "no empty study, patient or date folder";
        EXPECT_TRUE(QDir(storage).exists());
    }
};

TEST_P(CompressionKillAuditTest, NothingIsLostAndTheNextRunFinishes)
{
    struct KillPoint
    {
        const char *name;
        int compressedRows; // kill once this many rows name the new syntax
    };
    const KillPoint points[] = { { "at the first commit", 1 }, { "half-way", kKillAuditObjects / 2 } };
    const QString j2k = QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax);
    const QString compressedRows
        = QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE TRANSFER_SYNTAX_UID = '%1'").arg(j2k);
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("8"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(1);

    for (const KillPoint &point : points) {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] { return scalar(compressedRows).toInt() >= point.compressedRows; }, 120000, 5))
            << point.name << qPrintable(server.output());
        ASSERT_TRUE(server.kill()) << point.name;
        EXPECT_LT(scalar(compressedRows).toInt(), kKillAuditObjects) << "the kill came mid-batch " << point.name;
    }

    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT MIN(COMPRESSED) FROM SERIES_STATUSES"), 1));

    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")).toInt(), 0);
    const QMap<QString, QString> stored = filesByInstance(storage);
    EXPECT_EQ(stored.size(), kKillAuditObjects);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        EXPECT_EQ(transferSyntaxOf(it.value()), j2k) << qPrintable(it.value());
        EXPECT_EQ(scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                             .arg(it.key())),
                  j2k);
    }
    QStringList leftOver;
    QDirIterator files(storage, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (file.endsWith(QLatin1String(".bak")) || file.endsWith(QLatin1String(".part")))
            leftOver.append(file);
    }
    EXPECT_EQ(leftOver, QStringList());
}

// Killed (SIGKILL) in the middle of a removal batch, then started again: the
// window removes what is left, and the start-up pass the files of series
// whose rows went before the kill. A kill between moving a series' files
// aside and the commit of its removal leaves rows naming the original paths:
// the start-up pass puts the files back, or deletes them once the restarted
// removal has committed, whichever comes first. A backlog of recorded paths
// that never go (non-empty folders) makes each pass long, so that the pass
// and the restarted removal overlap.
TEST_P(CompressionKillAuditTest, KilledRemovalLeavesNoFileWithoutRowAndNoRowWithoutFile)
{
    for (const int backlog : { 0, 1500 }) {
        SCOPED_TRACE(backlog ? "with a backlog of unremovable paths" : "without a backlog");
        ASSERT_NO_FATAL_FAILURE(killDuringRemoval(backlog));
    }
}

// A compression killed between its backup and its commit leaves the backup
// (and, across file systems, the staging copy) beside the stored file; the
// removal of the series takes them with it, and leaves no empty folder.
TEST_P(CompressionKillAuditTest, LeftoversOfAKilledCompressionGoWithTheirSeries)
{
    const QString j2k = QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax);
    const QString compressedRows
        = QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE TRANSFER_SYNTAX_UID = '%1'").arg(j2k);
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("8"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(1);
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] { return scalar(compressedRows).toInt() >= kKillAuditObjects / 4; }, 120000, 5))
            << qPrintable(server.output());
        ASSERT_TRUE(server.kill());
    }
    // What a kill at the worst instant leaves, for a few objects whether or
    // not this kill left any: a second name of the stored file, a staging copy.
    QStringList stored = filesUnderStorage();
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [](const QString &file) {
                                    return file.endsWith(QLatin1String(".bak")) || file.endsWith(QLatin1String(".part"));
                                }),
                 stored.end());
    ASSERT_EQ(stored.size(), kKillAuditObjects);
    for (int i = 0; i < 6; ++i) {
        const QString &file = stored.at(i * 7);
        const QString backup = file + QStringLiteral(".bak.bak");
        if (!QFile::exists(backup)) {
            ASSERT_TRUE(::link(QFile::encodeName(file).constData(), QFile::encodeName(backup).constData()) == 0);
        }
        if (i % 2 == 0) {
            ASSERT_TRUE(QFile::copy(file, file + QStringLiteral(".part")));
        }
    }

    ASSERT_TRUE(exec(QStringLiteral("DELETE FROM TASKS_SCHEDULE")));
    ASSERT_NO_FATAL_FAILURE(
        setConfiguration(QStringLiteral("0"), QStringLiteral("1"),
                           { { "workers/autoremove_task_count", QString::number(kKillAuditObjects) } }));
    openWindowToday(2);
    ASSERT_NO_FATAL_FAILURE(runServerUntil(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM DICOM_SERIES) + (SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS)"),
        0));
    EXPECT_EQ(filesUnderStorage(), QStringList());
    EXPECT_EQ(foldersUnderStorage(), QStringList());
}

// Killed (SIGKILL) amid the commits of a compression batch, then started with
// compression off and no window open: that start alone (its garbage pass)
// leaves every row naming its file's transfer syntax, no backup or staging
// copy beside any file, and every object's data as it was sent.
TEST_P(CompressionKillAuditTest, CommitsCutByAKillAreResolvedByAStartWithCompressionOff)
{
    const int kRounds = 3;
    // A commit under way has its backup journaled.
    const QString journaledCommits
        = QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS WHERE PATH LIKE '%.bak.bak'");
    // 1 while a commit is under way, 2 once no series is left to compress.
    const QString progress = QStringLiteral("SELECT CASE WHEN EXISTS (SELECT 1 FROM DICOM_UNREMOVED_PATHS WHERE PATH "
                                            "LIKE '%.bak.bak') THEN 1 WHEN NOT EXISTS (SELECT 1 FROM SERIES_STATUSES "
                                            "WHERE COMPRESSED = 0) THEN 2 ELSE 0 END");
    const QRegularExpression leftover(QStringLiteral("\\.(bak|part)$"));
    // The data set alone, in one encoding whatever the file's.
    const auto dataOf = [&](const QString &path) {
        DcmFileFormat file;
        const QString written = dir.filePath(QStringLiteral("data.dcm"));
        if (file.loadFile(QFile::encodeName(path).constData()).bad()
            || file.getDataset()
                   ->saveFile(QFile::encodeName(written).constData(), EXS_LittleEndianExplicit, EET_ExplicitLength,
                              EGL_recalcGL, EPD_withoutPadding)
                   .bad())
            return QByteArray();
        QFile data(written);
        return data.open(QIODevice::ReadOnly) ? data.readAll() : QByteArray();
    };
    QMap<QString, QByteArray> sentData;
    for (const QString &file : qAsConst(sent))
        sentData.insert(sopInstanceOf(file), dataOf(file));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());

    int cutCommits = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // Deflated: what the first level makes of uncompressed objects.
        ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("1"), QStringLiteral("0")));
        openWindowToday(1);
        {
            ServerProcess server;
            ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
            // Killed as soon as a commit is under way.
            ASSERT_TRUE(TestSupport::waitUntil([&] { return scalar(progress).toInt() != 0; }, 120000, 1))
                << qPrintable(server.output());
            ASSERT_TRUE(server.kill());
        }
        cutCommits += scalar(journaledCommits).toInt();

        ASSERT_TRUE(exec(QStringLiteral("DELETE FROM TASKS_SCHEDULE")));
        ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("0"), QStringLiteral("0")));
        ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0));

        QMap<QString, QString> rowSyntax;
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT SOP_INSTANCE_UID, TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS")));
        while (query.next())
            rowSyntax.insert(query.value(0).toString(), query.value(1).toString());
        ASSERT_EQ(rowSyntax.size(), kKillAuditObjects);
        const QStringList files = filesUnderStorage();
        EXPECT_EQ(files.filter(leftover), QStringList());
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("tmp"))).entryList({ QStringLiteral("compress_*") }, QDir::Files),
                  QStringList());
        EXPECT_EQ(files.size(), kKillAuditObjects);
        const QMap<QString, QString> stored = filesByInstance(storage);
        for (auto it = rowSyntax.cbegin(); it != rowSyntax.cend(); ++it) {
            const QString file = stored.value(it.key());
            ASSERT_FALSE(file.isEmpty()) << qPrintable(it.key());
            EXPECT_EQ(transferSyntaxOf(file), it.value()) << qPrintable(file);
            EXPECT_TRUE(dataOf(file) == sentData.value(it.key())) << qPrintable(file);
        }
    }
    EXPECT_GT(cutCommits, 0) << "no kill left a commit to resolve";
}

// Modalities go on storing while a compression batch runs.
TEST_P(CompressionKillAuditTest, StoresDuringACompressionBatchAreAllIndexed)
{
    ASSERT_NO_FATAL_FAILURE(setConfiguration(QStringLiteral("8"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(fillArchive());
    ASSERT_NO_FATAL_FAILURE(ageEverySeries());
    openWindowToday(1);
    QStringList newcomers;
    for (int i = 0; i < 20; ++i) {
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.41.200.%1").arg(i + 1);
        const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
        ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
        newcomers.append(path);
    }
    const QString compressedRows = QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE TRANSFER_SYNTAX_UID = '%1'")
                                       .arg(QLatin1String(UID_JPEG2000LosslessOnlyTransferSyntax));

    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return scalar(compressedRows).toInt() >= 1; }, 120000, 5))
        << qPrintable(server.output());
    const ToolResult result = TestSupport::runTool(
        QStringLiteral("storescu"),
        peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST")) + newcomers);
    EXPECT_LT(scalar(compressedRows).toInt(), kKillAuditObjects) << "the stores did not overlap the batch";
    ASSERT_TRUE(server.terminate());
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);

    const QMap<QString, QString> stored = filesByInstance(storage);
    for (const QString &path : qAsConst(newcomers)) {
        const QString uid = sopInstanceOf(path);
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid)).toInt(),
            1)
            << qPrintable(uid);
        EXPECT_TRUE(stored.contains(uid)) << qPrintable(uid);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CompressionKillAuditTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

INSTANTIATE_TEST_SUITE_P(Servers, ServerMaintenanceTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
