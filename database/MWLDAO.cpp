/*
 * Reads and writes the worklist's two tables, DICOM_REQUESTED_PROC and its child
 * DICOM_SCHEDULED_PROC_STEP. A search turns a statement template and a filter into a Search, and
 * runSearch hands each row to a reader that builds the structs. The four inserts share
 * insertChecked, which locks, looks for taken keys and writes procedure and steps in one
 * transaction. Nearly all other functions describe their SQL as a Statement and leave connection,
 * binding and logging to run. Nothing is kept between calls but constant texts, and false means
 * that the database failed, while "not found" or "taken" comes back through out-parameters with
 * true. PostgreSQL and MySQL part ways over new ids, total counts, aggregates and joined updates.
 */
#include "database/MWLDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/NamedLock.h"
#include "database/RequestedProcedureRow.h"
#include "database/SearchConditions.h"
#include "database/SqlTransaction.h"
#include "database/StoreFailure.h"

#include <QSqlQuery>
#include <QSqlRecord>

namespace {

using DaoSupport::checkConnection;
using DaoSupport::msec;
using DaoSupport::timedExecOrLog;
using DaoSupport::trace;
using StoreFailure::noConnection;
using StoreFailure::notExecuted;

// Kept as plain literals and turned into QString by text() where a failure text is built;
// noConnection and notExecuted make the logged message from them.
const char *const insertingProcedure = "MWLDAO: Error during inserting Requested Procedure";
const char *const insertingStep = "MWLDAO: Error during inserting step of Requested Procedure";
const char *const selectingProcedures = "MWLDAO: Error during selecting Requested Procedures";

// Reads the literal as Latin-1, so the operation texts have to stay within that character set.
QString text(const char *operation)
{
    return QString::fromLatin1(operation);
}

// The row of a UPS workitem is the one a UNIFIED_PROCEDURE_STEP row refers to.
QString notUpsWorkitem(const QString &procedureId)
{
    // The fragment starts with a space and brings no WHERE or AND, so the SQL before it must end
    // with one of them. The argument goes into the SQL as it stands: callers pass a column such as
    // rp.ID, which ties the subquery to the outer row.
    return QStringLiteral(" NOT EXISTS (SELECT 1 FROM UNIFIED_PROCEDURE_STEP ups "
                          "WHERE ups.REQUESTED_PROCEDURE_ID = %1)")
        .arg(procedureId);
}

// Shared by both searches. The alias rp_id is also named by GROUP BY and by the tie-break in
// procedureOrderBy, so renaming it here means changing those too. PostgreSQL accepts the other rp
// columns beside GROUP BY rp_id because they depend on the row's primary key.
const QString &procedureColumns()
{
    static const QString columns = QStringLiteral(
        "rp.ID AS rp_id,  rp.PATIENT_ID AS patient_id,  rp.PID AS pid,  rp.PATIENT_NAME AS patient_name,  "
        "rp.PATIENT_SEX AS patient_sex,  rp.PATIENT_DOB AS patient_dob,  rp.PATIENT_WEIGHT AS patient_weight,  "
        "rp.PREGNANCY_STATUS AS pregnancy_status,  rp.STUDY_UID AS study_uid,  "
        "rp.ACCESSION_NUMBER AS accession_number,  rp.ADMISSION_ID AS admission_id,  "
        "rp.PROC_DESCRIPTION AS proc_description,  rp.RPCS_CODE_VALUE AS rpcs_code_value,  "
        "rp.RPCS_CODING_SCHEME_VERSION AS rpcs_coding_scheme_version,  "
        "rp.RPCS_CODING_SCHEME_DESIGNATOR AS rpcs_coding_scheme_designator,  "
        "rp.RPCS_CODE_MEANING AS rpcs_code_meaning");
    return columns;
}

// The aliases have to match stepAliases word for word, since stepFromRow finds the values by them;
// sps_id is also the tie-break in stepOrderBy.
const QString &stepColumns()
{
    static const QString columns = QStringLiteral(
        "sps.ID AS sps_id,  sps.MODALITY AS modality,  sps.STATION_AE_TITLE AS ae_title,  "
        "sps.START_DATE AS start_date,  sps.START_TIME AS start_time,  sps.STEP_DESCRIPTION AS step_description,  "
        "sps.PHYSICIAN_NAME AS physician_name,  sps.STEP_STATUS AS step_status,  "
        "sps.SPCS_CODE_VALUE AS spcs_code_value,  sps.SPCS_CODING_SCHEME_VERSION AS spcs_coding_scheme_version,  "
        "sps.SPCS_CODING_SCHEME_DESIGNATOR AS spcs_coding_scheme_designator,  "
        "sps.SPCS_CODE_MEANING AS spcs_code_meaning");
    return columns;
}

// Names under which a read finds the step columns: the aliases of the joined
// reads, or the plain column names of the read by id.
struct StepNames
{
    // Both tables below fill these members by position, so a new member must take the same place
    // here and in each of them; a swap would compile and read the wrong column.
    const char *id, *modality, *stationAeTitle, *startDate, *startTime, *stepDescription, *physicianName, *status,
        *codeValue, *codingSchemeVersion, *codingSchemeDesignator, *codeMeaning;
};

// Goes with stepColumns(), in searchSteps and stepsOfProcedure.
const StepNames stepAliases = { "sps_id",          "modality",       "ae_title",
                                "start_date",      "start_time",     "step_description",
                                "physician_name",  "step_status",    "spcs_code_value",
                                "spcs_coding_scheme_version", "spcs_coding_scheme_designator", "spcs_code_meaning" };
// Goes with getStep, which selects the bare columns. PostgreSQL reports unquoted names in lower
// case; the upper case here still matches because QSqlRecord::indexOf ignores case.
const StepNames stepColumnNames
    = { "ID",           "MODALITY",     "STATION_AE_TITLE", "START_DATE",
        "START_TIME",   "STEP_DESCRIPTION", "PHYSICIAN_NAME", "STEP_STATUS",
        "SPCS_CODE_VALUE", "SPCS_CODING_SCHEME_VERSION", "SPCS_CODING_SCHEME_DESIGNATOR", "SPCS_CODE_MEANING" };

// The columns of the current row of a query by name. The column positions
// are looked up in one copy of the result's layout: a lookup by name on the
// query itself copies the whole layout each time, which a search of
// thousands of rows pays for every column.
class Row
{
public:
    // Build it after the query was executed, since the layout is read here once, and before the
    // loop over next(). It keeps a reference to the query: value() follows the query's current
    // row, and the object is of no use once the query is gone or runs another statement.
    explicit Row(const QSqlQuery &query) : query(query), layout(query.record()) { }
    // A name the result does not have gives index -1, for which QSqlQuery returns an invalid
    // QVariant: the text is then empty and a number 0, with no error returned. A misspelt alias
    // therefore shows up as an empty field.
    QVariant value(const char *name) const { return query.value(layout.indexOf(QLatin1String(name))); }
    // A NULL column and an empty one both come out as an empty string.
    QString text(const char *name) const { return value(name).toString(); }

private:
    const QSqlQuery &query;
    const QSqlRecord layout;
};

// One mapping for all step reads; the caller picks the names that fit its SELECT. A column added
// to the step has to be added to StepNames, both name tables, stepColumns, the SELECT of getStep
// and the INSERT in insertRows.
ScheduledProcedureStep stepFromRow(const Row &row, const StepNames &names)
{
    const auto textOf = [&row](const char *name) { return row.text(name); };
    ScheduledProcedureStep step;
    step.id = row.value(names.id).toInt();
    step.modality = textOf(names.modality);
    step.stationAeTitle = textOf(names.stationAeTitle);
    step.startDate = textOf(names.startDate);
    step.startTime = textOf(names.startTime);
    step.stepDescription = textOf(names.stepDescription);
    step.physicianName = textOf(names.physicianName);
    step.status = textOf(names.status);
    step.spcsCodeValue = textOf(names.codeValue);
    step.spcsCodingSchemeVersion = textOf(names.codingSchemeVersion);
    step.spcsCodingSchemeDesignator = textOf(names.codingSchemeDesignator);
    step.spcsCodeMeaning = textOf(names.codeMeaning);
    return step;
}

// Reads the procedure part of a joined row. The callers add the step part: searchProcedures the
// set of statuses, searchSteps the one step of the row.
ScheduledProceduresWorklist procedureFromRow(const Row &row)
{
    ScheduledProceduresWorklist procedure;
    RequestedProcedureRow::readValues(row, &procedure);
    return procedure;
}

// Procedures are grouped by their row: a step column sorts by the smallest
// of the procedure's values ascending and by the largest descending
// (PostgreSQL refuses a column that is not grouped). The row id breaks ties,
// so that pages do not overlap.
QString procedureOrderBy(const QString &sortKey, bool ascending)
{
    // For a step column X, ascending gives "ORDER BY MIN(X) ASC, rp_id" and descending "ORDER BY
    // MAX(X) DESC, rp_id". The tie-break itself stays ascending in both cases.
    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    const QString procedureColumn = worklistProcedureSortColumn(sortKey);
    // Procedure columns are tried first and need no aggregate, because each group holds one
    // procedure row.
    if (!procedureColumn.isEmpty())
        return QStringLiteral("ORDER BY %1 %2, rp_id").arg(procedureColumn, direction);
    // A key that neither lookup knows gives an empty text, which leaves the statement without an
    // ORDER BY.
    const QString stepColumn = worklistStepSortColumn(sortKey);
    if (stepColumn.isEmpty())
        return QString();
    return QStringLiteral("ORDER BY %1(%2) %3, rp_id")
        .arg(ascending ? QStringLiteral("MIN") : QStringLiteral("MAX"), stepColumn, direction);
}

// Each row is one step here, so no MIN or MAX is needed. The tie-break is added only to a clause
// that exists: ", sps_id" alone after the WHERE part would be a syntax error.
QString stepOrderBy(const QString &sortKey, bool ascending)
{
    const QString clause = orderByClause(sortKey, ascending, SortMap::WorklistSteps);
    return clause.isEmpty() ? clause : clause + QStringLiteral(", sps_id");
}

// The inner join leaves out a procedure without steps, so neither search returns one. The aliases
// rp and sps are used by the column lists and the other conditions in the statements built on it.
const QString &joinedTables()
{
    static const QString tables
        = QStringLiteral("DICOM_REQUESTED_PROC rp INNER JOIN DICOM_SCHEDULED_PROC_STEP sps ON rp.ID = sps.REQUESTED_PROC_ID");
    return tables;
}

// A search statement with its values and the shape of its answer.
struct Search
{
    // Its ? placeholders stand in the order of binds: those of the WHERE part first, LIMIT and
    // OFFSET at the end.
    QString statement;
    QVariantList binds; // the condition values, then limit and offset
    QString where; // for a separate count
    QString countGroup; // "rp.ID" when the count is of procedures
    SqlDialect dialect = SqlDialect::PostgreSql;
    // Set when the caller gave a totalCount pointer; without it the pointer is null and runSearch
    // must not write to it.
    bool wantsTotal = false;
    // Decides what an empty page means: at 0 the total is taken as 0 at once, further on
    // countMatches has to ask.
    quint32 offset = 0;
};

// The number of matches of the search's conditions, for a page that came back
// empty: the window count of PostgreSQL comes with the rows, and there were none.
bool countMatches(SqlConnection &connection, const Search &search, int *count)
{
    // With countGroup "rp.ID" a procedure with three matching steps is one row of the inner SELECT
    // and counts once; without it the same procedure counts three times, once per step.
    const QString selected = search.countGroup.isEmpty() ? QStringLiteral("sps.ID") : search.countGroup;
    const QString grouping
        = search.countGroup.isEmpty() ? QString() : QStringLiteral(" GROUP BY ") + search.countGroup;
    // The four texts go in with a single arg call, which replaces the markers in one pass; chained
    // calls would also replace a %1 or %2 that came in with the conditions. The derived table
    // needs its name, matches, as MySQL refuses one without.
    connection.prepare(QStringLiteral("SELECT COUNT(*) FROM (SELECT %1 FROM %2 %3%4) matches")
                           .arg(selected, joinedTables(), search.where, grouping));
    // This statement has no LIMIT and OFFSET, so their two values must go. With three conditions
    // binds holds five values and the first three are bound; it relies on buildSearch having
    // appended exactly the two.
    QVariantList conditionValues = search.binds.mid(0, search.binds.size() - 2);
    bindPositionalValues(connection, conditionValues);
    if (!DaoSupport::execOrLog(connection, notExecuted(text(selectingProcedures))))
        return false;
    QSqlQuery &query = connection.query();
    *count = query.next() ? query.value(0).toInt() : 0;
    return true;
}

// Runs the search and hands every row to the reader; then the total count.
template<typename Reader> bool runSearch(const Search &search, int *totalCount, Reader readRow)
{
    // The rows are handed over before the total is known, so a count that fails afterwards returns
    // false with rows already given to the reader.
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(text(selectingProcedures))))
        return false;
    connection.prepare(search.statement);
    bindPositionalValues(connection, search.binds);
    if (!timedExecOrLog(connection, QStringLiteral("MWLDAO: Searching Requested Procedures time: "), msec(),
                        notExecuted(text(selectingProcedures))))
        return false;
    // PostgreSQL repeats the same total in each row of the page, so overwriting *totalCount row by
    // row ends with the right number.
    const bool windowCount = search.wantsTotal && search.dialect == SqlDialect::PostgreSql;
    int rows = 0;
    QSqlQuery &query = connection.query();
    const Row row(query);
    while (query.next()) {
        readRow(row);
        ++rows;
        if (windowCount)
            *totalCount = row.value("total_count").toInt();
    }
    if (!search.wantsTotal)
        return true;
    // MySQL keeps the number found by SQL_CALC_FOUND_ROWS for the connection's last such SELECT.
    // No other statement may run on this connection between the search and this call.
    if (search.dialect == SqlDialect::MySql)
        return DAOUtils::selectFoundRows(connection, totalCount);
    // PostgreSQL from here on: at least one row came, and the loop has already taken the total
    // from it.
    if (rows > 0)
        return true;
    if (search.offset == 0) {
        *totalCount = 0;
        return true;
    }
    // With 25 matches, limit 10 and offset 30, the page is empty and no row carried total_count;
    // the extra statement still reports 25.
    return countMatches(connection, search, totalCount);
}

