/*
 * Reads and writes the rows of DICOM_STUDIES. Most functions open their own connection, check it,
 * prepare a statement, bind and execute; insertOrFind and one form of update work on the caller's
 * connection instead, so that they can be part of its transaction. Reads build their column list
 * and decode their rows from one alias table, chosen by StudyRead, so the two sides agree. Results
 * mostly come back through pointers, with a bool that tells a failed statement from an empty
 * result. Updates and deletes also report to IndexGeneration that parent rows changed.
 */
#include "database/StudyDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/IndexGeneration.h"
#include "database/SearchConditions.h"
#include "database/SqlConnection.h"

#include <QSqlRecord>
#include <QStringList>

#include <functional>

using namespace DaoSupport;

namespace {

const QString noConnection = QStringLiteral(". Cannot open connection");
const QString notExecuted = QStringLiteral(". Can not execute query");
const QString notExecutedStatement = QStringLiteral(". Can not execute statement");

// The reasons begin with a full stop and a space, so the operation is passed without one: "Error
// during inserting Study" with notExecuted gives "StudyDAO: Error during inserting Study. Can not
// execute query".
QString failure(const char *operation, const QString &reason)
{
    return QStringLiteral("StudyDAO: ") + QLatin1String(operation) + reason;
}

// The dialect comes from the driver of an open connection, so a statement that depends on it can
// be built only after the connection was checked.
SqlDialect dialectOf(const SqlConnection &connection)
{
    return sqlDialectForDriver(connection.driverName());
}

// The three forms of the study read differ only in a few aliases.
enum class StudyRead { ByUid, Rest, Qido };

// The same table names the columns in the SQL and finds them again in the row, so an alias is
// changed here and nowhere else. The entries are positional and must stay in the field order of
// StudyColumnAliases.
const StudyColumnAliases &aliasesOf(StudyRead form)
{
    static const StudyColumnAliases byUid
        = { "ID",       "PATIENT_ID",      "PID",        "NAME",       "SEX",         "DOB",
            "UID",      "ACCES_NUMBER",    "STUDY_DATE", "STUDY_TIME", "DESCRIPTION", "PHYSICIAN_NAME",
            "STUDY_ID", "INSTITUTION_NAME" };
    static const StudyColumnAliases rest
        = { "ID",       "PATIENT_ID",      "PID",  "NAME", "SEX",         "DOB",
            "UID",      "ACCES_NUMBER",    "DATE", "TIME", "DESCRIPTION", "PHYSICIAN_NAME",
            "STUDY_ID", "INSTITUTION_NAME" };
    static const StudyColumnAliases qido
        = { "ID",       "PATIENT_ID",      "PID",        "PATIENT_NAME", "SEX",         "DOB",
            "UID",      "ACCES_NUMBER",    "STUDY_DATE", "STUDY_TIME",   "DESCRIPTION", "PHYSICIAN_NAME",
            "STUDY_ID", "INSTITUTION_NAME" };
    switch (form) {
    case StudyRead::Rest:
        return rest;
    case StudyRead::Qido:
        return qido;
    // ByUid leaves the switch for the return below it, which also gives the function a result for
    // any other value of the enum.
    case StudyRead::ByUid:
        break;
    }
    return byUid;
}

// The study table's columns under the aliases of the form.
QString studyOwnColumns(StudyRead form)
{
    const StudyColumnAliases &alias = aliasesOf(form);
    // Builds one column with its alias: the patient name becomes "stud.PATIENT_NAME AS NAME" for
    // ByUid and Rest, and "stud.PATIENT_NAME AS PATIENT_NAME" for Qido. The "stud." prefix is
    // needed because the joined series table has columns of the same name, such as ID and
    // STUDY_ID.
    const auto column = [](const char *column, const char *alias) {
        return QStringLiteral("stud.") + QLatin1String(column) + QStringLiteral(" AS ") + QLatin1String(alias);
    };
    const QStringList columns = {
        column("ID", alias.id),
        column("PATIENT_ID", alias.patientId),
        column("PID", alias.pid),
        column("PATIENT_NAME", alias.patientName),
        column("PATIENT_SEX", alias.patientSex),
        column("PATIENT_DOB", alias.patientDob),
        column("STUDY_UID", alias.studyUid),
        column("STUDY_ACCESSION_NUMBER", alias.accessionNumber),
        column("STUDY_DATE", alias.studyDate),
        column("STUDY_TIME", alias.studyTime),
        column("STUDY_DESCRIPTION", alias.description),
        column("PHYSICIAN_NAME", alias.physicianName),
        column("STUDY_ID", alias.studyId),
        column("INSTITUTION_NAME", alias.institutionName),
    };
    return columns.join(QStringLiteral(", "));
}

// The study columns with the series and object counts.
QString studyColumns(StudyRead form)
{
    // The text works only in a statement that joins the series as "ser" and groups by study.
    // Objects are counted apart, by a sub-select tied to stud.ID: joined in, a series of 50
    // objects would be counted 50 times as a series.
    return studyOwnColumns(form)
        + QStringLiteral(", COUNT(ser.ID) AS SERIES_COUNT, (SELECT COUNT(*) FROM DICOM_OBJECTS d_obj, DICOM_SERIES "
                         "d_ser  WHERE d_obj.SERIES_ID = d_ser.ID  AND d_ser.STUDY_ID = stud.ID) AS IMAGES_COUNT");
}

QString modalitiesExpression(SqlDialect dialect)
{
    // One backslash between the values, the DICOM value separator.
    if (dialect == SqlDialect::MySql)
        return QStringLiteral("GROUP_CONCAT(DISTINCT ser.SERIES_MODALITY ORDER BY ser.SERIES_MODALITY ASC SEPARATOR "
                              "'\\\\') MODALITIES");
    // Taken for every dialect but MySQL. The E prefix makes PostgreSQL read the two backslashes in
    // the text as a single one.
    return QStringLiteral("STRING_AGG(DISTINCT(ser.SERIES_MODALITY), E'\\\\') MODALITIES");
}

const QString &studyFrom()
{
    // The join yields one row per series, which the grouping folds into one per study. Being an
    // inner join, it hides a study that has no series yet, or none any more.
    static const QString text = QStringLiteral("FROM DICOM_STUDIES stud INNER JOIN DICOM_SERIES ser ON stud.ID = "
                                               "ser.STUDY_ID");
    return text;
}

const QString &studyGroupBy()
{
    // The study's ID is what makes each group a single study; the other columns belong to that
    // same row and do not split the groups further.
    static const QString text = QStringLiteral(
        "GROUP BY stud.ID, stud.PATIENT_ID, stud.PID, stud.PATIENT_NAME, stud.PATIENT_SEX, stud.PATIENT_DOB, "
        "stud.STUDY_UID, stud.STUDY_ACCESSION_NUMBER, stud.STUDY_DATE, stud.STUDY_TIME, stud.STUDY_DESCRIPTION");
    return text;
}

// A new study with its counts and modalities from a row of the study read.
Study *studyFromReadRow(const QSqlRecord &row, StudyRead form)
{
    // The study is allocated for the caller, who must delete it. The three values set below have
    // fixed names, not aliases of the form, so every statement read through here must name them
    // exactly so.
    Study *study = studyFromRow(row, aliasesOf(form));
    study->seriesCount = row.value(QStringLiteral("SERIES_COUNT")).toInt();
    study->imagesCount = row.value(QStringLiteral("IMAGES_COUNT")).toInt();
    study->modalities = row.value(QStringLiteral("MODALITIES")).toString();
    return study;
}

// Study, series and object conditions of a study search. The series columns
// are qualified with the alias of the joined series; object conditions, which
// the study read has no table for, select the series through a sub-select.
QString qidoStudyConditions(const SearchFilter &filter, bool fuzzy, QVariantList &binds, SqlDialect dialect)
{
    // Object keys are left out here and handled below, since this read has no object table whose
    // columns they could be compared with.
    SearchFilter studyAndSeries;
    for (auto it = filter.cbegin(); it != filter.cend(); ++it) {
        if (!searchKeyBelongsToLevel(it.key(), SearchLevel::Object))
            studyAndSeries.insert(it.key(), it.value());
    }
    QString where = whereClauseForLevels(studyAndSeries, binds, QStringLiteral("stud"), QStringLiteral("ser"),
                                         QString(), fuzzy, dialect);
    // Must run after the study and series conditions: both calls append to the same binds, and the
    // sub-select stands last in the text, so its values have to come last too.
    const QString objectConditions
        = levelConditions(filter, SearchLevel::Object, true, QStringLiteral("d_ob"), fuzzy, binds, dialect);
    if (objectConditions.isEmpty())
        return where;
    where += where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ");
    // The object conditions bring their own WHERE inside the sub-select. With object keys alone
    // the result is " WHERE ser.ID IN (SELECT d_ob.SERIES_ID FROM DICOM_OBJECTS d_ob ...)"; with
    // others before it, the same part follows an AND.
    return where + QStringLiteral("ser.ID IN (SELECT d_ob.SERIES_ID FROM DICOM_OBJECTS d_ob") + objectConditions
        + QLatin1Char(')');
}

// Runs the filled study read and appends one study per row.
bool readStudies(SqlConnection &connection, const QString &statement, const QVariantList &binds, StudyRead form,
                 QVector<Study *> *studies, int *windowTotal)
{
    // Expects the statement's placeholders and the binds in the same order, with paging values
    // included. False means the statement failed; a search that finds nothing returns true and
    // appends nothing.
    connection.prepare(statement);
    bindPositionalValues(connection, binds);
    if (!timedExecOrLog(connection, QStringLiteral("StudyDAO: Find study time: "), msec(),
                        failure("Error during selecting Studies", notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next()) {
        const QSqlRecord row = query.record();
        // Ownership passes to the list with the append. Without a list the study is deleted at
        // once, so a caller may pass null when it does not want the studies.
        Study *study = studyFromReadRow(row, form);
        if (studies)
            studies->append(study);
        else
            delete study;
        // The window count repeats the same total in each row, so any row will do. When no row
        // comes back the caller's value stays as it was.
        if (windowTotal)
            *windowTotal = row.value(QStringLiteral("TOTAL_COUNT")).toInt();
    }
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << "StudyDAO: Studies were found. Count: " << (studies ? studies->size() : 0);
    return true;
}

// Binds the study record's thirteen values (all but the row id).
void bindStudyValues(SqlConnection &connection, const Study &study)
{
    // The insert and the update share these placeholder names, so a new column has to be added to
    // both statements and here. The row's ID is not among them: the insert generates it and the
    // update binds it itself.
    connection.bindValue(QStringLiteral(":patient_id"), study.patientId);
    connection.bindValue(QStringLiteral(":pid"), study.pid);
    connection.bindValue(QStringLiteral(":patient_name"), study.patientName);
    connection.bindValue(QStringLiteral(":patient_sex"), study.patientSex);
    connection.bindValue(QStringLiteral(":patient_dob"), study.patientDob);
    connection.bindValue(QStringLiteral(":uid"), study.studyUid);
    // Read through the getter, so the value is the one the setter kept, already cut to 16
    // characters if the setting asks for it.
    connection.bindValue(QStringLiteral(":accession_number"), study.accessionNumber());
    connection.bindValue(QStringLiteral(":date"), study.studyDate);
    connection.bindValue(QStringLiteral(":time"), study.studyTime);
    connection.bindValue(QStringLiteral(":description"), study.description);
    connection.bindValue(QStringLiteral(":physician_name"), study.physicianName);
    connection.bindValue(QStringLiteral(":study_id"), study.studyId());
    connection.bindValue(QStringLiteral(":institution_name"), study.institutionName);
}

// A delete by one bound value; deleting twice does no harm.
bool removeStudy(const QString &startLine, const QString &statement, const QString &placeholder, const QVariant &value)
{
    const bool removed = changeOneValue(
        startLine, failure("Error during removing Study", noConnection),
        { statement, placeholder, value, QStringLiteral("StudyDAO: Removing Study time: "), msec(),
          failure("Error during removing Study", notExecuted), SqlConnection::Retry::Idempotent });
    // Reported whatever the outcome, because a delete that came back as failed, for example over a
    // lost connection, may still have been carried out.
    IndexGeneration::parentRowsChanged();
    return removed;
}

// Prepares the insert of the study's row; with skipConflict, on PostgreSQL a
// stored UID makes it write nothing instead of failing.
void prepareStudyInsert(SqlConnection &connection, const Study &study, bool skipConflict)
{
    // The ID is an SQL expression that depends on the driver, so it is put into the text; the
    // study's own values are bound.
    QString statement
        = QStringLiteral(
              "INSERT INTO DICOM_STUDIES ( ID,  PATIENT_ID,  PID,  PATIENT_NAME,  PATIENT_SEX,  PATIENT_DOB,  "
              "STUDY_UID,  STUDY_ACCESSION_NUMBER,  STUDY_DATE,  STUDY_TIME,  STUDY_DESCRIPTION,  "
              "PHYSICIAN_NAME,  STUDY_ID,  INSTITUTION_NAME) VALUES (%1, :patient_id, :pid, :patient_name, "
              ":patient_sex, :patient_dob, :uid, :accession_number, :date, :time, :description, "
              ":physician_name, :study_id, :institution_name)")
              .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_STUDIES")));
    // Matters inside a transaction: in PostgreSQL a failed insert would make it refuse every
    // further statement until a rollback, so the stored row could not be looked up. The clause
    // needs a unique index on STUDY_UID. On MySQL the flag changes nothing and the plain insert is
    // sent.
    if (skipConflict && !connection.isMySql())
        statement += QStringLiteral(" ON CONFLICT (STUDY_UID) DO NOTHING");
    connection.prepare(statement);
    bindStudyValues(connection, study);
}

} // namespace

namespace StudyDAO {

bool insert(Study *study)
{
    trace(QStringLiteral("StudyDAO: Inserting study"));
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during inserting study record to database", noConnection)))
        return false;
    // Without the conflict clause a refused insert is reported as a failure, which sets it apart
    // from a new row.
    prepareStudyInsert(connection, *study, false);
    // A second run would add a second row.
    if (!execOrLog(connection, failure("Error during inserting Study", notExecuted), SqlConnection::Retry::Never))
        return false;
    // An ID the driver does not supply is an invalid QVariant and also reads as 0, so both cases
    // end below as a failure, with study->id untouched.
    const int id = connection.query().lastInsertId().toInt();
    if (id == 0) {
        DAOUtils::logQueryError(
            failure("Error during inserting Study", QStringLiteral(". con->lastInsertId() returned 0 value")),
            connection);
        return false;
    }
    study->id = id;
    return true;
}

// Works on the caller's connection and neither opens nor commits anything itself. On success
// study->id is the row's ID, whether new or found, and *inserted tells which; on failure *inserted
// is not set.
bool insertOrFind(SqlConnection &connection, Study *study, bool *inserted)
{
    trace(QStringLiteral("StudyDAO: Inserting study"));
    prepareStudyInsert(connection, *study, true);
    QSqlRecord found;
    if (!insertOrFindInTransaction(connection, failure("Error during inserting Study", notExecuted),
                                   QStringLiteral("SELECT ID, STUDY_DATE, PID FROM DICOM_STUDIES WHERE STUDY_UID = :uid"),
                                   study->studyUid, &study->id, &found))
        return false;
    *inserted = found.isEmpty();
    // The found record is filled only when the UID was already stored. Its fields are read by
    // position, so the order ID, STUDY_DATE, PID in the select above must stay.
    if (!*inserted) {
        // The record takes the stored values its objects' place is made of.
        study->studyDate = found.value(1).toString();
        // Example: an object arrives with patient ID "a1" while the row holds "b1". Its folder is
        // then built under B/b1, like the rest of the study; with "a1" one study would be spread
        // over two folders.
        study->pid = found.value(2).toString();
    }
    return true;
}

bool insertOrSelect(Study *study)
{
    static const InsertOrSelectTexts texts
        = { "StudyDAO: Study UID can't be empty", "StudyDAO: Possible Study already exists. Trying to select StudyID",
            "StudyDAO: Study found. ID = ", "StudyDAO: Study is not exists and can not be inserted" };
    // The qualifier tells the shared helper from this function of the same name. It is given both
    // steps as callbacks, the insert and the lookup by UID, and the place for the resulting ID.
    return DaoSupport::insertOrSelect(
        study->studyUid, texts, [study] { return insert(study); }, [study] { return selectStudyId(study->studyUid); },
        &study->id);
}

// Has three outcomes in one integer: the ID of the row, -1 when no study has the UID, and 0 when
// the lookup itself failed. A caller that tests for -1 alone would take a database error for a
// study with ID 0.
int selectStudyId(const QString &studyUid)
{
    int id = -1;
    const bool ran
        = lookUpInteger(QString(), failure("Error during selecting StudyID", noConnection),
                        { QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE STUDY_UID = :study_uid"),
                          QStringLiteral(":study_uid"), studyUid, QStringLiteral("StudyDAO: Searching StudyID time: "),
                          QString(), failure("Error during selecting StudyID", notExecuted) },
                        -1, &id);
    return ran ? id : 0;
}

bool findStudyId(const QString &studyUid, int *id)
{
    *id = -1;
    // Unlike selectStudyId, keeps a failure apart from a missing study: false means the lookup
    // failed, true with *id at -1 means that no row has the UID.
    return lookUpInteger(QStringLiteral("StudyDAO: find study ID with UID ") + studyUid,
                         failure("Error during checking Study", noConnection),
                         { QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE STUDY_UID = :uid"),
                           QStringLiteral(":uid"), studyUid, QStringLiteral("StudyDAO: Checking study time: "), msec(),
                           failure("Error during checking Study", notExecuted) },
                         -1, id);
}

bool selectStudyIdBySeriesUid(const QString &seriesUid, int *studyId)
{
    // The series row already holds its study's ID, so the study table is not read. Mind the
    // fallback value: it is 0 here, while the two lookups by study UID pass -1.
    return lookUpInteger(QStringLiteral("StudyDAO: Selecting Study for SeriesUID ") + seriesUid,
                         failure("Error during selecting StudyUID by Series", noConnection),
                         { QStringLiteral("SELECT STUDY_ID FROM DICOM_SERIES WHERE SERIES_UID = :series_uid"),
                           QStringLiteral(":series_uid"), seriesUid,
                           QStringLiteral("StudyDAO: Selecting StudyUID by Series time: "), msec(),
                           failure("Error during selecting StudyUID by Series", notExecutedStatement) },
                         0, studyId);
}

namespace {

// Reads the study of the UID with a statement that binds ":study_uid" and
// turns its row into a study with read.
bool readStudyByUid(const QString &startLine, const std::function<QString(SqlDialect)> &statement,
                    const std::function<Study *(const QSqlRecord &)> &read, const QString &studyUid, Study **study)
{
    // True does not mean that a study was found: *study is written only when a row came back, so
    // the caller should set it to null before the call. A study that is returned belongs to the
    // caller.
    trace(startLine + studyUid);
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting Study", noConnection)))
        return false;
    // The statement comes as a function because its text may depend on the dialect, which is known
    // only now. Whatever it returns must contain ":study_uid", bound next.
    connection.prepare(statement(dialectOf(connection)));
    connection.bindValue(QStringLiteral(":study_uid"), studyUid);
    if (!timedExecOrLog(connection, QStringLiteral("StudyDAO: Selecting study time: "), msec(),
                        failure("Error during selecting Study", notExecuted)))
        return false;
    QSqlQuery &query = connection.query();
    if (query.next())
        *study = read(query.record());
    return true;
}

} // namespace

bool selectStudyByUid(const QString &studyUid, Study **study)
{
    // The full read, with counts and modalities; it needs the join and the grouping. The alias
    // form must be the same in the statement and in the row reader.
    return readStudyByUid(
        QStringLiteral("StudyDAO: selecting study for StudyUID "),
        [](SqlDialect dialect) {
            return QStringLiteral("SELECT ") + studyColumns(StudyRead::ByUid) + QStringLiteral(", ")
                + modalitiesExpression(dialect) + QLatin1Char(' ') + studyFrom()
                + QStringLiteral(" WHERE stud.STUDY_UID = :study_uid ") + studyGroupBy();
        },
        [](const QSqlRecord &row) { return studyFromReadRow(row, StudyRead::ByUid); }, studyUid, study);
}

bool selectStudyRowByUid(const QString &studyUid, Study **study)
{
    // Leaves out the counts and the modalities, and with them the join and grouping. EXISTS keeps
    // the rule that the join sets in the full read: a study without series is not found. The text
    // is the same for both databases, so it is built once.
    static const QString statement = QStringLiteral("SELECT ") + studyOwnColumns(StudyRead::ByUid)
        + QStringLiteral(" FROM DICOM_STUDIES stud WHERE stud.STUDY_UID = :study_uid AND EXISTS (SELECT 1 FROM "
                         "DICOM_SERIES ser WHERE ser.STUDY_ID = stud.ID)");
    return readStudyByUid(
        QStringLiteral("StudyDAO: selecting study row for StudyUID "), [](SqlDialect) { return statement; },
        [](const QSqlRecord &row) { return studyFromRow(row, aliasesOf(StudyRead::ByUid)); }, studyUid, study);
}

bool searchStudies(const SearchFilter &filter, QVector<Study *> *studies, int *total, int limit, int offset,
                   const QString &sortKey, bool ascending)
{
    trace(QStringLiteral("StudyDAO: Trying search Studies"));
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting Studies", noConnection)))
        return false;
    const SqlDialect dialect = dialectOf(connection);
    // The total over all pages is obtained in one of two ways: MySQL counts during the search and
    // is asked afterwards, while PostgreSQL returns the count as an extra column of each row.
    // Neither is requested when total is null, which spares the database the work.
    const bool mySqlTotal = total && dialect == SqlDialect::MySql;
    const bool windowTotal = total && dialect == SqlDialect::PostgreSql;

    QVariantList binds;
    // Qualified: STUDY_ID is also a column of the joined series table.
    const QString where = whereClause(filter, binds, QStringLiteral("stud"), dialect);
    // The row id settles ties, so that pages neither repeat nor skip rows.
    QString orderBy = orderByClause(sortKey, ascending, SortMap::Studies);
    // The tie-breaker follows the sort direction, so turning the direction round reverses the
    // whole list, ties included. Without a usable sort key the ID alone gives the order.
    orderBy = orderBy.isEmpty()
        ? QStringLiteral("ORDER BY stud.ID ASC")
        : orderBy + (ascending ? QStringLiteral(", stud.ID ASC") : QStringLiteral(", stud.ID DESC"));
    const QString statement = QStringLiteral("SELECT")
        + (mySqlTotal ? QStringLiteral(" SQL_CALC_FOUND_ROWS ") : QStringLiteral(" ")) + studyColumns(StudyRead::Rest)
        + QStringLiteral(", ") + modalitiesExpression(dialect) + (windowTotal ? totalCountColumn(dialect) : QString())
        + QLatin1Char(' ') + studyFrom() + where + QLatin1Char(' ') + studyGroupBy() + QLatin1Char(' ') + orderBy
        + pagingClause();
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "Find studies query: " << statement;
    // Added after the conditions' values because the paging clause closes the statement: with two
    // bound conditions, limit and offset are the third and fourth values.
    appendPagingValues(binds, limit, offset);
    if (!readStudies(connection, statement, binds, StudyRead::Rest, studies, windowTotal ? total : nullptr))
        return false;
    // Has to follow at once on the same connection, since MySQL keeps the found-row count per
    // session and only for the latest select.
    if (mySqlTotal)
        return DAOUtils::selectFoundRows(connection, total);
    return true;
}

bool searchStudiesForQido(const SearchFilter &filter, QVector<Study *> *studies, bool fuzzy, quint32 limit,
                          quint32 offset)
{
    trace(QStringLiteral("StudyDAO: Trying search studies"));
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting Studies", noConnection)))
        return false;
    const SqlDialect dialect = dialectOf(connection);
    QVariantList binds;
    const QString where = qidoStudyConditions(filter, fuzzy, binds, dialect);
    // Ordered by the row's ID alone, so successive pages fit together. No total is requested,
    // hence the null passed to readStudies.
    const QString statement = QStringLiteral("SELECT ") + studyColumns(StudyRead::Qido) + QStringLiteral(", ")
        + modalitiesExpression(dialect) + QLatin1Char(' ') + studyFrom() + where + QLatin1Char(' ') + studyGroupBy()
        + QStringLiteral(" ORDER BY stud.ID") + pagingClause();
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "Find studies query: " << statement;
    // The conditions' values are already in the list; the paging values must come behind them, as
    // their clause does in the text.
    appendPagingValues(binds, limit, offset);
    return readStudies(connection, statement, binds, StudyRead::Qido, studies, nullptr);
}

bool countStudies(const SearchFilter &filter, int *count)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during selecting count of Studies", noConnection)))
        return false;
    QVariantList binds;
    QString conditions;
    if (!filter.isEmpty()) {
        // Qualified: with the series join STUDY_ID is a column of both tables.
        conditions = levelConditions(filter, SearchLevel::Study, true, QStringLiteral("d_stud"), false, binds,
                                     dialectOf(connection));
        // Put in front because a join has to stand before the WHERE that the conditions begin
        // with. It is added only for this key, the one whose values lie in the series table.
        if (filter.contains(EntityField::ModalitiesInStudy))
            conditions.prepend(QStringLiteral("INNER JOIN DICOM_SERIES d_ser ON d_stud.ID = d_ser.STUDY_ID "));
    }
    // The join gives a study one row per matching series, so a study with a CT and an MR series
    // that both match would count as 2; DISTINCT makes it 1. An empty filter leaves the conditions
    // empty and counts the whole table.
    const QString statement
        = QStringLiteral("SELECT COUNT(DISTINCT d_stud.ID) FROM DICOM_STUDIES d_stud %1").arg(conditions);
    connection.prepare(statement);
    QStringList values;
    for (const QVariant &value : qAsConst(binds))
        values.append(value.toString());
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "StudyDAO: SQL query:"
                                                     << "\n"
                                                     << statement << "params: " << values.join(QStringLiteral(", "));
    bindPositionalValues(connection, binds);
    if (!execOrLog(connection, failure("Error during selecting count of Studies", notExecuted)))
        return false;
    *count = -1;
    QSqlQuery &query = connection.query();
    // A COUNT without grouping yields one row even when nothing matches, so no match gives 0, and
    // -1 is left only when that row cannot be fetched.
    if (query.next())
        *count = query.value(0).toInt();
    return true;
}

bool update(const Study &study)
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error during updating StudyID", noConnection)))
        return false;
    // The overload does the work; this one only supplies a connection for callers that have no
    // transaction of their own.
    return update(connection, study);
}

bool update(SqlConnection &connection, const Study &study)
{
    trace(QStringLiteral("StudyDAO: Updating Study"));
    // The statement writes STUDY_UID as well, so an empty one would wipe the key by which the
    // study is looked up.
    if (study.studyUid.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << "StudyDAO: Study UID can't be empty";
        return false;
    }
    connection.prepare(QStringLiteral(
        "UPDATE DICOM_STUDIES SET   PATIENT_ID = :patient_id,   PID = :pid,   PATIENT_NAME = :patient_name,   "
        "PATIENT_SEX = :patient_sex,   PATIENT_DOB = :patient_dob,   STUDY_UID = :uid,   STUDY_ACCESSION_NUMBER = "
        ":accession_number,   STUDY_DATE = :date,   STUDY_TIME = :time,   STUDY_DESCRIPTION = :description,   "
        "PHYSICIAN_NAME = :physician_name,   STUDY_ID = :study_id,   INSTITUTION_NAME = :institution_name WHERE ID "
        "= :id"));
    bindStudyValues(connection, study);
    // The row is chosen by its ID and not by its UID, which allows the UID itself to be changed.
    // An ID that no row has changes nothing, and the database does not treat that as an error.
    connection.bindValue(QStringLiteral(":id"), study.id);
    // Writing the same values twice does no harm.
    const bool updated
        = execOrLog(connection, failure("Error during updating Study", notExecuted), SqlConnection::Retry::Idempotent);
    // Comes before the result is returned, so that a failed update is reported as a change too.
    IndexGeneration::parentRowsChanged();
    return updated;
}

bool removeByUid(const QString &studyUid)
{
    // Deleting a UID that is not stored matches no row and is no error, which is what makes a
    // repeated run harmless.
    return removeStudy(QStringLiteral("StudyDAO: Removing Study for studyUID ") + studyUid,
                       QStringLiteral("DELETE FROM DICOM_STUDIES WHERE STUDY_UID = :study_uid"),
                       QStringLiteral(":study_uid"), studyUid);
}

bool removeById(int id)
{
    return removeStudy(QStringLiteral("StudyDAO: Removing Study for ID ") + QString::number(id),
                       QStringLiteral("DELETE FROM DICOM_STUDIES WHERE ID = :study_id"), QStringLiteral(":study_id"),
                       id);
}

bool removeEmptySeriesAndStudies()
{
    SqlConnection connection;
    if (!checkConnection(connection, failure("Error cleaning Series Table", noConnection)))
        return false;
    // Series first: the studies that this leaves without series go next.
    connection.prepare(QStringLiteral("DELETE FROM DICOM_SERIES WHERE (  SELECT COUNT(DICOM_OBJECTS.ID)  FROM "
                                      "DICOM_OBJECTS  WHERE DICOM_OBJECTS.SERIES_ID = DICOM_SERIES.ID) = 0"));
    // When this fails the studies are left alone. Repeating it is harmless, since series already
    // deleted no longer match.
    if (!timedExecOrLog(connection, QStringLiteral("StudyDAO: Cleaning Series Table time: "), msec(),
                        failure("Error cleaning Series Table", notExecutedStatement), SqlConnection::Retry::Idempotent))
        return false;
    // Reported between the two statements because the series are gone by now, even if the next
    // delete fails.
    IndexGeneration::parentRowsChanged();
    connection.prepare(QStringLiteral("DELETE FROM DICOM_STUDIES WHERE (  SELECT COUNT(DICOM_SERIES.ID)  FROM "
                                      "DICOM_SERIES  WHERE DICOM_SERIES.STUDY_ID = DICOM_STUDIES.ID) = 0"));
    // Example: a study whose only series had no objects lost that series above, so its count is
    // now 0 and it goes in the same call. A study that keeps one series with an object stays.
    const bool removed = timedExecOrLog(connection, QStringLiteral("StudyDAO: Cleaning Studies Table time: "), msec(),
                                        failure("Error cleaning Studies Table", notExecutedStatement),
                                        SqlConnection::Retry::Idempotent);
    IndexGeneration::parentRowsChanged();
    return removed;
}

} // namespace StudyDAO
