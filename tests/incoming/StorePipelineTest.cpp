// The incoming-object pipeline against real PostgreSQL and MariaDB, with
// pydicom's sample objects: where files land, which rows and events follow,
// and that a failure anywhere leaves no file and no object row behind.

#include "core/ConfigKeys.h"
#include "core/SystemHelpers.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/GoneFileRecords.h"
#include "database/IndexRemoval.h"
#include "database/SeriesDAO.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlConnection.h"
#include "database/StudyDAO.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/RegionalRetrieveRegistry.h"
#include "dicom/objects/StorageDeviceSelection.h"
#include "dicom/objects/StoreDicomFileOperationHandler.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace IncomingTest;

// CT_small.dcm
const QString kStudyUid = QStringLiteral("1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
const QString kSeriesUid = QStringLiteral("1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
const QString kSopUid = QStringLiteral("1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");

// Where CT_small.dcm, or a copy with another SOP Instance UID, belongs on a device.
QString ctPath(const QString &device, const QString &sopUid = kSopUid)
{
    return device + QStringLiteral("/2004/01/19/1/1CT1/") + kStudyUid + QStringLiteral("/CT.") + sopUid;
}

QString otherSop(int n)
{
    return QStringLiteral("1.2.826.0.1.3680043.10.77.%1").arg(n);
}

class StorePipelineTest : public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        useTemporaryFolder(root.filePath(QStringLiteral("temp")));
        storage1 = root.filePath(QStringLiteral("storage1"));
        storage2 = root.filePath(QStringLiteral("storage2"));
        Config::storageFreeDiskSpaceLimit.setValue(1024);
        Config::overwriteImage.setValue(false);
        Config::dicomStrictStandard.setValue(true);
        Config::regionalPacsEnabled.setValue(false);
        Config::regionalPacsExtendedSearchEnabled.setValue(false);
        Config::regionalPacsAeTitle.setValue(QStringLiteral("REGIONAL"));
        Config::regionalPacsAddress.setValue(QStringLiteral("127.0.0.1"));
        OperationHandlerManager::instance()->reinitializePipeline();
        log = std::make_unique<LogCapture>();
        events = std::make_unique<EventRecorder>();
    }

    void TearDown() override
    {
        events.reset();
        log.reset();
        DatabaseTest::TearDown();
    }

    void useTemporaryFolder(const QString &folder)
    {
        temporaryFolder = folder;
        ASSERT_TRUE(QDir().mkpath(folder));
        Config::storageDcmTemporaryFolder.setValue(folder);
    }

    // A received file as the C-STORE handler writes it: a UUID-named file in
    // the temporary folder.
    QString receive(const QString &sample = QStringLiteral("CT_small.dcm"),
                    const std::function<void(DcmDataset &)> &edit = {})
    {
        const QString path = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString();
        EXPECT_TRUE(writeVariant(sampleFile(sample), path, edit)) << qPrintable(sample);
        return path;
    }

    QString receiveBytes(const QByteArray &bytes)
    {
        const QString path = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString();
        EXPECT_TRUE(writeBytes(path, bytes));
        return path;
    }

    bool store(const QString &path, const QString &callingAeTitle = QStringLiteral("MODALITY"),
               const QString &peerAddress = QStringLiteral("192.0.2.50"))
    {
        StoreDicomFileContextData context;
        context.filePath = path;
        context.callingAeTitle = callingAeTitle;
        context.peerAddress = peerAddress;
        QVariant variant = QVariant::fromValue(context);
        return StoreDicomFileOperationManager::instance()->process(&variant);
    }

    int objectRows() { return count(QStringLiteral("DICOM_OBJECTS")); }

    // A copy of CT_small.dcm under the SOP Instance UID is refused as a
    // processing failure: its file would be another object's.
    // parents: other Study and Series Instance UIDs than the sample's.
    void expectRefusedForItsName(const QString &sopUid, QList<QPair<DcmTagKey, QString>> parents = {})
    {
        StoreDicomFileContextData context;
        parents.append({ DCM_SOPInstanceUID, sopUid });
        context.filePath = receive(QStringLiteral("CT_small.dcm"), setTexts(parents));
        QVariant variant = QVariant::fromValue(context);
        EXPECT_FALSE(StoreDicomFileOperationManager::instance()->process(&variant));
        StoreDicomFileContextData outcome;
        EXPECT_TRUE(readContext(&variant, &outcome));
        EXPECT_TRUE(outcome.pathTaken);
        EXPECT_FALSE(outcome.unusable.isEmpty());
        EXPECT_EQ(neverStorableStatus(outcome), 0x0110);
        EXPECT_FALSE(QFileInfo::exists(context.filePath));
    }
    QString storedNumber(const QString &sopUid = kSopUid)
    {
        return scalar(
                   QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopUid))
            .toString();
    }
    void refuse(const QString &table, const QString &condition)
    {
        exec(QStringLiteral("ALTER TABLE %1 ADD CONSTRAINT REFUSED_BY_TEST CHECK (%2)").arg(table, condition));
    }
    QStringList savedFailedNames() { return events->values(EventType::SaveFileFailed, QStringLiteral("fileName")); }

    // A pipeline with the regional check, a device with room, and a retrieve
    // waiting for the object from the regional PACS.
    RegionalRetrieveRegistry &awaitFromRegionalPacs(const QString &sopUid)
    {
        Config::regionalPacsEnabled.setValue(true);
        Config::regionalPacsExtendedSearchEnabled.setValue(true);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage1, 50000);
        RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
        registry.expect(sopUid);
        return registry;
    }

    QString storage1;
    QString storage2;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<EventRecorder> events;
};

// --- objects that are stored -----------------------------------------------------

TEST_P(StorePipelineTest, NewObjectLandsOnTheFirstDeviceWithRoom)
{
    // The first device is at the reserve: skipped for the next one.
    const int full = addDevice(storage1, 1024);
    const int roomy = addDevice(storage2, 50000);
    const QString received = receive();
    const QByteArray bytes = fileBytes(received);

    ASSERT_TRUE(store(received));

    EXPECT_FALSE(QFileInfo::exists(received));
    EXPECT_EQ(fileBytes(ctPath(storage2)), bytes);
    EXPECT_TRUE(filesUnder(storage1).isEmpty());
    EXPECT_EQ(filesUnder(storage2).size(), 1) << "no helper file is left";
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());

    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES"), QStringLiteral("STUDY_UID = '%1'").arg(kStudyUid)), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES"), QStringLiteral("SERIES_UID = '%1'").arg(kSeriesUid)), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                    QStringLiteral("SOP_INSTANCE_UID = '%1' AND STORAGE_DEVICE_ID = %2").arg(kSopUid).arg(roomy)),
              1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("STORAGE_DEVICE_ID = %1").arg(full)), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS")).toString(),
              QStringLiteral("1.2.840.10008.1.2.1"));

    EXPECT_EQ(events->values(EventType::NewStudyReceived, QStringLiteral("uid")), QStringList { kStudyUid });
    EXPECT_EQ(events->values(EventType::NewSeriesReceived, QStringLiteral("uid")), QStringList { kSeriesUid });
    EXPECT_TRUE(events->ofType(EventType::SaveFileFailed).isEmpty());
}