// Fills the markers <calc>, <window> and <where> of the template for the configured dialect. Of
// totalCount only whether it is null matters here; the value is written by runSearch.
Search buildSearch(const QString &selectTemplate, const SearchFilter &filter, int *totalCount, quint32 limit,
                   quint32 offset)
{
    Search search;
    search.dialect = configuredSqlDialect();
    search.wantsTotal = totalCount != nullptr;
    search.offset = offset;
    // Appends the condition values to binds and so has to run before appendPagingValues, or the
    // values would no longer line up with the placeholders.
    search.where = whereClauseForWorklist(filter, search.binds, search.dialect);
    const bool mySql = search.dialect == SqlDialect::MySql;
    search.statement = selectTemplate;
    // MySQL counts through a keyword after SELECT, PostgreSQL through an extra window column at
    // the end of the list. Without a wanted total both markers become empty and the database is
    // spared the counting.
    search.statement.replace(QStringLiteral("<calc>"),
                             search.wantsTotal && mySql ? QStringLiteral("SQL_CALC_FOUND_ROWS") : QString());
    search.statement.replace(QStringLiteral("<window>"), search.wantsTotal && !mySql
                                                             ? QStringLiteral(", COUNT(*) OVER() AS total_count")
                                                             : QString());
    // Filled in last, so that the text of the conditions is not searched for the other two
    // markers.
    search.statement.replace(QStringLiteral("<where>"), search.where);
    // Widened to signed 64 bits, which hold the whole quint32 range up to 4294967295.
    appendPagingValues(search.binds, qint64(limit), qint64(offset));
    return search;
}

