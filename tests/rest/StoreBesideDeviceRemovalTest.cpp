// The incoming-object pipeline beside the removal of its storage device
// (DELETE /v2/storages/{id}?remove-files=true), both in this process on
// PostgreSQL and MariaDB: a store never writes its row onto a device whose
// removal has begun. It either stored the object before the removal (which
// takes it with the device), or goes to another device, or fails with
// nothing left; no row names a removed device and no file stays in its folder.
#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StorageDeviceSelection.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "rest/StoragesRequestProcessor.h"
#include "tests/incoming/IncomingTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace IncomingTest;

// Rounds per case and database (more, up to kMostRounds, until one met);
// the removal starts up to 14 ms after the store, so that it meets the store
// at each of its steps.
constexpr int kRounds = 24;
constexpr int kMostRounds = 96;
constexpr int kDelayStepUs = 2000;
constexpr int kDelaySteps = 8;

// Lets two threads start together.
class Barrier
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (++waiting == 2) {
            released.notify_all();
            return;
        }
        released.wait(lock, [&] { return waiting == 2; });
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    int waiting = 0;
};

class StoreBesideDeviceRemovalTest : public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        prepareArchiveFolders();
        Config::dicomStrictStandard.setValue(true);
        OperationHandlerManager::instance()->reinitializePipeline();
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        log.reset();
        Config::overwriteImage.setValue(false);
        DatabaseTest::TearDown();
    }

    // CT_small.dcm received under the SOP Instance UID.
    QString receive(const QString &sopUid)
    {
        const QString path = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString();
        EXPECT_TRUE(writeVariant(sampleFile(QStringLiteral("CT_small.dcm")), path, setText(DCM_SOPInstanceUID, sopUid)));
        return path;
    }

    bool store(const QString &path)
    {
        StoreDicomFileContextData context;
        context.filePath = path;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.50");
        QVariant variant = QVariant::fromValue(context);
        return StoreDicomFileOperationManager::instance()->process(&variant);
    }

    // A device row of this test's database. Ids start again with every
    // database: one that a former test's removal closed in this process is
    // open again, as POST /v2/storages leaves a new row.
    int newDevice(const QString &folder)
    {
        const int id = addDevice(folder, 100000);
        StorageDeviceUse::reopen(id);
        return id;
    }

    int removeDevice(int id)
    {
        Http::Request request;
        request.target = QByteArray("/v2/storages/") + QByteArray::number(id) + "?remove-files=true";
        request.url = QUrl::fromEncoded(request.target);
        return StoragesRequestProcessor::removeStorage(request, { { QStringLiteral("storage-id"), QString::number(id) } })
            .status;
    }

    // Object rows whose device row is gone.
    int rowsOnRemovedDevices()
    {
        return count(QStringLiteral("DICOM_OBJECTS"),
                     QStringLiteral("NOT EXISTS (SELECT 1 FROM DICOM_STORAGE_DEVICES d WHERE d.ID = "
                                    "DICOM_OBJECTS.STORAGE_DEVICE_ID)"));
    }

    QString objectDevice(const QString &sopUid)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopUid))
                   .toInt()
            ? scalar(QStringLiteral("SELECT STORAGE_DEVICE_ID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopUid))
                  .toString()
            : QString();
    }

    std::unique_ptr<LogCapture> log;
};

