#pragma once

#include <QtGlobal>

// Change counters of this process for rows that other parts keep copies of
// between requests (the store pipeline's last study and series, its list of
// storage devices). A copy taken at one count is trusted only while the count
// is unchanged; every write that deletes or rewrites such rows moves it on.
namespace IndexGeneration {

// Study and series rows: rewritten or deleted (objects deleted with them).
quint64 parentRows();
void parentRowsChanged();

// Storage device rows: added, changed (enabled flag, path, free space) or deleted.
quint64 storageDevices();
void storageDevicesChanged();

} // namespace IndexGeneration