// A clean-up of empty folders (the garbage collector, a removal) takes the
// study's folder, and every parent it leaves empty, after the store made it
// and before its file is in: the store makes it again and succeeds. The
// window is held open by a lock on the table the store records its
// placement in, which it writes between the two.
TEST_P(StorePipelineTest, FolderRemovedBeforeThePlacementIsMadeAgain)
{
    addDevice(storage1, 50000);
    const QString received = receive();
    const QString folder = QFileInfo(ctPath(storage1)).absolutePath();
    const bool postgreSql = GetParam() == QLatin1String("QPSQL");
    if (postgreSql) {
        ASSERT_TRUE(exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(exec(QStringLiteral("LOCK TABLE DICOM_UNREMOVED_PATHS IN SHARE MODE")));
    } else {
        ASSERT_TRUE(exec(QStringLiteral("LOCK TABLES DICOM_UNREMOVED_PATHS READ")));
    }
    // The store waits for the lock once its folder is made. Only a session
    // of this test's database counts: the database server is shared, and a
    // session of another waiting for a lock of its own must not end the wait
    // while the store still makes its folder.
    const QString waiting = postgreSql
        ? QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND relation = "
                         "'dicom_unremoved_paths'::regclass AND database = "
                         "(SELECT oid FROM pg_database WHERE datname = current_database())")
        : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND STATE = "
                         "'Waiting for table metadata lock'");
    std::atomic<bool> stored { false };
    std::thread store([&] { stored = this->store(received); });
    const bool made
        = TestSupport::waitUntil([&] { return QFileInfo(folder).isDir() && scalar(waiting).toInt() > 0; }, 30000, 5);
    if (made)
        removeEmptyParents(folder + QStringLiteral("/any"), storage1);
    const bool removed = !QDir(storage1 + QStringLiteral("/2004")).exists();
    exec(postgreSql ? QStringLiteral("COMMIT") : QStringLiteral("UNLOCK TABLES"));
    store.join();
    ASSERT_TRUE(made) << "the store never made its folder";
    ASSERT_TRUE(removed);

    EXPECT_TRUE(stored.load()) << qPrintable(log->text());
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1)));
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
    EXPECT_EQ(log->countLines(QStringLiteral("was removed meanwhile; made again")), 1);
}

TEST_P(StorePipelineTest, SecondObjectOfTheSeriesClearsItsFlagsWithoutEvents)
{
    addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    const int seriesId = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toInt();
    ASSERT_TRUE(SeriesDAO::setUploaded(seriesId, Series::Done));
    ASSERT_TRUE(SeriesDAO::setCompressed(seriesId, Series::Failed));

    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)))));

    EXPECT_EQ(objectRows(), 2);
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1, otherSop(1))));
    EXPECT_EQ(scalar(QStringLiteral("SELECT UPLOADED FROM SERIES_STATUSES")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COMPRESSED FROM SERIES_STATUSES")).toInt(), 0);
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
    EXPECT_EQ(events->ofType(EventType::NewSeriesReceived).size(), 1);
}

TEST_P(StorePipelineTest, ObjectReceivedAgainIsDroppedWithoutOverwrite)
{
    addDevice(storage1, 50000);
    const QString first = receive();
    const QByteArray firstBytes = fileBytes(first);
    ASSERT_TRUE(store(first));

    const QString again = receive(QStringLiteral("CT_small.dcm"), setText(DCM_InstanceNumber, QStringLiteral("9")));
    ASSERT_TRUE(store(again));

    EXPECT_EQ(log->countLines(QStringLiteral(" SaveFileToStorageCommand: the file already exists")), 1);
    EXPECT_FALSE(QFileInfo::exists(again));
    EXPECT_EQ(fileBytes(ctPath(storage1)), firstBytes);
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(storedNumber(), QStringLiteral("1"));
}

TEST_P(StorePipelineTest, OverwriteKeepsExactlyOneGoodCopy)
{
    Config::overwriteImage.setValue(true);
    addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    const int seriesId = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toInt();
    ASSERT_TRUE(SeriesDAO::setUploaded(seriesId, Series::Done));

    const QString again = receive(QStringLiteral("CT_small.dcm"), setText(DCM_InstanceNumber, QStringLiteral("9")));
    const QByteArray againBytes = fileBytes(again);
    ASSERT_TRUE(store(again));

    EXPECT_EQ(log->countLines(QStringLiteral(" SaveFileToStorageCommand: the file exists and will be overwritten")), 1);
    EXPECT_EQ(fileBytes(ctPath(storage1)), againBytes);
    EXPECT_EQ(filesUnder(storage1).size(), 1) << "neither a second copy nor a backup stays";
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(storedNumber(), QStringLiteral("9")) << "the row is written again from the new file";
    // The journal record of the placement named the second name from the
    // rows' commit; it waits to go with others, and names no file meanwhile.
    QSqlQuery records(db->connection());
    ASSERT_TRUE(records.exec(QStringLiteral("SELECT PATH FROM DICOM_UNREMOVED_PATHS")));
    while (records.next())
        EXPECT_FALSE(QFileInfo::exists(records.value(0).toString())) << qPrintable(records.value(0).toString());
    GoneFileRecords::flush();
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT UPLOADED FROM SERIES_STATUSES")).toInt(), 0);
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
}

TEST_P(StorePipelineTest, UnreadableTailIsStoredWhenNotStrict)
{
    Config::dicomStrictStandard.setValue(false);
    OperationHandlerManager::instance()->reinitializePipeline();
    addDevice(storage1, 50000);
    const QString received = temporaryFolder + QStringLiteral("/truncated");
    ASSERT_TRUE(QFile::copy(sampleFile(QStringLiteral("MR_truncated.dcm")), received));

    ASSERT_TRUE(store(received));
    EXPECT_EQ(log->countLines(QStringLiteral(" LoadIncomingDicomObjectCommand: Trying to get necessary tags")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                    QStringLiteral("SOP_INSTANCE_UID = '1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457'")),
              1);
    EXPECT_EQ(filesUnder(storage1).size(), 1);
}

// Two objects of one new study at the same moment: one study row, one series
// row, both objects stored.
TEST_P(StorePipelineTest, ConcurrentObjectsOfOneNewStudy)
{
    addDevice(storage1, 50000);
    constexpr int kObjects = 6;
    QStringList files;
    for (int i = 0; i < kObjects; ++i)
        files << receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(i)));

    std::atomic<int> stored { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < kObjects; ++i)
        threads.emplace_back([&, i] { stored += store(files.at(i)) ? 1 : 0; });
    for (auto &thread : threads)
        thread.join();

    EXPECT_EQ(stored.load(), kObjects);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(objectRows(), kObjects);
    EXPECT_EQ(filesUnder(storage1).size(), kObjects);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
    // Only the store that wrote the study row announces it.
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
    EXPECT_EQ(events->ofType(EventType::NewSeriesReceived).size(), 1);
}

