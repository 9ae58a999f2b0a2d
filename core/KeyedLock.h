#pragma once

#include <QMutex>
#include <QSet>
#include <QString>
#include <QWaitCondition>

#include <memory>

// A lock on one text of a set in this process (a SOP Instance UID, a stored
// file's path): whoever takes a text that another holds in the same set
// waits until that one lets it go. Held until the last copy of the handle
// goes.
class KeyedLock
{
public:
    // The texts held in one name space, usually a function-local static; a
    // set must outlive its locks.
    class Set
    {
        friend class KeyedLock;
        QMutex mutex;
        QWaitCondition released;
        QSet<QString> keys;
    };

    // Waits while another holds the key.
    static std::shared_ptr<KeyedLock> acquire(Set &set, const QString &key);
    // Waits while another holds the key, waitMs at most (0: no wait); null
    // when it still holds it then.
    static std::shared_ptr<KeyedLock> tryAcquire(Set &set, const QString &key, int waitMs = 0);

    ~KeyedLock();
    KeyedLock(const KeyedLock &) = delete;
    KeyedLock &operator=(const KeyedLock &) = delete;

private:
    KeyedLock(Set &set, const QString &key) : set(set), heldKey(key) { }
    Set &set;
    const QString heldKey;
};
