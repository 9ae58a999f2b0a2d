// Maintenance tasks while the object they work on is stored again
// (overwrite_image on) with other pixels and attributes, on PostgreSQL and
// MariaDB: the overwrite is brought about at each step of the task (before
// the task reads the file, between the read and its check, between the
// check and the write, and under the write's locks), the task held there by
// its pause points. Afterwards the object gives back what the last store
// sent, its row describes its file, and the series is left for a later run,
// which then takes the new version up.

#include "core/ConfigKeys.h"
#include "core/PausePoints.h"
#include "database/DicomObjectsDAO.h"
#include "database/GoneFileRecords.h"
#include "database/StoredObjectState.h"
#include "dicom/net/DicomAssociationPool.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/ReencodingRecovery.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "maintenance/MaintenanceTasks.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace IncomingTest;

constexpr int kWaitMs = 30000;

// Where the task is held while the overwrite is brought about.
struct Placement
{
    const char *name;
    const char *point; // the task's pause point
    // The overwrite cannot land while the task is held there (the task holds
    // the object's store lock): it is started, seen to wait, and lands once
    // the task goes on.
    bool overwriteWaits;
    // The task found the object changed and must say so (its result dropped
    // or its series not marked).
    bool saysChanged;
};

// What a file or a row says of an object.
struct Described
{
    QString sopClassUid;
    QString transferSyntaxUid;
    QString number;
    int rows = 0;
    int columns = 0;
    bool operator==(const Described &other) const
    {
        return sopClassUid == other.sopClassUid && transferSyntaxUid == other.transferSyntaxUid
            && number == other.number && rows == other.rows && columns == other.columns;
    }
};

std::ostream &operator<<(std::ostream &out, const Described &d)
{
    return out << qPrintable(d.sopClassUid) << " " << qPrintable(d.transferSyntaxUid) << " #" << qPrintable(d.number)
               << " " << d.rows << "x" << d.columns;
}

Described describeFile(const QString &path)
{
    Described described;
    DcmFileFormat file;
    if (file.loadFile(QFile::encodeName(path).constData()).bad())
        return described;
    OFString text;
    file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, text);
    described.transferSyntaxUid = QString::fromLatin1(text.c_str());
    DcmDataset *dataset = file.getDataset();
    dataset->findAndGetOFString(DCM_SOPClassUID, text);
    described.sopClassUid = QString::fromLatin1(text.c_str());
    dataset->findAndGetOFString(DCM_InstanceNumber, text);
    described.number = QString::fromLatin1(text.c_str()).trimmed();
    Uint16 value = 0;
    dataset->findAndGetUint16(DCM_Rows, value);
    described.rows = value;
    dataset->findAndGetUint16(DCM_Columns, value);
    described.columns = value;
    return described;
}

// The object stored first, and the version sent again: another SOP class,
// Instance Number, size, pixels and transfer syntax.
struct Version
{
    int number;
    int size;
    const char *sopClassUid;
    E_TransferSyntax syntax;
};
const Version kFirst { 1, 32, UID_CTImageStorage, EXS_LittleEndianExplicit };
const Version kSecond { 7, 24, UID_MRImageStorage, EXS_LittleEndianImplicit };

class OverwriteDuringTaskTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite() { DicomCodecs::registerAll(); }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(prepareArchiveFolders());
        Config::overwriteImage.setValue(true);
        Config::compressionCompressAfter.setValue(0);
        Config::autoremoveStoreDays.setValue(0);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage, 100000);
        sources = root.filePath(QStringLiteral("sources"));
        ASSERT_TRUE(QDir().mkpath(sources));
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        log.reset();
        Config::overwriteImage.setValue(false);
        DatabaseTest::TearDown();
    }

    // A new series of one object for a case: its UIDs and its first version stored.
    void storeFirstVersion(int caseNumber)
    {
        object = TestSupport::SampleObject();
        object.studyUid = QStringLiteral("1.2.826.0.1.3680043.10.106.%1").arg(caseNumber);
        object.seriesUid = object.studyUid + QStringLiteral(".1");
        object.sopInstanceUid = object.seriesUid + QStringLiteral(".1");
        first = writeVersion(kFirst);
        second = writeVersion(kSecond);
        ASSERT_FALSE(first.isEmpty());
        ASSERT_FALSE(second.isEmpty());
        ASSERT_TRUE(store(first)) << qPrintable(log->text());
        seriesId = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(object.seriesUid))
                       .toInt();
        storedPath = pathOf(object.sopInstanceUid);
        ASSERT_FALSE(storedPath.isEmpty());
    }

    QString writeVersion(const Version &version)
    {
        TestSupport::SampleObject sample = object;
        sample.sopClassUid = QLatin1String(version.sopClassUid);
        sample.path = sources + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        return TestSupport::writeObject(sample, version.syntax, version.number, version.size, version.size)
            ? sample.path
            : QString();
    }

    // Runs the incoming pipeline over a copy of the source, as a C-STORE does.
    bool store(const QString &source)
    {
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        if (!QFile::copy(source, received))
            return false;
        StoreDicomFileContextData context;
        context.filePath = received;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.1");
        QVariant variant = QVariant::fromValue(context);
        return StoreDicomFileOperationManager::instance()->process(&variant);
    }

    QString pathOf(const QString &sopUid)
    {
        std::shared_ptr<DicomObject> found;
        EXPECT_TRUE(DicomObjectsDAO::selectObject(sopUid, &found, QString(), QString()));
        return found ? found->filePath() : QString();
    }

    Described describeRow()
    {
        const QString condition = QStringLiteral(" FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(object.sopInstanceUid);
        Described described;
        described.sopClassUid = scalar(QStringLiteral("SELECT SOP_CLASS_UID") + condition).toString();
        described.transferSyntaxUid = scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID") + condition).toString();
        described.number = scalar(QStringLiteral("SELECT OBJECT_NUMBER") + condition).toString().trimmed();
        described.rows = scalar(QStringLiteral("SELECT DCM_ROWS") + condition).toInt();
        described.columns = scalar(QStringLiteral("SELECT DCM_COLUMNS") + condition).toInt();
        return described;
    }

    int status(const char *column)
    {
        return scalar(QStringLiteral("SELECT %1 FROM SERIES_STATUSES WHERE SERIES_ID = %2")
                          .arg(QLatin1String(column))
                          .arg(seriesId))
            .toInt();
    }

    // The stored file is the second version as it was sent, its row
    // describes it, and nothing is left beside it or in the temporary
    // folder, nor a record of a file in flight (an overwrite's record of the
    // second name it removed goes later, with others).
    void expectSecondVersionKept()
    {
        EXPECT_EQ(IncomingTest::fileBytes(storedPath), IncomingTest::fileBytes(second)) << "not the last version sent";
        EXPECT_EQ(describeRow(), describeFile(storedPath));
        EXPECT_EQ(QDir(QFileInfo(storedPath).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{ QFileInfo(storedPath).fileName() });
        EXPECT_EQ(IncomingTest::filesUnder(temporaryFolder), QStringList());
        QSqlQuery records(db->connection());
        EXPECT_TRUE(records.exec(QStringLiteral("SELECT PATH FROM DICOM_UNREMOVED_PATHS")));
        while (records.next())
            EXPECT_FALSE(QFileInfo::exists(records.value(0).toString())) << qPrintable(records.value(0).toString());
        GoneFileRecords::flush();
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    }

    // Runs the task on a thread of its own, holds it at the placement's
    // point and stores the second version (or another file) meanwhile; then
    // lets it go on and waits for both.
    void runWithOverwrite(const Placement &placement, const std::function<void()> &task, QString sent = QString())
    {
        if (sent.isEmpty())
            sent = second;
        auto held = std::make_unique<PausePoint>(placement.point);
        std::thread taskThread(task);
        const bool reached = held->waitForArrivals(1, kWaitMs);
        std::atomic<bool> overwritten { false };
        std::atomic<bool> stored { false };
        std::thread overwrite;
        if (reached) {
            // Armed before the store starts: seen on its way to the object's
            // store lock.
            auto storeBegins = std::make_unique<PausePoint>("LoadIncomingDicomObjectCommand: before the UID lock");
            overwrite = std::thread([&] {
                stored = store(sent);
                overwritten = true;
            });
            EXPECT_TRUE(storeBegins->waitForArrivals(1, kWaitMs));
            storeBegins.reset();
            if (placement.overwriteWaits) {
                // The task holds the object's (or its series') store lock.
                QThread::msleep(300);
                EXPECT_FALSE(overwritten.load()) << "the overwrite did not wait for the task";
            } else {
                QElapsedTimer waited;
                waited.start();
                while (!overwritten.load() && waited.elapsed() < kWaitMs)
                    QThread::msleep(5);
                EXPECT_TRUE(overwritten.load()) << "the overwrite waited for a task held before its locks";
            }
        }
        held->release();
        taskThread.join();
        if (overwrite.joinable())
            overwrite.join();
        held.reset();
        ASSERT_TRUE(reached) << "the task never reached " << placement.point << "\n" << qPrintable(log->text());
        ASSERT_TRUE(stored.load()) << qPrintable(log->text());
    }

    // The task's line that the object or its series changed meanwhile.
    void expectChangedLine(const Placement &placement, const QString &fragment)
    {
        if (placement.saysChanged) {
            EXPECT_GE(log->countLines(fragment), 1) << qPrintable(log->text());
        }
    }

    QString sources;
    TestSupport::SampleObject object;
    QString first;
    QString second;
    QString storedPath;
    int seriesId = -1;
    std::unique_ptr<LogCapture> log;
};

TEST_P(OverwriteDuringTaskTest, CompressionKeepsTheObjectTheLastStoreSent)
{
    struct Level
    {
        int level;
        E_TransferSyntax target;
        bool lossless;
    };
    const Level levels[] = { { 6, EXS_JPEGLSLossless, true }, { 7, EXS_JPEGLSLossy, false } };
    const Placement placements[] = {
        { "before the file is read", "LoadDicomObjectCommand: before the read", false, true },
        { "between the read and the check", "LoadDicomObjectCommand: read", false, true },
        { "between the check and the commit", "CommitCompressedFileCommand: before the locks", false, true },
        { "under the commit's locks", "ObjectRewrite: checked", true, false },
        { "under the series mark's locks", "SeriesMark: checked", true, false },
    };
    int caseNumber = 100;
    for (const Level &level : levels) {
        Config::compressionLevel.setValue(level.level);
        for (const Placement &placement : placements) {
            SCOPED_TRACE(QStringLiteral("level %1, overwrite %2").arg(level.level).arg(QLatin1String(placement.name)).toStdString());
            ASSERT_NO_FATAL_FAILURE(storeFirstVersion(++caseNumber));
            ASSERT_NO_FATAL_FAILURE(runWithOverwrite(placement, [this, caseNumber] {
                CompressionTask(seriesId, caseNumber).execute();
            }));
            expectSecondVersionKept();
            EXPECT_EQ(status("COMPRESSED"), 0) << "the series must stay to be compressed";
            expectChangedLine(placement, QStringLiteral("changed while it was compressed"));
            EXPECT_EQ(log->countLines(QStringLiteral("does not give back its samples")), 0);

            // The next run compresses what the last store sent.
            CompressionTask(seriesId, caseNumber).execute();
            EXPECT_EQ(status("COMPRESSED"), 1);
            EXPECT_EQ(describeFile(storedPath).transferSyntaxUid, QString::fromLatin1(DcmXfer(level.target).getXferID()));
            EXPECT_EQ(describeRow(), describeFile(storedPath));
            const TestSupport::ObjectContents kept = TestSupport::readObject(storedPath);
            EXPECT_EQ(kept.sopClassUid, QLatin1String(kSecond.sopClassUid));
            if (level.lossless) {
                EXPECT_EQ(kept.pixels, TestSupport::readObject(second).pixels);
            } else {
                EXPECT_EQ(kept.pixels.size(), TestSupport::readObject(second).pixels.size());
            }
        }
    }
}

TEST_P(OverwriteDuringTaskTest, IndexRefreshLeavesTheRowsTheLastStoreWrote)
{
    const Placement placements[] = {
        { "before the file is read", "LoadDicomObjectCommand: before the read", false, true },
        { "between the read and the row update", "LoadDicomObjectCommand: read", false, true },
        { "under the row update's locks", "ObjectRewrite: checked", true, false },
        { "under the locks of the study's refresh", "UpdateDatabaseEntitiesTask: study checked", true, false },
    };
    int caseNumber = 200;
    for (const Placement &placement : placements) {
        SCOPED_TRACE(placement.name);
        ASSERT_NO_FATAL_FAILURE(storeFirstVersion(++caseNumber));
        // An old row the refresh would write again, in a deprecated series.
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = '999', DCM_ROWS = 1 WHERE "
                                        "SOP_INSTANCE_UID = '%1'")
                             .arg(object.sopInstanceUid)));
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 1.0 WHERE SERIES_ID = %1").arg(seriesId)));
        ASSERT_NO_FATAL_FAILURE(runWithOverwrite(placement, [this, caseNumber] {
            UpdateDatabaseEntitiesTask(seriesId, caseNumber).execute();
        }));
        expectSecondVersionKept();
        if (placement.saysChanged) {
            EXPECT_LT(scalar(QStringLiteral("SELECT VERSION FROM SERIES_STATUSES WHERE SERIES_ID = %1").arg(seriesId))
                          .toDouble(),
                      2.0)
                << "a series whose object changed meanwhile is not marked current";
        }
        expectChangedLine(placement, QStringLiteral("changed while it was read for the index"));

        UpdateDatabaseEntitiesTask(seriesId, caseNumber).execute();
        EXPECT_NEAR(scalar(QStringLiteral("SELECT VERSION FROM SERIES_STATUSES WHERE SERIES_ID = %1").arg(seriesId))
                        .toDouble(),
                    2.1, 0.001);
        expectSecondVersionKept();
    }
}

