#pragma once

#include "database/UnremovedPathsDAO.h"

#include <QString>
#include <QStringList>

// Files moved into a storage device before their index rows exist. The path
// is recorded in DICOM_UNREMOVED_PATHS before the move and the record leaves
// in the transaction that writes the rows, so a crash in between leaves a
// record for the start-up garbage pass instead of a stored file without a
// row. While the store runs, the path is in flight (PathsInFlight): the
// garbage collector leaves it alone.
namespace PlacementJournal {

// Marks the path in flight and records it; *recordId: the record, which the
// transaction writing the rows removes. False (nothing recorded, not in
// flight) when the record cannot be written. Unflushed suits a record that a
// flushed commit of the same change removes or follows before the change
// can matter after a crash of the machine.
bool begin(const QString &path, int *recordId = nullptr,
           UnremovedPathsDAO::Commit commit = UnremovedPathsDAO::Commit::Unflushed);
// begin(), unless an object row carries one of the SOP Instance UIDs: then
// Indexed, nothing recorded nor in flight. A place that no object may lead
// to is recorded by the statement that makes sure of it.
enum class Start { Begun, Indexed, Failed };
Start beginUnlessIndexed(const QString &path, const QStringList &sopInstanceUids, int *recordId,
                         UnremovedPathsDAO::Commit commit = UnremovedPathsDAO::Commit::Unflushed);
// The store ended: committed (the record went with the rows) or undone (the
// record goes here when the file is gone).
void end(const QString &path, bool committed);
// Drops a record that begin wrote for a move that did not happen, whatever
// lies at the path (another file there is not this placement's).
void cancel(const QString &path, int recordId);

} // namespace PlacementJournal
