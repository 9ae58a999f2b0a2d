#include "dicom/objects/PlacementJournal.h"

#include "database/PathsInFlight.h"
#include "database/UnremovedPathsDAO.h"

#include <QFileInfo>

namespace PlacementJournal {

bool begin(const QString &path, int *recordId, UnremovedPathsDAO::Commit commit)
{
    PathsInFlight::add(path);
    int id = 0;
    // Unflushed, it is flushed at the latest by the commit of the rows, which
    // removes it; a crash of this process before that commit finds it recorded.
    if (UnremovedPathsDAO::insert(path, &id, commit)) {
        if (id > 0 || !recordId) {
            if (recordId)
                *recordId = id;
            return true;
        }
        UnremovedPathsDAO::removePath(path); // a record that could not be removed with the rows
    }
    PathsInFlight::remove(path);
    return false;
}

void end(const QString &path, bool committed)
{
    // A file that stayed after a failed store keeps its record: the garbage
    // collector removes it.
    if (!committed && !QFileInfo::exists(path))
        UnremovedPathsDAO::removePath(path);
    PathsInFlight::remove(path);
}

void cancel(const QString &path, int recordId)
{
    if (recordId > 0)
        UnremovedPathsDAO::remove(recordId);
    PathsInFlight::remove(path);
}

} // namespace PlacementJournal
