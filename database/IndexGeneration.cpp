/*
 * Two independent atomic counters, read and advanced without a mutex from any thread.
 */
#include "database/IndexGeneration.h"

#include <atomic>

namespace IndexGeneration {

namespace {

// Counting starts at 1, so a saved 0 matches neither counter.
std::atomic<quint64> parentRowsCount { 1 };
std::atomic<quint64> storageDevicesCount { 1 };

} // namespace

quint64 parentRows()
{
    return parentRowsCount.load();
}

void parentRowsChanged()
{
    ++parentRowsCount;
}

quint64 storageDevices()
{
    return storageDevicesCount.load();
}

void storageDevicesChanged()
{
    ++storageDevicesCount;
}

} // namespace IndexGeneration
