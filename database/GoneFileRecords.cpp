#include "database/GoneFileRecords.h"

#include "database/UnremovedPathsDAO.h"

#include <QList>
#include <QMutex>

namespace GoneFileRecords {

namespace {

// Enough for one statement to save most of the others, few enough that a
// quiet archive keeps only a handful waiting.
constexpr int kBatch = 32;

QMutex waitingMutex;
QList<int> waiting;

QList<int> takeWaiting()
{
    QMutexLocker locker(&waitingMutex);
    QList<int> taken;
    taken.swap(waiting);
    return taken;
}

} // namespace

void add(int id)
{
    bool full;
    {
        QMutexLocker locker(&waitingMutex);
        waiting.append(id);
        full = waiting.size() >= kBatch;
    }
    if (full)
        flush();
}

void flush()
{
    const QList<int> ids = takeWaiting();
    // Not flushed by itself (PostgreSQL): a crash that loses the statement
    // leaves records of files that are gone, which the next pass drops.
    if (!ids.isEmpty())
        UnremovedPathsDAO::remove(ids, UnremovedPathsDAO::Commit::Unflushed);
}

} // namespace GoneFileRecords
