/*
 * Runs the SELECT statements that turn rows of stored objects into DicomObject trees, picked by a
 * search filter, by UIDs or by database id. A selection opens its own connection, prepares and
 * binds its statement, then executes it and reads row by row. Apart from the QIDO search, which
 * replaces the series of its objects with a fuller one, the selections end in readObjects, which
 * hands new objects to a consumer that takes ownership. False means a refused argument, no
 * connection or a failed execution; finding no rows is a success.
 */
#include "database/DicomObjectSelections.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/SearchConditions.h"
#include "database/SqlConnection.h"
#include "database/StoreFailure.h"

#include <QSqlRecord>

#include <functional>

namespace DicomObjectsDAO {

namespace {

// Logged when no connection can be had; the text below it is logged when a statement fails to
// execute.
const QString findFailure = QStringLiteral("DicomObjectsDAO: Error during finding DicomObject");
const QString selectFailure = QStringLiteral("DicomObjectsDAO: Error during selecting images");

// Called before a statement is prepared, so on failure a selection returns with no object made and
// the caller's container untouched.
bool connectionOpen(SqlConnection &connection)
{
    return DaoSupport::checkConnection(connection, StoreFailure::noConnection(findFailure));
}

// The consumer owns what it is given: the object passes to the vector's holder, or is deleted at
// once when there is no vector. The pointer is captured, not the vector, so the vector must live
// until reading ends. Results are added after whatever it already holds.
ObjectConsumer appendTo(QVector<DicomObject *> *objects)
{
    return [objects](DicomObject *object) {
        if (objects)
            objects->append(object);
        else
            delete object;
    };
}

// Level 1 selects by study, 2 by series and 3 by object. The range check also guards the array
// lookup in selectObjectsById, which indexes with level - 1.
bool knownLevel(int level)
{
    if (level >= 1 && level <= 3)
        return true;
    LogRecord(LogLevel::Warn, LogCategory::Storage) << "DicomObjectsDAO: Unknown selection level " << level;
    return false;
}

// Prepares one page of a search over the study, series and object conditions
// of the filter: the statement is made from the WHERE text, the condition
// values are bound by position, then the limit and the offset. Returns the
// statement text.
QString preparePage(SqlConnection &connection, const std::function<QString(const QString &where)> &statement,
                    const SearchFilter &filter, bool fuzzy, quint32 limit, quint32 offset)
{
    // Filled by whereClauseForLevels along with the text, so the order of the values has to stay
    // that of the placeholders in it.
    QVariantList binds;
    const QString where
        = whereClauseForLevels(filter, binds, QStringLiteral("d_stud"), QStringLiteral("d_ser"),
                               QStringLiteral("d_obj"), fuzzy, sqlDialectForDriver(connection.driverName()));
    const QString text = statement(where);
    connection.prepare(text);
    bindPositionalValues(connection, binds);
    // Positions count from 0, so the next free one equals the number of condition values: with
    // three conditions at 0 to 2, the limit goes to 3 and the offset to 4. The statement must
    // therefore end in "LIMIT ? OFFSET ?", in that order and with no placeholder after the
    // conditions but these two.
    connection.bindValue(binds.size(), limit);
    connection.bindValue(binds.size() + 1, offset);
    DaoSupport::trace(QStringLiteral("DicomObjectsDAO: Selecting DicomObjects for WADO"));
    return text;
}

// %1 takes the WHERE clause. The three tables each have an ID column, hence the separate names ID,
// SERIES_ID and OBJECT_ID; qidoSeriesFromRow reads study and series columns by these aliases, so
// rename them in both places. The inner joins leave out an object without a matching storage
// device, series or study row. Ordering ends with the object's ID because numbers can repeat:
// without a unique last key, rows could move between pages.
const QString &qidoObjectsSelectSql()
{
    static const QString text = QStringLiteral(
        "SELECT  d_stud.ID AS ID,  d_stud.PATIENT_ID AS PATIENT_ID,  d_stud.PID AS PID,  d_stud.PATIENT_NAME AS NAME,  "
        "d_stud.PATIENT_SEX AS SEX,  d_stud.PATIENT_DOB AS DOB,  d_stud.STUDY_UID AS UID,  "
        "d_stud.STUDY_ACCESSION_NUMBER AS ACCES_NUMBER,  d_stud.STUDY_DATE AS STUDY_DATE,  d_stud.STUDY_TIME AS "
        "STUDY_TIME,  d_stud.STUDY_DESCRIPTION AS STUDY_DESCRIPTION,  d_stud.PHYSICIAN_NAME AS PHYSICIAN_NAME,  "
        "d_stud.STUDY_ID AS STUDY_ID,  d_stud.INSTITUTION_NAME AS INSTITUTION_NAME,  d_ser.ID AS SERIES_ID,  "
        "d_ser.SERIES_UID AS SERIES_UID,  d_ser.SERIES_DESCRIPTION AS SERIES_DESCRIPTION,  d_ser.SERIES_DATE AS "
        "SERIES_DATE,  d_ser.SERIES_TIME AS SERIES_TIME,  d_ser.SERIES_NUMBER AS SERIES_NUMBER,  d_ser.SERIES_MODALITY "
        "AS MODALITY,  d_ser.PERFORMED_PROCEDURE_STEP_START_DATE AS PPS_START_DATE,  "
        "d_ser.PERFORMED_PROCEDURE_STEP_START_TIME AS PPS_START_TIME,  d_ser.SCHEDULED_PROCEDURE_STEP_ID AS SPS_ID,  "
        "d_ser.REQUESTED_PROCEDURE_ID AS RP_ID,  d_ser.BODY_PART AS BODY_PART,  d_obj.ID AS OBJECT_ID,  "
        "d_obj.SOP_INSTANCE_UID AS SOP_INSTANCE_UID,  d_obj.SOP_CLASS_UID AS SOP_CLASS_UID,  d_obj.TRANSFER_SYNTAX_UID "
        "AS TRANSFER_SYNTAX_UID,  d_obj.OBJECT_DATE AS OBJECT_DATE,  d_obj.OBJECT_TIME AS OBJECT_TIME,  "
        "d_obj.OBJECT_NUMBER AS OBJECT_NUMBER,  d_obj.DCM_ROWS AS DCM_ROWS,  d_obj.DCM_COLUMNS AS DCM_COLUMNS,  "
        "d_obj.BITS_ALLOCATED AS BITS_ALLOCATED,  d_obj.NUMBER_OF_FRAMES AS NUMBER_OF_FRAMES,  d_obj.STORAGE_DEVICE_ID "
        "AS STORAGE_DEVICE_ID,  dsd.STORAGE_PATH AS STORAGE_PATH FROM DICOM_OBJECTS d_obj INNER JOIN "
        "DICOM_STORAGE_DEVICES dsd ON d_obj.STORAGE_DEVICE_ID = dsd.ID INNER JOIN DICOM_SERIES d_ser ON "
        "d_obj.SERIES_ID = d_ser.ID INNER JOIN DICOM_STUDIES d_stud ON d_ser.STUDY_ID = d_stud.ID %1 ORDER BY  "
        "d_ser.SERIES_NUMBER,  d_ser.ID,  d_obj.OBJECT_NUMBER,  d_obj.ID LIMIT ? OFFSET ?");
    return text;
}

// A series of a QIDO row with its study, every column filled.
Series *qidoSeriesFromRow(const QSqlRecord &row)
{
    // The aliases are matched to the struct's members by position, so their order matters as much
    // as their spelling.
    static const DaoSupport::StudyColumnAliases studyAliases = { "ID",
                                                                 "PATIENT_ID",
                                                                 "PID",
                                                                 "NAME",
                                                                 "SEX",
                                                                 "DOB",
                                                                 "UID",
                                                                 "ACCES_NUMBER",
                                                                 "STUDY_DATE",
                                                                 "STUDY_TIME",
                                                                 "STUDY_DESCRIPTION",
                                                                 "PHYSICIAN_NAME",
                                                                 "STUDY_ID",
                                                                 "INSTITUTION_NAME" };
    const auto text = [&row](const char *column) { return row.value(QLatin1String(column)).toString(); };
    auto *series = new Series(DaoSupport::studyFromRow(row, studyAliases));
    series->id = row.value(QStringLiteral("SERIES_ID")).toInt();
    series->uid = text("SERIES_UID");
    series->description = text("SERIES_DESCRIPTION");
    series->date = text("SERIES_DATE");
    series->time = text("SERIES_TIME");
    // Going through an integer gives a NULL column the text "0" rather than an empty one.
    series->number = QString::number(row.value(QStringLiteral("SERIES_NUMBER")).toInt());
    series->modality = text("MODALITY");
    series->ppsStartDate = text("PPS_START_DATE");
    series->ppsStartTime = text("PPS_START_TIME");
    series->spsId = text("SPS_ID");
    series->rpId = text("RP_ID");
    series->bodyPart = text("BODY_PART");
    return series;
}

// Shared by the two UID list selections. It adds neither order nor limit, so callers must not rely
// on the sequence of the objects.
bool selectByUidList(int level, const QStringList &uids, const ObjectConsumer &consumer)
{
    if (!knownLevel(level))
        return false;
    SqlConnection connection;
    if (!connectionOpen(connection))
        return false;
    // The condition is made for the number of UIDs and the loop binds one value per UID from
    // position 0, so both must use the same list.
    connection.prepare(objectsSelectSql().arg(uidListCondition(level, uids.size()), QString(), QString()));
    for (int i = 0; i < uids.size(); ++i)
        connection.bindValue(i, uids.at(i));
    return readObjects(connection, consumer);
}

} // namespace

// The same order as at the end of the QIDO statement; change the two together, or WADO and QIDO
// pages will list objects differently.
const QString &retrievalOrder()
{
    static const QString text
        = QStringLiteral("ORDER BY  d_ser.SERIES_NUMBER,  d_ser.ID,  d_obj.OBJECT_NUMBER,  d_obj.ID");
    return text;
}

// Expects a connection whose statement is prepared and fully bound. Objects are handed over one at
// a time while the query is still being stepped through, so a consumer must not disturb that
// query. Without a consumer the rows are still read and counted, and their objects deleted.
bool readObjects(SqlConnection &connection, const ObjectConsumer &consumer)
{
    if (!DaoSupport::timedExec(connection, QStringLiteral("DicomObjectsDAO: Searching images time: "),
                               DaoSupport::msec())) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(selectFailure), connection);
        return false;
    }
    int count = 0;
    QSqlQuery &query = connection.query();
    while (query.next()) {
        DicomObject *object = objectFromObjectsRow(query.record(), false);
        ++count;
        if (consumer)
            consumer(object);
        else
            delete object;
    }
    DaoSupport::trace(QStringLiteral("DicomObjectsDAO: DicomObjects were found. Count = ") + QString::number(count));
    return true;
}

