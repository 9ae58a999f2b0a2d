#pragma once

#include "database/DicomStorageDevice.h"

// The storage device for a new object of sizeMb megabytes: the first enabled
// device, in the storage-device store's order, whose recorded free space
// (as last measured by the free-space watcher) exceeds the size plus the
// reserve storage/free_disk_space_limit. Returns a new copy owned by the
// caller, its free space reduced by the reserve; null when no device
// qualifies or the devices cannot be read (then *readFailed, when given, is
// set). A device never measured (0) is never chosen. The device list is read
// once and kept until this process changes a device row (settings, the
// free-space watcher) or it is two seconds old.
DicomStorageDevice *selectStorageDevice(int sizeMb, bool *readFailed = nullptr);
