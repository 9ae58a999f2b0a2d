/*
 * Writes, locks, removes and looks up the rows of DICOM_OBJECTS and lists the file paths that
 * belong to them. Functions that take a SqlConnection work on the caller's connection, so several
 * can be steps of one transaction; the others open a connection for a single statement. A
 * statement is prepared, bound and run through a helper that logs a failure, and its rows are then
 * read from the connection's query. In the lookups, locks and selections true means that the
 * statement ran, while an out parameter tells whether anything was found. Rows become object trees
 * through shared readers, which rely on the column aliases of the select texts here.
 */
#include "database/DicomObjectsDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/SqlConnection.h"

#include <memory>

using namespace DaoSupport;

namespace {

const QString noConnection = QStringLiteral(". Cannot open connection");
const QString notExecuted = QStringLiteral(". Can not execute query");

// Builds one log text out of prefix, operation and reason. The reasons begin with a full stop
// because they continue the operation's sentence: "Error updating DicomObject" with notExecuted
// gives "DicomObjectsDAO: Error updating DicomObject. Can not execute query".
QString failure(const char *operation, const QString &reason)
{
    return QStringLiteral("DicomObjectsDAO: ") + QLatin1String(operation) + reason;
}

const char *const selectingObject = "Error during selecting DicomObject";

// The shared lock of a parent row, as the foreign key of an inserted child
// row takes it: a removal (which locks the row for update) waits for it or
// has committed before it.
QString sharedRowLock(const SqlConnection &connection)
{
    // Either lock lasts until the transaction ends, so it protects nothing beyond its own
    // statement unless the caller has a transaction open. PostgreSQL's key share lock holds off a
    // delete or a key change but lets other updates of the row pass; MySQL's shared lock holds off
    // updates as well.
    return connection.isMySql() ? QStringLiteral(" LOCK IN SHARE MODE") : QStringLiteral(" FOR KEY SHARE");
}

// True means refused: the writing functions then return false before they prepare a statement. The
// UID is what the lookups find an object by, so a row without one could not be told from another
// such row.
bool refuseEmptyUid(const DicomObject &object)
{
    if (!object.sopInstanceUid.isEmpty())
        return false;
    LogRecord(LogLevel::Warn, LogCategory::Storage) << "DicomObjectsDAO: SOPInstanceUID can't be empty";
    return true;
}

// Binds the values that the insert and the update share.
void bindObjectValues(SqlConnection &connection, const DicomObject &object)
{
    // A statement that uses this needs these nine placeholders under exactly these names. The
    // transfer syntax is left to the callers because the inserts call it :transfer_syntax and the
    // updates :transfer_syntax_uid; row IDs are theirs to bind too.
    connection.bindValue(QStringLiteral(":sop_instance_uid"), object.sopInstanceUid);
    connection.bindValue(QStringLiteral(":sop_class_uid"), object.sopClassUid);
    connection.bindValue(QStringLiteral(":date"), object.date);
    connection.bindValue(QStringLiteral(":time"), object.time);
    connection.bindValue(QStringLiteral(":number"), object.number);
    connection.bindValue(QStringLiteral(":rows"), object.rows);
    connection.bindValue(QStringLiteral(":columns"), object.columns);
    connection.bindValue(QStringLiteral(":bits_allocated"), object.bitsAllocated);
    connection.bindValue(QStringLiteral(":number_of_frames"), object.numberOfFrames);
}

// The object columns that every object read fills the same way.
void readObjectColumns(const QSqlRecord &row, DicomObject *object)
{
    // SOP instance UID, object number and row IDs are not filled here, as the readers take them
    // from different places or in different forms. A NULL column ends up as an empty string or as
    // 0, so it cannot be told from a stored empty string or 0 afterwards.
    object->sopClassUid = row.value(QStringLiteral("SOP_CLASS_UID")).toString();
    object->transferSyntaxUid = row.value(QStringLiteral("TRANSFER_SYNTAX_UID")).toString();
    object->date = row.value(QStringLiteral("OBJECT_DATE")).toString();
    object->time = row.value(QStringLiteral("OBJECT_TIME")).toString();
    object->rows = row.value(QStringLiteral("DCM_ROWS")).toInt();
    object->columns = row.value(QStringLiteral("DCM_COLUMNS")).toInt();
    object->bitsAllocated = row.value(QStringLiteral("BITS_ALLOCATED")).toInt();
    object->numberOfFrames = row.value(QStringLiteral("NUMBER_OF_FRAMES")).toInt();
}

// Makes a new device for each row, even when many rows lie on the same one, so that no two object
// trees share a device and each can be freed without regard to the others.
DicomStorageDevice *deviceFromRow(const QSqlRecord &row)
{
    return new DicomStorageDevice(row.value(QStringLiteral("STORAGE_DEVICE_ID")).toInt(),
                                  row.value(QStringLiteral("STORAGE_PATH")).toString());
}

// The condition completes the WHERE of objectPathsSelectSql and must contain the placeholder; the
// value itself is bound, not written into the text. For series row 12 the condition is "d_ser.ID =
// :series_id" and 12 is bound to :series_id. Without a connection the list stays as it was.
bool selectPaths(const QString &condition, const QString &placeholder, const QVariant &value, const QString &startLine,
                 const char *connectionFailure, QStringList *paths)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure(connectionFailure, noConnection)))
        return false;
    connection.prepare(DicomObjectsDAO::objectPathsSelectSql().arg(condition));
    connection.bindValue(placeholder, value);
    trace(startLine);
    return DicomObjectsDAO::readObjectPaths(connection, paths);
}

} // namespace

