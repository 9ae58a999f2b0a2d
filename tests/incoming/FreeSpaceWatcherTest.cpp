// The free-space watcher: what it records, reports and requests per pass, and
// that it measures on its own thread.

#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/objects/DiskFreeSpaceCheckerThread.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHash>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

using namespace IncomingTest;

class FreeSpaceWatcherTest : public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        Config::storageFreeDiskSpaceLimit.setValue(1024);
        Config::notificationsStorageFreeSpaceLimit.setValue(2048);
        Config::autoremoveByStorageEnabled.setValue(false);
        Config::autoremoveByStorageConfirmed.setValue(false);
        Config::autoremoveThreshold.setValue(1024);
        log = std::make_unique<LogCapture>();
        events = std::make_unique<EventRecorder>();
        watcher = std::make_unique<DiskFreeSpaceCheckerThread>();
        watcher->setFreeSpaceQuery([this](const QString &path) {
            QMutexLocker locker(&mutex);
            return freeSpace.value(path);
        });
        QObject::connect(
            watcher.get(), &DiskFreeSpaceCheckerThread::freeUpStorage, watcher.get(),
            [this](int id) { freeUpRequests.append(id); }, Qt::DirectConnection);
    }

    void TearDown() override
    {
        if (watcher && watcher->isRunning()) {
            watcher->quit();
            watcher->wait();
        }
        watcher.reset();
        events.reset();
        log.reset();
        DatabaseTest::TearDown();
    }

    void setFree(const QString &path, quint32 megabytes)
    {
        QMutexLocker locker(&mutex);
        freeSpace.insert(path, megabytes);
    }

    int eventsOf(int type) { return events->ofType(type).size(); }

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<EventRecorder> events;
    std::unique_ptr<DiskFreeSpaceCheckerThread> watcher;
    QMutex mutex;
    QHash<QString, quint32> freeSpace;
    QList<int> freeUpRequests;
};

TEST_P(FreeSpaceWatcherTest, RunningShortIsReportedOnceForTheWholeRun)
{
    const QString path = root.filePath(QStringLiteral("dev"));
    const int id = addDevice(path, 0);
    setFree(path, 1500);
    watcher->checkDevices();
    ASSERT_EQ(eventsOf(EventType::RunningOutFreeSpace), 1);
    const Event event = events->ofType(EventType::RunningOutFreeSpace).first();
    EXPECT_EQ(event.context().value(QStringLiteral("storageId")).toInt(), id);
    EXPECT_EQ(event.context().value(QStringLiteral("freeSpace")).toInt(), 1500);
    EXPECT_EQ(event.context().value(QStringLiteral("storagePath")).toString(), path);
    EXPECT_EQ(recordedFreeSpace(id), 1500);

    // It recovers and runs short again: no second event in this run.
    watcher->checkDevices();
    setFree(path, 3000);
    watcher->checkDevices();
    EXPECT_EQ(recordedFreeSpace(id), 3000);
    setFree(path, 1500);
    watcher->checkDevices();
    EXPECT_EQ(eventsOf(EventType::RunningOutFreeSpace), 1);
    EXPECT_EQ(eventsOf(EventType::FreeSpaceIsOver), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("All devices have no free space")), 0);
}

