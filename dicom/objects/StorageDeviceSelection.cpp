#include "dicom/objects/StorageDeviceSelection.h"

#include "core/ConfigKeys.h"
#include "database/DicomStorageDevicesDAO.h"

DicomStorageDevice *selectStorageDevice(int sizeMb, bool *readFailed)
{
    QList<DicomStorageDevicePtr> devices;
    const bool read = DicomStorageDevicesDAO::selectEnabled(&devices);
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
