#pragma once

#include "database/ObjectSeriesLock.h"

#include <QString>

// What a re-encoding of a stored file in place (compression) left beside it
// when it was cut off. CommitCompressedFileCommand records the backup path
// (the stored path + StoragePaths' backup suffix) in DICOM_UNREMOVED_PATHS
// before it makes that second name of the original, then puts the new file
// over the stored path (across file systems through a staging copy beside
// it), updates the object's row, removes the backup and, last, the record. A
// crash on the way leaves the record; the garbage collector, at start-up
// above all, hands it here, as does the next compression of the series for
// what it finds beside its files.
namespace ReencodingRecovery {

// Whether the path is the backup name of a stored file, and that file's path.
bool isBackupPath(const QString &path);
QString storedPathOfBackup(const QString &backupPath);

// The transfer syntax UID the file's meta information names; empty when it
// cannot be read.
QString storedFileTransferSyntax(const QString &path);

enum class Outcome {
    Resolved, // nothing is left beside the stored file
    Later, // the index could not be read or the series is busy: try again soon
    Unknown, // a file could not be dealt with: try at a later pass
    Undecidable, // the index cannot tell whose file it is (StoredFileOwner): all kept
};

// Under the store lock of the object whose row leads to the stored path
// (found through the index, StoredFileOwner; IncomingLocks, so that no
// overwrite of it lands meanwhile) and the lock of its series: removes the
// staging copy,
// then keeps of the stored file and its backup the one in the transfer syntax
// that the object's row names (the original, which the row named before the
// commit, when neither or both are), so that the row names its file's
// syntax, and removes the other. A backup that the index shows no object row
// leads to any longer is removed; when the index cannot tell, nothing is. A
// file under the staging or backup name that is an object's own stored file
// (a UID may end in ".bak.bak" or ".part"), or may be, is no leftover: it
// stays as it is.
// Logs what it did, under the line number given (a task's; -1 for none).
Outcome resolve(const QString &storedPath, ObjectSeriesLock::Wait wait, qint64 logNumber = -1);

} // namespace ReencodingRecovery
