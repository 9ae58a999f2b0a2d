#pragma once

#include "core/KeyedLock.h"

#include <QString>

#include <memory>

// Keeps the stores of this process apart where the index cannot:
//  - by SOP Instance UID: a second store of an object waits until the first
//    has written its rows or given up, and then finds the object in the
//    index (or not) like any later store. The index has no unique key on the
//    UID, so two stores that both looked it up before either committed would
//    each add a row.
//  - by stored path: objects of other UIDs that the path scheme gives one
//    file name (it writes ":" as "-", joins modality and UID with a dot) are
//    placed one after the other, so that the second finds the first's row
//    leading to the file and is refused, instead of both placing it.
// A store takes its UID first, then its path; never a UID while it holds a
// path, and a second path (the file's move) only for a bounded time. Held
// until the last copy of the handle goes.
// Work that rewrites a stored object's file or row from what it read of it
// earlier (a compression's commit, an index refresh, the recovery of an
// interrupted compression) takes the object's UID too, before any row of
// the index: an overwrite of the object then lands wholly before or after.
namespace IncomingLocks {

std::shared_ptr<KeyedLock> lockSopInstanceUid(const QString &sopInstanceUid);
// Null when another holds the UID after waitMs (0: no wait).
std::shared_ptr<KeyedLock> tryLockSopInstanceUid(const QString &sopInstanceUid, int waitMs);
// Stores into a series and a task's mark of it (its uploaded, compressed or
// entity-version flag, written from what the task read of the series'
// objects): a store holds its series from its look-up until its rows are
// written or it gives up (many at once), and waits while a mark holds it; a
// mark holds it alone and never waits (null while a store holds it). So a
// store either is seen under way by the mark, or begins after the mark's
// commit and then resets the flags the mark wrote. Held until the last copy
// of the handle goes.
std::shared_ptr<void> holdSeriesForStore(const QString &seriesUid);
std::shared_ptr<void> tryHoldSeriesForMark(const QString &seriesUid);

std::shared_ptr<KeyedLock> lockStoredPath(const QString &path);
// Null when another store still holds the path after waitMs. For a store
// that holds a path already: a bounded wait, so that two stores each
// waiting for the other's path give up instead of waiting for good.
std::shared_ptr<KeyedLock> tryLockStoredPath(const QString &path, int waitMs);

} // namespace IncomingLocks