TEST_P(OverwriteDuringTaskTest, UploadLeavesTheSeriesToBeUploadedAndSendsTheLastVersionNext)
{
    const QString received = root.filePath(QStringLiteral("regional"));
    ASSERT_TRUE(QDir().mkpath(received));
    const int port = TestSupport::freePort();
    Config::dicomAeTitle.setValue(QStringLiteral("ARCHIVE"));
    Config::regionalPacsAeTitle.setValue(QStringLiteral("REGIONAL"));
    Config::regionalPacsAddress.setValue(QStringLiteral("127.0.0.1"));
    Config::regionalPacsPort.setValue(port);
    Config::regionalPacsUseTls.setValue(false);
    // storescp forks for every association: under load its answer may take
    // a few seconds.
    Config::regionalPacsConnectionTimeout.setValue(30000);
    Config::regionalPacsTcpConnectionTimeout.setValue(10000);
    Config::regionalPacsUploadTimeout.setValue(30000);
    Config::regionalPacsAssociationTimeout.setValue(60000);
    Config::regionalPacsPreferredTs.setValue(QString());
    TestSupport::PeerProcess storescp;
    ASSERT_TRUE(storescp.start(QStringLiteral("storescp"), { "--fork", "-aet", "REGIONAL", "-od", received, QString::number(port) },
                               port));

    const Placement placements[] = {
        { "before the file is read", "LoadDicomObjectCommand: before the read", false, true },
        { "between the read and the send", "LoadDicomObjectCommand: read", false, true },
        { "between the send and the mark", "MaintenanceTask: before the series mark", false, true },
        { "under the mark's locks", "SeriesMark: checked", true, false },
    };
    int caseNumber = 300;
    for (const Placement &placement : placements) {
        SCOPED_TRACE(placement.name);
        ASSERT_NO_FATAL_FAILURE(storeFirstVersion(++caseNumber));
        ASSERT_EQ(status("UPLOADED"), 0);
        ASSERT_NO_FATAL_FAILURE(runWithOverwrite(placement, [this, caseNumber] {
            UploadTask(seriesId, caseNumber).execute();
        }));
        expectSecondVersionKept();
        EXPECT_EQ(status("UPLOADED"), 0) << "the series must stay to be uploaded";
        expectChangedLine(placement, QStringLiteral("changed while it was uploaded"));

        // The next run sends the version the last store sent.
        for (const QString &file : TestSupport::filesUnder(received))
            QFile::remove(file);
        UploadTask(seriesId, caseNumber).execute();
        EXPECT_EQ(status("UPLOADED"), 1) << qPrintable(log->text());
        const QMap<QString, TestSupport::ObjectContents> regional = TestSupport::objectsUnder(received);
        ASSERT_TRUE(regional.contains(object.sopInstanceUid)) << qPrintable(storescp.output());
        EXPECT_EQ(regional.value(object.sopInstanceUid).sopClassUid, QLatin1String(kSecond.sopClassUid));
        EXPECT_EQ(regional.value(object.sopInstanceUid).pixels, TestSupport::readObject(second).pixels);
    }

    // Not an overwrite: an object added to the series under the mark's
    // locks waits for the mark, and the series stays to be uploaded.
    {
        SCOPED_TRACE("a new object under the mark's locks");
        ASSERT_NO_FATAL_FAILURE(storeFirstVersion(++caseNumber));
        TestSupport::SampleObject added = object;
        added.sopInstanceUid = object.seriesUid + QStringLiteral(".2");
        added.path = sources + QStringLiteral("/added.dcm");
        ASSERT_TRUE(TestSupport::writeObject(added, EXS_LittleEndianExplicit, 2, 32, 32));
        const Placement underTheMark { "under the mark's locks", "SeriesMark: checked", true, false };
        ASSERT_NO_FATAL_FAILURE(runWithOverwrite(
            underTheMark, [this, caseNumber] { UploadTask(seriesId, caseNumber).execute(); }, added.path));
        EXPECT_EQ(status("UPLOADED"), 0) << "the series must stay to be uploaded";
        for (const QString &file : TestSupport::filesUnder(received))
            QFile::remove(file);
        UploadTask(seriesId, caseNumber).execute();
        EXPECT_EQ(status("UPLOADED"), 1) << qPrintable(log->text());
        const QMap<QString, TestSupport::ObjectContents> regional = TestSupport::objectsUnder(received);
        EXPECT_TRUE(regional.contains(object.sopInstanceUid));
        EXPECT_TRUE(regional.contains(added.sopInstanceUid));
    }
    DicomAssociationPool::instance()->closeIdle();
    storescp.stop();
}

