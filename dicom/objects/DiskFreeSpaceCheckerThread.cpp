/*
 * Measures the devices once at start, logs them, then repeats the measuring from a timer in the
 * thread's own event loop. Each pass selects the enabled devices again, queries each volume,
 * stores the result and compares it with limits read from the configuration. The three id lists
 * carry over between passes and keep an event from being raised twice for a device; the removal
 * signal has no such list.
 */
#include "dicom/objects/DiskFreeSpaceCheckerThread.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomStorageDevicesDAO.h"
#include "events/EventSource.h"

#include <QTimer>

#include <limits>

namespace {

// Pads the paths so that the sizes line up; a longer path is not cut and pushes its size to the
// right.
constexpr int kDeviceListPathWidth = 50;

void raise(const Event &event)
{
    emit EventSource::instance()->sendEvent(event);
}

} // namespace

DiskFreeSpaceCheckerThread::DiskFreeSpaceCheckerThread(QObject *parent)
    : QThread(parent), freeSpaceQuery(&freeDiskSpaceMb)
{
}

DiskFreeSpaceCheckerThread::~DiskFreeSpaceCheckerThread() = default;

void DiskFreeSpaceCheckerThread::setFreeSpaceQuery(FreeSpaceQuery query)
{
    freeSpaceQuery = std::move(query);
}

void DiskFreeSpaceCheckerThread::run()
{
    checkDevices();
    // Comes after the first pass so that the rows selected again carry the sizes just stored.
    logDevices();

    // Created here, the timer belongs to this thread, and so does the
    // context of its connection: later passes run here too.
    QTimer timer;
    // A zero interval would measure without pause.
    const int seconds = qMax(1, Config::storageDiskFreeSpaceCheckFrequency.value());
    timer.setInterval(seconds * 1000);
    connect(&timer, &QTimer::timeout, &timer, [this] { checkDevices(); });
    timer.start();
    exec();
}

void DiskFreeSpaceCheckerThread::checkDevices()
{
    QList<DicomStorageDevicePtr> devices;
    DicomStorageDevicesDAO::selectEnabled(&devices);
    bool usable = false;
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        const int id = device->id;
        const QString &path = device->path;
        // Calling an empty query would throw; it counts as 0 instead, the same as a volume that is
        // unavailable.
        const quint32 measured = freeSpaceQuery ? freeSpaceQuery(path) : 0;
        // The limits are compared as int: 3000000000 would turn negative in the cast, so it is
        // capped at 2147483647.
        const int free = int(qMin<quint32>(measured, quint32(std::numeric_limits<int>::max())));
        DicomStorageDevicesDAO::updateFreeSpace(id, free);

        // With a limit of 1000 and a notification limit of 5000, a reading of 3000 raises the
        // running-out event, 1000 already counts as full, and 0 is reported as unavailable, not as
        // full.
        const int limit = Config::storageFreeDiskSpaceLimit.value();
        if (free > limit) {
            usable = true;
            if (free < Config::notificationsStorageFreeSpaceLimit.value() && !runningOutReported.contains(id)) {
                raise(RunningOutFreeSpaceEvent(id, free, path));
                runningOutReported.append(id);
            }
        }
        if (free == 0) {
            LogRecord(LogLevel::Info, LogCategory::Main)
                << QStringLiteral("Disk %1 is enabled but unavailable").arg(path);
            if (!unavailableReported.contains(id)) {
                raise(UnavailableStorageEvent(id, path));
                unavailableReported.append(id);
            }
        } else if (free <= limit && !spaceOverReported.contains(id)) {
            raise(FreeSpaceIsOverEvent(id, path));
            spaceOverReported.append(id);
        }

        // A reading of 0 also stands for unknown, so it is no ground for removing series.
        if (Config::autoremoveByStorageEnabled.value() && Config::autoremoveByStorageConfirmed.value()
            && free < Config::autoremoveThreshold.value() && free != 0)
            emit freeUpStorage(id);
    }
    // Also logged when no device is enabled, since the loop then never runs.
    if (!usable)
        LogRecord(LogLevel::Info, LogCategory::Main) << "All devices have no free space";
}

void DiskFreeSpaceCheckerThread::logDevices()
{
    QList<DicomStorageDevicePtr> devices;
    DicomStorageDevicesDAO::selectEnabled(&devices);
    if (devices.isEmpty()) {
        LogRecord(LogLevel::Info, LogCategory::Main) << "Available storage devices not found";
        return;
    }
    LogRecord(LogLevel::Info, LogCategory::Main) << "Available storage devices: ";
    const int limit = Config::storageFreeDiskSpaceLimit.value();
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        if (device->freeSpace > limit) {
            LogRecord(LogLevel::Info, LogCategory::Main)
                << device->path.leftJustified(kDeviceListPathWidth, QLatin1Char(' '))
                    + QString::number(device->freeSpace);
        }
    }
}