TEST_P(FreeSpaceWatcherTest, TheReserveItselfIsOutOfSpace)
{
    struct Case
    {
        const char *name;
        quint32 free;
        int runningOut;
        int spaceOver;
        bool usable;
    };
    const Case cases[] = {
        { "at the reserve", 1024, 0, 1, false },
        { "one above the reserve", 1025, 1, 0, true },
        { "above the notification limit", 4096, 0, 0, true },
        { "just under the notification limit", 2047, 1, 0, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES"));
        events = std::make_unique<EventRecorder>();
        DiskFreeSpaceCheckerThread fresh;
        fresh.setFreeSpaceQuery([&c](const QString &) { return c.free; });
        addDevice(root.filePath(QStringLiteral("dev")), 0);
        const int noSpaceLines = log->countLines(QStringLiteral("All devices have no free space"));
        fresh.checkDevices();
        fresh.checkDevices();
        EXPECT_EQ(eventsOf(EventType::RunningOutFreeSpace), c.runningOut);
        EXPECT_EQ(eventsOf(EventType::FreeSpaceIsOver), c.spaceOver);
        EXPECT_EQ(eventsOf(EventType::UnavailableStorage), 0);
        EXPECT_EQ(log->countLines(QStringLiteral("All devices have no free space")) - noSpaceLines, c.usable ? 0 : 2);
    }
}

TEST_P(FreeSpaceWatcherTest, DeviceThatCannotBeReachedIsReported)
{
    DiskFreeSpaceCheckerThread real; // the real volume query
    QList<int> requests;
    QObject::connect(
        &real, &DiskFreeSpaceCheckerThread::freeUpStorage, &real, [&requests](int id) { requests.append(id); },
        Qt::DirectConnection);
    Config::autoremoveByStorageEnabled.setValue(true);
    Config::autoremoveByStorageConfirmed.setValue(true);
    const QString missing = root.filePath(QStringLiteral("not/mounted"));
    const int id = addDevice(missing, 777);

    real.checkDevices();
    real.checkDevices();

    EXPECT_EQ(log->countLines(QStringLiteral("Disk %1 is enabled but unavailable").arg(missing)), 2);
    ASSERT_EQ(eventsOf(EventType::UnavailableStorage), 1);
    const Event event = events->ofType(EventType::UnavailableStorage).first();
    EXPECT_EQ(event.context().value(QStringLiteral("storageId")).toInt(), id);
    EXPECT_EQ(event.context().value(QStringLiteral("storagePath")).toString(), missing);
    EXPECT_EQ(eventsOf(EventType::FreeSpaceIsOver), 0);
    EXPECT_TRUE(requests.isEmpty()) << "nothing to remove from a device that cannot be read";
    EXPECT_EQ(recordedFreeSpace(id), 0);
    EXPECT_EQ(log->countLines(QStringLiteral("All devices have no free space")), 2);
}

TEST_P(FreeSpaceWatcherTest, RemovalByStorageIsRequestedAtEveryPassWhenAllowed)
{
    struct Case
    {
        const char *name;
        bool enabled;
        bool confirmed;
        int requests;
    };
    const Case cases[] = {
        { "on and confirmed", true, true, 2 },
        { "on but not confirmed", true, false, 0 },
        { "confirmed but off", false, true, 0 },
    };
    const QString path = root.filePath(QStringLiteral("dev"));
    const int id = addDevice(path, 0);
    setFree(path, 900);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::autoremoveByStorageEnabled.setValue(c.enabled);
        Config::autoremoveByStorageConfirmed.setValue(c.confirmed);
        freeUpRequests.clear();
        watcher->checkDevices();
        watcher->checkDevices();
        EXPECT_EQ(freeUpRequests, QVector<int>(c.requests, id).toList());
    }
    EXPECT_EQ(eventsOf(EventType::FreeSpaceIsOver), 1) << "once for the whole run";

    // Above the threshold nothing is requested.
    Config::autoremoveByStorageEnabled.setValue(true);
    Config::autoremoveByStorageConfirmed.setValue(true);
    freeUpRequests.clear();
    setFree(path, 1024);
    watcher->checkDevices();
    EXPECT_TRUE(freeUpRequests.isEmpty());
}

TEST_P(FreeSpaceWatcherTest, NoEnabledDevice)
{
    addDevice(root.filePath(QStringLiteral("off")), 50000, false);
    watcher->checkDevices();
    watcher->checkDevices();
    watcher->logDevices();
    EXPECT_EQ(log->countLines(QStringLiteral("All devices have no free space")), 2);
    EXPECT_EQ(log->countLines(QStringLiteral("Available storage devices not found")), 1);
    EXPECT_TRUE(events->events().isEmpty());
}

TEST_P(FreeSpaceWatcherTest, DeviceListShowsUsableDevicesInColumns)
{
    const QString shortPath = QStringLiteral("/data/pacs"); // 10 characters
    const QString longPath = QStringLiteral("/") + QString(60, QLatin1Char('l'));
    const QString fullPath = QStringLiteral("/data/full");
    DicomStorageDevicesDAO::updateFreeSpace(addDevice(shortPath, 0), 5000);
    addDevice(longPath, 2000);
    addDevice(fullPath, 1024);

    watcher->logDevices();
    const QString text = log->text();
    EXPECT_TRUE(text.contains(QStringLiteral("Available storage devices: ")));
    EXPECT_TRUE(text.contains(shortPath + QString(40, QLatin1Char(' ')) + QStringLiteral("5000")));
    EXPECT_TRUE(text.contains(longPath + QStringLiteral("2000")));
    EXPECT_FALSE(text.contains(fullPath + QLatin1Char(' '))) << "at the reserve: not usable";
}

// A volume that does not answer holds up the watcher's thread only.
TEST_P(FreeSpaceWatcherTest, MeasuresOnItsOwnThread)
{
    Config::storageDiskFreeSpaceCheckFrequency.setValue(1);
    const QString path = root.filePath(QStringLiteral("dev"));
    const int id = addDevice(path, 0);
    QSemaphore hung;
    std::atomic<int> passes { 0 };
    std::atomic<bool> onMainThread { false };
    QThread *const mainThread = QThread::currentThread();
    watcher->setFreeSpaceQuery([&](const QString &) -> quint32 {
        onMainThread = onMainThread || QThread::currentThread() == mainThread;
        if (++passes == 2)
            hung.acquire(); // the second pass hangs like a dead mount
        return 5000;
    });

    watcher->start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return passes >= 2; })) << "a later pass runs on its own";
    EXPECT_EQ(recordedFreeSpace(id), 5000);
    EXPECT_EQ(log->countLines(QStringLiteral("Available storage devices: ")), 1);

    // The application's event loop keeps running meanwhile.
    bool fired = false;
    QTimer::singleShot(50, [&fired] { fired = true; });
    EXPECT_TRUE(TestSupport::waitUntil([&fired] { return fired; }, 10000));
    EXPECT_EQ(passes.load(), 2);

    hung.release();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return passes >= 3; }));
    EXPECT_FALSE(onMainThread.load());
    watcher->quit();
    EXPECT_TRUE(watcher->wait(10000));
}

INCOMING_ON_BOTH_SERVERS(FreeSpaceWatcherTest);

} // namespace
