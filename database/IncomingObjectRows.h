#pragma once

#include <QString>

class DicomObject;

// The index rows that one incoming object needs, written together.
namespace IncomingObjectRows {

// Which parent rows write() added (not found in the index).
struct Written
{
    bool newStudy = false;
    bool newSeries = false;
    // The object that an overwrite rewrites (its id set) is no longer
    // indexed: its rows were deleted since it was read (a removal of its
    // series or study committed). Nothing was written.
    bool objectGone = false;
};

// In one transaction on one connection: the study row when the study's id
// is -1, the series row with its status row when the series' id is -1 (each
// taken from the index instead when another store wrote it meanwhile), the
// series' flags reset when the series was found, and the object row (added
// when its id is -1, rewritten when overwrite is on). Either all of them are
// committed or none: on failure the records keep the ids they came with.
// journalRecordId: the placed file was recorded for the garbage collector
// before it was moved in (a crash before this commit leaves no stored file
// without its row); the record (DICOM_UNREMOVED_PATHS) goes in the same
// transaction. 0: nothing recorded. replacedFileBackup: the placement gave
// the file it replaced that second name (an overwrite): the record then comes
// to name it in the same transaction instead (garbage once committed; until
// then the record names the stored file, whose original is put back).
// Nothing is written either when a study or
// series row that another store wrote meanwhile gives the file another place
// (its date, patient ID or modality differ): the records then hold the stored
// values (their ids as they came), and the caller moves the file first.
// Rows are locked in the order a removal takes them (study, series, object):
// a found series is held (shared) before its flags are reset and an object
// added under it, and an overwrite holds the series and then the object row
// before it rewrites them (DicomObjectsDAO::lockForRewrite), so that a
// removal under way is waited for and never waits for this write in turn;
// rows deleted meanwhile write nothing (for an overwrite, written->objectGone).
bool write(DicomObject *object, bool overwrite, Written *written, int journalRecordId = 0,
           const QString &replacedFileBackup = QString());

// How writeUnderKnownParents ended.
enum class KnownParentsWrite {
    Added, // the object row is committed
    NotAdded, // nothing written: the object is stored already, or its parents changed
    Failed, // the database failed; nothing written
};

// The row of a new object (id -1) under a series and study kept from an
// earlier store (both ids set), with the series' flags reset: one statement
// and one commit on PostgreSQL; on MySQL too while the flags are clear, else
// one transaction for the row and the reset. The row is added
// only when no object of its SOP Instance UID is indexed and the parent rows
// still hold what the record says (DicomObjectsDAO::insertUnderKnownParents).
// A journal record (journalRecordId, as for write) goes with the row: in the
// same statement on PostgreSQL, in the same transaction on MySQL.
KnownParentsWrite writeUnderKnownParents(const DicomObject &object, int journalRecordId = 0);

} // namespace IncomingObjectRows