// The id of the row an INSERT just wrote. PostgreSQL returns it with the
// statement (" RETURNING ID"): asking afterwards costs its driver another
// round trip; MySQL reports it with the statement's result anyway.
QString returningId(const SqlConnection &connection)
{
    // Belongs to insertedId: an INSERT without this suffix would give it no row to read under
    // PostgreSQL.
    return connection.isMySql() ? QString() : QStringLiteral(" RETURNING ID");
}

// Call it right after the INSERT was executed, before the connection prepares anything else, as
// the id is part of that statement's result. 0 means that no id came back, and insertRows treats
// it as a failure.
int insertedId(SqlConnection &connection)
{
    QSqlQuery &query = connection.query();
    if (connection.isMySql())
        return query.lastInsertId().toInt();
    return query.next() ? query.value(0).toInt() : 0;
}

// Inserts the procedure row and its steps on the connection, inside the
// caller's transaction; the new ids go to the out-parameters.
bool insertRows(SqlConnection &connection, const ScheduledProceduresWorklist &procedure, int *procedureId,
                QVector<ScheduledProcedureStep> *steps)
{
    // On a failure *procedureId and *steps may be partly filled; insertChecked passes locals and
    // drops them then. The driver name selects the SQL expression that supplies the new row's ID.
    const QString driver = connection.driverName();
    connection.prepare(RequestedProcedureRow::insertStatement(
                           DAOUtils::idExpression(driver, QStringLiteral("DICOM_REQUESTED_PROC")))
                       + returningId(connection));
    RequestedProcedureRow::bindValues(connection, procedure);
    connection.bindValue(QStringLiteral(":study_uid"), procedure.studyUid);
    // Never repeated: an INSERT run twice can write two rows, and one repeated on a new connection
    // would stand outside the caller's transaction and locks.
    if (!DaoSupport::execOrLog(connection, notExecuted(text(insertingProcedure)), SqlConnection::Retry::Never))
        return false;
    *procedureId = insertedId(connection);
    // Without the id the steps could not refer to their procedure. Returning false here makes the
    // caller leave without a commit.
    if (*procedureId == 0) {
        DAOUtils::logQueryError(text(insertingProcedure) + QStringLiteral(". Can not get last inserted ID"),
                                connection);
        return false;
    }

    steps->reserve(procedure.steps.size());
    // The steps are written and returned in the order of procedure.steps, so the caller finds each
    // one at its old index.
    for (const ScheduledProcedureStep &step : procedure.steps) {
        // Columns and values pair by position, with %1 standing for ID. A new column needs a place
        // in both lists and a bindValue below.
        connection.prepare(
            QStringLiteral(
                "INSERT  INTO  DICOM_SCHEDULED_PROC_STEP (ID,  REQUESTED_PROC_ID,  MODALITY,  STATION_AE_TITLE,  "
                "START_DATE,  START_TIME,  STEP_DESCRIPTION,  PHYSICIAN_NAME,  STEP_STATUS,  SPCS_CODE_VALUE,  "
                "SPCS_CODING_SCHEME_VERSION,  SPCS_CODING_SCHEME_DESIGNATOR,  SPCS_CODE_MEANING) VALUES (%1, "
                ":requested_proc_id, :modality, :station_ae_title, :start_date, :start_time, :step_description, "
                ":physician_name, :step_status, :spcs_code_value, :spcs_coding_scheme_version, "
                ":spcs_coding_scheme_designator, :spcs_code_meaning)")
                .arg(DAOUtils::idExpressionForSequence(driver, QStringLiteral("DICOM_SPS_SEQUENCE")))
            + returningId(connection));
        connection.bindValue(QStringLiteral(":requested_proc_id"), *procedureId);
        connection.bindValue(QStringLiteral(":modality"), step.modality);
        connection.bindValue(QStringLiteral(":station_ae_title"), step.stationAeTitle);
        connection.bindValue(QStringLiteral(":start_date"), step.startDate);
        connection.bindValue(QStringLiteral(":start_time"), step.startTime);
        connection.bindValue(QStringLiteral(":step_description"), step.stepDescription);
        connection.bindValue(QStringLiteral(":physician_name"), step.physicianName);
        connection.bindValue(QStringLiteral(":step_status"), step.status);
        connection.bindValue(QStringLiteral(":spcs_code_value"), step.spcsCodeValue);
        connection.bindValue(QStringLiteral(":spcs_coding_scheme_version"), step.spcsCodingSchemeVersion);
        connection.bindValue(QStringLiteral(":spcs_coding_scheme_designator"), step.spcsCodingSchemeDesignator);
        connection.bindValue(QStringLiteral(":spcs_code_meaning"), step.spcsCodeMeaning);
        if (!DaoSupport::execOrLog(connection, notExecuted(text(insertingStep)), SqlConnection::Retry::Never))
            return false;
        // The input is const, so a copy takes the new id; the caller's own list is replaced only
        // after the commit.
        ScheduledProcedureStep stored = step;
        stored.id = insertedId(connection);
        if (stored.id == 0) {
            DAOUtils::logQueryError(QStringLiteral("MWLDAO: Error during inserting Procedure Step. Can not get last "
                                                   "inserted ID"),
                                    connection);
            return false;
        }
        steps->append(stored);
    }
    return true;
}

