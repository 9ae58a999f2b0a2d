#pragma once

#include "database/ObjectSeriesLock.h"
#include "database/PathsInFlight.h"

#include <QString>

// What an overwrite (overwrite_image on) leaves when it is cut off. A store
// that places a file where one lies journals the place first (its record in
// DICOM_UNREMOVED_PATHS names the stored file), gives the file there a
// second name made from the record (StoragePaths::replacedFileBackup), puts
// the new file in its place, and in the transaction of the object's rows
// makes the record name the second name; after the commit the second name
// goes, then the record. So a record that names a stored file while its
// second name is there tells an overwrite whose rows never committed: the
// original goes back under the row that still describes it. A record that
// names the second name tells one that committed: it is garbage.
//
// Earlier versions gave the second name (".replaced-" and a UUID) without a
// record; such a copy is matched to its object by the SOP Instance UID in
// its data set and kept only when it is what the object's row describes and
// the stored file is not.
namespace ReplacedFileRecovery {

// Whether the record is that of a placement cut off before its rows
// committed, the replaced file under its second name beside the stored path.
bool isInterruptedReplacement(int recordId, const QString &storedPath);

enum class Outcome {
    Resolved, // the object is as its row describes it, the second name gone
    Unowned, // no object row leads to the stored path: both files are garbage (the second name went)
    Later, // the index cannot be read now, the series is busy or a store is placing the file: try again soon
    Unknown, // a file could not be dealt with: try at a later pass
    Undecidable, // the index cannot tell whose file it is (StoredFileOwner): both kept
};

// Under the lock of the series of the object whose row leads to the stored
// path (found through the index, StoredFileOwner), taken as wait says: the
// original goes back over the stored path, or, when both names are still
// one file, the second name goes. The caller holds the garbage collector's
// lock (PathsInFlight) and has made sure that no store is placing the file.
Outcome resolve(int recordId, const QString &storedPath, ObjectSeriesLock::Wait wait);

// A copy under a name of earlier versions (StoragePaths::
// isUnrecordedReplacedFileName), under the garbage collector's lock: put back
// over its object's stored file when only the copy is what the object's row
// describes, else removed (an unreadable copy, or one of no indexed object,
// too). Later while a store is placing that object's file.
Outcome resolveUnrecorded(const QString &path, const PathsInFlight::CollectorLock &collectorLock,
                          ObjectSeriesLock::Wait wait);

} // namespace ReplacedFileRecovery