// The temporary folder on tmpfs, the storage on disk.
TEST_P(StorePipelineTest, ObjectCrossesFileSystems)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/pacs-incoming-XXXXXX"));
    struct stat shmInfo, rootInfo;
    if (!shm.isValid() || ::stat(QFile::encodeName(shm.path()).constData(), &shmInfo) != 0
        || ::stat(QFile::encodeName(root.path()).constData(), &rootInfo) != 0 || shmInfo.st_dev == rootInfo.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    useTemporaryFolder(shm.path());
    addDevice(storage1, 50000);

    const QString received = receive();
    const QByteArray bytes = fileBytes(received);
    ASSERT_TRUE(store(received));
    EXPECT_EQ(fileBytes(ctPath(storage1)), bytes);
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_TRUE(filesUnder(shm.path()).isEmpty());

    // And a failure after the copy: nothing stays on either side.
    refuse(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID <> '%1'").arg(otherSop(1)));
    EXPECT_FALSE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)))));
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_TRUE(filesUnder(shm.path()).isEmpty());
}

// --- objects that are refused -----------------------------------------------------

TEST_P(StorePipelineTest, NoDeviceWithRoomFailsTheStore)
{
    struct Case
    {
        const char *name;
        QList<QPair<int, bool>> devices; // recorded free space, enabled
    };
    const Case cases[] = {
        { "no device", {} },
        { "every enabled device at the reserve", { { 1024, true }, { 900, true } } },
        { "room only on a disabled device", { { 1024, true }, { 50000, false } } },
        { "never measured", { { 0, true } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES"));
        for (const auto &device : c.devices)
            addDevice(storage1, device.first, device.second);
        const int failuresBefore = log->countLines(
            QStringLiteral(" SaveFileToStorageCommand: There are no appropriate devices to save file"));
        const int eventsBefore = events->ofType(EventType::SaveFileFailed).size();

        const QString received = receive();
        EXPECT_FALSE(store(received));

        EXPECT_EQ(
            log->countLines(QStringLiteral(" SaveFileToStorageCommand: There are no appropriate devices to save file")),
            failuresBefore + 1);
        EXPECT_FALSE(QFileInfo::exists(received));
        EXPECT_TRUE(filesUnder(storage1).isEmpty());
        EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
        ASSERT_EQ(events->ofType(EventType::SaveFileFailed).size(), eventsBefore + 1);
        EXPECT_EQ(savedFailedNames().last(), QStringLiteral("Unknown"));
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

TEST_P(StorePipelineTest, FilesThatCannotBeReadAreRefused)
{
    addDevice(storage1, 50000);
    struct Case
    {
        const char *name;
        QByteArray bytes;
        bool strict;
        QString logged;
    };
    QByteArray noSopUid;
    {
        const QString path = receive(QStringLiteral("CT_small.dcm"),
                                     [](DcmDataset &dataset) { delete dataset.remove(DCM_SOPInstanceUID); });
        noSopUid = fileBytes(path);
        QFile::remove(path);
    }
    const QByteArray truncated = fileBytes(sampleFile(QStringLiteral("MR_truncated.dcm")));
    const Case cases[] = {
        { "truncated, strict", truncated, true,
          QStringLiteral(" LoadIncomingDicomObjectCommand: Can not load the file ") },
        { "not DICOM at all", QByteArray(2000, 'x'), false, QStringLiteral(" LoadIncomingDicomObjectCommand: ") },
        { "without SOP Instance UID", noSopUid, true, QStringLiteral("lacks its Study, Series or SOP Instance UID") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::dicomStrictStandard.setValue(c.strict);
        const QString received = receiveBytes(c.bytes);
        const int linesBefore = log->countLines(c.logged);
        EXPECT_FALSE(store(received));
        EXPECT_GT(log->countLines(c.logged), linesBefore);
        if (c.strict && c.bytes == truncated) {
            EXPECT_EQ(log->countLines(QStringLiteral(" LoadIncomingDicomObjectCommand: Can not load the file ")
                                      + received + QStringLiteral(": ")),
                      1);
        }
        EXPECT_FALSE(QFileInfo::exists(received));
        EXPECT_EQ(savedFailedNames().last(), QStringLiteral("Unknown"));
    }
    EXPECT_TRUE(filesUnder(storage1).isEmpty());
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
    EXPECT_EQ(objectRows(), 0);
}

TEST_P(StorePipelineTest, ObjectIndexedUnderAnotherSeriesIsRefused)
{
    addDevice(storage1, 50000);
    const QString seriesB = QStringLiteral("1.2.826.0.1.3680043.10.78.1");
    ASSERT_TRUE(store(receive()));
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"),
                              setTexts({ { DCM_SOPInstanceUID, otherSop(1) }, { DCM_SeriesInstanceUID, seriesB } }))));
    const QStringList storedFiles = filesUnder(storage1);

    struct Case
    {
        const char *name;
        QString seriesUid;
    };
    const Case cases[] = {
        { "the other series is indexed", seriesB },
        { "the other series is not indexed", QStringLiteral("1.2.826.0.1.3680043.10.78.2") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString received = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SeriesInstanceUID, c.seriesUid));
        EXPECT_FALSE(store(received));
        EXPECT_FALSE(QFileInfo::exists(received));
    }
    EXPECT_EQ(log->countLines(QStringLiteral(" LoadIncomingDicomObjectCommand: study, series and object are "
                                             "inconsistent. The image ")
                              + kSopUid + QStringLiteral(" is skipped")),
              2);
    EXPECT_EQ(filesUnder(storage1), storedFiles);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 2);
    EXPECT_EQ(objectRows(), 2);
}

// The database refuses a row after the file was moved into the storage:
// the rows written before the refused one go with it, and so does the file.
TEST_P(StorePipelineTest, DatabaseFailureAfterTheMoveLeavesNoFileAndNoRow)
{
    addDevice(storage1, 50000);
    struct Case
    {
        const char *name;
        QString table;
        QString condition;
    };
    const Case cases[] = {
        { "study refused", QStringLiteral("DICOM_STUDIES"), QStringLiteral("STUDY_UID <> '%1'").arg(kStudyUid) },
        { "series refused", QStringLiteral("DICOM_SERIES"), QStringLiteral("SERIES_MODALITY <> 'CT'") },
        { "status refused", QStringLiteral("SERIES_STATUSES"), QStringLiteral("VERSION < 0") },
        { "object refused", QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID <> '%1'").arg(kSopUid) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        refuse(c.table, c.condition);
        const QString received = receive();
        EXPECT_FALSE(store(received));

        EXPECT_FALSE(QFileInfo::exists(received));
        EXPECT_TRUE(filesUnder(storage1).isEmpty()) << qPrintable(filesUnder(storage1).join(QLatin1Char(' ')));
        EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
        EXPECT_EQ(objectRows(), 0);
        EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 0);
        EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);
        EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
        EXPECT_EQ(savedFailedNames().last(), ctPath(storage1));
        exec(QStringLiteral("ALTER TABLE %1 DROP CONSTRAINT REFUSED_BY_TEST").arg(c.table));
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_TRUE(events->ofType(EventType::NewStudyReceived).isEmpty()) << "announced only once committed";
    EXPECT_TRUE(events->ofType(EventType::NewSeriesReceived).isEmpty());

    // Once the database takes it, the same object is stored.
    ASSERT_TRUE(store(receive()));
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
}