// What an insert checks first, under the per-UID lock.
enum class InsertCheck {
    // Plain insert: neither the UID lock nor the UID lookup is done.
    None,
    StudyUid, // no procedure may have the study UID
    StudyUidAndAccessionNumber, // no procedure may have both
};

// Whether a modality worklist procedure has all the column values, read on
// the caller's connection (a locking read under MySQL, which sees the latest
// committed rows whatever the transaction's snapshot).
bool isTaken(SqlConnection &connection, const QList<QPair<const char *, QString>> &columns, bool *taken)
{
    // Each condition ends in AND, which the fragment of notUpsWorkitem completes. For a study UID
    // and an accession number the text reads "WHERE rp.STUDY_UID = :value0 AND rp.ACCESSION_NUMBER
    // = :value1 AND NOT EXISTS (...)". The column names go in as text and must be constants of
    // this code; the values are bound by the same index.
    QString sql = QStringLiteral("SELECT rp.ID FROM DICOM_REQUESTED_PROC rp WHERE");
    for (int i = 0; i < columns.size(); ++i)
        sql += QStringLiteral(" rp.%1 = :value%2 AND").arg(QLatin1String(columns.at(i).first)).arg(i);
    connection.prepare(sql + notUpsWorkitem(QStringLiteral("rp.ID"))
                       + (connection.isMySql() ? QStringLiteral(" FOR UPDATE") : QString()));
    for (int i = 0; i < columns.size(); ++i)
        connection.bindValue(QStringLiteral(":value%1").arg(i), columns.at(i).second);
    // Not repeated, since the answer counts only on the connection that holds the named lock and
    // the open transaction.
    if (!DaoSupport::execOrLog(connection, notExecuted(text(insertingProcedure)), SqlConnection::Retry::Never))
        return false;
    *taken = connection.query().next();
    return true;
}

// Whether a modality worklist procedure has the study UID (and, when
// accessionNumber is given, that accession number).
bool isStudyUidTaken(SqlConnection &connection, const QString &studyUid, const QString *accessionNumber,
                     bool *taken)
{
    // A null accessionNumber asks for the UID alone; a pointer to an empty string still adds the
    // condition.
    QList<QPair<const char *, QString>> columns { { "STUDY_UID", studyUid } };
    if (accessionNumber)
        columns.append({ "ACCESSION_NUMBER", *accessionNumber });
    return isTaken(connection, columns, taken);
}

