// The incoming-object pipeline behind the Store service, fed by storescu: the
// sender the pipeline sees is the association's, so only the regional PACS
// itself can hand an awaited object to a retrieve; events and an overwrite
// over a real association.

#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/RegionalRetrieveRegistry.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/incoming/IncomingTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

using namespace DicomNetTest;

// CT_small.dcm
const QString kStudyUid = QStringLiteral("1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
const QString kSeriesUid = QStringLiteral("1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
const QString kSopUid = QStringLiteral("1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");

class IncomingOverDicomTest : public ServiceTest, public ::testing::WithParamInterface<QString>
{
protected:
    QString driver() const override { return GetParam(); }

    void SetUp() override
    {
        ServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        storage = dir.filePath(QStringLiteral("storage"));
        DicomStorageDevice device(-1, storage);
        device.enabled = true;
        int id = -1;
        ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &id));
        ASSERT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(id, 50000));
        addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
        events = std::make_unique<IncomingTest::EventRecorder>();
    }

    void TearDown() override
    {
        service.reset();
        events.reset();
        ServiceTest::TearDown();
    }

    // Loads the settings (with the regional PACS at this host when asked),
    // rebuilds the pipeline from them and starts the plain Store service.
    void start(const QMap<QString, QString> &settings)
    {
        loadSettings(settings);
        OperationHandlerManager::instance()->reinitializePipeline();
        port = TestSupport::freePort();
        service = std::make_unique<StoreService>(false);
        ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    }

    static QMap<QString, QString> regionalSettings()
    {
        return { { QStringLiteral("regional_pacs/enabled"), QStringLiteral("true") },
                 { QStringLiteral("regional_pacs/extended_search_enabled"), QStringLiteral("true") },
                 { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                 { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                 { QStringLiteral("regional_pacs/port"), QStringLiteral("11112") } };
    }

    bool send(const QString &callingTitle, const QString &file)
    {
        const ToolResult result
            = runTool(QStringLiteral("storescu"),
                      QStringList { QStringLiteral("-v") } + peerArguments(callingTitle, port) + QStringList { file });
        return result.output.contains(QStringLiteral("Received Store Response (Success)"));
    }

    QString storedPath() const
    {
        return storage + QStringLiteral("/2004/01/19/1/1CT1/") + kStudyUid + QStringLiteral("/CT.") + kSopUid;
    }

    int objectRows() { return database->scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(); }

    QString storage;
    std::unique_ptr<StoreService> service;
    std::unique_ptr<IncomingTest::EventRecorder> events;
    int port = 0;
};

TEST_P(IncomingOverDicomTest, StoredObjectRaisesTheNewStudyAndSeriesEvents)
{
    start({});
    const QString sample = IncomingTest::sampleFile(QStringLiteral("CT_small.dcm"));
    ASSERT_TRUE(send(QStringLiteral("MODALITY"), sample)) << qPrintable(logText());
    ASSERT_TRUE(send(QStringLiteral("MODALITY"), sample)) << "an archived object is acknowledged again";

    EXPECT_TRUE(QFileInfo::exists(storedPath()));
    EXPECT_EQ(IncomingTest::filesUnder(storage).size(), 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(events->values(EventType::NewStudyReceived, QStringLiteral("uid")), QStringList { kStudyUid });
    EXPECT_EQ(events->values(EventType::NewSeriesReceived, QStringLiteral("uid")), QStringList { kSeriesUid });
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty());
}

TEST_P(IncomingOverDicomTest, OverwriteOverAnAssociationKeepsOneCopy)
{
    start({ { QStringLiteral("overwrite_image"), QStringLiteral("true") } });
    const QString first = dir.filePath(QStringLiteral("first.dcm"));
    const QString second = dir.filePath(QStringLiteral("second.dcm"));
    ASSERT_TRUE(IncomingTest::writeVariant(IncomingTest::sampleFile(QStringLiteral("CT_small.dcm")), first, {}));
    ASSERT_TRUE(IncomingTest::writeVariant(IncomingTest::sampleFile(QStringLiteral("CT_small.dcm")), second,
                                           IncomingTest::setText(DCM_InstanceNumber, QStringLiteral("42"))));
    ASSERT_TRUE(send(QStringLiteral("MODALITY"), first)) << qPrintable(logText());
    ASSERT_TRUE(send(QStringLiteral("MODALITY"), second));

    EXPECT_EQ(IncomingTest::filesUnder(storage), QStringList { QDir(storage).relativeFilePath(storedPath()) });
    EXPECT_TRUE(normalisedDataset(storedPath()) == normalisedDataset(second));
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS")).toString(),
              QStringLiteral("42"));
}

