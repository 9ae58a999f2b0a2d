/*
 * Stores, finds, updates and deletes the rows of DICOM_SERIES, and writes and reads their flags in
 * SERIES_STATUSES. The searches build their SQL for the dialect of the open connection, bind their
 * values by position and turn each row into a Series with a Study of its own, which the caller
 * then has to delete. The other statements bind named placeholders. A new series needs two rows,
 * its own and a status row, so both are written in one transaction, either opened here or held by
 * the caller. Failures are logged and come back as false, 0 or -1.
 */
#include "database/SeriesDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/IndexGeneration.h"
#include "database/SearchConditions.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"

#include <QSqlRecord>

#include <functional>

using namespace DaoSupport;

namespace {

// These reasons are glued directly behind an operation text by failure(), which is why each starts
// with a full stop and a space.
const QString noConnection = QStringLiteral(". Cannot open connection");
const QString notExecuted = QStringLiteral(". Can not execute query");
const QString notExecutedStatement = QStringLiteral(". Can not execute statement");

// Joins prefix, operation and reason into one log line: selectingSeries with noConnection gives
// "SeriesDAO: Error during selecting Series. Cannot open connection".
QString failure(const char *operation, const QString &reason)
{
    return QStringLiteral("SeriesDAO: ") + QLatin1String(operation) + reason;
}

const char *const insertingSeries = "Error during inserting Series to table DICOM_SERIES";
const char *const insertingStatus = "Error during inserting Series to table SERIES_STATUSES";
const char *const selectingSeries = "Error during selecting Series";
const char *const removingSeries = "Error during removing Series";

// Takes the dialect from the connection in use and not from the configured default, so that the
// SQL text fits the database it is sent to.
SqlDialect dialectOf(const SqlConnection &connection)
{
    return sqlDialectForDriver(connection.driverName());
}

// The aggregates of the series reads: frame sum, SOP classes, transfer syntaxes.
// A single-frame image stores no Number of Frames (0) yet holds one frame; an
// object without pixels (no rows) holds none.
QString framesExpression()
{
    // The order of the cases matters: a stored frame number wins, and the row count is looked at
    // only without one. Three objects with 30 frames, with 0 frames and 512 rows, and with 0
    // frames and no rows add 30 + 1 + 0 = 31. A NULL in either column fails its comparison and so
    // counts like 0.
    return QStringLiteral("SUM(CASE WHEN d_ob.NUMBER_OF_FRAMES > 0 THEN d_ob.NUMBER_OF_FRAMES WHEN d_ob.DCM_ROWS > 0 "
                          "THEN 1 ELSE 0 END) AS NUMBER_OF_FRAMES");
}

// Both forms return one text per series under the same alias, which seriesFromRow reads without
// knowing the dialect. A UID consists of digits and dots, so the comma cannot occur inside one.
// DISTINCT keeps a series of 500 objects of one class from repeating that UID 500 times. Only the
// MySQL form states an order.
QString sopClassesExpression(SqlDialect dialect)
{
    return dialect == SqlDialect::PostgreSql
        ? QStringLiteral("STRING_AGG(DISTINCT(d_ob.SOP_CLASS_UID), E',') SOP_CLASS_UIDS")
        : QStringLiteral("GROUP_CONCAT(DISTINCT d_ob.SOP_CLASS_UID ORDER BY d_ob.SOP_CLASS_UID ASC SEPARATOR ',') "
                         "SOP_CLASS_UIDS");
}

// Works like sopClassesExpression for the other UID column; the alias TRANSFER_SYNTAX_UIDS has to
// stay equal to the name seriesFromRow asks for.
QString transferSyntaxesExpression(SqlDialect dialect)
{
    return dialect == SqlDialect::PostgreSql
        ? QStringLiteral("STRING_AGG(DISTINCT(d_ob.TRANSFER_SYNTAX_UID), E',') TRANSFER_SYNTAX_UIDS")
        : QStringLiteral("GROUP_CONCAT(DISTINCT d_ob.TRANSFER_SYNTAX_UID ORDER BY d_ob.TRANSFER_SYNTAX_UID ASC "
                         "SEPARATOR ',') TRANSFER_SYNTAX_UIDS");
}

// %1, %2 and %3 take the frame sum, the SOP classes and the transfer syntaxes. The inner joins
// drop a series that has no object or no status row, so such a series reads as not found. COUNT(*)
// counts joined rows, which equals the number of objects as long as the series has one status row.
const QString &readByUidStatement()
{
    static const QString text = QStringLiteral(
        "SELECT ser.ID as ID, ser.STUDY_ID AS STUDY_ID, ser.SERIES_UID AS SERIES_UID, ser.SERIES_DESCRIPTION AS "
        "DESCRIPTION, ser.SERIES_DATE AS SERIES_DATE, ser.SERIES_TIME AS SERIES_TIME, ser.SERIES_NUMBER AS "
        "SERIES_NUMBER, ser.SERIES_MODALITY AS MODALITY, ser.PERFORMED_PROCEDURE_STEP_START_DATE AS PPS_START_DATE, "
        "ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME, ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID, "
        "ser.REQUESTED_PROCEDURE_ID AS RP_ID, ser.BODY_PART AS BODY_PART, COUNT(*) AS IMAGES_COUNT, ss.UPLOADED as "
        "STAT_UPL, ss.COMPRESSED as STAT_COMP,  %1,  %2, %3 FROM DICOM_SERIES ser INNER JOIN DICOM_OBJECTS d_ob ON "
        "d_ob.SERIES_ID = ser.ID INNER JOIN SERIES_STATUSES ss ON ss.SERIES_ID = ser.ID WHERE ser.SERIES_UID = "
        ":series_uid GROUP BY  ser.ID,  ser.STUDY_ID,  ser.SERIES_UID,  ser.SERIES_DESCRIPTION,  ser.SERIES_DATE,  "
        "ser.SERIES_TIME,  ser.SERIES_NUMBER,  ser.SERIES_MODALITY, ser.PERFORMED_PROCEDURE_STEP_START_DATE, "
        "ser.PERFORMED_PROCEDURE_STEP_START_TIME, ser.SCHEDULED_PROCEDURE_STEP_ID, ser.REQUESTED_PROCEDURE_ID, "
        "ser.BODY_PART,  ss.UPLOADED, ss.COMPRESSED ");
    return text;
}

// %1 to %3 are the aggregates and %4 the WHERE text, which has to stand between the joins and
// GROUP BY. Conditions on objects therefore act before grouping: if 3 of the 100 objects of a
// series match, OBJECTS_COUNT is 3 and the aggregates cover those 3. The aliases stud, d_ser and
// d_ob must agree with the ones searchSeries passes to the condition builder.
const QString &filterSearchStatement()
{
    static const QString text = QStringLiteral(
        "SELECT  d_ser.ID AS ID,  d_ser.STUDY_ID AS STUDY_ID,  stud.STUDY_UID AS STUDY_UID,  d_ser.SERIES_UID AS UID,  d_ser.SERIES_DESCRIPTION AS "
        "DESCRIPTION,  d_ser.SERIES_DATE AS SERIES_DATE,  d_ser.SERIES_TIME AS SERIES_TIME,  d_ser.SERIES_NUMBER AS "
        "SERIES_NUMBER,  d_ser.SERIES_MODALITY AS MODALITY,  d_ser.PERFORMED_PROCEDURE_STEP_START_DATE AS "
        "PPS_START_DATE,  d_ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME,  "
        "d_ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID,  d_ser.REQUESTED_PROCEDURE_ID AS RP_ID,  d_ser.BODY_PART AS "
        "BODY_PART,  COUNT(*) AS OBJECTS_COUNT,  ss.UPLOADED as STAT_UPL,  ss.COMPRESSED as STAT_COMP, %1,  %2, %3 "
        "FROM DICOM_SERIES d_ser INNER JOIN DICOM_STUDIES stud ON stud.id = d_ser.study_id INNER JOIN DICOM_OBJECTS "
        "d_ob ON d_ob.SERIES_ID = d_ser.ID INNER JOIN SERIES_STATUSES ss ON ss.SERIES_ID = d_ser.ID %4 GROUP BY  "
        "d_ser.ID,  d_ser.STUDY_ID,  d_ser.SERIES_UID,  d_ser.SERIES_DESCRIPTION,  d_ser.SERIES_DATE,  "
        "d_ser.SERIES_TIME,  d_ser.SERIES_NUMBER,  d_ser.SERIES_MODALITY, d_ser.PERFORMED_PROCEDURE_STEP_START_DATE, "
        "d_ser.PERFORMED_PROCEDURE_STEP_START_TIME, d_ser.SCHEDULED_PROCEDURE_STEP_ID, d_ser.REQUESTED_PROCEDURE_ID, "
        "d_ser.BODY_PART,  ss.UPLOADED, ss.COMPRESSED, stud.STUDY_UID");
    return text;
}

// The two QIDO searches; the row id order keeps pages from repeating or
// skipping rows.
const QString &qidoSearchStatement()
{
    // %1 and %2 are the UID aggregates, %3 the WHERE text. The status table is not joined and no
    // frame sum is selected, so those fields of the Series keep 0. The study table is called
    // d_stud here but stud in the statement with study columns, and searchSeriesPage chooses the
    // alias to match. LIMIT and OFFSET hold the last two placeholders, hence their values must
    // come last in the bind list.
    static const QString text = QStringLiteral(
        "SELECT  d_ser.ID AS ID,  d_ser.STUDY_ID AS STUDY_ID,  d_stud.STUDY_UID AS STUDY_UID,  d_ser.SERIES_UID AS UID,  d_ser.SERIES_DESCRIPTION AS "
        "DESCRIPTION,  d_ser.SERIES_DATE AS SERIES_DATE,  d_ser.SERIES_TIME AS SERIES_TIME,  d_ser.SERIES_NUMBER AS "
        "SERIES_NUMBER,  d_ser.SERIES_MODALITY AS MODALITY,  d_ser.PERFORMED_PROCEDURE_STEP_START_DATE AS "
        "PPS_START_DATE,  d_ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME,  "
        "d_ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID,  d_ser.REQUESTED_PROCEDURE_ID AS RP_ID,  d_ser.BODY_PART AS "
        "BODY_PART,  COUNT(*) AS OBJECTS_COUNT,  %1, %2 FROM  DICOM_SERIES d_ser INNER JOIN DICOM_STUDIES d_stud ON "
        "d_stud.id = d_ser.study_id INNER JOIN DICOM_OBJECTS d_ob ON d_ob.SERIES_ID = d_ser.ID %3 GROUP BY  "
        "d_ser.ID,  d_ser.STUDY_ID,  d_ser.SERIES_UID,  d_ser.SERIES_DESCRIPTION,  d_ser.SERIES_DATE,  "
        "d_ser.SERIES_TIME,  d_ser.SERIES_NUMBER,  d_ser.SERIES_MODALITY,  d_ser.PERFORMED_PROCEDURE_STEP_START_DATE, "
        "d_ser.PERFORMED_PROCEDURE_STEP_START_TIME, d_ser.SCHEDULED_PROCEDURE_STEP_ID, d_ser.REQUESTED_PROCEDURE_ID, "
        "d_ser.BODY_PART, d_stud.STUDY_UID ORDER BY d_ser.ID LIMIT ? OFFSET ?");
    return text;
}

const QString &qidoWithStudySearchStatement()
{
    // ID is the row id of the series, STUDY_ID the row id of the study, and DCM_STUDY_ID the
    // study's own STUDY_ID column; mixing them up would link a series to the wrong study. GROUP BY
    // names only the two row ids, because the other plain columns follow from them. A column of a
    // further table added to the select list would need an aggregate or its own place in GROUP BY.
    static const QString text = QStringLiteral(
        "SELECT  stud.ID AS STUDY_ID,  stud.PATIENT_ID AS PATIENT_ID,  stud.PID AS PID,  stud.PATIENT_NAME AS "
        "PATIENT_NAME,  stud.PATIENT_SEX AS PATIENT_SEX,  stud.PATIENT_DOB AS PATIENT_DOB,  stud.STUDY_UID AS "
        "STUDY_UID,  stud.STUDY_ACCESSION_NUMBER AS ACCESSION_NUMBER,  stud.STUDY_DATE AS STUDY_DATE,  "
        "stud.STUDY_TIME AS STUDY_TIME,  stud.STUDY_DESCRIPTION AS STUDY_DESCRIPTION,  stud.PHYSICIAN_NAME AS "
        "PHYSICIAN_NAME,  stud.STUDY_ID AS DCM_STUDY_ID,  stud.INSTITUTION_NAME AS INSTITUTION_NAME,  d_ser.ID AS "
        "ID,  d_ser.SERIES_UID AS UID,  d_ser.SERIES_DESCRIPTION AS DESCRIPTION,  d_ser.SERIES_DATE AS SERIES_DATE,  "
        "d_ser.SERIES_TIME AS SERIES_TIME,  d_ser.SERIES_NUMBER AS SERIES_NUMBER,  d_ser.SERIES_MODALITY AS "
        "MODALITY,  d_ser.PERFORMED_PROCEDURE_STEP_START_DATE AS PPS_START_DATE,  "
        "d_ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME,  d_ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID,  "
        "d_ser.REQUESTED_PROCEDURE_ID AS RP_ID,  d_ser.BODY_PART AS BODY_PART,  COUNT(*) AS OBJECTS_COUNT,  %1, %2 "
        "FROM DICOM_SERIES d_ser INNER JOIN DICOM_STUDIES stud ON stud.id = d_ser.study_id INNER JOIN DICOM_OBJECTS "
        "d_ob ON d_ob.SERIES_ID = d_ser.ID %3 GROUP BY  d_ser.ID,  stud.id ORDER BY d_ser.ID LIMIT ? OFFSET ?");
    return text;
}

// Row reading shared by every series read; aliases a read does not select
// leave their fields at the defaults.
Series *seriesFromRow(const QSqlRecord &row, Study *study)
{
    // A QSqlRecord returns an invalid QVariant for a column it does not have, and that converts to
    // an empty string, so one reader can serve statements with different columns.
    const auto text = [&row](const char *alias) { return row.value(QLatin1String(alias)).toString(); };
    // From here on the series owns the study, so the caller must pass a fresh one and not delete
    // it.
    auto *series = new Series(study);
    series->id = row.value(QStringLiteral("ID")).toInt();
    // The reads by UID name this column SERIES_UID, the searches name it UID; the second name is
    // the fallback for the first.
    series->uid = columnValue(row, QStringLiteral("SERIES_UID"), row.value(QStringLiteral("UID"))).toString();
    series->description = text("DESCRIPTION");
    series->date = text("SERIES_DATE");
    series->time = text("SERIES_TIME");
    // The trip through int turns a NULL or absent number into "0", so the text is never empty
    // after a read.
    series->number = QString::number(row.value(QStringLiteral("SERIES_NUMBER")).toInt());
    series->modality = text("MODALITY");
    series->ppsStartDate = text("PPS_START_DATE");
    series->ppsStartTime = text("PPS_START_TIME");
    series->spsId = text("SPS_ID");
    series->rpId = text("RP_ID");
    series->bodyPart = text("BODY_PART");
    // Reads by UID call the count IMAGES_COUNT, searches OBJECTS_COUNT. The read of the bare
    // series row selects neither and ends with 0, which then does not mean that the series has no
    // objects.
    series->objectsCount
        = columnValue(row, QStringLiteral("IMAGES_COUNT"), row.value(QStringLiteral("OBJECTS_COUNT"))).toInt();
    series->sopClassUids = splitAggregate(row.value(QStringLiteral("SOP_CLASS_UIDS")));
    series->transferSyntaxUids = splitAggregate(row.value(QStringLiteral("TRANSFER_SYNTAX_UIDS")));
    // A statement without the status columns yields 0, the value of Pending. After a QIDO search,
    // Pending in these two fields therefore says nothing about the stored flags.
    series->uploaded = static_cast<qint8>(columnValue(row, QStringLiteral("STAT_UPL"), 0).toInt());
    series->compressed = static_cast<qint8>(columnValue(row, QStringLiteral("STAT_COMP"), 0).toInt());
    series->framesCount = columnValue(row, QStringLiteral("NUMBER_OF_FRAMES"), 0).toInt();
    return series;
}

// The study columns of the QIDO search with study columns.
const StudyColumnAliases studyAliases
    = { "STUDY_ID",     "PATIENT_ID",       "PID",        "PATIENT_NAME", "PATIENT_SEX",       "PATIENT_DOB",
        "STUDY_UID",    "ACCESSION_NUMBER", "STUDY_DATE", "STUDY_TIME",   "STUDY_DESCRIPTION", "PHYSICIAN_NAME",
        "DCM_STUDY_ID", "INSTITUTION_NAME" };

// Decides how much of the study a search returns. IdOnly gives a Study with its row id and, where
// selected, its UID; All fills it from the study columns. In searchSeriesPage it also selects the
// statement and the alias of the study table.
enum class StudyColumns { IdOnly, All };

// Binds the values, runs the search and appends one series per row.
bool readSeries(SqlConnection &connection, const QString &statement, const QVariantList &binds, QList<Series *> *out,
                StudyColumns studyColumns)
{
    // The statement must be prepared before binding, and the list must hold exactly one value per
    // "?" in the order of the text, since positions are all that connects the two.
    connection.prepare(statement);
    bindPositionalValues(connection, binds);
    if (!timedExecOrLog(connection, QStringLiteral("SeriesDAO: Searching Series time: "), msec(),
                        failure(selectingSeries, notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    // Each row gets its own Study even if several series belong to the same one, because every
    // Series deletes its study; a shared object would be deleted twice.
    while (query.next()) {
        const QSqlRecord row = query.record();
        Study *study = studyColumns == StudyColumns::All ? studyFromRow(row, studyAliases)
                                                         : new Study(row.value(QStringLiteral("STUDY_ID")).toInt());
        // The search statements name the study's UID: a client follows a series to its study.
        if (studyColumns == StudyColumns::IdOnly && row.contains(QStringLiteral("STUDY_UID")))
            study->studyUid = row.value(QStringLiteral("STUDY_UID")).toString();
        Series *series = seriesFromRow(row, study);
        // The list is appended to and not cleared, and its new entries belong to the caller.
        // Without a list the rows are still read, and each series is deleted at once together with
        // its study.
        if (out)
            out->append(series);
        else
            delete series;
    }
    // The count is the size of the whole list, so entries that the caller had put there before are
    // included.
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << "SeriesDAO: Series were found. Count: " << (out ? out->size() : 0);
    return true;
}

// Common path of both QIDO searches: open a connection, build the conditions, add the paging
// values, then let readSeries run the statement and read the rows.
bool searchSeriesPage(const SearchFilter &filter, QList<Series *> *out, bool fuzzy, quint32 limit, quint32 offset,
                      StudyColumns studyColumns)
{
    trace(QStringLiteral("SeriesDAO: Search Series with parameters"));
    SqlConnection connection;
    if (!checkConnection(connection, failure(selectingSeries, noConnection)))
        return false;
    const SqlDialect dialect = dialectOf(connection);
    const bool withStudy = studyColumns == StudyColumns::All;
    QVariantList binds;
    // Qualified: STUDY_ID and SERIES_ID are columns of several joined tables.
    const QString where
        = whereClauseForLevels(filter, binds, withStudy ? QStringLiteral("stud") : QStringLiteral("d_stud"),
                               QStringLiteral("d_ser"), QStringLiteral("d_ob"), fuzzy, dialect);
    const QString &statement = withStudy ? qidoWithStudySearchStatement() : qidoSearchStatement();
    // Must follow the building of the conditions, which fills the list first. With two condition
    // values at positions 0 and 1, the limit gets position 2 and the offset 3, as the end of the
    // statement expects.
    appendPagingValues(binds, limit, offset);
    // QString::arg with several strings replaces all markers in one pass, so a percent sign inside
    // an inserted text is not taken for another marker.
    return readSeries(connection,
                      statement.arg(sopClassesExpression(dialect), transferSyntaxesExpression(dialect), where), binds,
                      out, studyColumns);
}

// Binds the record's values shared by the insert and the update.
void bindSeriesValues(SqlConnection &connection, const Series &series)
{
    // The placeholder names must occur in both the INSERT and the UPDATE text. Values that only
    // one of them has, ":study_id" and ":id", are bound by the respective caller.
    connection.bindValue(QStringLiteral(":uid"), series.uid);
    connection.bindValue(QStringLiteral(":description"), series.description);
    connection.bindValue(QStringLiteral(":date"), series.date);
    connection.bindValue(QStringLiteral(":time"), series.time);
    connection.bindValue(QStringLiteral(":number"), integerOrZero(series.number));
    connection.bindValue(QStringLiteral(":modality"), series.modality);
    connection.bindValue(QStringLiteral(":pps_start_date"), series.ppsStartDate);
    connection.bindValue(QStringLiteral(":pps_start_time"), series.ppsStartTime);
    connection.bindValue(QStringLiteral(":sps_id"), series.spsId);
    connection.bindValue(QStringLiteral(":rp_id"), series.rpId);
    connection.bindValue(QStringLiteral(":bodypart"), series.bodyPart);
}

// Prepares the insert of the series row. A failed statement ends a
// PostgreSQL transaction as a whole; a series stored meanwhile by another
// association is therefore no error there but a row that is not written (and
// is then found by its UID).
void prepareSeriesInsert(SqlConnection &connection, const Series &series)
{
    // Only prepares and binds; insertSeriesRow and insertOrFind each run the statement in their
    // own way. %1 becomes the driver's expression for a new row id.
    QString statement
        = QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_DESCRIPTION, SERIES_DATE, "
                         "SERIES_TIME, SERIES_NUMBER, SERIES_MODALITY, PERFORMED_PROCEDURE_STEP_START_DATE, "
                         "PERFORMED_PROCEDURE_STEP_START_TIME, SCHEDULED_PROCEDURE_STEP_ID, REQUESTED_PROCEDURE_ID, "
                         "BODY_PART)VALUES (%1, :study_id, :uid, :description, :date, :time, :number, "
                         ":modality,:pps_start_date, :pps_start_time, :sps_id, :rp_id, :bodypart)")
              .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_SERIES")));
    // PostgreSQL accepts this clause only if SERIES_UID has a unique index or constraint. The
    // skipped row shows up as zero affected rows and not as an error.
    if (dialectOf(connection) == SqlDialect::PostgreSql)
        statement += QStringLiteral(" ON CONFLICT (SERIES_UID) DO NOTHING");
    connection.prepare(statement);
    connection.bindValue(QStringLiteral(":study_id"), series.study ? series.study->id : -1);
    bindSeriesValues(connection, series);
}

// Writes the series row inside the caller's transaction; its new ID, or 0.
int insertSeriesRow(SqlConnection &connection, const Series &series)
{
    prepareSeriesInsert(connection, series);
    // An insert is not repeatable like the update and the removals, and it is one step of the
    // caller's transaction, so it is not retried on its own.
    if (!execOrLog(connection, failure(insertingSeries, notExecuted), SqlConnection::Retry::Never))
        return 0;
    // Has to be tested before the id is read: after a skipped insert, lastInsertId() would not
    // name a row written here. The 0 makes insert() give up, and insertOrSelect can then look the
    // stored series up.
    if (connection.query().numRowsAffected() == 0) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << failure(insertingSeries, notExecuted) << "(the series UID is already stored)";
        return 0;
    }
    const int id = connection.query().lastInsertId().toInt();
    if (id == 0)
        DAOUtils::logQueryError(failure(insertingSeries, notExecuted), connection);
    return id;
}

// The status row of a new series, inside the caller's transaction.
bool insertStatusRow(SqlConnection &connection, int seriesId)
{
    // Names just the series and the version, so the remaining columns, the uploaded and compressed
    // flags among them, start with the defaults of the table.
    connection.prepare(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) VALUES (:id, :version)"));
    connection.bindValue(QStringLiteral(":id"), seriesId);
    connection.bindValue(QStringLiteral(":version"), SeriesDAO::kCurrentEntityVersion);
    return execOrLog(connection, failure(insertingStatus, notExecuted), SqlConnection::Retry::Never);
}

// A single-value removal; deleting twice does no harm.
bool removeSeries(const QString &startLine, const QString &statement, const QString &placeholder, const QVariant &value,
                  const QString &timeLine, const QString &unit)
{
    const bool removed = changeOneValue(startLine, failure(removingSeries, noConnection),
                                        { statement, placeholder, value, timeLine, unit,
                                          failure(removingSeries, notExecuted), SqlConnection::Retry::Idempotent });
    // Called after the statement and whatever its result was, so the signal never precedes the
    // removal. The result is kept in a variable for that reason.
    IndexGeneration::parentRowsChanged();
    return removed;
}

} // namespace

namespace SeriesDAO {

bool insert(Series *series)
{
    trace(QStringLiteral("SeriesDAO: Inserting series"));
    SqlConnection connection;
    if (!checkConnection(connection, failure(insertingSeries, noConnection)))
        return false;
    // The series row and its status row are written together or not at all:
    // a series without its status row would be invisible to every read.
    SqlTransaction transaction(connection);
    // Without an active transaction the two inserts could be stored one without the other, so
    // nothing is written at all.
    if (!transaction.isActive()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << failure(insertingSeries, notExecuted) << "(" << transaction.errorText() << ")";
        return false;
    }
    const int id = insertSeriesRow(connection, *series);
    if (id == 0)
        return false;
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "SeriesDAO::_insert: new SeriesID: " << id;

    // Leaving before commit() gives up the series row as well, so a failed status insert leaves no
    // half-stored series.
    if (!insertStatusRow(connection, id))
        return false;
    if (!transaction.commit()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << failure(insertingStatus, notExecuted) << "(" << transaction.errorText() << ")";
        return false;
    }
    // Set only after the commit: when insert() fails, the caller's object keeps its former id and
    // never carries one that was not stored.
    series->id = id;
    return true;
}

// Variant for a caller that holds the transaction: it works on the given connection and neither
// begins nor commits. If it returns false, the caller must not commit, since the series row may
// already be written without its status row.
bool insertOrFind(SqlConnection &connection, Series *series, bool *inserted)
{
    trace(QStringLiteral("SeriesDAO: Inserting series"));
    prepareSeriesInsert(connection, *series);
    // Stays empty if the insert wrote the row and holds the stored row if the UID existed already;
    // this is how the two outcomes are told apart below.
    QSqlRecord found;
    if (!insertOrFindInTransaction(
            connection, failure(insertingSeries, notExecuted),
            QStringLiteral("SELECT ID, SERIES_MODALITY FROM DICOM_SERIES WHERE SERIES_UID = :uid"), series->uid,
            &series->id, &found))
        return false;
    *inserted = found.isEmpty();
    if (!*inserted) {
        // The record takes the stored modality, as insertOrSelect does.
        series->modality = found.value(1).toString();
        // A series that was found got its status row when it was first stored, so a second one
        // must not be added.
        return true;
    }
    return insertStatusRow(connection, series->id);
}

bool insertOrSelect(Series *series)
{
    // insert() and the lookup each open a connection of their own, so this function takes no part
    // in a transaction of the caller; insertOrFind is the one for that. A false from insert() for
    // a stored UID is an expected case here, answered by the lookup.
    static const InsertOrSelectTexts texts
        = { "SeriesDAO: Series UID can't be empty",
            "SeriesDAO: Possible Series already exists. Trying to select seriesID",
            "SeriesDAO: Series found. ID = ", "SeriesDAO: Series is not exists and can not be inserted" };
    // The record takes the stored modality, empty when nothing was found.
    return DaoSupport::insertOrSelect(
        series->uid, texts, [series] { return insert(series); },
        [series] {
            // A local variable is used because the lookup leaves its output alone when it finds
            // nothing; the assignment after it then clears the modality and keeps no stale value.
            QString modality;
            const int id = selectSeriesIdAndModality(series->uid, &modality);
            series->modality = modality;
            return id;
        },
        &series->id);
}

// Returns -1 both for an unknown UID and for a failed query, and in both cases does not touch
// *modality, which may be null. Use findSeriesId where a failure must be told from a missing
// series.
int selectSeriesIdAndModality(const QString &seriesUid, QString *modality)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting SeriesID", noConnection)))
        return -1;
    connection.prepare(QStringLiteral("SELECT ID, SERIES_MODALITY FROM DICOM_SERIES WHERE SERIES_UID = :series_uid"));
    connection.bindValue(QStringLiteral(":series_uid"), seriesUid);
    if (!timedExecOrLog(connection, QStringLiteral("SeriesDAO: Searching SeriesID time: "), msec(),
                        failure("Error during selecting SeriesID", notExecuted)))
        return -1;
    QSqlQuery &query = connection.query();
    if (!query.next())
        return -1;
    if (modality)
        *modality = query.value(QStringLiteral("SERIES_MODALITY")).toString();
    return query.value(QStringLiteral("ID")).toInt();
}

// The return value and *id answer two questions: whether the lookup worked and which series was
// found. *id is reset first, so it never keeps an older id after a failure.
bool findSeriesId(const QString &seriesUid, int *id)
{
    *id = -1;
    return lookUpInteger(QStringLiteral("SeriesDAO: find Series ID with UID ") + seriesUid,
                         failure("Error during checking Series", noConnection),
                         { QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = :uid"),
                           QStringLiteral(":uid"), seriesUid, QStringLiteral("SeriesDAO: Checking series time: "),
                           msec(), failure("Error during checking Series", notExecuted) },
                         -1, id);
}

namespace {

// Reads the series of the UID with a statement that binds ":series_uid";
// the statement gets the dialect of the connection.
bool readSeriesByUid(const QString &startLine, const std::function<QString(SqlDialect)> &statement,
                     const QString &seriesUid, Series **series)
{
    trace(startLine + seriesUid);
    SqlConnection connection;
    if (!checkConnection(connection, failure(selectingSeries, noConnection)))
        return false;
    // The statement arrives as a function because its text can depend on the dialect, which is
    // known only once the connection is open.
    connection.prepare(statement(dialectOf(connection)));
    connection.bindValue(QStringLiteral(":series_uid"), seriesUid);
    if (!timedExecOrLog(connection, QStringLiteral("SeriesDAO: Selecting Series time: "), msec(),
                        failure(selectingSeries, notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    // An unknown UID is no error: the result is true and *series stays as it was. The caller
    // should set it to null beforehand to recognise this case, and owns the object otherwise.
    if (query.next()) {
        const QSqlRecord row = query.record();
        *series = seriesFromRow(row, new Study(row.value(QStringLiteral("STUDY_ID")).toInt()));
    }
    return true;
}

} // namespace

bool selectSeriesByUid(const QString &seriesUid, Series **series)
{
    return readSeriesByUid(
        QStringLiteral("SeriesDAO: Selecting Series for seriesUID "),
        [](SqlDialect dialect) {
            // The arguments fill %1 to %3 in this order. Since every value is read by its alias,
            // the order affects only the text and not the result.
            return readByUidStatement().arg(framesExpression(), sopClassesExpression(dialect),
                                            transferSyntaxesExpression(dialect));
        },
        seriesUid, series);
}

bool selectSeriesRowByUid(const QString &seriesUid, Series **series)
{
    // EXISTS keeps the rule of selectSeriesByUid that a series without objects is not found, but
    // spares the database from joining and aggregating all of them. The price is that the object
    // count, the frame count and both UID lists stay at their defaults.
    static const QString statement = QStringLiteral(
        "SELECT ser.ID as ID, ser.STUDY_ID AS STUDY_ID, ser.SERIES_UID AS SERIES_UID, ser.SERIES_DESCRIPTION AS "
        "DESCRIPTION, ser.SERIES_DATE AS SERIES_DATE, ser.SERIES_TIME AS SERIES_TIME, ser.SERIES_NUMBER AS "
        "SERIES_NUMBER, ser.SERIES_MODALITY AS MODALITY, ser.PERFORMED_PROCEDURE_STEP_START_DATE AS PPS_START_DATE, "
        "ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME, ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID, "
        "ser.REQUESTED_PROCEDURE_ID AS RP_ID, ser.BODY_PART AS BODY_PART, ss.UPLOADED as STAT_UPL, ss.COMPRESSED as "
        "STAT_COMP FROM DICOM_SERIES ser INNER JOIN SERIES_STATUSES ss ON ss.SERIES_ID = ser.ID WHERE "
        "ser.SERIES_UID = :series_uid AND EXISTS (SELECT 1 FROM DICOM_OBJECTS d_ob WHERE d_ob.SERIES_ID = ser.ID)");
    // The text has no aggregate and is the same for both dialects, so the argument is ignored.
    return readSeriesByUid(
        QStringLiteral("SeriesDAO: Selecting Series row for seriesUID "), [](SqlDialect) { return statement; },
        seriesUid, series);
}

bool searchSeries(const SearchFilter &filter, QList<Series *> *series)
{
    trace(QStringLiteral("SeriesDAO: Search Series with parameters"));
    SqlConnection connection;
    if (!checkConnection(connection, failure(selectingSeries, noConnection)))
        return false;
    const SqlDialect dialect = dialectOf(connection);
    QVariantList binds;
    // Qualified: STUDY_ID and SERIES_ID are columns of several joined tables.
    const QString where = whereClauseForLevels(filter, binds, QStringLiteral("stud"), QStringLiteral("d_ser"),
                                               QStringLiteral("d_ob"), false, dialect);
    // The order must match %1 to %4, with the conditions last. This search has no paging and no
    // ORDER BY, so it returns all matches in an order the database chooses.
    const QString statement = filterSearchStatement().arg(framesExpression(), sopClassesExpression(dialect),
                                                          transferSyntaxesExpression(dialect), where);
    return readSeries(connection, statement, binds, series, StudyColumns::IdOnly);
}

bool searchSeriesForQido(const SearchFilter &filter, QList<Series *> *series, bool fuzzy, quint32 limit, quint32 offset)
{
    // Each result carries a study with just its row id and UID; searchSeriesWithStudy takes the
    // same arguments and fills the study columns too.
    return searchSeriesPage(filter, series, fuzzy, limit, offset, StudyColumns::IdOnly);
}

bool searchSeriesWithStudy(const SearchFilter &filter, QList<Series *> *series, bool fuzzy, quint32 limit,
                           quint32 offset)
{
    return searchSeriesPage(filter, series, fuzzy, limit, offset, StudyColumns::All);
}

bool countSeriesOfStudy(int studyId, int *count)
{
    // Counts rows of DICOM_SERIES alone, so a series without objects is included here although the
    // searches leave it out. COUNT returns a row even for an unknown study, with the value 0.
    return lookUpInteger(
        QStringLiteral("SeriesDAO: Selecting count of Series for StudyID ") + QString::number(studyId),
        failure("Error during selecting count of Series", noConnection),
        { QStringLiteral("SELECT COUNT(*) AS SERIES_COUNT FROM DICOM_SERIES WHERE STUDY_ID = :study_id"),
          QStringLiteral(":study_id"), studyId, QStringLiteral("SeriesDAO: Selecting count of Series query time: "),
          msec(), failure("Error during selecting count of Series", notExecutedStatement) },
        -1, count);
}

bool selectStudyIdOfSeries(int seriesId, int *studyId)
{
    // Unlike the count above, this query returns no row at all for an unknown series id.
    return lookUpInteger(QString(), failure("Error during selecting Series parent", noConnection),
                         { QStringLiteral("SELECT STUDY_ID FROM DICOM_SERIES WHERE ID = :series_id"),
                           QStringLiteral(":series_id"), seriesId, QString(), QString(),
                           failure("Error during selecting Series parent", notExecutedStatement) },
                         -1, studyId);
}

bool update(const Series &series)
{
    // Opens its own connection; use the other overload to make the change part of a transaction
    // that is already running.
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during updating Series", noConnection)))
        return false;
    return update(connection, series);
}

bool update(SqlConnection &connection, const Series &series)
{
    trace(QStringLiteral("SeriesDAO: Updating series"));
    // SERIES_UID is among the written columns, so an empty value would wipe the stored UID and no
    // lookup could find the series again.
    if (series.uid.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << "SeriesDAO: Series UID can't be empty";
        return false;
    }
    // The row is found by ID, which means that a changed uid in the record renames the stored
    // series. STUDY_ID and the status flags are not written, so an update neither moves a series
    // to another study nor resets its flags.
    connection.prepare(QStringLiteral(
        "UPDATE DICOM_SERIES SET   SERIES_UID = :uid,   SERIES_DESCRIPTION = :description,   SERIES_DATE = :date,   "
        "SERIES_TIME = :time,   SERIES_NUMBER = :number,   SERIES_MODALITY = :modality,   "
        "PERFORMED_PROCEDURE_STEP_START_DATE = :pps_start_date,   PERFORMED_PROCEDURE_STEP_START_TIME = "
        ":pps_start_time,   SCHEDULED_PROCEDURE_STEP_ID = :sps_id,   REQUESTED_PROCEDURE_ID = :rp_id,   BODY_PART = "
        ":bodypart WHERE ID = :id"));
    bindSeriesValues(connection, series);
    connection.bindValue(QStringLiteral(":id"), series.id);
    // Writing the same values twice does no harm.
    const bool updated = execOrLog(connection, failure("Error during updating Series", notExecuted),
                                   SqlConnection::Retry::Idempotent);
    // Runs after a failed update too, as in removeSeries.
    IndexGeneration::parentRowsChanged();
    return updated;
}

bool removeById(int seriesId)
{
    // The statement names DICOM_SERIES alone; what happens to the status and object rows of the
    // series is up to the constraints of the tables.
    return removeSeries(QStringLiteral("SeriesDAO: Removing Series for SeriesID ") + QString::number(seriesId),
                        QStringLiteral("DELETE FROM DICOM_SERIES WHERE ID = :series_id"), QStringLiteral(":series_id"),
                        seriesId, QStringLiteral("SeriesDAO: Removing Series time "), QString());
}

bool removeByUid(const QString &seriesUid)
{
    // Same removal for callers that know only the UID; it needs no lookup of the row id first.
    return removeSeries(QStringLiteral("SeriesDAO: Removing Series for SeriesUID ") + seriesUid,
                        QStringLiteral("DELETE FROM DICOM_SERIES WHERE SERIES_UID = :series_uid"),
                        QStringLiteral(":series_uid"), seriesUid, QStringLiteral("SeriesDAO: Removing Series time: "),
                        msec());
}

} // namespace SeriesDAO