// What the insert found taken; each is looked for only when given.
struct TakenKeys
{
    bool *studyUidTakenByAnother = nullptr; // after the first check found nothing
    // Not looked for when the procedure's accession number is empty; it then stays as the caller
    // set it.
    bool *accessionNumberTaken = nullptr;
};

// True means that the database did its work, not that a row was written: when a key is taken it
// also returns true, with the flag set and nothing stored. The caller has to look at its flags
// before using procedure.id. taken may be null only with InsertCheck::None.
bool insertChecked(ScheduledProceduresWorklist &procedure, InsertCheck check, bool *taken, TakenKeys others = {})
{
    trace(QStringLiteral("MWLDAO: Inserting Requested Procedure"));
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(text(insertingProcedure))))
        return false;
    // Declared before the transaction on purpose, as C++ destroys locals in reverse order. Were
    // the lock released first, another insert could get it, look before this row is committed and
    // find the UID free.
    NamedLock uidLock(connection); // ends after the transaction
    NamedLock accessionLock(connection); // taken after the UID's, so no two inserts wait for each other
    // The procedure and its steps land together or not at all: a procedure
    // with part of its steps would be offered to the modalities.
    SqlTransaction transaction(connection);
    // Without an active transaction each INSERT would be committed by itself, so nothing is
    // written at all.
    if (!transaction.isActive()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << notExecuted(text(insertingProcedure)) << "(" << transaction.errorText() << ")";
        return false;
    }
    if (check != InsertCheck::None) {
        // A null pointer makes the lookup compare the UID alone.
        const QString *accessionNumber
            = check == InsertCheck::StudyUidAndAccessionNumber ? &procedure.accessionNumber : nullptr;
        // Lock first, then look: two inserts of the same UID could otherwise both find nothing and
        // both write. The prefix keeps a UID and an accession number of the same text from sharing
        // a lock name.
        if (!uidLock.lock(QStringLiteral("mwl_study_uid:") + procedure.studyUid, text(insertingProcedure))
            || !isStudyUidTaken(connection, procedure.studyUid, accessionNumber, taken))
            return false;
        // Leaves without a commit; nothing has been written so far.
        if (*taken)
            return true;
        // Tells the same order from a clash, still under the same lock. With UID 1.2 and accession
        // number A stored, inserting 1.2 with A stops at the first check; inserting 1.2 with B
        // passes it and is stopped here.
        if (others.studyUidTakenByAnother) {
            if (!isStudyUidTaken(connection, procedure.studyUid, nullptr, others.studyUidTakenByAnother))
                return false;
            if (*others.studyUidTakenByAnother)
                return true;
        }
    }
    // Procedures without an accession number must not count as duplicates of each other, so an
    // empty one is neither locked nor looked up.
    if (others.accessionNumberTaken && !procedure.accessionNumber.isEmpty()) {
        if (!accessionLock.lock(QStringLiteral("mwl_accession_number:") + procedure.accessionNumber,
                                text(insertingProcedure))
            || !isTaken(connection, { { "ACCESSION_NUMBER", procedure.accessionNumber } },
                        others.accessionNumberTaken))
            return false;
        if (*others.accessionNumberTaken)
            return true;
    }
    // Locals until the commit has succeeded, so that a failed insert does not leave ids in the
    // caller's procedure that no row has.
    int procedureId = 0;
    QVector<ScheduledProcedureStep> steps;
    if (!insertRows(connection, procedure, &procedureId, &steps))
        return false;
    if (!transaction.commit()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << notExecuted(text(insertingProcedure)) << "(" << transaction.errorText() << ")";
        return false;
    }
    // Reached only with the rows committed. The steps are replaced by their stored copies, which
    // differ from the given ones in the id.
    procedure.id = procedureId;
    procedure.steps = steps;
    return true;
}

// Runs a statement with named values on a connection of its own.
struct Statement
{
    QString sql;
    // The names include the colon and must match the placeholders in sql.
    QList<QPair<QString, QVariant>> values;
    QString timeLine; // empty: not timed
    QString noConnectionText;
    QString failureText;
    // The default suits a SELECT. The updates and deletes below pass Idempotent, because setting
    // the same status or deleting the same rows again ends in the same state.
    SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly;
};

// The reader is called once, not per row, with the query still before its first row, so it has to
// call next() itself. It must copy what it needs, since the connection ends with this function.
// After a failure it is not called and the out-parameters it would fill stay untouched.
template<typename Reader> bool run(const Statement &statement, Reader readRows)
{
    SqlConnection connection;
    if (!checkConnection(connection, statement.noConnectionText))
        return false;
    connection.prepare(statement.sql);
    for (const auto &value : statement.values)
        connection.bindValue(value.first, value.second);
    const bool ran = statement.timeLine.isEmpty()
        ? DaoSupport::execOrLog(connection, statement.failureText, statement.retry)
        : timedExecOrLog(connection, statement.timeLine, msec(), statement.failureText, statement.retry);
    if (!ran)
        return false;
    readRows(connection.query());
    return true;
}

// For statements without a result. The number of rows touched is not looked at: an UPDATE or
// DELETE that matched nothing gives true as well.
bool run(const Statement &statement)
{
    return run(statement, [](QSqlQuery &) { });
}

} // namespace

