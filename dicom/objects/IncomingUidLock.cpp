/*
 * Holds UIDs in one process-wide set under a mutex: acquire inserts, and the handle's destructor
 * removes and wakes the waiters.
 */
#include "dicom/objects/IncomingUidLock.h"

#include <QMutex>
#include <QSet>
#include <QWaitCondition>

namespace {

struct HeldUids
{
    QMutex mutex;
    QWaitCondition released;
    QSet<QString> uids;
};

HeldUids &heldUids()
{
    static HeldUids held;
    return held;
}

} // namespace

std::shared_ptr<IncomingUidLock> IncomingUidLock::acquire(const QString &sopInstanceUid)
{
    HeldUids &held = heldUids();
    QMutexLocker locker(&held.mutex);
    while (held.uids.contains(sopInstanceUid))
        held.released.wait(&held.mutex);
    held.uids.insert(sopInstanceUid);
    return std::shared_ptr<IncomingUidLock>(new IncomingUidLock(sopInstanceUid));
}

IncomingUidLock::~IncomingUidLock()
{
    HeldUids &held = heldUids();
    QMutexLocker locker(&held.mutex);
    held.uids.remove(uid);
    // Waiters for all UIDs share this condition; waking just one could pick a thread whose UID is
    // still held.
    held.released.wakeAll();
}
