#pragma once

#include "database/PathsInFlight.h"

#include <QMap>
#include <QString>

// Removal of a study or a series from the index together with its stored
// files, leaving no orphan row and no orphan file.
//
// One transaction locks the study row and its series rows (a store into
// them waits and then fails), reads the paths of the objects it is about to
// delete, moves each file aside on its device (a new file stored under the
// same path later is never touched by this removal), deletes the rows and
// commits; when the commit fails the files are moved back. Each aside name is
// recorded in DICOM_UNREMOVED_PATHS before its file moves, in a record of its
// own: after a crash before the commit, the garbage collector finds the file
// under that name while a row still names the original path, and puts it back
// (restoreAside); after the commit it is garbage. The caller removes the
// recorded files (removeRecordedFiles) and their entries; what it cannot
// remove stays recorded for the garbage collector. A removal whose
// transaction fails for a cause that passes (a deadlock victim, a lock not
// had in time, a lost connection: DatabaseErrors) is run again, a few times
// at most, before it reports the failure; an aside file that a failed run
// cannot move back (a store has put a file at its place since) keeps its
// record for the garbage collector's short retry (RecordsLeftForLater).
// Rows are locked study, then series, then object, as every other path
// takes them (DicomObjectsDAO.h). What an interrupted
// re-encoding left beside a stored file (StoragePaths) goes with it, and so
// does the file of an object missing at its place that lies in a folder of
// the same study under another date of its device (recorded, not moved, in
// the transaction that deletes the rows).
//
// The garbage collector puts an aside file back only under the lock of its
// series row, taken without waiting: a removal under way holds that lock, so
// a removal begun again after a crash never commits while a file it did not
// see is being put back.
struct IndexRemoval
{
    // What an aside name adds to the original path, before a random part.
    static constexpr const char *kAsideMarker = ".removed-";

    enum Outcome { Removed, NotFound, Failed };
    Outcome outcome = Failed;
    // DICOM_UNREMOVED_PATHS entry id -> the file's name on disk.
    QMap<int, QString> recordedFiles;
};

namespace StudyDAO {
// Deletes the study with its series and objects.
IndexRemoval removeWithFiles(const QString &studyUid);
} // namespace StudyDAO

namespace SeriesDAO {
// Deletes the series with its objects, and its study when no series is
// left. With studyUid set, a series of another study counts as not found.
IndexRemoval removeWithFiles(const QString &seriesUid, const QString &studyUid);
// Deletes the series with that row id the same way, but only when it still
// meets the condition (SQL over SERIES_STATUSES, e.g. "UPLOADED = 1";
// empty: always), checked under the row locks: a series that changed since
// it was selected counts as not found. Also removes the paths' entries of
// DICOM_UNREMOVED_PATHS for the files it then deletes (removeRecordedFiles).
IndexRemoval removeSelectedWithFiles(int seriesId, const QString &stillSelected);
} // namespace SeriesDAO

// Removes the recorded files of a removal and the entries of those removed,
// then the folders (study, patient, date) they leave empty inside their
// storage device's folder; an entry stays for the garbage collector when its
// file cannot go. A file that an object row leads to again stays, and its
// entry goes; one that a store is placing, or that the index cannot tell
// about, stays with its entry for the garbage collector (checkRecordedFile).
void removeRecordedFiles(const QMap<int, QString> &recordedFiles);

// The path a name that a removal or a re-encoding gives what it leaves
// beside a stored file stands for: the original path of a removal's aside
// name, the stored file of a re-encoding's backup or staging name; empty for
// any other name. Such a name may be an object's own stored path as well (a
// UID may end in ".bak.bak"): whether it is, the index tells (StoredFileOwner).
QString originalOfLeftover(const QString &path);

// What may be done with a file recorded in DICOM_UNREMOVED_PATHS, decided
// under the collector's lock (held until the file is dealt with, so that no
// store can begin to place a file there meanwhile) on the object row that
// leads to it, found through the index (StoredFileOwner).
enum class RecordedFile {
    Garbage, // no object row leads to it: it may go
    Indexed, // an object row leads to it: it stays, the record is stale
    InFlight, // a store is placing a file there: it stays
    Unknown, // the index cannot be read: leave it and its record
    Undecidable, // the index cannot tell (StoredFileOwner): it stays
};
RecordedFile checkRecordedFile(const QString &path, const PathsInFlight::CollectorLock &lock);

// A recorded path that may be a removal's aside name, as the garbage
// collector finds it (under its lock). An aside file whose original path an
// object row still names belongs to a removal that never committed: it is
// put back there, unless that object has been stored anew since (with
// overwrite_image on, a store puts a file where none is): the newer file
// stays, the aside copy is garbage.
enum class AsideFile {
    NotAside, // not an aside name
    Restored, // put back at its original path: the record may go
    Garbage, // its removal committed, or its object was stored anew since: the file may go
    Later, // the index cannot be read, the series is busy or a store is placing the object's file: leave it and
           // its record, try again soon
    Unknown, // it cannot be put back now: leave it and its record
    Undecidable, // the index cannot tell whose it is (StoredFileOwner): it stays
};
AsideFile restoreAside(const QString &path, const PathsInFlight::CollectorLock &lock);