namespace MWLDAO {

bool insert(ScheduledProceduresWorklist &procedure)
{
    // The null pointer is never followed, as InsertCheck::None skips the whole block that uses it.
    return insertChecked(procedure, InsertCheck::None, nullptr);
}

// The flag is cleared first, so it is false after a failure before the lookup as well; the return
// value tells that case apart.
bool insertUnlessStudyUidTaken(ScheduledProceduresWorklist &procedure, bool *studyUidTaken)
{
    *studyUidTaken = false;
    return insertChecked(procedure, InsertCheck::StudyUid, studyUidTaken);
}

// The UID is checked first and ends the insert, so when both keys are taken only *studyUidTaken
// becomes true.
bool insertUnlessStudyUidOrAccessionNumberTaken(ScheduledProceduresWorklist &procedure, bool *studyUidTaken,
                                                bool *accessionNumberTaken)
{
    *studyUidTaken = false;
    *accessionNumberTaken = false;
    TakenKeys others;
    others.accessionNumberTaken = accessionNumberTaken;
    return insertChecked(procedure, InsertCheck::StudyUid, studyUidTaken, others);
}

// *alreadyStored means that one procedure has both the UID and the accession number,
// *studyUidTaken that the UID belongs to a procedure with another number. At most one of them
// becomes true, and the procedure is stored only when both stay false.
bool insertUnlessStored(ScheduledProceduresWorklist &procedure, bool *alreadyStored, bool *studyUidTaken)
{
    *alreadyStored = false;
    *studyUidTaken = false;
    TakenKeys others;
    others.studyUidTakenByAnother = studyUidTaken;
    return insertChecked(procedure, InsertCheck::StudyUidAndAccessionNumber, alreadyStored, others);
}

// Gives one entry per procedure and appends to *procedures without clearing it. The statuses come
// from a subquery that the filter does not reach: a search for SCHEDULED steps that finds a
// procedure with one SCHEDULED and one COMPLETED step still lists both in stepStatuses.
bool searchProcedures(const SearchFilter &filter, QVector<ScheduledProceduresWorklist> *procedures,
                      int *totalCount, quint32 limit, quint32 offset, const QString &sortKey, bool ascending)
{
    trace(QStringLiteral("MWLDAO: Trying search Requested Procedures"));
    const bool mySql = configuredSqlDialect() == SqlDialect::MySql;
    // GROUP_CONCAT separates with a comma by default, as STRING_AGG is told to, so splitAggregate
    // gets the same form from both databases.
    const QString statuses = mySql ? QStringLiteral("GROUP_CONCAT(DISTINCT STEP_STATUS)")
                                   : QStringLiteral("STRING_AGG(DISTINCT STEP_STATUS, ',')");
    // The window count is worked out after GROUP BY and so counts procedures: two procedures with
    // three matching steps each give a total of 2.
    Search search = buildSearch(
        QStringLiteral("SELECT <calc> ") + procedureColumns()
            + QStringLiteral(",  (SELECT %1 FROM DICOM_SCHEDULED_PROC_STEP  WHERE REQUESTED_PROC_ID = rp.ID) AS "
                             "rp_statuses  <window> FROM  %2 <where> GROUP BY rp_id %3 LIMIT ? OFFSET ?")
                  .arg(statuses, joinedTables(), procedureOrderBy(sortKey, ascending)),
        filter, totalCount, limit, offset);
    // Must name the same grouping as the statement, or an empty later page would report steps
    // instead of procedures.
    search.countGroup = QStringLiteral("rp.ID");
    const bool ran = runSearch(search, totalCount, [procedures](const Row &row) {
        ScheduledProceduresWorklist procedure = procedureFromRow(row);
        procedure.stepStatuses = DaoSupport::splitAggregate(row.value("rp_statuses"));
        procedures->append(procedure);
    });
    if (ran)
        LogRecord(LogLevel::Trace, LogCategory::Storage)
            << "MWLDAO: Requested Procedures were selected. Count: " << procedures->size();
    return ran;
}

// Gives one entry per step: a procedure with three matching steps appears three times, each time
// with one step. The total and the limit count steps too, and countGroup stays empty for that
// reason.
bool searchSteps(const SearchFilter &filter, QVector<ScheduledProceduresWorklist> *procedures, int *totalCount,
                 quint32 limit, quint32 offset, const QString &sortKey, bool ascending)
{
    trace(QStringLiteral("MWLDAO: Trying search Requested Procedures"));
    const Search search = buildSearch(QStringLiteral("SELECT <calc> ") + procedureColumns() + QStringLiteral(",  ")
                                          + stepColumns()
                                          + QStringLiteral(" <window> FROM %1 <where> %2 LIMIT ? OFFSET ?")
                                                .arg(joinedTables(), stepOrderBy(sortKey, ascending)),
                                      filter, totalCount, limit, offset);
    trace(QStringLiteral("MWLDAO: Selecting Requested Procedures query: ") + search.statement);
    const bool ran = runSearch(search, totalCount, [procedures](const Row &row) {
        ScheduledProceduresWorklist procedure = procedureFromRow(row);
        procedure.steps.append(stepFromRow(row, stepAliases));
        procedures->append(procedure);
    });
    if (ran)
        LogRecord(LogLevel::Trace, LogCategory::Storage)
            << "MWLDAO: Requested Procedures were found. Count: " << procedures->size();
    return ran;
}

// *count stays -1 when the connection or the statement fails; a study without steps gives 0, since
// COUNT(*) returns a row even then.
bool countSteps(const QString &studyUid, int *count)
{
    const QString operation = QStringLiteral("MWLDAO: Error during selecting count of Scheduled Steps");
    *count = -1;
    return run({ QStringLiteral("SELECT COUNT(*) AS step_count FROM DICOM_SCHEDULED_PROC_STEP sps INNER JOIN "
                                "DICOM_REQUESTED_PROC rp ON rp.ID = sps.REQUESTED_PROC_ID WHERE rp.STUDY_UID = "
                                ":study_uid"),
                 { { QStringLiteral(":study_uid"), studyUid } }, QString(), noConnection(operation),
                 notExecuted(operation) },
               [count](QSqlQuery &query) {
                   if (query.next())
                       *count = query.value(0).toInt();
               });
}

// Writes the status without reading the one the step had. An id that no step has gives true as
// well.
bool setStepStatus(int stepId, const QString &status)
{
    trace(QStringLiteral("MWLDAO: Update Scheduled Step status. Set status %1 for step with id %2").arg(status).arg(stepId));
    const QString operation = QStringLiteral("MWLDAO: Error during updating Scheduled Step status");
    return run({ QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = :status WHERE ID = :id"),
                 { { QStringLiteral(":status"), status }, { QStringLiteral(":id"), stepId } }, QString(),
                 noConnection(operation), notExecuted(operation), SqlConnection::Retry::Idempotent });
}

// A procedure that belongs to a UPS workitem is reported as not found. *found is written only when
// the query ran, so look at the return value first.
bool findProcedure(const QString &studyUid, bool *found)
{
    trace(QStringLiteral("MWLDAO: Find Requested Procedure by StudyUID ") + studyUid);
    const QString operation = QStringLiteral("MWLDAO: Error during find Requested Procedure");
    return run({ QStringLiteral("SELECT rp.ID FROM DICOM_REQUESTED_PROC rp WHERE rp.STUDY_UID = :study_uid AND")
                     + notUpsWorkitem(QStringLiteral("rp.ID")),
                 { { QStringLiteral(":study_uid"), studyUid } },
                 QStringLiteral("MWLDAO: Find Requested Procedure time: "), noConnection(operation),
                 notExecuted(operation) },
               [found](QSqlQuery &query) { *found = query.next(); });
}

// Both keys have to fit: a step that exists under another study's procedure is not found.
bool findStep(const QString &studyUid, int stepId, bool *found)
{
    trace(QStringLiteral("MWLDAO: Find Scheduled Step by ID %1 and Requested Procedure StudyUID %2")
              .arg(stepId)
              .arg(studyUid));
    const QString operation = QStringLiteral("MWLDAO: Error during find Scheduled Step");
    return run({ QStringLiteral("SELECT rp.ID FROM ") + joinedTables()
                     + QStringLiteral(" WHERE rp.STUDY_UID = :study_uid AND sps.ID = :step_id"),
                 { { QStringLiteral(":study_uid"), studyUid }, { QStringLiteral(":step_id"), stepId } },
                 QStringLiteral("MWLDAO: Find Scheduled Step time: "), noConnection(operation),
                 notExecuted(operation) },
               [found](QSqlQuery &query) { *found = query.next(); });
}

// Deletes every matching procedure except those of UPS workitems. The DELETE gives its table no
// alias, so the subquery refers to the row by the full table name instead of rp.ID.
bool removeProcedure(const QString &studyUid)
{
    trace(QStringLiteral("MWLDAO: Removing Requested Procedure with StudyUID ") + studyUid);
    // Steps and performed steps go with the procedure row (foreign key and triggers).
    return run({ QStringLiteral("DELETE FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = :study_uid AND")
                     + notUpsWorkitem(QStringLiteral("DICOM_REQUESTED_PROC.ID")),
                 { { QStringLiteral(":study_uid"), studyUid } },
                 QStringLiteral("MWLDAO: Removing Requested Procedure time: "),
                 QStringLiteral("MWLDAO: Cannot open connection"),
                 QStringLiteral("MWLDAO: Error during removing Requested Procedure. Can not execute query"),
                 SqlConnection::Retry::Idempotent });
}

bool removeStep(int stepId)
{
    trace(QStringLiteral("MWLDAO: Removing Scheduled Step with ID %1").arg(stepId));
    const QString operation = QStringLiteral("MWLDAO: Error during removing Scheduled Step");
    return run({ QStringLiteral("DELETE FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = :step_id"),
                 { { QStringLiteral(":step_id"), stepId } }, QStringLiteral("MWLDAO: Removing Scheduled Step time: "),
                 noConnection(operation), notExecuted(operation), SqlConnection::Retry::Idempotent });
}

// Appends to *steps without clearing it; an unknown UID appends nothing and gives true. There is
// no ORDER BY, so callers must not rely on the order of the steps.
bool stepsOfProcedure(const QString &studyUid, QVector<ScheduledProcedureStep> *steps)
{
    trace(QStringLiteral("MWLDAO: Select Scheduled Steps by Procedure UID ") + studyUid);
    return run({ QStringLiteral("SELECT  ") + stepColumns()
                     + QStringLiteral(" FROM DICOM_SCHEDULED_PROC_STEP AS sps INNER JOIN DICOM_REQUESTED_PROC AS rp "
                                      "ON rp.ID = sps.REQUESTED_PROC_ID WHERE rp.STUDY_UID = :procedure_uid"),
                 { { QStringLiteral(":procedure_uid"), studyUid } },
                 QStringLiteral("MWLDAO: Selecting Scheduled Steps time: "),
                 QStringLiteral("MWLDAO: Cannot open connection"),
                 QStringLiteral("MWLDAO: Error during selecting Scheduled Steps. Can not execute query") },
               [steps](QSqlQuery &query) {
                   const Row row(query);
                   while (query.next())
                       steps->append(stepFromRow(row, stepAliases));
               });
}

// A step that does not exist gives true and leaves *step as it was, so the caller has to recognise
// this by the value it put there.
bool getStep(int stepId, ScheduledProcedureStep *step)
{
    trace(QStringLiteral("MWLDAO: Select Scheduled Step by ID %1").arg(stepId));
    return run({ QStringLiteral("SELECT  ID,  MODALITY,  STATION_AE_TITLE,  START_DATE,  START_TIME,  "
                                "STEP_DESCRIPTION,  PHYSICIAN_NAME,  STEP_STATUS,  SPCS_CODE_VALUE,  "
                                "SPCS_CODING_SCHEME_VERSION,  SPCS_CODING_SCHEME_DESIGNATOR,  SPCS_CODE_MEANING FROM "
                                "DICOM_SCHEDULED_PROC_STEP WHERE ID = :id;"),
                 { { QStringLiteral(":id"), stepId } }, QStringLiteral("MWLDAO: Selecting Scheduled Step time: "),
                 QStringLiteral("MWLDAO: Cannot open connection"),
                 QStringLiteral("MWLDAO: Error during selecting Scheduled Step. Can not execute query") },
               [step](QSqlQuery &query) {
                   if (query.next())
                       *step = stepFromRow(Row(query), stepColumnNames);
               });
}

// The study UID goes through levelConditions, the common filter code, instead of a fixed
// comparison. When no step fits, the result is true and *status keeps its old content.
bool stepStatus(const QString &studyUid, int stepId, QString *status)
{
    trace(QStringLiteral("MWLDAO: Select scheduled step status by id %1 and requested procedure uid%2")
              .arg(stepId)
              .arg(studyUid));
    SqlConnection connection;
    if (!checkConnection(connection, QStringLiteral("MWLDAO: Cannot open connection")))
        return false;
    SearchFilter filter;
    filter.insert(EntityField::StudyInstanceUID, studyUid);
    // The step id goes in first because its ? stands before the study condition, whose values
    // levelConditions then adds to the same list.
    QVariantList binds { stepId };
    const QString studyCondition
        = levelConditions(filter, SearchLevel::Study, false, QString(), false, binds, configuredSqlDialect());
    connection.prepare(QStringLiteral("SELECT STEP_STATUS FROM ") + joinedTables()
                       + QStringLiteral(" WHERE sps.ID = ? %1 ").arg(studyCondition));
    bindPositionalValues(connection, binds);
    if (!timedExecOrLog(connection, QStringLiteral("MWLDAO: Select scheduled step time: "), msec(),
                        QStringLiteral("MWLDAO: Error during select scheduled step status. Can not execute query")))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next())
        *status = query.value(0).toString();
    return true;
}