// The recovery of a compression cut off before its row update (the new
// file at the stored path, the original under its backup name, the row
// naming the original's syntax) puts the original back; an overwrite that
// comes meanwhile waits for it and then stays.
TEST_P(OverwriteDuringTaskTest, RecoveryOfAnInterruptedCompressionKeepsAnOverwriteThatComesMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(storeFirstVersion(400));
    const QString backup = CommitCompressedFileCommand::backupPath(storedPath);
    ASSERT_TRUE(QFile::rename(storedPath, backup));
    ASSERT_TRUE(IncomingTest::writeBytes(storedPath, QByteArray("the new file, never named by its row")));

    const Placement placement { "under the recovery's locks", "ReencodingRecovery: looked", true, false };
    ReencodingRecovery::Outcome outcome = ReencodingRecovery::Outcome::Unknown;
    ASSERT_NO_FATAL_FAILURE(runWithOverwrite(placement, [this, &outcome] {
        outcome = ReencodingRecovery::resolve(storedPath, ObjectSeriesLock::Wait::Yes);
    }));
    EXPECT_EQ(outcome, ReencodingRecovery::Outcome::Resolved);
    expectSecondVersionKept();
}

// What a task read of a row against what the row holds now: a record read
// with its number in decimal holds against the row's own text of it, NULL
// and empty texts alike; any other value that differs is a change.
TEST(ObjectRowValuesTest, TellsARowWrittenAgainFromOneReadOtherwise)
{
    ObjectRowValues read;
    read.id = 5;
    read.seriesId = 2;
    read.storageDeviceId = 1;
    read.sopInstanceUid = QStringLiteral("1.2.3");
    read.sopClassUid = QLatin1String(UID_CTImageStorage);
    read.transferSyntaxUid = QLatin1String(UID_LittleEndianExplicitTransferSyntax);
    read.number = QStringLiteral("7");
    read.rows = 32;
    read.columns = 32;
    read.bitsAllocated = 16;
    read.numberOfFrames = 1;
    struct Case
    {
        const char *name;
        std::function<void(ObjectRowValues &)> now;
        bool holds;
    };
    const Case cases[] = {
        { "the same", [](ObjectRowValues &) {}, true },
        { "the number as the row holds it (read in decimal)", [](ObjectRowValues &v) { v.number = QStringLiteral("07"); },
          true },
        { "a NULL date read as empty", [](ObjectRowValues &v) { v.date = QString(); }, true },
        { "another number", [](ObjectRowValues &v) { v.number = QStringLiteral("8"); }, false },
        { "another syntax", [](ObjectRowValues &v) { v.transferSyntaxUid = QLatin1String(UID_JPEGLSLosslessTransferSyntax); },
          false },
        { "another class", [](ObjectRowValues &v) { v.sopClassUid = QLatin1String(UID_MRImageStorage); }, false },
        { "another size", [](ObjectRowValues &v) { v.columns = 24; }, false },
        { "another series", [](ObjectRowValues &v) { v.seriesId = 3; }, false },
        { "another device", [](ObjectRowValues &v) { v.storageDeviceId = 4; }, false },
        { "another row", [](ObjectRowValues &v) { v.id = 6; }, false },
    };
    read.date = QStringLiteral("");
    for (const Case &c : cases) {
        ObjectRowValues now = read;
        c.now(now);
        EXPECT_EQ(read.stillHolds(now), c.holds) << c.name;
    }
}

INCOMING_ON_BOTH_SERVERS(OverwriteDuringTaskTest);

} // namespace