// An object refused in a series that is already stored keeps the series' flags
// as they were: the reset of the flags goes with the refused object row.
TEST_P(StorePipelineTest, RefusedObjectOfAStoredSeriesChangesNoRow)
{
    addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 1, COMPRESSED = 1")));

    refuse(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID <> '%1'").arg(otherSop(1)));
    EXPECT_FALSE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)))));

    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES"), QStringLiteral("UPLOADED = 1 AND COMPRESSED = 1")), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
}

TEST_P(StorePipelineTest, OverwriteThatCannotBeIndexedKeepsTheArchivedFile)
{
    Config::overwriteImage.setValue(true);
    addDevice(storage1, 50000);
    const QString first = receive();
    const QByteArray firstBytes = fileBytes(first);
    ASSERT_TRUE(store(first));

    refuse(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("OBJECT_NUMBER <> '77'"));
    const QString again = receive(QStringLiteral("CT_small.dcm"), setText(DCM_InstanceNumber, QStringLiteral("77")));
    EXPECT_FALSE(store(again));

    EXPECT_EQ(fileBytes(ctPath(storage1)), firstBytes) << "the archived file comes back";
    EXPECT_EQ(filesUnder(storage1).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(again));
    EXPECT_EQ(storedNumber(), QStringLiteral("1"));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0) << "the placement's record goes with its undo";
}

// --- hand-over to a retrieve waiting for the regional PACS -----------------------

TEST_P(StorePipelineTest, RegionalCheckIsPartOfThePipelineOnlyWhenBothSettingsAreOn)
{
    struct Case
    {
        bool enabled;
        bool extendedSearch;
        int commands;
    };
    for (const Case &c :
         { Case { false, false, 4 }, Case { true, false, 4 }, Case { false, true, 4 }, Case { true, true, 5 } }) {
        Config::regionalPacsEnabled.setValue(c.enabled);
        Config::regionalPacsExtendedSearchEnabled.setValue(c.extendedSearch);
        EXPECT_EQ(StoreDicomFileOperationHandler().commandCount(), c.commands) << c.enabled << c.extendedSearch;
    }
}

TEST_P(StorePipelineTest, AwaitedObjectFromTheRegionalPacsIsHandedOver)
{
    RegionalRetrieveRegistry &registry = awaitFromRegionalPacs(kSopUid);

    const QString received = receive();
    ASSERT_TRUE(store(received, QStringLiteral("REGIONAL"), QStringLiteral("127.0.0.1")));

    EXPECT_EQ(log->countLines(QStringLiteral(" CheckIsTheFileFromRegionalPacsCommand: the object ") + kSopUid
                              + QStringLiteral(" is retrieved by C-Move command")),
              1);
    EXPECT_TRUE(QFileInfo::exists(received)) << "the retrieve forwards and removes it";

    // The regional PACS sends it again while the retrieve may be reading the
    // first copy: the first stays, the second is not needed.
    const QString duplicate = receive();
    ASSERT_TRUE(store(duplicate, QStringLiteral("REGIONAL"), QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(QFileInfo::exists(duplicate));
    EXPECT_TRUE(QFileInfo::exists(received));
    EXPECT_EQ(registry.takeFilePath(kSopUid), received);
    EXPECT_TRUE(filesUnder(storage1).isEmpty());
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
    EXPECT_TRUE(events->events().isEmpty());
    QFile::remove(received);
}

TEST_P(StorePipelineTest, AwaitedObjectFromAnyoneElseIsArchived)
{
    RegionalRetrieveRegistry &registry = awaitFromRegionalPacs(kSopUid);

    // A peer that knows the UID, with the regional PACS's AE title but not its address.
    const QString received = receive();
    ASSERT_TRUE(store(received, QStringLiteral("REGIONAL"), QStringLiteral("192.0.2.66")));

    EXPECT_EQ(log->countLines(QStringLiteral(" is retrieved by C-Move command")), 0);
    EXPECT_EQ(log->countLines(QStringLiteral(" is awaited from the regional PACS but was sent by")), 1);
    EXPECT_FALSE(QFileInfo::exists(received));
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1)));
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(registry.takeFilePath(kSopUid), QString()) << "the retrieve still waits for the regional PACS";
    EXPECT_FALSE(registry.contains(kSopUid));
}

// --- consecutive objects of one series (the series and study rows kept) ----------

// Each look-up of a series row writes this line (at TRACE).
const QString kSeriesLookUp = QStringLiteral("SeriesDAO: Selecting Series row for seriesUID ");

QString seriesOf(int n)
{
    return QStringLiteral("1.2.826.0.1.3680043.10.79.%1").arg(n);
}

TEST_P(StorePipelineTest, ConsecutiveObjectsOfASeriesAreNotLookedUpAgain)
{
    addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    ASSERT_EQ(log->countLines(kSeriesLookUp), 1);
    const int seriesId = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toInt();

    for (int i = 1; i <= 4; ++i) {
        // The maintenance marks the series between some objects: the next object clears the marks.
        if (i % 2 == 1) {
            ASSERT_TRUE(SeriesDAO::setUploaded(seriesId, Series::Done));
            ASSERT_TRUE(SeriesDAO::setCompressed(seriesId, Series::Failed));
        }
        ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(i)))));
        EXPECT_TRUE(QFileInfo::exists(ctPath(storage1, otherSop(i))));
        EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES"), QStringLiteral("UPLOADED = 0 AND COMPRESSED = 0")), 1);
    }
    EXPECT_EQ(log->countLines(kSeriesLookUp), 1) << "the kept rows served the later objects";
    EXPECT_EQ(objectRows(), 5);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = %1").arg(seriesId)), 5);
    EXPECT_EQ(filesUnder(storage1).size(), 5);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
    EXPECT_EQ(events->ofType(EventType::NewSeriesReceived).size(), 1);
}

TEST_P(StorePipelineTest, SeriesChangeInTheMiddleOfARun)
{
    addDevice(storage1, 50000);
    const QStringList seriesOrder { kSeriesUid, kSeriesUid, seriesOf(1), seriesOf(1), kSeriesUid, seriesOf(2) };
    for (int i = 0; i < seriesOrder.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"),
                                  setTexts({ { DCM_SOPInstanceUID, otherSop(i) },
                                             { DCM_SeriesInstanceUID, seriesOrder[i] } }))));
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 3);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 3);
    for (const QString &series : { kSeriesUid, seriesOf(1), seriesOf(2) }) {
        const int expected = seriesOrder.count(series);
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                        QStringLiteral("SERIES_ID = (SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1')").arg(series)),
                  expected)
            << qPrintable(series);
    }
    EXPECT_EQ(filesUnder(storage1).size(), seriesOrder.size());
    EXPECT_EQ(events->ofType(EventType::NewSeriesReceived).size(), 3);
    EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), 1);
}