// Removes the procedures that have no step SCHEDULED or IN_PROGRESS. One with a COMPLETED and a
// DISCONTINUED step goes, one with a COMPLETED and a SCHEDULED step stays; one without any steps
// goes too, as NOT EXISTS holds for it.
bool removeFinishedProcedures()
{
    trace(QStringLiteral("MWLDAO: Removing completed Scheduled Procedure Steps"));
    const QString operation = QStringLiteral("MWLDAO: Error during removing completed Scheduled Procedure Steps");
    // A performed step still in progress keeps its procedure (one added to a
    // completed step), so that the modality can still end it. They are read
    // first: MySQL refuses a DELETE that reads DICOM_MPPS, which its trigger
    // changes.
    QStringList kept;
    // When this read fails nothing may be deleted, as the procedures to keep are not known.
    if (!run({ QStringLiteral("SELECT DISTINCT REQUESTED_PROC_ID FROM DICOM_MPPS WHERE STATUS = :in_progress"),
               { { QStringLiteral(":in_progress"), QString::fromLatin1(MwlStepStatus::InProgress) } },
               QString(), noConnection(operation), notExecuted(operation) },
             [&kept](QSqlQuery &rows) {
                 while (rows.next())
                     kept << QString::number(rows.value(0).toInt());
             }))
        return false;
    // An empty "NOT IN ()" is a syntax error, so the condition is left out when there is nothing
    // to keep. Ids 4 and 9 give "NOT IN (4,9)"; they passed through toInt, so the list holds
    // nothing but numbers and needs no binding.
    const QString keptProcedures = kept.isEmpty()
        ? QString()
        : QStringLiteral(" AND DICOM_REQUESTED_PROC.ID NOT IN (%1)").arg(kept.join(QLatin1Char(',')));
    return run({ QStringLiteral("DELETE FROM DICOM_REQUESTED_PROC WHERE NOT EXISTS (SELECT 1 FROM "
                                "DICOM_SCHEDULED_PROC_STEP sps WHERE sps.REQUESTED_PROC_ID = DICOM_REQUESTED_PROC.ID "
                                "AND sps.STEP_STATUS IN (:scheduled, :in_progress))")
                     + keptProcedures + QStringLiteral(" AND") + notUpsWorkitem(QStringLiteral("DICOM_REQUESTED_PROC.ID")),
                 { { QStringLiteral(":scheduled"), QString::fromLatin1(MwlStepStatus::Scheduled) },
                   { QStringLiteral(":in_progress"), QString::fromLatin1(MwlStepStatus::InProgress) } },
                 QStringLiteral("MWLDAO: Removing completed Scheduled Procedure Steps time: "),
                 noConnection(operation), notExecuted(operation), SqlConnection::Retry::Idempotent });
}