namespace DicomObjectsDAO {

bool insert(const DicomObject &object)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during inserting DicomObject", noConnection)))
        return false;
    return insert(connection, object);
}

// Puts the row under the parents by their row IDs alone and does not check that they still have
// the values the caller knows; insertUnderKnownParents does that. The object is const and so does
// not learn its new row ID, which findObjectId can look up.
bool insert(SqlConnection &connection, const DicomObject &object)
{
    trace(QStringLiteral("DicomObjectsDAO: Inserting DicomObject"));
    if (refuseEmptyUid(object))
        return false;
    // Both pointers are followed for their IDs below, so a missing one has to end the call here.
    if (!object.series || !object.storageDevice) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "DicomObjectsDAO: Error during inserting DicomObject. Series or storage device is not set";
        return false;
    }
    // The ID is an SQL expression that depends on the driver. It goes into the text as %1 because
    // a bound parameter can only be a value, not an expression.
    connection.prepare(
        QStringLiteral("INSERT  INTO  DICOM_OBJECTS (ID,  SERIES_ID,  SOP_INSTANCE_UID,  SOP_CLASS_UID,  "
                       "TRANSFER_SYNTAX_UID,  OBJECT_DATE,  OBJECT_TIME,  OBJECT_NUMBER,  STORAGE_DEVICE_ID, DCM_ROWS, "
                       "DCM_COLUMNS, BITS_ALLOCATED, NUMBER_OF_FRAMES) VALUES ( %1, :series_id, :sop_instance_uid, "
                       ":sop_class_uid, :transfer_syntax, :date, :time, :number, :device_id, :rows, :columns, "
                       ":bits_allocated, :number_of_frames)")
            .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_OBJECTS"))));
    connection.bindValue(QStringLiteral(":series_id"), object.series->id);
    connection.bindValue(QStringLiteral(":transfer_syntax"), object.transferSyntaxUid);
    connection.bindValue(QStringLiteral(":device_id"), object.storageDevice->id);
    bindObjectValues(connection, object);
    // A second run would add a second row.
    return execOrLog(connection, failure("Error during inserting DicomObject", notExecuted),
                     SqlConnection::Retry::Never);
}

