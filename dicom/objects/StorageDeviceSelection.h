#pragma once

#include "database/DicomStorageDevice.h"

#include <memory>

class StorageDeviceHold;

// The storage device for a new object of sizeMb megabytes: the first enabled
// device, in the storage-device store's order, whose recorded free space
// (as last measured by the free-space watcher) exceeds the size plus the
// reserve storage/free_disk_space_limit. Returns a new copy owned by the
// caller, its free space reduced by the reserve; null when no device
// qualifies or the devices cannot be read (then *readFailed, when given, is
// set). A device never measured (0) is never chosen. The device list is read
// once and kept until this process changes a device row (settings, the
// free-space watcher) or it is two seconds old.
// hold, when given: the chosen device is taken under the lock its removal
// takes (StorageDeviceUse::take): a device whose removal has begun is passed
// over for the next one that qualifies, and the removal waits until *hold
// (and every copy of it) has gone.
DicomStorageDevice *selectStorageDevice(int sizeMb, bool *readFailed = nullptr,
                                        std::shared_ptr<StorageDeviceHold> *hold = nullptr);

// A store's hold of the device it writes onto, from its choice until its
// rows are written or it gave up: held until the last copy of the handle
// goes.
class StorageDeviceHold
{
public:
    explicit StorageDeviceHold(int deviceId) : deviceId(deviceId) { }
    ~StorageDeviceHold();
    StorageDeviceHold(const StorageDeviceHold &) = delete;
    StorageDeviceHold &operator=(const StorageDeviceHold &) = delete;

private:
    const int deviceId;
};

// The stores of this process and the removal of a device meet here: a
// store writes its file and rows onto a device only under a hold of it, and
// the removal of the device closes it to new holds and then waits for those
// taken before, so that no store writes a row onto a device whose removal
// has begun.
namespace StorageDeviceUse {

// A hold of the device; null when its removal has begun.
std::shared_ptr<StorageDeviceHold> take(int deviceId);
// The removal of the device begins: no store takes it from now on. Then
// waits until every hold taken before has gone, waitMs at most; false when
// some are still held then (*held: how many there were at first).
bool closeAndWait(int deviceId, int waitMs, int *held = nullptr);
// Stores may take the device again: its removal was given up (or a new
// device row came with the id of one removed earlier).
void reopen(int deviceId);

} // namespace StorageDeviceUse