// A failed store forgets the kept rows: the next object is looked up and stored.
TEST_P(StorePipelineTest, FailureAfterAKeptSeriesLooksTheNextObjectUpAgain)
{
    addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    // Refused by the database, without this process hearing of the change.
    QSqlQuery(db->connection())
        .exec(QStringLiteral("ALTER TABLE DICOM_OBJECTS ADD CONSTRAINT REFUSED_BY_TEST CHECK (SOP_INSTANCE_UID <> '%1')")
                  .arg(otherSop(1)));
    const QString refused = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)));
    EXPECT_FALSE(store(refused));
    EXPECT_FALSE(QFileInfo::exists(refused));
    EXPECT_FALSE(QFileInfo::exists(ctPath(storage1, otherSop(1))));
    EXPECT_EQ(savedFailedNames().size(), 1);

    const int lookUps = log->countLines(kSeriesLookUp);
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(2)))));
    EXPECT_EQ(log->countLines(kSeriesLookUp), lookUps + 1);
    EXPECT_EQ(objectRows(), 2);
    EXPECT_EQ(filesUnder(storage1).size(), 2);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
}

// Kept rows that the index no longer holds as they were.
TEST_P(StorePipelineTest, KeptSeriesThatChangedMeanwhile)
{
    addDevice(storage1, 50000);
    const auto storeSop = [this](int n) {
        return store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(n))));
    };

    // Removed through this process: noticed before the next object is placed.
    ASSERT_TRUE(storeSop(1));
    ASSERT_TRUE(SeriesDAO::removeByUid(kSeriesUid));
    ASSERT_TRUE(storeSop(2));
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                    QStringLiteral("SERIES_ID = (SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1')").arg(kSeriesUid)),
              1);

    // Removed behind this process's back (a removal in another process, say):
    // the insert finds the rows gone and the object is stored under rows made
    // again, with nothing left of the journal.
    QSqlQuery(db->connection()).exec(QStringLiteral("DELETE FROM DICOM_SERIES"));
    QSqlQuery(db->connection()).exec(QStringLiteral("DELETE FROM DICOM_STUDIES"));
    const QString received = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(3)));
    EXPECT_TRUE(store(received));
    EXPECT_EQ(log->countLines(QStringLiteral(" changed while it was stored; its rows are written again")), 1);
    EXPECT_FALSE(QFileInfo::exists(received));
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1, otherSop(3))));
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);

    // The patient ID (part of the file path) rewritten behind its back: the
    // file goes where the rows now lead.
    QSqlQuery(db->connection()).exec(QStringLiteral("UPDATE DICOM_STUDIES SET PID = 'OTHER'"));
    EXPECT_TRUE(storeSop(5));
    const QString otherPlace
        = storage1 + QStringLiteral("/2004/01/19/O/OTHER/") + kStudyUid + QStringLiteral("/CT.") + otherSop(5);
    EXPECT_TRUE(QFileInfo::exists(otherPlace));
    EXPECT_FALSE(QFileInfo::exists(ctPath(storage1, otherSop(5))));
    EXPECT_EQ(objectRows(), 2);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// The study row written by another store between this object's look-up and
// its rows' write, with another Study Date (series of one study on two days)
// or patient ID: the file is moved to the place that row gives it, so that the
// index (and a removal) finds it there; nothing is left at the first place.
TEST_P(StorePipelineTest, StudyWrittenMeanwhileWithOtherPlaceValuesTakesTheFileAlong)
{
    addDevice(storage1, 50000);
    // A study row without series is not found by the look-up, but is the one
    // the insert meets: as if another store had just written it.
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_STUDIES (PID, STUDY_UID, STUDY_DATE) VALUES ('P2', '%1', "
                                    "'20240302')")
                         .arg(kStudyUid)));
    const QString received = receive();
    ASSERT_TRUE(store(received));
    const QString place
        = storage1 + QStringLiteral("/2024/03/02/P/P2/") + kStudyUid + QStringLiteral("/CT.") + kSopUid;
    EXPECT_TRUE(QFileInfo::exists(place));
    EXPECT_EQ(filesUnder(storage1), QStringList { place.mid(storage1.size() + 1) });
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_FALSE(QFileInfo::exists(received));
}

// An object stored before, sent again while its series is kept: the insert
// (or the file at its path) tells, whatever the overwrite setting says.
TEST_P(StorePipelineTest, ObjectSentAgainWhileItsSeriesIsKept)
{
    const int first = addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    const QString stored = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)));
    const QByteArray storedBytes = fileBytes(stored);
    ASSERT_TRUE(store(stored));

    struct Case
    {
        const char *name;
        bool overwrite;
        bool otherDevice; // the stored object's path is on a device no longer chosen
        QString number;
    };
    const Case cases[] = {
        { "same path, kept", false, false, QStringLiteral("1") },
        { "other device, kept", false, true, QStringLiteral("1") },
        { "overwritten", true, false, QStringLiteral("8") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::overwriteImage.setValue(c.overwrite);
        if (c.otherDevice) {
            ASSERT_TRUE(DicomStorageDevicesDAO::update([&] {
                DicomStorageDevice device(first, storage1);
                device.enabled = false;
                device.freeSpace = 50000;
                return device;
            }()));
            addDevice(storage2, 50000);
        }
        // Keeps the series again.
        ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(10)))));
        const QString again = receive(QStringLiteral("CT_small.dcm"),
                                      setTexts({ { DCM_SOPInstanceUID, otherSop(1) },
                                                 { DCM_InstanceNumber, QStringLiteral("8") } }));
        const QByteArray againBytes = fileBytes(again);
        ASSERT_TRUE(store(again));
        EXPECT_FALSE(QFileInfo::exists(again));
        EXPECT_EQ(storedNumber(otherSop(1)), c.number);
        EXPECT_EQ(fileBytes(ctPath(storage1, otherSop(1))), c.overwrite ? againBytes : storedBytes);
        EXPECT_FALSE(QFileInfo::exists(ctPath(storage2, otherSop(1))));
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(otherSop(1))),
                  1);
        EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
        exec(QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(otherSop(10)));
        QFile::remove(ctPath(storage1, otherSop(10)));
        QFile::remove(ctPath(storage2, otherSop(10)));
    }
    EXPECT_TRUE(savedFailedNames().isEmpty());
}

TEST_P(StorePipelineTest, DeviceDisabledBetweenTwoObjectsOfASeries)
{
    const int first = addDevice(storage1, 50000);
    ASSERT_TRUE(store(receive()));
    DicomStorageDevice disabled(first, storage1);
    disabled.enabled = false;
    disabled.freeSpace = 50000;
    ASSERT_TRUE(DicomStorageDevicesDAO::update(disabled));

    // No other device: refused clearly, nothing left.
    const QString refused = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)));
    EXPECT_FALSE(store(refused));
    EXPECT_EQ(log->countLines(QStringLiteral(" SaveFileToStorageCommand: There are no appropriate devices to save file")),
              1);
    EXPECT_FALSE(QFileInfo::exists(refused));

    // Another device: the next object goes there.
    const int second = addDevice(storage2, 50000);
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(2)))));
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage2, otherSop(2))));
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                    QStringLiteral("SOP_INSTANCE_UID = '%1' AND STORAGE_DEVICE_ID = %2").arg(otherSop(2)).arg(second)),
              1);
    EXPECT_EQ(filesUnder(storage1).size(), 1);
}

