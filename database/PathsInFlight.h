#pragma once

#include <QString>

// Paths recorded in DICOM_UNREMOVED_PATHS ahead of a change that has not
// committed yet: a file placed before its index rows exist, files moved aside
// before their rows are deleted. While the change runs the path is "in
// flight" and the garbage collector leaves its record alone.
namespace PathsInFlight {

void add(const QString &path);
void remove(const QString &path);

// Held by the garbage collector while it decides on one recorded path and
// deals with it: no change can mark a path in flight meanwhile.
class CollectorLock
{
public:
    CollectorLock();
    ~CollectorLock();
    CollectorLock(const CollectorLock &) = delete;
    CollectorLock &operator=(const CollectorLock &) = delete;

    bool isInFlight(const QString &path) const;
};

} // namespace PathsInFlight