TEST_P(StoreBesideDeviceRemovalTest, NoRowLandsOnADeviceWhoseRemovalHasBegun)
{
    struct Case
    {
        const char *name;
        bool storedBefore; // the object is on the device already
        bool overwrite; // overwrite_image
    };
    const QList<Case> cases {
        { "a new object", false, false },
        { "an overwrite of an object stored on the device", true, true },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int met = 0; // the removal waited for the store's hold of the device
        int storedFirst = 0; // the object was stored, and went with the device
        int refused = 0; // the store found the device's removal begun
        // More rounds while none met: the meeting is the point of the test.
        for (int attempt = 0; attempt < kRounds || (met == 0 && attempt < kMostRounds); ++attempt, ++round) {
            SCOPED_TRACE(attempt);
            const QString folder = root.filePath(QStringLiteral("device%1").arg(round));
            ASSERT_TRUE(QDir().mkpath(folder));
            const int device = newDevice(folder);
            const QString sopUid = QStringLiteral("1.2.826.0.1.3680043.10.110.%1").arg(round);
            Config::overwriteImage.setValue(false);
            if (c.storedBefore) {
                ASSERT_TRUE(store(receive(sopUid)));
                ASSERT_EQ(objectDevice(sopUid), QString::number(device));
            }
            Config::overwriteImage.setValue(c.overwrite);
            const QString received = receive(sopUid);
            const int waitsBefore = log->countLines(QStringLiteral("waited for"));

            Barrier barrier;
            bool stored = false;
            int removal = 0;
            std::thread storing([&] {
                barrier.wait();
                stored = store(received);
            });
            std::thread removing([&] {
                barrier.wait();
                std::this_thread::sleep_for(std::chrono::microseconds((attempt % kDelaySteps) * kDelayStepUs));
                removal = removeDevice(device);
            });
            storing.join();
            removing.join();
            QThreadPool::globalInstance()->waitForDone(); // the removal's files

            EXPECT_EQ(removal, 204);
            EXPECT_EQ(rowsOnRemovedDevices(), 0);
            EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
            EXPECT_EQ(filesUnder(folder), QStringList());
            EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
            met += log->countLines(QStringLiteral("waited for")) - waitsBefore;
            ++(stored ? storedFirst : refused);
            exec(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS"));
        }
        std::printf("%s: %d rounds stored first, %d refused, %d with the removal waiting for the store\n", c.name,
                    storedFirst, refused, met);
        EXPECT_GT(met, 0);
    }
}

// A store whose first choice is being removed goes to the next device with
// room; with none left it fails and leaves nothing.
TEST_P(StoreBesideDeviceRemovalTest, DeviceUnderRemovalIsPassedOver)
{
    const QString first = root.filePath(QStringLiteral("first"));
    const QString second = root.filePath(QStringLiteral("second"));
    ASSERT_TRUE(QDir().mkpath(first) && QDir().mkpath(second));
    const int firstId = newDevice(first);
    const int secondId = newDevice(second);

    struct Case
    {
        const char *name;
        QList<int> closed;
        QString expectedDevice; // empty: refused
    };
    const QList<Case> cases {
        { "the first closed", { firstId }, QString::number(secondId) },
        { "the second closed", { secondId }, QString::number(firstId) },
        { "both closed", { firstId, secondId }, QString() },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int id : c.closed)
            ASSERT_TRUE(StorageDeviceUse::closeAndWait(id, 0));
        const QString sopUid = QStringLiteral("1.2.826.0.1.3680043.10.111.%1").arg(++n);
        EXPECT_EQ(store(receive(sopUid)), !c.expectedDevice.isEmpty());
        EXPECT_EQ(objectDevice(sopUid), c.expectedDevice);
        EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
        for (int id : c.closed)
            StorageDeviceUse::reopen(id);
    }
    EXPECT_EQ(filesUnder(first).size() + filesUnder(second).size(), 2);

    // A hold keeps the removal waiting; once it goes, the removal ends.
    std::shared_ptr<StorageDeviceHold> hold = StorageDeviceUse::take(firstId);
    ASSERT_TRUE(hold);
    int held = 0;
    EXPECT_FALSE(StorageDeviceUse::closeAndWait(firstId, 50, &held));
    EXPECT_EQ(held, 1);
    EXPECT_FALSE(StorageDeviceUse::take(firstId)); // closed meanwhile
    std::thread letGo([&hold] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold.reset();
    });
    EXPECT_TRUE(StorageDeviceUse::closeAndWait(firstId, 10000));
    letGo.join();
    StorageDeviceUse::reopen(firstId);
}

INCOMING_ON_BOTH_SERVERS(StoreBesideDeviceRemovalTest);

} // namespace
