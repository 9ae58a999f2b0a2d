#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <functional>

// Measures the free space of every enabled storage device when it starts and
// then every storage/disk_free_space_check_frequency seconds, records it in
// the storage-device table (what the incoming-object pipeline chooses a
// device by), raises RunningOutFreeSpaceEvent, FreeSpaceIsOverEvent and
// UnavailableStorageEvent at most once per device and process run, and asks
// for old series to be removed from a device (freeUpStorage) at every pass
// while automatic removal by storage is on and confirmed and the device is
// below autoremove/threshold.
//
// Every pass runs on the watcher's own thread: a volume that does not answer
// (a hung network mount) holds up the watcher only, never the application's
// event loop. Stop it with quit() and wait().
class DiskFreeSpaceCheckerThread : public QThread
{
    Q_OBJECT

public:
    // Megabytes available on the volume of a path, 0 when unknown.
    using FreeSpaceQuery = std::function<quint32(const QString &path)>;

    explicit DiskFreeSpaceCheckerThread(QObject *parent = nullptr);
    ~DiskFreeSpaceCheckerThread() override;

    // Replaces the volume query (freeDiskSpaceMb); set before the thread starts.
    void setFreeSpaceQuery(FreeSpaceQuery query);

    // One pass over the enabled devices.
    void checkDevices();
    // Lists the usable devices in the log.
    void logDevices();

signals:
    // Series on this device should be removed to free space.
    void freeUpStorage(int storageId);

protected:
    void run() override;

private:
    // Ids of the devices each event was raised for; they only grow.
    QList<int> runningOutReported;
    QList<int> spaceOverReported;
    QList<int> unavailableReported;
    FreeSpaceQuery freeSpaceQuery;
};