bool selectObjectsForWado(const SearchFilter &filter, QVector<DicomObject *> *objects, bool fuzzy, quint32 limit,
                          quint32 offset)
{
    SqlConnection connection;
    if (!connectionOpen(connection))
        return false;
    preparePage(
        connection,
        [](const QString &where) {
            // The added blank keeps the last column of the order apart from LIMIT. The two
            // placeholders are the ones preparePage binds last.
            return objectsSelectSql().arg(where, retrievalOrder() + QLatin1Char(' '),
                                          QStringLiteral("LIMIT ? OFFSET ?"));
        },
        filter, fuzzy, limit, offset);
    return readObjects(connection, appendTo(objects));
}

bool searchObjectsForQido(const SearchFilter &filter, QVector<DicomObject *> *objects, bool fuzzy, quint32 limit,
                          quint32 offset)
{
    SqlConnection connection;
    if (!connectionOpen(connection))
        return false;
    // Kept so that the statement can be written to the debug log if its execution fails.
    const QString statement = preparePage(
        connection, [](const QString &where) { return qidoObjectsSelectSql().arg(where); }, filter, fuzzy, limit,
        offset);
    if (!DaoSupport::timedExec(connection, QStringLiteral("DicomObjectsDAO: Searching images time: "),
                               DaoSupport::msec())) {
        DaoSupport::debug(statement);
        DAOUtils::logQueryError(StoreFailure::notExecuted(selectFailure), connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    int count = 0;
    while (query.next()) {
        const QSqlRecord row = query.record();
        // The object columns are those of the object statement; the series
        // and study carry the wider QIDO columns.
        DicomObject *object = objectFromObjectsRow(row, true);
        // The object owns its series, so the one made with it has to be freed before the pointer
        // is replaced; otherwise that series and its study would leak.
        delete object->series;
        object->series = qidoSeriesFromRow(row);
        ++count;
        if (objects)
            objects->append(object);
        else
            delete object;
    }
    DaoSupport::trace(QStringLiteral("DicomObjectsDAO: DicomObjects were found. Count = ")
                      + QString::number(objects ? objects->size() : count));
    return true;
}

// The series UID wins when both are given, and the study UID then plays no part in the condition.
// The match is exact, and the result is ordered but not paged.
bool selectObjectsBySeriesOrStudyUid(const SearchFilter &filter, QVector<DicomObject *> *objects)
{
    const QString seriesUid = filter.value(EntityField::SeriesInstanceUID).toString();
    const QString studyUid = filter.value(EntityField::StudyInstanceUID).toString();
    // Checked before a connection is opened: with both empty there is nothing to select by.
    if (seriesUid.isEmpty() && studyUid.isEmpty()) {
        LogRecord(LogLevel::Error, LogCategory::Storage)
            << "DicomObjectsDAO: SeriesUID or StudyUID not found. Statement was not created";
        return false;
    }
    SqlConnection connection;
    if (!connectionOpen(connection))
        return false;
    // Both conditions use the same placeholder name, so a single bind below serves either one.
    const QString where = seriesUid.isEmpty() ? QStringLiteral("WHERE d_stud.STUDY_UID = :uid ")
                                              : QStringLiteral("WHERE d_ser.SERIES_UID = :uid ");
    connection.prepare(objectsSelectSql().arg(where, retrievalOrder(), QString()));
    connection.bindValue(QStringLiteral(":uid"), seriesUid.isEmpty() ? studyUid : seriesUid);
    DaoSupport::trace(QStringLiteral("DicomObjectsDAO: Selecting DicomObjects for SeriesUID ") + seriesUid
                      + QStringLiteral(", StudyUID ") + studyUid);
    return readObjects(connection, appendTo(objects));
}

bool selectObjectsByUids(int level, const QStringList &uids, QVector<DicomObject *> *objects)
{
    return selectByUidList(level, uids, appendTo(objects));
}

bool selectObjectsBySopInstanceUids(const QStringList &uids, QHash<QString, std::shared_ptr<DicomObject>> *objects)
{
    // Level 3 matches the UIDs against objects. The shared pointer takes ownership first, so an
    // object is freed by itself when there is no hash to hold it. For a repeated SOP Instance UID,
    // insert replaces the earlier entry, and the last row read remains.
    return selectByUidList(3, uids, [objects](DicomObject *object) {
        std::shared_ptr<DicomObject> shared(object);
        if (objects)
            objects->insert(shared->sopInstanceUid, shared);
    });
}

// The id is the database's row ID, not a UID. Level 1 or 2 can give many objects for one id, level
// 3 at most one if object IDs are unique.
bool selectObjectsById(int level, int id, QVector<DicomObject *> *objects)
{
    if (!knownLevel(level))
        return false;
    static const char *const conditions[]
        = { " WHERE d_stud.ID = :id", " WHERE d_ser.ID = :id", " WHERE d_obj.ID = :id" };
    SqlConnection connection;
    if (!connectionOpen(connection))
        return false;
    // Level 2, for example, takes conditions[1], the series ID. The empty arguments leave out
    // order and limit.
    connection.prepare(objectsSelectSql().arg(QLatin1String(conditions[level - 1]), QString(), QString()));
    connection.bindValue(QStringLiteral(":id"), id);
    return readObjects(connection, appendTo(objects));
}

} // namespace DicomObjectsDAO
