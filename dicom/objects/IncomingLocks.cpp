/*
 * Keys the UID and path locks in two separate sets, so equal texts in them never block each other.
 * Series holds instead use one mutex over a count of stores and a set of marks. Both kinds of
 * series handle undo their entry when the last copy goes, then wake the waiting stores to look at
 * the marks again.
 */
#include "dicom/objects/IncomingLocks.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

#include <functional>

namespace IncomingLocks {

namespace {

KeyedLock::Set &uids()
{
    static KeyedLock::Set set;
    return set;
}

KeyedLock::Set &paths()
{
    static KeyedLock::Set set;
    return set;
}

// The series that stores are under way into (how many) or a mark holds.
struct SeriesHolds
{
    QMutex mutex;
    QWaitCondition released;
    QHash<QString, int> stores;
    QSet<QString> marks;
};

SeriesHolds &seriesHolds()
{
    static SeriesHolds holds;
    return holds;
}

// A handle that is not null and runs release when its last copy goes.
std::shared_ptr<void> heldUntilGone(std::function<void()> release)
{
    // The dummy byte makes the handle test as not null. The release functions here lock the holds'
    // mutex, so a last copy must not go while its thread has that mutex.
    return std::shared_ptr<void>(new char(0), [release = std::move(release)](void *handle) {
        delete static_cast<char *>(handle);
        release();
    });
}

// One text for one place, however the path was spelt.
QString pathKey(const QString &path)
{
    // Works on the text alone: "/a/./b//c" and "/a/b/c" give one key, but symbolic links are not
    // resolved.
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QFileInfo(path).absoluteFilePath());
}

} // namespace

std::shared_ptr<KeyedLock> lockSopInstanceUid(const QString &sopInstanceUid)
{
    return KeyedLock::acquire(uids(), sopInstanceUid);
}

std::shared_ptr<KeyedLock> tryLockSopInstanceUid(const QString &sopInstanceUid, int waitMs)
{
    return KeyedLock::tryAcquire(uids(), sopInstanceUid, waitMs);
}

std::shared_ptr<void> holdSeriesForStore(const QString &seriesUid)
{
    SeriesHolds &holds = seriesHolds();
    QMutexLocker locker(&holds.mutex);
    while (holds.marks.contains(seriesUid))
        holds.released.wait(&holds.mutex);
    ++holds.stores[seriesUid];
    return heldUntilGone([seriesUid] {
        SeriesHolds &holds = seriesHolds();
        QMutexLocker locker(&holds.mutex);
        // Two stores count down 2, 1, 0; at 0 the key itself must go, since tryHoldSeriesForMark
        // tests only its presence.
        if (--holds.stores[seriesUid] <= 0)
            holds.stores.remove(seriesUid);
        holds.released.wakeAll();
    });
}

std::shared_ptr<void> tryHoldSeriesForMark(const QString &seriesUid)
{
    SeriesHolds &holds = seriesHolds();
    QMutexLocker locker(&holds.mutex);
    if (holds.stores.contains(seriesUid) || holds.marks.contains(seriesUid))
        return nullptr;
    holds.marks.insert(seriesUid);
    return heldUntilGone([seriesUid] {
        SeriesHolds &holds = seriesHolds();
        QMutexLocker locker(&holds.mutex);
        holds.marks.remove(seriesUid);
        holds.released.wakeAll();
    });
}

std::shared_ptr<KeyedLock> lockStoredPath(const QString &path)
{
    return KeyedLock::acquire(paths(), pathKey(path));
}

std::shared_ptr<KeyedLock> tryLockStoredPath(const QString &path, int waitMs)
{
    return KeyedLock::tryAcquire(paths(), pathKey(path), waitMs);
}

} // namespace IncomingLocks
