#include "dicom/objects/PlacementJournal.h"

#include "database/UnremovedPathsDAO.h"

#include <QFileInfo>
#include <QMutex>
#include <QSet>

namespace PlacementJournal {

namespace {

QMutex &journalMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<QString> &inFlight()
{
    static QSet<QString> paths;
    return paths;
}

} // namespace

bool begin(const QString &path)
{
    {
        QMutexLocker lock(&journalMutex());
        inFlight().insert(path);
    }
    int id = 0;
    if (UnremovedPathsDAO::insert(path, &id))
        return true;
    QMutexLocker lock(&journalMutex());
    inFlight().remove(path);
    return false;
}

void end(const QString &path, bool committed)
{
    // A file that stayed after a failed store keeps its record: the garbage
    // collector removes it.
    if (!committed && !QFileInfo::exists(path))
        UnremovedPathsDAO::removePath(path);
    QMutexLocker lock(&journalMutex());
    inFlight().remove(path);
}

CollectorLock::CollectorLock()
{
    journalMutex().lock();
}

CollectorLock::~CollectorLock()
{
    journalMutex().unlock();
}

bool CollectorLock::isInFlight(const QString &path) const
{
    return inFlight().contains(path);
}

} // namespace PlacementJournal
