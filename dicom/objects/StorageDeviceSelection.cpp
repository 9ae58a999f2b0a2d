#include "dicom/objects/StorageDeviceSelection.h"

#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexGeneration.h"

#include <QElapsedTimer>
#include <QMutex>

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

} // namespace

DicomStorageDevice *selectStorageDevice(int sizeMb, bool *readFailed)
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
            auto *chosen = new DicomStorageDevice(*device);
            chosen->freeSpace = int(device->freeSpace - reserve);
            return chosen;
        }
    }
    return nullptr;
}