// One-object associations one after the other are served by a worker that
// stays, with its database session: no new session per association.
TEST_P(IncomingOverDicomTest, ShortAssociationsOpenNoNewDatabaseSessions)
{
    start({});
    const auto sendObject = [this](int n) {
        const QString file = dir.filePath(QStringLiteral("object%1.dcm").arg(n));
        return IncomingTest::writeVariant(
                   IncomingTest::sampleFile(QStringLiteral("CT_small.dcm")), file,
                   IncomingTest::setText(DCM_SOPInstanceUID, QStringLiteral("1.2.826.0.1.3680043.10.80.%1").arg(n)))
            && send(QStringLiteral("MODALITY"), file);
    };
    ASSERT_TRUE(sendObject(0)) << qPrintable(logText());
    // Connection names are never reused: a new session would show a new name.
    const QStringList connectionsAfterFirst = pool->idleConnectionNames();
    const int sessionsAfterFirst = database->sessionCount();
    for (int n = 1; n <= 5; ++n)
        ASSERT_TRUE(sendObject(n)) << qPrintable(logText());

    EXPECT_EQ(objectRows(), 6);
    EXPECT_EQ(pool->idleConnectionNames(), connectionsAfterFirst);
    EXPECT_EQ(database->sessionCount(), sessionsAfterFirst);
}

// The regional PACS answers this server's C-MOVE by sending the objects to
// its Store service: they go to the waiting retrieve, not into the archive.
TEST_P(IncomingOverDicomTest, AwaitedObjectFromTheRegionalPacsGoesToTheRetrieve)
{
    start(regionalSettings());
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    registry.expect(kSopUid);

    ASSERT_TRUE(send(QStringLiteral("REGIONAL"), IncomingTest::sampleFile(QStringLiteral("CT_small.dcm"))))
        << qPrintable(logText());

    const QString handedOver = registry.filePath(kSopUid);
    ASSERT_FALSE(handedOver.isEmpty()) << qPrintable(logText());
    EXPECT_TRUE(QFileInfo::exists(handedOver));
    EXPECT_EQ(QFileInfo(handedOver).absolutePath(), QFileInfo(temporaryFolder()).absoluteFilePath());
    // A received file is private to the server's user from its first byte.
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(handedOver).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(IncomingTest::filesUnder(storage).isEmpty());
    EXPECT_EQ(objectRows(), 0);
    EXPECT_TRUE(events->events().isEmpty());
    EXPECT_EQ(registry.takeFilePath(kSopUid), handedOver);
    QFile::remove(handedOver);
}

// Another peer that knows the UID cannot feed the retrieve: its object is
// archived as any other, and the retrieve still waits for the regional PACS.
TEST_P(IncomingOverDicomTest, AwaitedObjectFromAnotherPeerIsArchived)
{
    start(regionalSettings());
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    registry.expect(kSopUid);

    ASSERT_TRUE(send(QStringLiteral("MODALITY"), IncomingTest::sampleFile(QStringLiteral("CT_small.dcm"))))
        << qPrintable(logText());

    EXPECT_TRUE(registry.contains(kSopUid));
    EXPECT_TRUE(registry.filePath(kSopUid).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(storedPath()));
    EXPECT_EQ(objectRows(), 1);
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty());
    registry.takeFilePath(kSopUid);
}

INSTANTIATE_TEST_SUITE_P(Servers, IncomingOverDicomTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
