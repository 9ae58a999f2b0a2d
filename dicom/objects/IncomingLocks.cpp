#include "dicom/objects/IncomingLocks.h"

#include <QDir>
#include <QFileInfo>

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

// One text for one place, however the path was spelt.
QString pathKey(const QString &path)
{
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

std::shared_ptr<KeyedLock> lockStoredPath(const QString &path)
{
    return KeyedLock::acquire(paths(), pathKey(path));
}

std::shared_ptr<KeyedLock> tryLockStoredPath(const QString &path, int waitMs)
{
    return KeyedLock::tryAcquire(paths(), pathKey(path), waitMs);
}

} // namespace IncomingLocks