// Adds the object only while its series and study still have the IDs, UIDs, modality, date and PID
// the caller knows. The insert selects from the parent rows, so a mismatch, a stored UID or, with
// MustBeClear, a set flag yields no row to add. If the caller knows modality CT and the row now
// says MR, nothing is added: the result is true and *added is false. These cases are not told
// apart, and *added is reset first so that early returns leave it defined.
bool insertUnderKnownParents(SqlConnection &connection, const DicomObject &object, bool *added, ParentFlags flags,
                             int journalRecordId)
{
    *added = false;
    if (refuseEmptyUid(object))
        return false;
    const Series *series = object.series;
    // The study is needed here as well, unlike in insert, because its ID, UID, date and PID are
    // bound for the comparison.
    if (!series || !series->study || !object.storageDevice) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "DicomObjectsDAO: Error during inserting DicomObject. Series, study or storage device is not set";
        return false;
    }
    // A connection that is not MySQL is taken for PostgreSQL. The lock clause, the WITH statement,
    // the journal binding and the reading of the result all follow this one flag and have to
    // agree.
    const bool postgreSql = !connection.isMySql();
    // NULL and empty give the same path: compared as empty.
    const QString insert
        = QStringLiteral(
              "INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, TRANSFER_SYNTAX_UID, "
              "OBJECT_DATE, "
              "OBJECT_TIME, OBJECT_NUMBER, STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS, BITS_ALLOCATED, NUMBER_OF_FRAMES) "
              "SELECT %1, ser.ID, :sop_instance_uid, :sop_class_uid, :transfer_syntax, :date, :time, :number, "
              ":device_id, "
              ":rows, :columns, :bits_allocated, :number_of_frames FROM DICOM_SERIES ser INNER JOIN DICOM_STUDIES stud "
              "ON "
              "stud.ID = ser.STUDY_ID WHERE ser.ID = :series_id AND ser.SERIES_UID = :series_uid AND "
              "COALESCE(ser.SERIES_MODALITY, '') = :modality AND stud.ID = :study_id AND stud.STUDY_UID = :study_uid "
              "AND "
              "COALESCE(stud.STUDY_DATE, '') = :study_date AND COALESCE(stud.PID, '') = :pid AND NOT EXISTS (SELECT 1 "
              "FROM DICOM_OBJECTS d_obj WHERE d_obj.SOP_INSTANCE_UID = :stored_uid)%2")
              .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_OBJECTS")),
                   flags == ParentFlags::MustBeClear
                       ? QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM SERIES_STATUSES st WHERE st.SERIES_ID = "
                                        ":flags_series_id AND (st.UPLOADED <> 0 OR st.COMPRESSED <> 0))")
                       : QString())
        // The series row before anything else (the foreign key's check comes
        // last in the statement, after the status row's reset): in the order a
        // removal takes them. MySQL's insert takes it as it adds the row.
        + (postgreSql ? QStringLiteral(" FOR KEY SHARE OF ser") : QString());
    // PostgreSQL: one statement, so one round trip and one commit; the flags
    // are reset, and the placement's journal record removed, only when the
    // row was added.
    connection.prepare(postgreSql
                           ? QStringLiteral("WITH added AS (%1 RETURNING SERIES_ID), reset AS (UPDATE SERIES_STATUSES "
                                            "SET UPLOADED = 0, COMPRESSED = 0 WHERE SERIES_ID IN (SELECT SERIES_ID "
                                            "FROM added) AND (UPLOADED <> 0 OR COMPRESSED <> 0)), unjournaled AS "
                                            "(DELETE FROM DICOM_UNREMOVED_PATHS WHERE ID = :journal_record AND "
                                            "EXISTS (SELECT 1 FROM added)) SELECT COUNT(*) FROM added")
                                 .arg(insert)
                           : insert);
    // Qt binds a null string as SQL NULL, and a comparison with NULL is not true, so the parent
    // row would not be selected. With a null PID in the object and NULL in the row, this gives ''
    // = '' and the object can be added. The UIDs are bound as they are, so a null one matches no
    // parent.
    const auto text = [](const QString &value) { return value.isNull() ? QStringLiteral("") : value; };
    bindObjectValues(connection, object);
    connection.bindValue(QStringLiteral(":transfer_syntax"), object.transferSyntaxUid);
    connection.bindValue(QStringLiteral(":device_id"), object.storageDevice->id);
    connection.bindValue(QStringLiteral(":series_id"), series->id);
    connection.bindValue(QStringLiteral(":series_uid"), series->uid);
    connection.bindValue(QStringLiteral(":modality"), text(series->modality));
    connection.bindValue(QStringLiteral(":study_id"), series->study->id);
    connection.bindValue(QStringLiteral(":study_uid"), series->study->studyUid);
    connection.bindValue(QStringLiteral(":study_date"), text(series->study->studyDate));
    connection.bindValue(QStringLiteral(":pid"), text(series->study->pid));
    // The object's UID a second time: :sop_instance_uid is the value to store, :stored_uid the one
    // NOT EXISTS looks for. The check has no series condition, so the UID counts as stored under
    // whichever series it is found.
    connection.bindValue(QStringLiteral(":stored_uid"), object.sopInstanceUid);
    // This placeholder and the journal record's stand in the text only under these same
    // conditions, so text and bindings must be changed together.
    if (flags == ParentFlags::MustBeClear)
        connection.bindValue(QStringLiteral(":flags_series_id"), series->id);
    // On MySQL the statement is the insert alone: the status flags and the journal record stay as
    // they are, and journalRecordId has no effect.
    if (postgreSql)
        connection.bindValue(QStringLiteral(":journal_record"), journalRecordId);
    // Never run twice: a second run would find the row of the first and
    // report it as stored before.
    if (!execOrLog(connection, failure("Error during inserting DicomObject", notExecuted), SqlConnection::Retry::Never))
        return false;
    // The PostgreSQL statement ends in SELECT COUNT(*), which gives one row holding 1 when the
    // object was added and 0 when not. The MySQL insert has no result rows, so the number of rows
    // it added is asked for instead.
    QSqlQuery &query = connection.query();
    *added = postgreSql ? query.next() && query.value(0).toInt() > 0 : query.numRowsAffected() > 0;
    return true;
}

bool update(const DicomObject &object)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error updating DicomObject", noConnection)))
        return false;
    return update(connection, object);
}

// Finds the row by object.id, so the SOP instance UID itself may change. The series and the
// storage device are not written: the row stays under its parents. An ID without a row still gives
// true, since an update of no rows is not an error.
bool update(SqlConnection &connection, const DicomObject &object)
{
    debug(QStringLiteral("DicomObjectsDAO: Updating DicomObject ") + object.sopInstanceUid);
    if (refuseEmptyUid(object))
        return false;
    connection.prepare(QStringLiteral(
        "UPDATE DICOM_OBJECTS SET SOP_INSTANCE_UID = :sop_instance_uid, SOP_CLASS_UID = :sop_class_uid, "
        "TRANSFER_SYNTAX_UID = :transfer_syntax_uid, OBJECT_DATE = :date, OBJECT_TIME = :time, OBJECT_NUMBER = "
        ":number, DCM_ROWS = :rows, DCM_COLUMNS = :columns, BITS_ALLOCATED = :bits_allocated, NUMBER_OF_FRAMES = "
        ":number_of_frames WHERE ID = :id"));
    bindObjectValues(connection, object);
    connection.bindValue(QStringLiteral(":transfer_syntax_uid"), object.transferSyntaxUid);
    connection.bindValue(QStringLiteral(":id"), object.id);
    // Writing the same values twice does no harm.
    return timedExecOrLog(connection, QStringLiteral("DicomObjectsDAO: Updating DicomObject time: "), msec(),
                          failure("Error updating DicomObject", notExecuted), SqlConnection::Retry::Idempotent);
}