// Several threads each store objects of one new series at once, as parallel
// associations do: one study row, one series row, every object.
TEST_P(StorePipelineTest, ParallelRunsOfOneNewSeries)
{
    addDevice(storage1, 50000);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3;
    QStringList files;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        files << receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(i)));

    std::atomic<int> stored { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                stored += store(files.at(t * kPerThread + i)) ? 1 : 0;
        });
    }
    for (auto &thread : threads)
        thread.join();

    EXPECT_EQ(stored.load(), kThreads * kPerThread);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    EXPECT_EQ(objectRows(), kThreads * kPerThread);
    EXPECT_EQ(filesUnder(storage1).size(), kThreads * kPerThread);
    EXPECT_EQ(events->ofType(EventType::NewSeriesReceived).size(), 1);
}

// --- objects whose file name another object has ----------------------------------

// The path scheme writes ":" as "-": CT_small.dcm as "<S>.1:2" and "<S>.1-2"
// have one file name. The second is refused as a processing failure, with a
// WARN line naming both, and the first keeps its file and row; so is an
// object whose name is the backup name of a stored file that a compression
// cut off left there (that object's original, at times). An overwrite of
// the first is no such object: it keeps today's rule.
TEST_P(StorePipelineTest, ObjectWhoseFileIsAnotherObjectsIsRefused)
{
    addDevice(storage1, 50000);
    const QString colon = otherSop(1) + QStringLiteral(":2");
    const QString dash = otherSop(1) + QStringLiteral("-2");
    const QString first = receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, colon));
    const QByteArray firstBytes = fileBytes(first);
    ASSERT_TRUE(store(first));
    const QString shared = ctPath(storage1, dash);
    ASSERT_EQ(fileBytes(shared), firstBytes);

    expectRefusedForItsName(dash);
    EXPECT_EQ(fileBytes(shared), firstBytes);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(colon)), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(dash)), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("[WARN] StoreService Module:  SaveFileToStorageCommand: the image %1 is "
                                             "refused: its file %2 is the stored file of the image %3")
                                  .arg(dash, shared, colon)),
              1)
        << qPrintable(log->text());

    // A compression of the first cut off between its backup and its commit.
    const QString backup = shared + QStringLiteral(".bak.bak");
    ASSERT_TRUE(QFile::copy(shared, backup));
    expectRefusedForItsName(dash + QStringLiteral(".bak.bak"));
    EXPECT_EQ(fileBytes(backup), firstBytes);

    Config::overwriteImage.setValue(true);
    EXPECT_TRUE(store(receive(QStringLiteral("CT_small.dcm"),
                              setTexts({ { DCM_SOPInstanceUID, colon }, { DCM_InstanceNumber, QStringLiteral("9") } }))));
    EXPECT_EQ(storedNumber(colon), QStringLiteral("9"));
    EXPECT_EQ(filesUnder(storage1).size(), 2);
}

// A new place is checked against the rows whose SOP Instance UID its file
// name may stand for: a row that leads elsewhere lets the object in; one
// that leads to the place refuses it, even while that object's file is
// missing (the place is still that object's), and nothing is left behind.
TEST_P(StorePipelineTest, NewPlaceIsCheckedAgainstEveryUidItsNameMayStandFor)
{
    addDevice(storage1, 50000);
    // "CT.<S>" may also be the file of UID "77.5", or "5", under a modality
    // with dots: an object of UID "77.5" has the file "CT.77.5".
    const QString suffix = QStringLiteral("77.5");
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, suffix))));
    ASSERT_TRUE(otherSop(5).endsWith(QLatin1Char('.') + suffix));
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(5)))))
        << qPrintable(log->text());
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1, suffix)));
    EXPECT_TRUE(QFileInfo::exists(ctPath(storage1, otherSop(5))));
    EXPECT_EQ(objectRows(), 2);

    // The pair in a study of its own, whose folder goes with the file.
    const QString study = otherSop(7);
    const QString colon = otherSop(6) + QStringLiteral(":2");
    const QString dash = otherSop(6) + QStringLiteral("-2");
    const QString series = otherSop(8);
    ASSERT_TRUE(store(receive(
        QStringLiteral("CT_small.dcm"),
        setTexts(
            { { DCM_StudyInstanceUID, study }, { DCM_SeriesInstanceUID, series }, { DCM_SOPInstanceUID, colon } }))));
    const QString shared = QString(ctPath(storage1, dash)).replace(kStudyUid, study);
    ASSERT_TRUE(QFile::remove(shared));
    ASSERT_TRUE(QDir().rmdir(QFileInfo(shared).path()));
    expectRefusedForItsName(dash, { { DCM_StudyInstanceUID, study }, { DCM_SeriesInstanceUID, series } });
    EXPECT_FALSE(QFileInfo::exists(shared));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(shared).path())) << "the refused object left its folder";
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(dash)), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("SaveFileToStorageCommand: the image %1 is refused: its file %2 is the "
                                             "stored file of the image %3")
                                  .arg(dash, shared, colon)),
              1);

    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(filesUnder(storage1).size(), 2);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
}

// Stores of the two objects of a pair at the same moment, pair after pair:
// one of each is stored, the other refused, and the file is the stored one's.
TEST_P(StorePipelineTest, ObjectsRacingForOneFileNameStoreOne)
{
    addDevice(storage1, 50000);
    constexpr int kPairs = 40;
    QStringList colons, dashes;
    for (int i = 0; i < kPairs; ++i) {
        colons << receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(i) + QStringLiteral(":1")));
        dashes << receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(i) + QStringLiteral("-1")));
    }
    std::vector<char> colonStored(kPairs, 0), dashStored(kPairs, 0);
    // Both threads start each pair together.
    std::atomic<int> arrived { 0 };
    const auto run = [&](const QStringList &files, std::vector<char> &stored) {
        for (int i = 0; i < kPairs; ++i) {
            ++arrived;
            while (arrived.load() < 2 * (i + 1))
                std::this_thread::yield();
            stored[size_t(i)] = store(files.at(i)) ? 1 : 0;
        }
    };
    std::thread colonThread(run, std::cref(colons), std::ref(colonStored));
    std::thread dashThread(run, std::cref(dashes), std::ref(dashStored));
    colonThread.join();
    dashThread.join();

    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(colonStored[size_t(i)], dashStored[size_t(i)]) << "exactly one of a pair is stored";
        const QString kept = otherSop(i) + (colonStored[size_t(i)] ? QStringLiteral(":1") : QStringLiteral("-1"));
        const QString refused = otherSop(i) + (colonStored[size_t(i)] ? QStringLiteral("-1") : QStringLiteral(":1"));
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(kept)), 1);
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(refused)), 0);
        EXPECT_TRUE(fileBytes(ctPath(storage1, otherSop(i) + QStringLiteral("-1"))).contains(kept.toLatin1()));
    }
    EXPECT_EQ(filesUnder(storage1).size(), kPairs);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
}

