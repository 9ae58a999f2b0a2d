#include "database/StudiesIterator.h"

#include "core/Logger.h"
#include "database/SearchConditions.h"

#include <QElapsedTimer>

namespace {

LogRecord storageLog(int level)
{
    return LogRecord(level, LogCategory::Storage);
}

QString modalitiesAggregate(bool mySql)
{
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
    bindPositionalValues(*connection, binds);
    QElapsedTimer timer;
    timer.start();
    if (!connection->exec()) {
        storageLog(LogLevel::Error) << "StudiesIterator: executing query failed: " << connection->lastError().text();
        return;
    }
    storageLog(LogLevel::Trace) << "StudiesIterator: Searching Study with iterator time: " << timer.elapsed()
                                << " msec";
    searched = true;
}

std::unique_ptr<Study> StudiesIterator::recordFromRow(const QSqlQuery &query) const
{
    const auto text = [&query](const char *column) { return query.value(QLatin1String(column)).toString(); };
    auto study = std::make_unique<Study>();
    study->id = query.value(QStringLiteral("ID")).toInt();
    study->patientId = query.value(QStringLiteral("PATIENT_ID")).toInt();
    study->pid = text("PID");
    study->patientName = text("PATIENT_NAME");
    study->patientSex = text("PATIENT_SEX");
    study->patientDob = text("PATIENT_DOB");
    study->studyUid = text("STUDY_UID");
    study->setAccessionNumber(text("STUDY_ACCESSION_NUMBER"));
    study->studyDate = text("STUDY_DATE");
    study->studyTime = text("STUDY_TIME");
    study->description = text("STUDY_DESCRIPTION");
    // A C-FIND answers these study keys too.
    study->physicianName = text("PHYSICIAN_NAME");
    study->setStudyId(text("STUDY_ID"));
    study->institutionName = text("INSTITUTION_NAME");
    study->seriesCount = query.value(QStringLiteral("SERIES_COUNT")).toInt();
    study->imagesCount = query.value(QStringLiteral("OBJECTS_COUNT")).toInt();
    study->modalities = text("MODALITIES");
    return study;
}
