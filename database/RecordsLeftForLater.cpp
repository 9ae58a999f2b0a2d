/*
 * Collects ids in one process-wide set behind a mutex until take() fetches them; an id added twice
 * is held once.
 */
#include "database/RecordsLeftForLater.h"

#include <QMutex>

namespace RecordsLeftForLater {

namespace {

struct Registry
{
    QMutex mutex;
    QSet<int> ids;
};

Registry &registry()
{
    static Registry noted;
    return noted;
}

} // namespace

void add(int id)
{
    add(QSet<int> { id });
}

void add(const QSet<int> &ids)
{
    QMutexLocker locker(&registry().mutex);
    registry().ids += ids;
}

QSet<int> take()
{
    QSet<int> taken;
    QMutexLocker locker(&registry().mutex);
    // Hands over and empties the set under one lock, so an id added later waits for the next
    // take().
    taken.swap(registry().ids);
    return taken;
}

bool isEmpty()
{
    QMutexLocker locker(&registry().mutex);
    return registry().ids.isEmpty();
}

} // namespace RecordsLeftForLater