// Reaches all steps of each procedure with the accession number, whatever status they had; a
// number that no procedure has changes nothing and gives true.
bool setStatusByAccessionNumber(const QString &accessionNumber, const QString &status)
{
    trace(QStringLiteral("MWLDAO: Update Scheduled Step status. Set status %1 for step with accession number %2")
              .arg(status, accessionNumber));
    const QString operation = QStringLiteral("MWLDAO: Error during updating Scheduled Step status");
    // The databases write an UPDATE over two tables differently: PostgreSQL takes the second table
    // in FROM and joins it in WHERE, MySQL joins before SET. Both texts use the same placeholder
    // names, so one list of values serves either.
    const QString sql = configuredSqlDialect() == SqlDialect::PostgreSql
        ? QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = :status FROM DICOM_REQUESTED_PROC "
                         "WHERE DICOM_SCHEDULED_PROC_STEP.requested_proc_id = DICOM_REQUESTED_PROC.id and "
                         "DICOM_REQUESTED_PROC.ACCESSION_NUMBER = :accession_number")
        : QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP INNER JOIN DICOM_REQUESTED_PROC ON "
                         "DICOM_SCHEDULED_PROC_STEP.REQUESTED_PROC_ID = DICOM_REQUESTED_PROC.ID SET "
                         "DICOM_SCHEDULED_PROC_STEP.STEP_STATUS = :status WHERE "
                         "DICOM_REQUESTED_PROC.ACCESSION_NUMBER = :accession_number");
    return run({ sql,
                 { { QStringLiteral(":status"), status }, { QStringLiteral(":accession_number"), accessionNumber } },
                 QString(), noConnection(operation), notExecuted(operation), SqlConnection::Retry::Idempotent });
}

} // namespace MWLDAO
