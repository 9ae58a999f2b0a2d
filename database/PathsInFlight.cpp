/*
 * Keeps one process-wide set of paths behind a mutex. add() and remove() lock it per call, while a
 * CollectorLock holds it for its whole life.
 */
#include "database/PathsInFlight.h"

#include <QMutex>
#include <QSet>

namespace PathsInFlight {

namespace {

QMutex &registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<QString> &paths()
{
    static QSet<QString> inFlight;
    return inFlight;
}

} // namespace

void add(const QString &path)
{
    QMutexLocker lock(&registryMutex());
    paths().insert(path);
}

void remove(const QString &path)
{
    QMutexLocker lock(&registryMutex());
    paths().remove(path);
}

CollectorLock::CollectorLock()
{
    registryMutex().lock();
}

CollectorLock::~CollectorLock()
{
    registryMutex().unlock();
}

bool CollectorLock::isInFlight(const QString &path) const
{
    // Takes no lock itself: the constructor already holds the mutex, which is not recursive.
    return paths().contains(path);
}

} // namespace PathsInFlight