// The two objects of a pair, each the first of a new study, differ in a
// value of the study's folder: each places its file under its own folder,
// and the one whose study row loses takes the winner's values and must move
// its file onto the winner's. That is a file of another object too: the
// loser is refused as a processing failure, with the WARN line naming the
// winner, never as a store that failed for want of resources.
TEST_P(StorePipelineTest, PairsOfNewStudiesWhoseLoserMustMoveAreRefusedAsCollisions)
{
    addDevice(storage1, 50000);
    struct Case
    {
        const char *name;
        DcmTagKey tag;
        QString firstValue;
        QString secondValue;
    };
    const Case cases[] = {
        { "Study Date", DCM_StudyDate, QStringLiteral("20040119"), QStringLiteral("20240202") },
        { "Patient ID", DCM_PatientID, QStringLiteral("1CT1"), QStringLiteral("2CT2") },
    };
    constexpr int kPairs = 20;
    int study = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.reset(); // a log of this case's own
        log = std::make_unique<LogCapture>();
        struct Pair
        {
            QString studyUid;
            QString files[2];
            QString uids[2];
        };
        std::vector<Pair> pairs(kPairs);
        for (Pair &pair : pairs) {
            pair.studyUid = QStringLiteral("1.2.826.0.1.3680043.10.78.%1").arg(++study);
            pair.uids[0] = pair.studyUid + QStringLiteral(".1:1");
            pair.uids[1] = pair.studyUid + QStringLiteral(".1-1");
            for (int side = 0; side < 2; ++side) {
                pair.files[side] = receive(QStringLiteral("CT_small.dcm"),
                                           setTexts({ { DCM_StudyInstanceUID, pair.studyUid },
                                                      { DCM_SeriesInstanceUID, pair.studyUid + QStringLiteral(".1") },
                                                      { DCM_SOPInstanceUID, pair.uids[side] },
                                                      { c.tag, side == 0 ? c.firstValue : c.secondValue } }));
            }
        }
        struct Outcome
        {
            bool stored = false;
            bool pathTaken = false;
            quint16 status = 0;
        };
        std::vector<Outcome> outcomes[2] { std::vector<Outcome>(kPairs), std::vector<Outcome>(kPairs) };
        // Both sides start each pair together (a blocking wait, bounded).
        QSemaphore ready[2];
        const auto run = [&](int side) {
            for (int i = 0; i < kPairs; ++i) {
                ready[side].release();
                ready[1 - side].tryAcquire(1, 10000);
                StoreDicomFileContextData context;
                context.filePath = pairs[size_t(i)].files[side];
                QVariant variant = QVariant::fromValue(context);
                Outcome &outcome = outcomes[side][size_t(i)];
                outcome.stored = StoreDicomFileOperationManager::instance()->process(&variant);
                StoreDicomFileContextData result;
                if (readContext(&variant, &result)) {
                    outcome.pathTaken = result.pathTaken;
                    outcome.status = neverStorableStatus(result);
                }
            }
        };
        std::thread first(run, 0);
        std::thread second(run, 1);
        first.join();
        second.join();

        for (int i = 0; i < kPairs; ++i) {
            SCOPED_TRACE(i);
            const Pair &pair = pairs[size_t(i)];
            ASSERT_NE(outcomes[0][size_t(i)].stored, outcomes[1][size_t(i)].stored)
                << "exactly one of a pair is stored";
            const int kept = outcomes[0][size_t(i)].stored ? 0 : 1;
            const Outcome &refused = outcomes[1 - kept][size_t(i)];
            EXPECT_TRUE(refused.pathTaken);
            EXPECT_EQ(refused.status, 0x0110);
            EXPECT_EQ(
                count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(pair.uids[kept])),
                1);
            EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"),
                            QStringLiteral("SOP_INSTANCE_UID = '%1'").arg(pair.uids[1 - kept])),
                      0);
            EXPECT_EQ(log->countLines(QStringLiteral("SaveFileToStorageCommand: the image %1 is refused: its file ")
                                          .arg(pair.uids[1 - kept])),
                      1);
            EXPECT_EQ(log->countLines(QStringLiteral(" is the stored file of the image %1").arg(pair.uids[kept])), 1);
            // The file under the kept one's folder is its own.
            const QString date
                = c.tag == DCM_StudyDate ? (kept == 0 ? c.firstValue : c.secondValue) : QStringLiteral("20040119");
            const QString pid
                = c.tag == DCM_PatientID ? (kept == 0 ? c.firstValue : c.secondValue) : QStringLiteral("1CT1");
            const QString file = QStringLiteral("%1/%2/%3/%4/%5/%6/%7/CT.%8")
                                     .arg(storage1, date.left(4), date.mid(4, 2), date.mid(6, 2), pid.left(1), pid,
                                          pair.studyUid, pair.uids[1]);
            EXPECT_TRUE(fileBytes(file).contains(pair.uids[kept].toLatin1())) << qPrintable(file);
        }
        EXPECT_EQ(log->countLines(QStringLiteral("can not write the index rows")), 0) << qPrintable(log->text());
        // One file a pair: the stored one's.
        EXPECT_EQ(filesUnder(storage1).size(), kPairs * int(&c - cases + 1));
        EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    }
}

// --- an overwrite racing the removal of its object ------------------------------

// The store pipeline with a step of the test's own: before the file is
// placed (right after the object was looked up) or after it, before the rows
// are written.
class PipelineWithStep : public OperationHandler
{
public:
    PipelineWithStep(bool afterPlacement, std::function<void()> step)
    {
        addCommand(std::make_unique<LoadIncomingDicomObjectCommand>());
        if (!afterPlacement)
            addCommand(std::make_unique<Step>(step));
        addCommand(std::make_unique<SaveFileToStorageCommand>());
        if (afterPlacement)
            addCommand(std::make_unique<Step>(step));
        addCommand(std::make_unique<AddDicomObjectToDatabaseCommand>());
        addCommand(std::make_unique<NotificationCommand>());
    }

private:
    class Step : public Command
    {
    public:
        explicit Step(std::function<void()> run) : run(std::move(run)) { }
        void execute(CommandResult *out, QVariant *) override
        {
            run();
            *out = CommandResults::Continue;
        }

    private:
        std::function<void()> run;
    };
};

// The removals an overwrite may meet: the series or the study deleted
// through the administration API, the series by the maintenance removal.
const struct Removal
{
    const char *name;
    std::function<IndexRemoval()> remove;
} kRemovals[] = {
    { "series", [] { return SeriesDAO::removeWithFiles(kSeriesUid, kStudyUid); } },
    { "study", [] { return StudyDAO::removeWithFiles(kStudyUid); } },
    { "maintenance",
      [] {
          Series *series = nullptr;
          SeriesDAO::selectSeriesRowByUid(kSeriesUid, &series);
          const std::unique_ptr<Series> found(series);
          return found ? SeriesDAO::removeSelectedWithFiles(found->id, QString()) : IndexRemoval();
      } },
};

void removeWithItsFiles(const Removal &removal)
{
    const IndexRemoval removed = removal.remove();
    EXPECT_EQ(removed.outcome, IndexRemoval::Removed);
    removeRecordedFiles(removed.recordedFiles);
}