// Writes the object's row and points the journal record at the backup path together. Unlike
// update, it returns false also when the statement ran but wrote nothing, as when the record with
// journalRecordId is gone, so false does not by itself mean a database error.
bool updateReplacingFile(SqlConnection &connection, const DicomObject &object, int journalRecordId,
                         const QString &backupPath)
{
    debug(QStringLiteral("DicomObjectsDAO: Updating DicomObject ") + object.sopInstanceUid
          + QStringLiteral(" over the file it replaces"));
    if (refuseEmptyUid(object))
        return false;
    // One statement, so that the record's new path costs no round trip of
    // its own; the row is written only where the record is there.
    const QString columns = QStringLiteral(
        "%1SOP_INSTANCE_UID = :sop_instance_uid, %1SOP_CLASS_UID = :sop_class_uid, %1TRANSFER_SYNTAX_UID = "
        ":transfer_syntax_uid, %1OBJECT_DATE = :date, %1OBJECT_TIME = :time, %1OBJECT_NUMBER = :number, %1DCM_ROWS = "
        ":rows, %1DCM_COLUMNS = :columns, %1BITS_ALLOCATED = :bits_allocated, %1NUMBER_OF_FRAMES = :number_of_frames");
    // Two tables are joined, so the object's columns need the "d_obj." prefix: the ten %1 marks
    // are all replaced at once, giving for example d_obj.DCM_ROWS. The result then fills the
    // single %1 of this text. Without the journal record the join is empty and neither table
    // changes.
    if (connection.isMySql()) {
        connection.prepare(QStringLiteral("UPDATE DICOM_OBJECTS d_obj JOIN DICOM_UNREMOVED_PATHS journal ON journal.ID "
                                          "= :record SET journal.PATH = :backup, %1 WHERE d_obj.ID = :id")
                               .arg(columns.arg(QStringLiteral("d_obj."))));
    } else {
        // PostgreSQL does not accept a table alias before a column in SET, so the prefix is empty
        // here. RETURNING passes on the record's ID; when no record matched, repointed is empty,
        // EXISTS fails and the object's row is left alone.
        connection.prepare(QStringLiteral("WITH repointed AS (UPDATE DICOM_UNREMOVED_PATHS SET PATH = :backup WHERE ID "
                                          "= :record RETURNING ID) UPDATE DICOM_OBJECTS SET %1 WHERE ID = :id AND "
                                          "EXISTS (SELECT 1 FROM repointed)")
                               .arg(columns.arg(QString())));
    }
    bindObjectValues(connection, object);
    connection.bindValue(QStringLiteral(":transfer_syntax_uid"), object.transferSyntaxUid);
    connection.bindValue(QStringLiteral(":id"), object.id);
    connection.bindValue(QStringLiteral(":record"), journalRecordId);
    connection.bindValue(QStringLiteral(":backup"), backupPath);
    // Not repeated, because on MySQL a second run after a first that took effect would find every
    // value already in place, count 0 changed rows and be taken for a missing record.
    if (!timedExecOrLog(connection, QStringLiteral("DicomObjectsDAO: Updating DicomObject time: "), msec(),
                        failure("Error updating DicomObject", notExecuted), SqlConnection::Retry::Never))
        return false;
    // MySQL counts the rows changed: the record's path always is.
    return connection.query().numRowsAffected() > 0;
}

// The same lock as lockSeriesShared, with its own trace line. Taken in the transaction that adds
// the object, it keeps the series row from being removed before the object's row is in.
bool lockSeriesForNewObject(SqlConnection &connection, int seriesId, bool *held)
{
    trace(QStringLiteral("DicomObjectsDAO: Locking series ") + QString::number(seriesId)
          + QStringLiteral(" for a new object"));
    return lockSeriesShared(connection, seriesId, held);
}

// True with *held false means that the statement ran but the series row no longer exists. Callers
// have to look at both, since only *held tells that there is a row to rely on. The lock belongs to
// the open transaction, so a repeat outside it would hold nothing for the caller.
bool lockSeriesShared(SqlConnection &connection, int seriesId, bool *held)
{
    *held = false;
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID = :id") + sharedRowLock(connection));
    connection.bindValue(QStringLiteral(":id"), seriesId);
    if (!execOrLog(connection, failure("Error locking the series of a DicomObject", notExecuted),
                   SqlConnection::Retry::Never))
        return false;
    *held = connection.query().next();
    // Ends only the reading of the result, so that the connection is free for the next statement;
    // the row lock stays until the transaction ends.
    connection.query().finish();
    return true;
}

