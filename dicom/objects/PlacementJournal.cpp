#include "dicom/objects/PlacementJournal.h"

#include "database/PathsInFlight.h"
#include "database/UnremovedPathsDAO.h"

#include <QFileInfo>

#include <functional>

namespace PlacementJournal {

namespace {

// The record's insert, done by insert (which says whether it recorded).
Start recordPath(const QString &path, int *recordId, const std::function<bool(int *id, bool *inserted)> &insert)
{
    PathsInFlight::add(path);
    int id = 0;
    bool inserted = false;
    // Unflushed, it is flushed at the latest by the commit of the rows, which
    // removes it; a crash of this process before that commit finds it recorded.
    if (insert(&id, &inserted)) {
        if (!inserted) {
            PathsInFlight::remove(path);
            return Start::Indexed;
        }
        if (id > 0 || !recordId) {
            if (recordId)
                *recordId = id;
            return Start::Begun;
        }
        UnremovedPathsDAO::removePath(path); // a record that could not be removed with the rows
    }
    PathsInFlight::remove(path);
    return Start::Failed;
}

} // namespace

bool begin(const QString &path, int *recordId, UnremovedPathsDAO::Commit commit)
{
    return recordPath(path, recordId,
                      [&](int *id, bool *inserted) {
                          *inserted = true;
                          return UnremovedPathsDAO::insert(path, id, commit);
                      })
        == Start::Begun;
}

Start beginUnlessIndexed(const QString &path, const QStringList &sopInstanceUids, int *recordId,
                         UnremovedPathsDAO::Commit commit)
{
    return recordPath(path, recordId, [&](int *id, bool *inserted) {
        return UnremovedPathsDAO::insertUnlessIndexed(path, sopInstanceUids, id, inserted, commit);
    });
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
