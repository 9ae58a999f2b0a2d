#pragma once

#include "database/DicomObject.h"
#include "database/StoredObjectState.h"

#include <QSqlRecord>
#include <QString>
#include <QStringList>

#include <memory>

class SqlConnection;

// The object rows of the archive index (DICOM_OBJECTS): one row per stored
// DICOM instance, pointing to its series row and to the storage device that
// holds its file. Every operation takes its own pooled connection, logs its
// failures and reports them in its result.
//
// Objects handed out are new record trees owned by the caller: the object
// owns its series (which owns its study) and its storage device. Only the
// fields a read names are filled. Out lists are appended to, never cleared.
//
// The selections of many objects for retrieval and search belong to the same
// namespace and are declared with them; they share the object statement below.
namespace DicomObjectsDAO {

// Adds the object (its series and storage device must be set). The new row's
// ID is not read back: look it up with findObjectId when needed.
bool insert(const DicomObject &object);
// Rewrites the row with the record's id; its series and device stay.
bool update(const DicomObject &object);
// The same two on the caller's connection (inside its transaction).
bool insert(SqlConnection &connection, const DicomObject &object);
bool update(SqlConnection &connection, const DicomObject &object);
// Rewrites the row of an object whose stored file an overwrite replaced and,
// in the same statement, makes the placement's journal record (the entry
// journalRecordId of DICOM_UNREMOVED_PATHS, which names the stored file
// until then) name backupPath, the replaced file's second name: committed
// with the row, the record tells that the second name is garbage; not
// committed, that the original is to be put back. False (nothing written)
// when the statement failed or the record is gone.
bool updateReplacingFile(SqlConnection &connection, const DicomObject &object, int journalRecordId,
                         const QString &backupPath);
// Row locks taken in the caller's transaction before its writes, held until
// it ends, in the order every path that locks index rows takes them: study,
// then series, then object. A removal, which locks its study and series rows
// for update before it moves the files aside and deletes the rows (with
// their status rows and objects), then either waits for the transaction or
// has committed before it; never the two waiting for each other.
// Before a new object row under a known series (and before the series'
// flags are reset): that series row, shared, as the new row's foreign key
// holds it. *held: false when the row is gone.
bool lockSeriesForNewObject(SqlConnection &connection, int seriesId, bool *held);
// The same lock before a task writes a flag of the series (its status row)
// from what it read of the series' objects.
bool lockSeriesShared(SqlConnection &connection, int seriesId, bool *held);
// Before a rewrite of the object's row: its series row (shared), then the
// object row (for update). *held: false when either row is gone (deleted
// since the object was read). False when a statement failed. now: the
// values the locked row holds, for a caller that writes from what it read
// earlier and must first see that the row still holds that.
bool lockForRewrite(SqlConnection &connection, const DicomObject &object, bool *held, ObjectRowValues *now = nullptr);
// Adds the object under the series and study its record names (both with
// their ids) in one statement, only when no row has its SOP Instance UID yet
// and the series and study rows still hold the ids, UIDs and the values its
// file path is made of. On PostgreSQL the same statement resets the series'
// uploaded and compressed flags when it adds the row; on MySQL the caller
// does (SeriesDAO::resetFlagsOfSeries) in its transaction. With
// ParentFlags::MustBeClear the row is added only while those flags are clear,
// so that the statement alone is the whole write. *added: whether the row was
// added. False when the statement failed.
enum class ParentFlags { AnyValue, MustBeClear };
// journalRecordId (PostgreSQL only): a DICOM_UNREMOVED_PATHS entry that the
// same statement removes when it adds the row; 0 for none.
bool insertUnderKnownParents(SqlConnection &connection, const DicomObject &object, bool *added,
                             ParentFlags flags = ParentFlags::AnyValue, int journalRecordId = 0);
// Deletes every row with the UID.
bool removeBySopInstanceUid(const QString &sopInstanceUid);
// Deletes every object row of the storage device.
bool removeByStorage(int storageDeviceId);

// *id: -1 when there is no such object (also when the query failed).
bool findObjectId(const QString &sopInstanceUid, int *id);
// *count: the object rows of the series.
bool countObjectsOfSeries(int seriesId, int *count);
// *count: the object rows stored on the storage device.
bool countObjectsOfStorage(int storageDeviceId, int *count);

// The object with its storage device and a series that holds only its id
// (enough to tell whether and where an object is stored, not for its path);
// *object is set only when a row comes back.
bool selectObjectBySopInstanceUid(const QString &sopInstanceUid, DicomObject **object);
// The object with its series, study and storage device, enough for its file
// path. With both the series and the study UID given, the object must belong
// to them; otherwise the SOP instance UID alone decides. *object is replaced
// only when a row comes back.
bool selectObject(const QString &sopInstanceUid, std::shared_ptr<DicomObject> *object, const QString &seriesUid,
                  const QString &studyUid);

// File paths of the objects on a storage device, of a study or of a series.
bool selectPathsByStorage(int storageDeviceId, QStringList *paths);
bool selectPathsByStudyUid(const QString &studyUid, QStringList *paths);
bool selectPathsBySeriesId(int seriesId, QStringList *paths);
bool selectPathsBySeriesUid(const QString &seriesUid, QStringList *paths);
// Runs the path statement prepared and bound on the connection and appends
// the file path of every row.
bool readObjectPaths(SqlConnection &connection, QStringList *paths);
// The path statement; %1 is the condition.
const QString &objectPathsSelectSql();

// The object statement over objects, storage devices, series and studies
// (aliases d_obj, dsd, d_ser, d_stud) with %1 the WHERE text, %2 the ORDER BY
// text and %3 the LIMIT text, each possibly empty.
const QString &objectsSelectSql();
// A new object tree from a row of the object statement: the study, series and
// object columns with the object number as stored (numberInDecimal false) or
// read as an integer and written in decimal, and the storage device.
DicomObject *objectFromObjectsRow(const QSqlRecord &row, bool numberInDecimal);

} // namespace DicomObjectsDAO