// Locks the series row and then the object row, and sets *held only when both are there. The
// pointer now may be null; if it is given, it is written only when *held is true, so the caller
// must not read it otherwise.
bool lockForRewrite(SqlConnection &connection, const DicomObject &object, bool *held, ObjectRowValues *now)
{
    *held = false;
    trace(QStringLiteral("DicomObjectsDAO: Locking DicomObject ") + object.sopInstanceUid
          + QStringLiteral(" with its series for its rewrite"));
    const QString lockFailure = failure("Error locking DicomObject", notExecuted);
    // The series row first, shared (stores adding objects to the series,
    // whose foreign keys take the same, go on meanwhile); a locking read of
    // the outer table only, not of the object row the condition reads.
    connection.prepare(QStringLiteral("SELECT d_ser.ID FROM DICOM_SERIES d_ser WHERE d_ser.ID IN (SELECT "
                                      "d_obj.SERIES_ID FROM DICOM_OBJECTS d_obj WHERE d_obj.ID = :id)")
                       + sharedRowLock(connection));
    connection.bindValue(QStringLiteral(":id"), object.id);
    if (!execOrLog(connection, lockFailure, SqlConnection::Retry::Never))
        return false;
    // The ID that the first lock was taken on, kept for the second statement. -1 marks that no row
    // came back, because the object or its series is gone.
    const int seriesId = connection.query().next() ? connection.query().value(0).toInt() : -1;
    connection.query().finish();
    // A vanished object is an answer and not a failure, hence true, with *held still false.
    if (seriesId < 0)
        return true;
    // Then the object row, as its update would lock it, with its values
    // when the caller compares them with those it read.
    connection.prepare((now ? QStringLiteral("SELECT ID, SERIES_ID, STORAGE_DEVICE_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                                             "TRANSFER_SYNTAX_UID, OBJECT_DATE, OBJECT_TIME, OBJECT_NUMBER, DCM_ROWS, "
                                             "DCM_COLUMNS, BITS_ALLOCATED, NUMBER_OF_FRAMES")
                            : QStringLiteral("SELECT ID"))
                       + QStringLiteral(" FROM DICOM_OBJECTS WHERE ID = :id AND SERIES_ID = :series_id")
                       + (connection.isMySql() ? QStringLiteral(" FOR UPDATE") : QStringLiteral(" FOR NO KEY UPDATE")));
    connection.bindValue(QStringLiteral(":id"), object.id);
    // The object must still be in the series just locked. If object 5 was read in series 12 and
    // has moved to series 13 before this statement, no row matches and *held becomes false, rather
    // than the object being held under a series that is not locked.
    connection.bindValue(QStringLiteral(":series_id"), seriesId);
    if (!execOrLog(connection, lockFailure, SqlConnection::Retry::Never))
        return false;
    QSqlQuery &query = connection.query();
    *held = query.next();
    if (*held && now) {
        const QSqlRecord row = query.record();
        // A carrier without a series, used only to send the shared columns through
        // readObjectColumns. The assignment from it replaces the whole of *now, so the IDs, the
        // UID and the number, which that reader does not fill, have to be set after it.
        auto temporary = std::make_unique<DicomObject>(nullptr);
        readObjectColumns(row, temporary.get());
        *now = ObjectRowValues::of(*temporary);
        now->id = row.value(QStringLiteral("ID")).toInt();
        now->seriesId = row.value(QStringLiteral("SERIES_ID")).toInt();
        now->storageDeviceId = row.value(QStringLiteral("STORAGE_DEVICE_ID")).toInt();
        now->sopInstanceUid = row.value(QStringLiteral("SOP_INSTANCE_UID")).toString();
        // Kept as stored and not turned into decimal as in selectObjectBySopInstanceUid: a NULL
        // number stays empty here, while the decimal form would make it "0" and hide a difference
        // in a comparison.
        now->number = row.value(QStringLiteral("OBJECT_NUMBER")).toString();
    }
    query.finish();
    return true;
}

// Deletes the row alone and does not touch the file. The path is put together from the row and its
// parents, so a caller that needs it has to read it first. The delete may be repeated, since a
// second run finds nothing left to remove.
bool removeBySopInstanceUid(const QString &sopInstanceUid)
{
    return changeOneValue(QStringLiteral("DicomObjectsDAO: Removing Object for InstanceUID ") + sopInstanceUid,
                          failure("Error during removing Object", noConnection),
                          { QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = :instance_uid"),
                            QStringLiteral(":instance_uid"), sopInstanceUid,
                            QStringLiteral("DicomObjectsDAO: Removing Object time "), QString(),
                            failure("Error during removing Object", notExecuted), SqlConnection::Retry::Idempotent });
}

// Takes every object row of the device in one statement, whatever its series or study; the series
// and study rows are not deleted by it. selectPathsByStorage finds files through these rows, so it
// has to run before this.
bool removeByStorage(int storageDeviceId)
{
    return changeOneValue(
        QString(), failure("Error during remove DicomObjects by Storage", noConnection),
        { QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE STORAGE_DEVICE_ID = :id"), QStringLiteral(":id"),
          storageDeviceId, QStringLiteral("DicomObjectsDAO: Remove DicomObjects by Storage time: "), msec(),
          failure("Error during remove DicomObjects by Storage", notExecuted), SqlConnection::Retry::Idempotent });
}

