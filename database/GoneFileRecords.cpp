#include "database/GoneFileRecords.h"

#include "database/UnremovedPathsDAO.h"

#include <QMutex>

namespace GoneFileRecords {

namespace {

// Enough for one statement to save most of the others, few enough that a
// quiet archive keeps only a handful waiting.
constexpr int kBatch = 32;

QMutex waitingMutex;
QList<int> waiting;

} // namespace

void add(int id)
{
    QMutexLocker locker(&waitingMutex);
    waiting.append(id);
}

QList<int> takeBatch()
{
    QMutexLocker locker(&waitingMutex);
    QList<int> taken;
    if (waiting.size() >= kBatch)
        taken.swap(waiting);
    return taken;
}

void giveBack(const QList<int> &ids)
{
    QMutexLocker locker(&waitingMutex);
    waiting.append(ids);
}

void flush()
{
    QList<int> ids;
    {
        QMutexLocker locker(&waitingMutex);
        ids.swap(waiting);
    }
    // Not flushed by itself (PostgreSQL): a crash that loses the statement
    // leaves records of files that are gone, which the next pass drops.
    if (!ids.isEmpty())
        UnremovedPathsDAO::remove(ids, UnremovedPathsDAO::Commit::Unflushed);
}

} // namespace GoneFileRecords