// A new version of a stored object (overwrite_image on) whose series is
// removed, rows and files, while it is stored. Removed after its look-up,
// before its file is placed: the removal took the old file, and the new one
// is stored anew, rows and file, as a store after the removal would. Removed
// after its file is placed: the removal took the new file with the rows, so
// nothing of it is kept and the store fails (the sender may send it again).
// Never a success without the rows that lead to the file, never a file
// without rows.
TEST_P(StorePipelineTest, OverwriteWhoseObjectIsRemovedMeanwhile)
{
    Config::overwriteImage.setValue(true);
    addDevice(storage1, 50000);
    const QString path = ctPath(storage1);
    int storedAnew = 0;
    int refused = 0;
    for (const Removal &removal : kRemovals) {
        for (const bool afterPlacement : { false, true }) {
            SCOPED_TRACE(std::string(removal.name) + (afterPlacement ? " after placement" : " before placement"));
            ASSERT_TRUE(store(receive()));
            ASSERT_EQ(objectRows(), 1);
            const int newStudies = events->ofType(EventType::NewStudyReceived).size();
            const QString again
                = receive(QStringLiteral("CT_small.dcm"), setText(DCM_InstanceNumber, QStringLiteral("9")));
            const QByteArray againBytes = fileBytes(again);

            const PipelineWithStep pipeline(afterPlacement, [&] { removeWithItsFiles(removal); });
            StoreDicomFileContextData context;
            context.filePath = again;
            QVariant variant = QVariant::fromValue(context);
            const bool stored = pipeline.run(&variant);

            EXPECT_FALSE(QFileInfo::exists(again));
            EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
            EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
            const int anew
                = log->countLines(QStringLiteral(" was removed while it was stored again; it is stored anew"));
            const int taken
                = log->countLines(QStringLiteral(" was removed while it was stored again, the new file with it"));
            if (!afterPlacement) {
                EXPECT_TRUE(stored);
                EXPECT_EQ(anew, ++storedAnew);
                EXPECT_EQ(objectRows(), 1);
                EXPECT_EQ(storedNumber(), QStringLiteral("9"));
                EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
                EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
                EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
                EXPECT_EQ(fileBytes(path), againBytes);
                EXPECT_EQ(filesUnder(storage1), QStringList { path.mid(storage1.size() + 1) });
                EXPECT_EQ(events->ofType(EventType::NewStudyReceived).size(), newStudies + 1);
            } else {
                EXPECT_FALSE(stored) << "nothing of it is kept";
                EXPECT_EQ(taken, ++refused);
                EXPECT_EQ(objectRows(), 0);
                EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);
                EXPECT_EQ(filesUnder(storage1), QStringList());
            }
            // The next case begins with an empty archive.
            exec(QStringLiteral("DELETE FROM DICOM_STUDIES"));
            QFile::remove(path);
        }
    }
}

// A removal of the series under way (its rows locked, the files moved aside,
// its deletion held up by the test's lock on another object's row) when a new
// version of one of its objects is stored: the store waits for the removal,
// finds its object gone and stores it anew. It never rewrites the rows that
// the removal then deletes, which would leave its file without rows.
TEST_P(StorePipelineTest, OverwriteWaitsForARemovalUnderWay)
{
    Config::overwriteImage.setValue(true);
    addDevice(storage1, 50000);
    const QString path = ctPath(storage1);
    ASSERT_TRUE(store(receive()));
    ASSERT_TRUE(store(receive(QStringLiteral("CT_small.dcm"), setText(DCM_SOPInstanceUID, otherSop(1)))));
    const QString otherPath = ctPath(storage1, otherSop(1));
    const QString again = receive(QStringLiteral("CT_small.dcm"), setText(DCM_InstanceNumber, QStringLiteral("9")));
    const QByteArray againBytes = fileBytes(again);
    const bool postgreSql = GetParam() == QLatin1String("QPSQL");
    const QString waitingForLocks = postgreSql
        ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event_type = 'Lock'")
        : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                         "CONNECTION_ID() AND COMMAND <> 'Sleep' AND TIME_MS > 100");
    SqlConnection watcher;
    const auto waiting = [&] {
        return watcher.exec(waitingForLocks) && watcher.query().next() ? watcher.query().value(0).toInt() : -1;
    };
    const auto waitFor = [](const std::function<bool()> &condition) {
        return TestSupport::waitUntil(condition, 30000, 5);
    };

    ASSERT_TRUE(exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(
        exec(QStringLiteral("SELECT ID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1' FOR UPDATE").arg(otherSop(1))));
    std::thread removal([&] { removeWithItsFiles(kRemovals[0]); });
    const bool removing
        = waitFor([&] { return !QFileInfo::exists(path) && !QFileInfo::exists(otherPath) && waiting() >= 1; });
    std::atomic<bool> done { false };
    std::atomic<bool> stored { false };
    std::thread storer;
    bool storeWaited = false;
    if (removing) {
        storer = std::thread([&] {
            stored = store(again);
            done = true;
        });
        storeWaited = waitFor([&] { return done || waiting() >= 2; }) && !done;
    }
    exec(QStringLiteral("COMMIT"));
    removal.join();
    if (storer.joinable())
        storer.join();
    ASSERT_TRUE(removing) << "the removal never moved the files aside";

    EXPECT_TRUE(storeWaited) << "the store did not wait for the removal";
    EXPECT_TRUE(stored.load()) << qPrintable(log->text());
    EXPECT_EQ(log->countLines(QStringLiteral(" was removed while it was stored again; it is stored anew")), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(storedNumber(), QStringLiteral("9"));
    EXPECT_EQ(fileBytes(path), againBytes);
    EXPECT_EQ(filesUnder(storage1), QStringList { path.mid(storage1.size() + 1) }) << "no file without its row";
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_TRUE(filesUnder(temporaryFolder).isEmpty());
}

INCOMING_ON_BOTH_SERVERS(StorePipelineTest);

// --- storage-device choice -------------------------------------------------------

class StorageDeviceChoiceTest : public DatabaseTest
{
};

TEST_P(StorageDeviceChoiceTest, FirstDeviceAboveSizePlusReserve)
{
    Config::storageFreeDiskSpaceLimit.setValue(1024);
    struct Case
    {
        const char *name;
        QList<QPair<int, bool>> devices; // recorded free space, enabled, in row order
        int sizeMb;
        int chosen; // index into devices, -1 none
        int reportedFree;
    };
    const Case cases[] = {
        { "10 MB needs more than 1034", { { 1034, true } }, 10, -1, 0 },
        { "1035 is enough, less the reserve", { { 1035, true } }, 10, 0, 11 },
        { "under 1 MB reserves nothing", { { 1025, true } }, 0, 0, 1 },
        { "first with room in row order", { { 1030, true }, { 5000, true }, { 9000, true } }, 10, 1, 3976 },
        { "disabled devices are not candidates", { { 9000, false }, { 2000, true } }, 10, 1, 976 },
        { "no device", {}, 0, -1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES"));
        QList<int> ids;
        for (int i = 0; i < c.devices.size(); ++i)
            ids << addDevice(root.filePath(QStringLiteral("device%1").arg(i)), c.devices[i].first, c.devices[i].second);
        std::unique_ptr<DicomStorageDevice> device(selectStorageDevice(c.sizeMb));
        if (c.chosen < 0) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->id, ids[c.chosen]);
        EXPECT_EQ(device->freeSpace, c.reportedFree);
        EXPECT_EQ(device->path, root.filePath(QStringLiteral("device%1").arg(c.chosen)));
    }
}

INCOMING_ON_BOTH_SERVERS(StorageDeviceChoiceTest);

} // namespace
