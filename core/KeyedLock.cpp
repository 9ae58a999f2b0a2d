#include "core/KeyedLock.h"

std::shared_ptr<KeyedLock> KeyedLock::acquire(Set &set, const QString &key)
{
    QMutexLocker locker(&set.mutex);
    while (set.keys.contains(key))
        set.released.wait(&set.mutex);
    set.keys.insert(key);
    return std::shared_ptr<KeyedLock>(new KeyedLock(set, key));
}

std::shared_ptr<KeyedLock> KeyedLock::tryAcquire(Set &set, const QString &key)
{
    QMutexLocker locker(&set.mutex);
    if (set.keys.contains(key))
        return nullptr;
    set.keys.insert(key);
    return std::shared_ptr<KeyedLock>(new KeyedLock(set, key));
}

KeyedLock::~KeyedLock()
{
    QMutexLocker locker(&set.mutex);
    set.keys.remove(heldKey);
    set.released.wakeAll();
}