// -1 stands for no such object. It is set before the lookup begins, so that *id has a defined
// value when no connection can be opened.
bool findObjectId(const QString &sopInstanceUid, int *id)
{
    *id = -1;
    return lookUpInteger(QStringLiteral("DicomObjectsDAO: find Object ID with UID ") + sopInstanceUid,
                         failure("Error during checking Object", noConnection),
                         { QStringLiteral("SELECT ID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = :uid"),
                           QStringLiteral(":uid"), sopInstanceUid,
                           QStringLiteral("DicomObjectsDAO: Checking object time: "), msec(),
                           failure("Error during checking Object", notExecuted) },
                         -1, id);
}

// COUNT gives a row even when nothing matches, so an unknown series ID yields 0 just as a series
// without objects does. *count is not set here before the lookup.
bool countObjectsOfSeries(int seriesId, int *count)
{
    return lookUpInteger(QString(), failure("Error during selecting count of DicomObjects", noConnection),
                         { QStringLiteral("SELECT COUNT(*) AS OBJECTS_COUNT FROM DICOM_OBJECTS WHERE SERIES_ID = :id"),
                           QStringLiteral(":id"), seriesId, QString(), QString(),
                           failure("Error during selecting count of DicomObjects", notExecuted) },
                         0, count);
}

// Uses the same condition as removeByStorage, so it counts the rows which that call would delete
// at this moment.
bool countObjectsOfStorage(int storageDeviceId, int *count)
{
    return lookUpInteger(
        QString(), failure("Error during selecting count of DicomObjects by Storage", noConnection),
        { QStringLiteral("SELECT COUNT(*) AS OBJECTS_COUNT FROM DICOM_OBJECTS WHERE STORAGE_DEVICE_ID = :id"),
          QStringLiteral(":id"), storageDeviceId, QString(), QString(),
          failure("Error during selecting count of DicomObjects by Storage", notExecuted) },
        0, count);
}

// A light read: the series carries only its row ID and there is no study, so the values that
// readObjectPaths fills in before it asks for a path are absent. Use selectObject where those are
// needed. The caller owns the new object.
bool selectObjectBySopInstanceUid(const QString &sopInstanceUid, DicomObject **object)
{
    trace(QStringLiteral("DicomObjectsDAO: Selecting DicomObject for sopInstanceUID ") + sopInstanceUid);
    SqlConnection connection;
    if (!checkConnection(connection, failure(selectingObject, noConnection)))
        return false;
    if (!execOneValue(
            connection,
            { QStringLiteral(
                  "SELECT  d_obj.ID AS ID,  d_obj.SERIES_ID AS SERIES_ID,  d_obj.SOP_CLASS_UID AS SOP_CLASS_UID,  "
                  "d_obj.TRANSFER_SYNTAX_UID AS TRANSFER_SYNTAX_UID,  d_obj.OBJECT_DATE AS OBJECT_DATE,  "
                  "d_obj.OBJECT_TIME AS OBJECT_TIME,  d_obj.OBJECT_NUMBER AS OBJECT_NUMBER,  d_obj.DCM_ROWS AS "
                  "DCM_ROWS,  d_obj.DCM_COLUMNS AS DCM_COLUMNS,  d_obj.BITS_ALLOCATED AS BITS_ALLOCATED,  "
                  "d_obj.NUMBER_OF_FRAMES AS NUMBER_OF_FRAMES,  d_obj.STORAGE_DEVICE_ID AS STORAGE_DEVICE_ID,  "
                  "dsd.STORAGE_PATH AS STORAGE_PATH FROM DICOM_OBJECTS d_obj INNER JOIN DICOM_STORAGE_DEVICES dsd "
                  "ON d_obj.STORAGE_DEVICE_ID = dsd.ID WHERE d_obj.SOP_INSTANCE_UID = :sop_instance_uid"),
              QStringLiteral(":sop_instance_uid"), sopInstanceUid,
              QStringLiteral("DicomObjectsDAO: Selecting DicomObject time: "), msec(),
              failure(selectingObject, notExecuted) }))
        return false;
    QSqlQuery &query = connection.query();
    // No such object is not a failure, and *object is left untouched. The caller has to set it to
    // null beforehand to tell this case from a found one.
    if (!query.next())
        return true;
    const QSqlRecord row = query.record();
    auto *found = new DicomObject(new Series(row.value(QStringLiteral("SERIES_ID")).toInt()));
    found->id = row.value(QStringLiteral("ID")).toInt();
    // The statement does not select the UID, as it is the value searched for.
    found->sopInstanceUid = sopInstanceUid;
    readObjectColumns(row, found);
    // Goes through an integer, so a NULL number or one that is not numeric becomes "0".
    found->number = QString::number(row.value(QStringLiteral("OBJECT_NUMBER")).toInt());
    found->storageDevice = deviceFromRow(row);
    *object = found;
    return true;
}

