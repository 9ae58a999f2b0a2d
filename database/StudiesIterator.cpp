/*
 * Runs one study-level search and turns each row of its result into a Study. search() opens a
 * connection, builds the statement for that connection's database, binds the filter's values and
 * executes it; recordFromRow() then reads a row by the aliases the statement gave its columns. The
 * connection is held in a member, so the result outlives search() and stays readable until the
 * destructor lets the connection go. Errors are only logged, and the searched flag is set on
 * success alone.
 */
#include "database/StudiesIterator.h"

#include "core/Logger.h"
#include "database/DaoSupport.h"
#include "database/SearchConditions.h"

#include <QElapsedTimer>
#include <QSqlRecord>

namespace {

LogRecord storageLog(int level)
{
    return LogRecord(level, LogCategory::Storage);
}

QString modalitiesAggregate(bool mySql)
{
    // The C++ literal puts two backslashes into the SQL text, which MySQL's default mode and
    // PostgreSQL's E'' strings read as one, so CT and MR come out as CT\MR. Only the MySQL form
    // names an order for the values.
    return mySql ? QStringLiteral("GROUP_CONCAT(DISTINCT ser.SERIES_MODALITY ORDER BY ser.SERIES_MODALITY ASC "
                                  "SEPARATOR '\\\\') MODALITIES")
                 : QStringLiteral("STRING_AGG(DISTINCT(ser.SERIES_MODALITY), E'\\\\') MODALITIES");
}

} // namespace

StudiesIterator::~StudiesIterator()
{
    storageLog(LogLevel::Debug) << "StudiesIterator: disconnecting from database";
    connection.reset();
}

void StudiesIterator::search()
{
    storageLog(LogLevel::Debug) << "StudiesIterator: Trying search Studies";
    connection = std::make_unique<SqlConnection>();
    if (!connection->isValid()) {
        storageLog(LogLevel::Error) << "StudiesIterator: Cannot create SQL request. Cannot open connection";
        return;
    }
    QVariantList binds;
    const QString where
        = whereClause(filter, binds, QStringLiteral("stud"), sqlDialectForDriver(connection->driverName()));
    // Objects are counted by a sub-select because joining them as well would repeat each series
    // row: 2 series of 3 objects would give 6 rows and a series count of 6. The inner join leaves
    // out studies without series. Both texts go into one arg() call, so a "%1" inside the
    // conditions would not be replaced.
    const QString statement
        = QStringLiteral(
              "SELECT stud.ID AS ID, stud.PATIENT_ID AS PATIENT_ID, stud.PID AS PID, stud.PATIENT_NAME AS "
              "PATIENT_NAME, stud.PATIENT_SEX AS PATIENT_SEX, stud.PATIENT_DOB AS PATIENT_DOB, stud.STUDY_UID AS "
              "STUDY_UID, stud.STUDY_ACCESSION_NUMBER AS STUDY_ACCESSION_NUMBER, stud.STUDY_DATE AS STUDY_DATE, "
              "stud.STUDY_TIME AS STUDY_TIME, stud.STUDY_DESCRIPTION AS STUDY_DESCRIPTION, "
              "stud.PHYSICIAN_NAME AS PHYSICIAN_NAME, stud.STUDY_ID AS STUDY_ID, stud.INSTITUTION_NAME AS "
              "INSTITUTION_NAME, COUNT(ser.ID) AS "
              "SERIES_COUNT, (SELECT COUNT(*)  FROM DICOM_OBJECTS d_obj, DICOM_SERIES d_ser  WHERE d_obj.SERIES_ID = "
              "d_ser.ID  AND d_ser.STUDY_ID = stud.ID) AS OBJECTS_COUNT, %1 FROM DICOM_STUDIES stud INNER JOIN "
              "DICOM_SERIES ser ON stud.ID = ser.STUDY_ID %2 GROUP BY  stud.ID,  stud.PATIENT_ID,  stud.PID,  "
              "stud.PATIENT_NAME,  stud.PATIENT_SEX,  stud.PATIENT_DOB,  stud.STUDY_UID,  "
              "stud.STUDY_ACCESSION_NUMBER,  stud.STUDY_DATE,  stud.STUDY_TIME,  stud.STUDY_DESCRIPTION,  "
              "stud.PHYSICIAN_NAME,  stud.STUDY_ID,  stud.INSTITUTION_NAME")
              .arg(modalitiesAggregate(connection->isMySql()), where);
    if (!connection->prepare(statement)) {
        storageLog(LogLevel::Error) << "StudiesIterator: Cannot prepare query " << statement
                                    << " error: " << connection->lastError().text();
        return;
    }
    // The values must be bound in the order in which whereClause added them, since the
    // placeholders are positional.
    bindPositionalValues(*connection, binds);
    QElapsedTimer timer;
    timer.start();
    if (!connection->exec()) {
        storageLog(LogLevel::Error) << "StudiesIterator: executing query failed: " << connection->lastError().text();
        return;
    }
    storageLog(LogLevel::Trace) << "StudiesIterator: Searching Study with iterator time: " << timer.elapsed()
                                << " msec";
    // Reached only past every early return; as the method returns nothing, this flag and the log
    // are what tell a failed search.
    searched = true;
}

std::unique_ptr<Study> StudiesIterator::recordFromRow(const QSqlQuery &query) const
{
    // A C-FIND answers the physician, Study ID and institution keys too.
    static const DaoSupport::StudyColumnAliases aliases = { "ID",
                                                            "PATIENT_ID",
                                                            "PID",
                                                            "PATIENT_NAME",
                                                            "PATIENT_SEX",
                                                            "PATIENT_DOB",
                                                            "STUDY_UID",
                                                            "STUDY_ACCESSION_NUMBER",
                                                            "STUDY_DATE",
                                                            "STUDY_TIME",
                                                            "STUDY_DESCRIPTION",
                                                            "PHYSICIAN_NAME",
                                                            "STUDY_ID",
                                                            "INSTITUTION_NAME" };
    const QSqlRecord row = query.record();
    std::unique_ptr<Study> study(DaoSupport::studyFromRow(row, aliases));
    // These names must match the aliases in search(): QSqlRecord gives an invalid value for an
    // unknown name, which would silently read as 0 or as empty text.
    study->seriesCount = row.value(QStringLiteral("SERIES_COUNT")).toInt();
    study->imagesCount = row.value(QStringLiteral("OBJECTS_COUNT")).toInt();
    study->modalities = row.value(QStringLiteral("MODALITIES")).toString();
    return study;
}
