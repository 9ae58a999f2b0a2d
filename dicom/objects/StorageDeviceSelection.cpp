#include "dicom/objects/StorageDeviceSelection.h"

#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexGeneration.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

namespace {

// Longest a device list is used when this process changed no device row: a
// change made by somebody else (an administrator's SQL) counts from then on.
constexpr qint64 kForeignChangeDelayMsec = 2000;

// The enabled devices as last read, shared by every store: read again after
// any change of a device row by this process, or once they are old.
class EnabledDevices
{
public:
    bool read(QList<DicomStorageDevicePtr> *devices)
    {
        const quint64 generation = IndexGeneration::storageDevices();
        {
            QMutexLocker locker(&mutex);
            if (valid && readGeneration == generation && age.elapsed() < kForeignChangeDelayMsec) {
                *devices = list;
                return true;
            }
        }
        QList<DicomStorageDevicePtr> fresh;
        if (!DicomStorageDevicesDAO::selectEnabled(&fresh))
            return false;
        QMutexLocker locker(&mutex);
        list = fresh;
        // The count taken before the read: a change during the read makes the next call read again.
        readGeneration = generation;
        age.start();
        valid = true;
        *devices = fresh;
        return true;
    }

private:
    QMutex mutex;
    QList<DicomStorageDevicePtr> list; // never changed in place: copies are handed out
    quint64 readGeneration = 0;
    QElapsedTimer age;
    bool valid = false;
};

EnabledDevices &enabledDevices()
{
    // Never destroyed: stores may still run while the process ends.
    static EnabledDevices *const devices = new EnabledDevices;
    return *devices;
}

// The holds of the devices and the devices closed by their removal.
struct DeviceUses
{
    QMutex mutex;
    QWaitCondition released;
    QHash<int, int> holds; // device id -> holds now
    QSet<int> closed; // removal begun (or done): no hold is given
};

DeviceUses &deviceUses()
{
    // Never destroyed: a hold may go while the process ends.
    static DeviceUses *const uses = new DeviceUses;
    return *uses;
}

} // namespace

StorageDeviceHold::~StorageDeviceHold()
{
    DeviceUses &uses = deviceUses();
    QMutexLocker locker(&uses.mutex);
    if (--uses.holds[deviceId] <= 0)
        uses.holds.remove(deviceId);
    uses.released.wakeAll();
}

namespace StorageDeviceUse {

std::shared_ptr<StorageDeviceHold> take(int deviceId)
{
    DeviceUses &uses = deviceUses();
    QMutexLocker locker(&uses.mutex);
    if (uses.closed.contains(deviceId))
        return nullptr;
    ++uses.holds[deviceId];
    return std::make_shared<StorageDeviceHold>(deviceId);
}

bool closeAndWait(int deviceId, int waitMs, int *held)
{
    DeviceUses &uses = deviceUses();
    const QDeadlineTimer deadline(waitMs);
    QMutexLocker locker(&uses.mutex);
    uses.closed.insert(deviceId);
    if (held)
        *held = uses.holds.value(deviceId);
    while (uses.holds.value(deviceId) > 0) {
        if (!uses.released.wait(&uses.mutex, deadline))
            return uses.holds.value(deviceId) == 0;
    }
    return true;
}

void reopen(int deviceId)
{
    DeviceUses &uses = deviceUses();
    QMutexLocker locker(&uses.mutex);
    uses.closed.remove(deviceId);
}

} // namespace StorageDeviceUse

DicomStorageDevice *selectStorageDevice(int sizeMb, bool *readFailed, std::shared_ptr<StorageDeviceHold> *hold)
{
    QList<DicomStorageDevicePtr> devices;
    const bool read = enabledDevices().read(&devices);
    if (readFailed)
        *readFailed = !read;
    if (!read)
        return nullptr;
    const qint64 reserve = Config::storageFreeDiskSpaceLimit.value();
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        if (qint64(device->freeSpace) > qint64(sizeMb) + reserve) {
            if (hold) {
                *hold = StorageDeviceUse::take(device->id);
                if (!*hold)
                    continue; // its removal has begun
            }
            auto *chosen = new DicomStorageDevice(*device);
            chosen->freeSpace = int(device->freeSpace - reserve);
            return chosen;
        }
    }
    return nullptr;
}