// Reads the object with its series, study and storage device. When no row matches, the result is
// true and *object keeps what it held before; a found object replaces and releases that.
bool selectObject(const QString &sopInstanceUid, std::shared_ptr<DicomObject> *object, const QString &seriesUid,
                  const QString &studyUid)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting dicom object with full path", noConnection)))
        return false;
    // The parents are checked only when both UIDs are given. With a series UID but an empty study
    // UID, the series UID is ignored and the SOP instance UID alone decides.
    const bool withParents = !seriesUid.isEmpty() && !studyUid.isEmpty();
    const QString where = QStringLiteral("WHERE d_obj.SOP_INSTANCE_UID = :sop_instance_uid %1")
                              .arg(withParents ? QStringLiteral(" AND d_ser.SERIES_UID = :series_uid AND "
                                                                "d_stud.STUDY_UID = :study_uid")
                                               : QString());
    // All three marks have to be filled, even with empty text, or a literal %2 or %3 would remain
    // in the statement. One object needs neither an order nor a page.
    connection.prepare(objectsSelectSql().arg(where, QString(), QString()));
    connection.bindValue(QStringLiteral(":sop_instance_uid"), sopInstanceUid);
    if (withParents) {
        connection.bindValue(QStringLiteral(":series_uid"), seriesUid);
        connection.bindValue(QStringLiteral(":study_uid"), studyUid);
    }
    trace(QStringLiteral("DicomObjectsDAO: Selecting DicomObject for objectUID ") + sopInstanceUid
          + QStringLiteral(", seriesUID ") + seriesUid + QStringLiteral(", studyUID ") + studyUid);
    if (!timedExecOrLog(connection, QStringLiteral("DicomObjectsDAO: Selecting dicom object with full path time: "),
                        msec(), failure(selectingObject, notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    if (query.next())
        object->reset(objectFromObjectsRow(query.record(), true));
    return true;
}

bool selectPathsByStorage(int storageDeviceId, QStringList *paths)
{
    return selectPaths(QStringLiteral("dsd.ID = :storage_id"), QStringLiteral(":storage_id"), storageDeviceId,
                       QStringLiteral("DicomObjectsDAO: Selecting DicomObject paths for StorageID ")
                           + QString::number(storageDeviceId),
                       "Error during selecting DicomObjects paths by storage", paths);
}

bool selectPathsByStudyUid(const QString &studyUid, QStringList *paths)
{
    return selectPaths(QStringLiteral("d_stud.STUDY_UID = :study_uid"), QStringLiteral(":study_uid"), studyUid,
                       QStringLiteral("DicomObjectsDAO: Selecting DicomObject path for StudyUID ") + studyUid,
                       "Error during selecting DicomObjects paths by study", paths);
}

bool selectPathsBySeriesId(int seriesId, QStringList *paths)
{
    return selectPaths(QStringLiteral("d_ser.ID = :series_id"), QStringLiteral(":series_id"), seriesId,
                       QStringLiteral("DicomObjectsDAO: Selecting DicomObject paths for SeriesID ")
                           + QString::number(seriesId),
                       "Error during selecting DicomObject paths by series ID", paths);
}

bool selectPathsBySeriesUid(const QString &seriesUid, QStringList *paths)
{
    return selectPaths(QStringLiteral("d_ser.SERIES_UID = :series_uid"), QStringLiteral(":series_uid"), seriesUid,
                       QStringLiteral("DicomObjectsDAO: Selecting DicomObject paths for SeriesUID ") + seriesUid,
                       "Error during selecting DicomObject paths by Series UID", paths);
}

// Expects a statement already prepared and bound on the connection, with the column aliases of
// objectPathsSelectSql. Paths are appended after what the list holds, in the order the database
// returns them. With a null list the rows are read but nothing is kept.
bool readObjectPaths(SqlConnection &connection, QStringList *paths)
{
    if (!timedExecOrLog(connection, QStringLiteral("DicomObjectsDAO: Selecting DicomObject paths time: "), msec(),
                        failure(selectingObject, notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next()) {
        // A small tree per row, freed before the next one.
        const QSqlRecord row = query.record();
        // The tree gets just the values selected for the path, and insertUnderKnownParents
        // compares the same parent values. If filePath comes to use another one, it has to be
        // added to the select text and here, or the path is built from an empty field.
        auto *study = new Study;
        study->studyUid = row.value(QStringLiteral("STUDY_UID")).toString();
        study->studyDate = row.value(QStringLiteral("STUDY_DATE")).toString();
        study->pid = row.value(QStringLiteral("PID")).toString();
        auto *series = new Series(study);
        series->modality = row.value(QStringLiteral("SERIES_MODALITY")).toString();
        series->uid = row.value(QStringLiteral("SERIES_UID")).toString();
        DicomObject object(series);
        object.sopInstanceUid = row.value(QStringLiteral("SOP_INSTANCE_UID")).toString();
        object.storageDevice = deviceFromRow(row);
        if (paths)
            paths->append(object.filePath());
    }
    return true;
}

// %1 takes a condition without the word WHERE, which may use the aliases d_obj, d_ser, d_stud and
// dsd. The joins are inner ones, so an object whose series, study or device row is missing is left
// out. Filling the mark gives a new string; the shared text stays unchanged.
const QString &objectPathsSelectSql()
{
    static const QString text = QStringLiteral(
        "SELECT d_stud.STUDY_UID AS STUDY_UID, d_stud.STUDY_DATE AS STUDY_DATE, d_stud.PID AS PID, "
        "d_ser.SERIES_MODALITY AS SERIES_MODALITY, d_ser.SERIES_UID AS SERIES_UID, d_obj.SOP_INSTANCE_UID AS "
        "SOP_INSTANCE_UID, d_obj.STORAGE_DEVICE_ID AS STORAGE_DEVICE_ID, dsd.STORAGE_PATH AS STORAGE_PATH FROM "
        "DICOM_OBJECTS d_obj INNER JOIN DICOM_STORAGE_DEVICES dsd ON d_obj.STORAGE_DEVICE_ID = dsd.ID INNER JOIN "
        "DICOM_SERIES d_ser ON d_obj.SERIES_ID = d_ser.ID INNER JOIN DICOM_STUDIES d_stud ON d_ser.STUDY_ID = "
        "d_stud.ID WHERE %1");
    return text;
}

// Here %1 takes the whole clause with its WHERE, unlike in objectPathsSelectSql, and %2 and %3
// take what follows it. The IDs are renamed to STUDY_ID, SERIES_ID and OBJECT_ID because the
// joined tables each have an ID column; objectFromObjectsRow reads by these names, so the two must
// change together.
const QString &objectsSelectSql()
{
    static const QString text = QStringLiteral(
        "SELECT  d_stud.ID AS STUDY_ID,  d_stud.STUDY_UID AS STUDY_UID,  d_stud.STUDY_DATE AS STUDY_DATE,  d_stud.PID "
        "AS PID,  d_ser.ID AS SERIES_ID,  d_ser.SERIES_DESCRIPTION AS SERIES_DESCRIPTION,  d_ser.SERIES_MODALITY AS "
        "SERIES_MODALITY,  d_ser.SERIES_UID AS SERIES_UID,  d_ser.SERIES_NUMBER AS SERIES_NUMBER,  d_obj.ID AS "
        "OBJECT_ID,  d_obj.SOP_INSTANCE_UID AS SOP_INSTANCE_UID,  d_obj.SOP_CLASS_UID AS SOP_CLASS_UID,  "
        "d_obj.TRANSFER_SYNTAX_UID AS TRANSFER_SYNTAX_UID,  d_obj.OBJECT_DATE AS OBJECT_DATE,  d_obj.OBJECT_TIME AS "
        "OBJECT_TIME,  d_obj.OBJECT_NUMBER AS OBJECT_NUMBER,  d_obj.DCM_ROWS AS DCM_ROWS,  d_obj.DCM_COLUMNS AS "
        "DCM_COLUMNS,  d_obj.BITS_ALLOCATED AS BITS_ALLOCATED,  d_obj.NUMBER_OF_FRAMES AS NUMBER_OF_FRAMES,  "
        "d_obj.STORAGE_DEVICE_ID AS STORAGE_DEVICE_ID,  dsd.STORAGE_PATH AS STORAGE_PATH FROM DICOM_OBJECTS d_obj "
        "INNER JOIN DICOM_STORAGE_DEVICES dsd ON d_obj.STORAGE_DEVICE_ID = dsd.ID INNER JOIN DICOM_SERIES d_ser ON "
        "d_obj.SERIES_ID = d_ser.ID INNER JOIN DICOM_STUDIES d_stud ON d_ser.STUDY_ID = d_stud.ID %1 %2 %3");
    return text;
}

// Builds a new tree from the study down to the object and gives it to the caller, who must free
// it. The row needs the aliases of objectsSelectSql; extra columns do no harm, since values are
// read by name.
DicomObject *objectFromObjectsRow(const QSqlRecord &row, bool numberInDecimal)
{
    auto *study = new Study(row.value(QStringLiteral("STUDY_ID")).toInt());
    study->studyUid = row.value(QStringLiteral("STUDY_UID")).toString();
    study->studyDate = row.value(QStringLiteral("STUDY_DATE")).toString();
    study->pid = row.value(QStringLiteral("PID")).toString();
    auto *series = new Series(study);
    series->id = row.value(QStringLiteral("SERIES_ID")).toInt();
    series->description = row.value(QStringLiteral("SERIES_DESCRIPTION")).toString();
    series->modality = row.value(QStringLiteral("SERIES_MODALITY")).toString();
    series->uid = row.value(QStringLiteral("SERIES_UID")).toString();
    series->number = QString::number(row.value(QStringLiteral("SERIES_NUMBER")).toInt());
    auto *object = new DicomObject(series);
    object->id = row.value(QStringLiteral("OBJECT_ID")).toInt();
    object->sopInstanceUid = row.value(QStringLiteral("SOP_INSTANCE_UID")).toString();
    readObjectColumns(row, object);
    const QVariant number = row.value(QStringLiteral("OBJECT_NUMBER"));
    // For a NULL number the decimal form is "0" and the stored form is empty. A number stored as
    // the text "007" would come out as "7" or "007".
    object->number = numberInDecimal ? QString::number(number.toInt()) : number.toString();
    object->storageDevice = deviceFromRow(row);
    return object;
}

} // namespace DicomObjectsDAO
