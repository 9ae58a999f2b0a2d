/*
 * Keeps the held keys in the set under its mutex; the handle's destructor removes its key and
 * wakes the waiters.
 */
#include "core/KeyedLock.h"

#include <QDeadlineTimer>

std::shared_ptr<KeyedLock> KeyedLock::acquire(Set &set, const QString &key)
{
    QMutexLocker locker(&set.mutex);
    while (set.keys.contains(key))
        set.released.wait(&set.mutex);
    set.keys.insert(key);
    return std::shared_ptr<KeyedLock>(new KeyedLock(set, key));
}

std::shared_ptr<KeyedLock> KeyedLock::tryAcquire(Set &set, const QString &key, int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    QMutexLocker locker(&set.mutex);
    while (set.keys.contains(key)) {
        // A key let go just as the time ran out is still taken.
        if (!set.released.wait(&set.mutex, deadline) && set.keys.contains(key))
            return nullptr;
    }
    set.keys.insert(key);
    return std::shared_ptr<KeyedLock>(new KeyedLock(set, key));
}

KeyedLock::~KeyedLock()
{
    QMutexLocker locker(&set.mutex);
    set.keys.remove(heldKey);
    // Waiters for different keys share this condition, so waking just one could pick one whose key
    // is still held.
    set.released.wakeAll();
}
