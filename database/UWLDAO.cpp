/*
 * Stores, finds and changes workitems made of a procedure row and a step row, and maps them to and
 * from UnifiedProceduresWorklist records. Single-statement functions go through runStatement, or
 * runChange when the changed-row count is the answer; insert, search and update hold their own
 * SqlConnection for a transaction or positional values. Reads rely on the column aliases in
 * stepColumnList, writes on the placeholder names in bindStepAttributes. A step can go from insert
 * through claimAndStart to finishOwned, or from insert straight to cancelScheduled. A true result
 * means the statements ran; an out-parameter, where there is one, tells whether a row was found or
 * changed.
 */
#include "database/UWLDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/NamedLock.h"
#include "database/RequestedProcedureRow.h"
#include "database/SearchConditions.h"
#include "database/SqlTransaction.h"
#include "database/StoreFailure.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>

#include <functional>

namespace {

using DaoSupport::checkConnection;
using DaoSupport::msec;
using DaoSupport::trace;
using StoreFailure::noConnection;
using StoreFailure::notExecuted;

// Shared by insert and its helpers, so that a failed lock, UID check or procedure insert is logged
// under the same operation text.
const QString insertingProcedure = QStringLiteral("UWLDAO: Failure to insert Requested Procedure");
const QString insertingStep = QStringLiteral("UWLDAO: Failure to insert step of Requested Procedure");

using Binds = QList<QPair<QString, QVariant>>;

// Takes a connection, runs one statement with named values and hands the
// query to the reader when it ran.
bool runStatement(const QString &operation, const QString &statement, const Binds &binds, const QString &timeLine,
                  SqlConnection::Retry retry, const std::function<void(QSqlQuery &)> &reader)
{
    // The connection lives only for this call, so a reader must copy what it needs out of the
    // query before it returns.
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(operation)))
        return false;
    connection.prepare(statement);
    for (const auto &bind : binds)
        connection.bindValue(bind.first, bind.second);
    // An empty timeLine means the caller wants no timing, and then no time format is passed
    // either.
    if (!DaoSupport::timedExecOrLog(connection, timeLine, timeLine.isEmpty() ? QString() : msec(),
                                    notExecuted(operation), retry))
        return false;
    // The reader also runs when the result has no rows. It has to call next() itself, and an empty
    // result still ends in true, so callers see "not found" through their own out-parameter and
    // not through the return value.
    if (reader)
        reader(connection.query());
    return true;
}

// A write whose changed-row count tells whether the caller won.
bool runChange(const QString &operation, const QString &statement, const Binds &binds, bool *changed)
{
    *changed = false;
    // Retry::Never matters for the conditional updates: if a claim ran twice, the second run would
    // find the step already IN_PROGRESS, match no row and report a claim that had succeeded as
    // lost. numRowsAffected() gives -1 when the driver can't tell the count, which is reported
    // here as not changed.
    return runStatement(operation, statement, binds, QString(), SqlConnection::Retry::Never,
                        [changed](QSqlQuery &query) { *changed = query.numRowsAffected() > 0; });
}

QString text(const char *value)
{
    return QString::fromLatin1(value);
}

// Read by search and getStep, which must both name the step table "ups". stepFromRow looks the
// values up by these aliases, so a renamed alias has to change there too. getStep cuts out the
// TRANSACTION_UID entry by its exact text, including the comma and the space after it; if the
// spelling here changes, the cut finds nothing and the column is read after all.
const char *const stepColumnList
    = "ups.ID AS ups_id, ups.READINESS_STATE AS readiness_state, ups.STEP_STATUS AS step_status, "
      "ups.PRIORITY AS priority, ups.INSTANCE_UID AS instance_uid, ups.TRANSACTION_UID AS transaction_uid, "
      "ups.STEP_DESCRIPTION AS step_description, ups.PERFORMER_NAME AS performer_name, "
      "ups.PERFORMER_ORGANIZATION AS performer_organization, ups.START_DATE AS start_date, "
      "ups.START_TIME AS start_time, ups.UPDATE_DATE AS update_date, ups.UPDATE_TIME AS update_time, "
      "ups.FINISH_DATE AS finish_date, ups.FINISH_TIME AS finish_time, ups.UPCS_CODE_VALUE AS upcs_code_value, "
      "ups.UPCS_CODING_SCHEME_VERSION AS upcs_coding_scheme_version, "
      "ups.UPCS_CODING_SCHEME_DESIGNATOR AS upcs_coding_scheme_designator, "
      "ups.UPCS_CODE_MEANING AS upcs_code_meaning, ups.WORKITEM_DATASET AS workitem_dataset";

// Column positions looked up once per result, not once per row.
class Row
{
public:
    // Needs a query that has already been executed, since the layout is taken from its record at
    // this point. The query is kept by reference: it must outlive the Row, and the same Row gives
    // the values of the next row after each query.next().
    explicit Row(const QSqlQuery &query) : query(query), layout(query.record()) { }
    // A name that is not in the result gives index -1 and so an invalid QVariant, which turns into
    // an empty string or 0 further on. A misspelt alias therefore shows up as an empty field and
    // not as a failure.
    QVariant value(const char *name) const { return query.value(layout.indexOf(QLatin1String(name))); }
    QString text(const char *name) const { return value(name).toString(); }
    bool has(const char *name) const { return layout.indexOf(QLatin1String(name)) >= 0; }

private:
    const QSqlQuery &query;
    const QSqlRecord layout;
};

// Reads the row the query stands on, so next() must have returned true before.
UnifiedProcedureStep stepFromRow(const Row &row)
{
    UnifiedProcedureStep step;
    step.id = row.value("ups_id").toInt();
    step.readinessState = row.text("readiness_state");
    step.stepStatus = row.text("step_status");
    step.priority = row.text("priority");
    step.instanceUid = row.text("instance_uid");
    // getStep selects without this column. The check leaves transactionUid empty in that case and
    // avoids asking the query for a column it doesn't have.
    if (row.has("transaction_uid"))
        step.transactionUid = row.text("transaction_uid");
    step.stepDescription = row.text("step_description");
    step.performerName = row.text("performer_name");
    step.performerOrganization = row.text("performer_organization");
    step.startDate = row.text("start_date");
    step.startTime = row.text("start_time");
    step.updateDate = row.text("update_date");
    step.updateTime = row.text("update_time");
    step.finishDate = row.text("finish_date");
    step.finishTime = row.text("finish_time");
    step.upcsCodeValue = row.text("upcs_code_value");
    step.upcsCodingSchemeVersion = row.text("upcs_coding_scheme_version");
    step.upcsCodingSchemeDesignator = row.text("upcs_coding_scheme_designator");
    step.upcsCodeMeaning = row.text("upcs_code_meaning");
    step.dataset = row.value("workitem_dataset").toByteArray();
    return step;
}

// Makes one workitem with one step from one joined row. Rows are not grouped by procedure, so a
// procedure with two step rows would come out as two workitems with the same procedure id.
UnifiedProceduresWorklist workitemFromRow(const Row &row)
{
    UnifiedProceduresWorklist workitem;
    RequestedProcedureRow::readValues(row, &workitem);
    workitem.addStep(stepFromRow(row));
    return workitem;
}

// The changeable step columns, bound from the step.
void bindStepAttributes(SqlConnection &connection, const UnifiedProcedureStep &step)
{
    // These names must match the placeholders in both the INSERT of insertRows and the UPDATE of
    // update. STEP_STATUS, INSTANCE_UID and TRANSACTION_UID are left out on purpose of that
    // sharing: insertRows binds the first two itself, and update must not write any of the three.
    connection.bindValue(QStringLiteral(":readiness_state"), step.readinessState);
    connection.bindValue(QStringLiteral(":priority"), step.priority);
    connection.bindValue(QStringLiteral(":step_description"), step.stepDescription);
    connection.bindValue(QStringLiteral(":performer_name"), step.performerName);
    connection.bindValue(QStringLiteral(":performer_organization"), step.performerOrganization);
    connection.bindValue(QStringLiteral(":start_date"), step.startDate);
    connection.bindValue(QStringLiteral(":start_time"), step.startTime);
    connection.bindValue(QStringLiteral(":update_date"), step.updateDate);
    connection.bindValue(QStringLiteral(":update_time"), step.updateTime);
    connection.bindValue(QStringLiteral(":finish_date"), step.finishDate);
    connection.bindValue(QStringLiteral(":finish_time"), step.finishTime);
    connection.bindValue(QStringLiteral(":upcs_code_value"), step.upcsCodeValue);
    connection.bindValue(QStringLiteral(":upcs_coding_scheme_version"), step.upcsCodingSchemeVersion);
    connection.bindValue(QStringLiteral(":upcs_coding_scheme_designator"), step.upcsCodingSchemeDesignator);
    connection.bindValue(QStringLiteral(":upcs_code_meaning"), step.upcsCodeMeaning);
    connection.bindValue(QStringLiteral(":workitem_dataset"), step.dataset);
}

// The new row's key, or 0 (logged) when the driver gives none.
int insertedId(SqlConnection &connection, const QString &failure)
{
    // Has to be read before the next prepare on this connection, because it belongs to the INSERT
    // that has just run. A missing or non-numeric key converts to 0, and insertRows then stops
    // before the caller can commit.
    const int id = connection.query().lastInsertId().toInt();
    if (id == 0)
        DAOUtils::logQueryError(failure, connection);
    return id;
}

// Whether a step has the UID, read inside the insert's transaction (a
// locking read under MySQL, which sees the latest committed rows).
bool instanceUidTaken(SqlConnection &connection, const QString &uid, bool *taken)
{
    // The result tells only whether the query ran; the answer is in *taken, which stays untouched
    // on failure. insert treats the two cases differently, since only a taken UID is reported as a
    // duplicate.
    connection.prepare(QStringLiteral("SELECT ups.ID FROM UNIFIED_PROCEDURE_STEP ups WHERE ups.INSTANCE_UID = :uid")
                       + (connection.isMySql() ? QStringLiteral(" FOR UPDATE") : QString()));
    connection.bindValue(QStringLiteral(":uid"), uid);
    if (!DaoSupport::execOrLog(connection, notExecuted(insertingProcedure), SqlConnection::Retry::Never))
        return false;
    *taken = connection.query().next();
    return true;
}

// Writes the procedure row first because the step row needs its key in REQUESTED_PROCEDURE_ID. It
// neither opens nor commits a transaction: the caller must hold one, or a failed step insert would
// leave a procedure without a step. The workitem must have a step, as steps.last() is taken
// unchecked.
bool insertRows(SqlConnection &connection, UnifiedProceduresWorklist &workitem)
{
    const QString driver = connection.driverName();
    connection.prepare(RequestedProcedureRow::insertStatement(
        DAOUtils::idExpression(driver, QStringLiteral("DICOM_REQUESTED_PROC"))));
    RequestedProcedureRow::bindValues(connection, workitem);
    // Bound apart from RequestedProcedureRow::bindValues because update uses the same helper with
    // a statement that has no :study_uid.
    connection.bindValue(QStringLiteral(":study_uid"), workitem.studyUid);
    if (!DaoSupport::execOrLog(connection, notExecuted(insertingProcedure), SqlConnection::Retry::Never))
        return false;
    const int procedureId
        = insertedId(connection, insertingProcedure + QStringLiteral(". Can not get last inserted ID"));
    if (procedureId == 0)
        return false;

    // A reference into the workitem, so the key and state set at the end land in the caller's
    // record.
    UnifiedProcedureStep &step = workitem.steps.last();
    if (step.stepStatus != QLatin1String(UpsState::Scheduled))
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "UWLDAO: Status " << step.stepStatus << "is not allowed, when UPS creating. "
            << "For this instance will be used status SCHEDULED";
    // TRANSACTION_UID is not among the columns, so a value in the record is not stored. That keeps
    // the new step open to claimAndStart, which asks for SCHEDULED and a NULL Transaction UID.
    connection.prepare(
        QStringLiteral(
            "INSERT INTO UNIFIED_PROCEDURE_STEP (ID, REQUESTED_PROCEDURE_ID, READINESS_STATE, STEP_STATUS, PRIORITY, "
            "INSTANCE_UID, STEP_DESCRIPTION, PERFORMER_NAME, PERFORMER_ORGANIZATION, START_DATE, START_TIME, "
            "UPDATE_DATE, UPDATE_TIME, FINISH_DATE, FINISH_TIME, UPCS_CODE_VALUE, UPCS_CODING_SCHEME_VERSION, "
            "UPCS_CODING_SCHEME_DESIGNATOR, UPCS_CODE_MEANING, WORKITEM_DATASET) VALUES (%1, "
            ":requested_procedure_id, :readiness_state, :step_status, :priority, :instance_uid, :step_description, "
            ":performer_name, :performer_organization, :start_date, :start_time, :update_date, :update_time, "
            ":finish_date, :finish_time, :upcs_code_value, :upcs_coding_scheme_version, "
            ":upcs_coding_scheme_designator, :upcs_code_meaning, :workitem_dataset)")
            .arg(DAOUtils::idExpressionForSequence(driver, QStringLiteral("DICOM_UPS_SEQUENCE"))));
    connection.bindValue(QStringLiteral(":requested_procedure_id"), procedureId);
    connection.bindValue(QStringLiteral(":step_status"), text(UpsState::Scheduled));
    connection.bindValue(QStringLiteral(":instance_uid"), step.instanceUid);
    bindStepAttributes(connection, step);
    if (!DaoSupport::execOrLog(connection, notExecuted(insertingStep), SqlConnection::Retry::Never))
        return false;
    const int stepId = insertedId(
        connection, QStringLiteral("UWLDAO: Failure to insert Unified Procedure Step. Cannot get last inserted ID"));
    if (stepId == 0)
        return false;
    // The record is changed only once both keys are known, and then made to agree with the stored
    // row. If the procedure gets key 12 and the step key 40, workitem.id becomes 12 and step.id
    // 40, the two keys that update later uses in its WHERE clauses.
    workitem.id = procedureId;
    step.id = stepId;
    step.stepStatus = text(UpsState::Scheduled);
    step.transactionUid.clear();
    return true;
}

void logTransactionFailure(const QString &operation, const SqlTransaction &transaction)
{
    LogRecord(LogLevel::Warn, LogCategory::Storage)
        << notExecuted(operation) << "(" << transaction.errorText() << ")";
}

} // namespace

namespace UWLDAO {

// Works in a fixed order: check the step count, open the transaction, lock the UID, look for an
// existing step, write both rows, commit. Leaving at an earlier point returns false without a
// commit. *duplicate is cleared first, so a true value there can only come from the UID check of
// this call.
bool insert(UnifiedProceduresWorklist &workitem, bool *duplicate)
{
    if (duplicate)
        *duplicate = false;
    trace(QStringLiteral("UWLDAO: Inserting Requested Procedure"));
    if (workitem.steps.size() != 1) {
        LogRecord(LogLevel::Error, LogCategory::Storage)
            << insertingProcedure << ". "
            << (workitem.steps.isEmpty()
                    ? "Steps in Requested Procedure can't be empty"
                    : "Unified Procedure Worklist can't have more than one step in Requested Procedure");
        return false;
    }
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(insertingProcedure)))
        return false;
    // Declared before the transaction because locals are destroyed in reverse order. If the lock
    // ended first, a second insert of the same UID could run its check before this one's rows were
    // settled and find the UID free.
    NamedLock uidLock(connection); // ends after the transaction
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        logTransactionFailure(insertingProcedure, transaction);
        return false;
    }
    const QString uid = workitem.steps.last().instanceUid;
    bool taken = false;
    // The lock must come before the check. With the order turned round, two callers could both
    // find the UID free, then take the lock one after the other and store it twice.
    if (!uidLock.lock(QStringLiteral("ups_instance_uid:") + uid, insertingProcedure)
        || !instanceUidTaken(connection, uid, &taken))
        return false;
    if (taken) {
        LogRecord(LogLevel::Error, LogCategory::Storage)
            << insertingProcedure << ". A workitem with SOP Instance UID " << uid << " already exists";
        if (duplicate)
            *duplicate = true;
        return false;
    }
    // insertRows works on a copy, so a failed insert or commit leaves the caller's record without
    // keys of rows that were not stored.
    UnifiedProceduresWorklist stored = workitem;
    if (!insertRows(connection, stored))
        return false;
    if (!transaction.commit()) {
        logTransactionFailure(insertingProcedure, transaction);
        return false;
    }
    workitem = stored;
    return true;
}

// Builds one SELECT over the joined tables, with the condition, page and total put in as needed.
// Found workitems are appended, so what the caller already has in *workitems stays there.
bool search(const SearchFilter &filter, QVector<UnifiedProceduresWorklist> *workitems, int *total, bool fuzzy,
            quint32 limit, quint32 offset)
{
    trace(QStringLiteral("UWLDAO: Trying search Requested Procedures"));
    const QString operation = QStringLiteral("UWLDAO: Failure to selecting Requested Procedures");
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(operation)))
        return false;
    const bool mySql = connection.isMySql();
    const SqlDialect dialect = mySql ? SqlDialect::MySql : SqlDialect::PostgreSql;
    QVariantList binds;
    // A state asked for in DICOM's term ("IN PROGRESS") names the stored one.
    SearchFilter conditions = filter;
    // Done on a copy of the filter, and before the WHERE clause is built, because the clause takes
    // its values from it.
    if (conditions.contains(EntityField::ProcedureStepState))
        conditions[EntityField::ProcedureStepState]
            = UpsState::fromDicomTerm(conditions.value(EntityField::ProcedureStepState).toString().trimmed());
    // The placeholders are positional, so the order of binds must follow the text: first the
    // values of the WHERE clause, then LIMIT, then OFFSET. For a limit of 20 and an offset of 40
    // the list ends in 20, 40.
    const QString where = whereClauseForUps(conditions, binds, fuzzy, dialect);
    appendPagingValues(binds, qint64(limit), qint64(offset));
    // The total is counted only when asked for: by SQL_CALC_FOUND_ROWS under MySQL, otherwise by a
    // window count in an extra column. Both ignore LIMIT, so 45 matches with a limit of 20 give 20
    // rows and a total of 45. The four texts go into a single arg() call, which fills the markers
    // in one pass; with chained calls a "%1" inside an inserted text would be taken for a marker.
    const QString statement
        = QStringLiteral("SELECT %1 rp.ID AS rp_id, rp.PATIENT_ID AS patient_id, rp.PID AS pid, "
                         "rp.PATIENT_NAME AS patient_name, rp.PATIENT_SEX AS patient_sex, rp.PATIENT_DOB AS patient_dob, "
                         "rp.PATIENT_WEIGHT AS patient_weight, rp.PREGNANCY_STATUS AS pregnancy_status, "
                         "rp.STUDY_UID AS study_uid, rp.ACCESSION_NUMBER AS accession_number, "
                         "rp.ADMISSION_ID AS admission_id, rp.PROC_DESCRIPTION AS proc_description, "
                         "rp.RPCS_CODE_VALUE AS rpcs_code_value, "
                         "rp.RPCS_CODING_SCHEME_VERSION AS rpcs_coding_scheme_version, "
                         "rp.RPCS_CODING_SCHEME_DESIGNATOR AS rpcs_coding_scheme_designator, "
                         "rp.RPCS_CODE_MEANING AS rpcs_code_meaning, %2 %3 FROM DICOM_REQUESTED_PROC rp "
                         "INNER JOIN UNIFIED_PROCEDURE_STEP ups ON rp.ID = ups.REQUESTED_PROCEDURE_ID %4 LIMIT ? OFFSET ?")
              .arg(total && mySql ? QStringLiteral("SQL_CALC_FOUND_ROWS") : QString(), text(stepColumnList),
                   total && !mySql ? QStringLiteral(", COUNT(*) OVER() AS total_count") : QString(), where);
    trace(QStringLiteral("UWLDAO: Selecting Requested Procedures query: ") + statement);
    connection.prepare(statement);
    bindPositionalValues(connection, binds);
    if (!DaoSupport::timedExecOrLog(connection, QStringLiteral("UWLDAO: Searching Requested Procedures time: "),
                                    msec(), notExecuted(operation)))
        return false;
    QSqlQuery &query = connection.query();
    const Row row(query);
    // The window count travels in the rows, so a result without rows has nothing to read it from
    // and the total stays 0.
    if (total)
        *total = 0;
    while (query.next()) {
        workitems->append(workitemFromRow(row));
        if (total && !mySql)
            *total = row.value("total_count").toInt();
    }
    trace(QStringLiteral("UWLDAO: Requested Procedures were found. Count: %1").arg(workitems->size()));
    // FOUND_ROWS belongs to the session and to its last SELECT, so it has to be asked on this
    // connection before another SELECT runs there.
    if (total && mySql)
        return DAOUtils::selectFoundRows(connection, total);
    return true;
}

// Returns true for an unknown UID as well. A caller that must tell the cases apart can look at
// step->id, if it was 0 before the call, or ask findStep.
bool getStep(const QString &uid, UnifiedProcedureStep *step)
{
    trace(QStringLiteral("UWLDAO: Select Unified Step by UID ") + uid);
    QString statement = QStringLiteral("SELECT %1 FROM UNIFIED_PROCEDURE_STEP ups WHERE ups.INSTANCE_UID = :uid")
                            .arg(text(stepColumnList));
    // The Transaction UID is not handed out with the step.
    statement.replace(QStringLiteral("ups.TRANSACTION_UID AS transaction_uid, "), QString());
    return runStatement(QStringLiteral("UWLDAO: Failure to selecting Unified Procedure Step"), statement,
                        { { QStringLiteral(":uid"), uid } },
                        QStringLiteral("UWLDAO: Selecting Unified Procedure Step time: "),
                        SqlConnection::Retry::ReadOnly, [step](QSqlQuery &query) {
                            const Row row(query);
                            if (query.next()) {
                                // The row is read without the Transaction UID, so assigning the
                                // whole step would empty the one the caller holds. It is put aside
                                // and restored.
                                const QString transactionUid = step->transactionUid;
                                *step = stepFromRow(row);
                                step->transactionUid = transactionUid;
                            }
                        });
}

// *found is set only when the query ran, so it means something only after a true result.
bool findStep(const QString &uid, bool *found)
{
    trace(QStringLiteral("UWLDAO: Find Unified Step by UID ") + uid);
    return runStatement(QStringLiteral("UWLDAO: Error during find Unified Procedure Step"),
                        QStringLiteral("SELECT ups.ID FROM UNIFIED_PROCEDURE_STEP ups WHERE ups.INSTANCE_UID = "
                                       ":instance_uid"),
                        { { QStringLiteral(":instance_uid"), uid } },
                        QStringLiteral("UWLDAO: Find Unified Procedure Step time: "), SqlConnection::Retry::ReadOnly,
                        [found](QSqlQuery &query) { *found = query.next(); });
}

bool stepStatus(const QString &uid, QString *status)
{
    trace(QStringLiteral("UWLDAO: Select status of Unified Step by UID ") + uid);
    return runStatement(QStringLiteral("UWLDAO: Failure to select status of Unified Procedure Step"),
                        QStringLiteral("SELECT ups.STEP_STATUS FROM UNIFIED_PROCEDURE_STEP ups WHERE "
                                       "ups.INSTANCE_UID = :instance_uid"),
                        { { QStringLiteral(":instance_uid"), uid } },
                        QStringLiteral("UWLDAO: Select Unfied Procedure Step time: "), SqlConnection::Retry::ReadOnly,
                        [status](QSqlQuery &query) {
                            while (query.next())
                                *status = query.value(0).toString();
                        });
}

bool setStatus(const QString &uid, const QString &status, bool *updated)
{
    *updated = false;
    trace(QStringLiteral("UWLDAO: Update Unified Procedure Step status. Set status %1 for procedure with UID %2")
              .arg(status, uid));
    // The argument is the state to move to, and the list holds states to come from: its first
    // entry becomes the STEP_STATUS the row must still have. Neither the Transaction UID nor the
    // finish date and time play a part here, unlike in finishOwned.
    const QStringList allowed = allowedTransitionsFrom(status);
    if (allowed.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "UWLDAO: Failure to update Unified Procedure Step status. Status " << status
            << " doesn't have any allowed transitions";
        return false;
    }
    return runChange(QStringLiteral("UWLDAO: Failure to update Unified Procedure Step status"),
                     QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET STEP_STATUS = :status WHERE INSTANCE_UID = "
                                    ":uid AND STEP_STATUS = :allowed_transition_from"),
                     { { QStringLiteral(":status"), status },
                       { QStringLiteral(":uid"), uid },
                       { QStringLiteral(":allowed_transition_from"), allowed.first() } },
                     updated);
}

namespace {
// The moment a workitem reaches its final state, in the store's form.
QString finishedNow(const char *format)
{
    // Uses the local time of this machine. With "HHmmss", half past two in the afternoon becomes
    // "143000".
    return QDateTime::currentDateTime().toString(QLatin1String(format));
}
} // namespace

// State and Transaction UID are tested and set by the same UPDATE, so no other call can come in
// between. When two callers claim one step, the first makes it IN_PROGRESS; the second then
// matches no row and gets *claimed false, though its result is still true because the statement
// ran.
bool claimAndStart(const QString &uid, const QString &transactionUid, bool *claimed)
{
    trace(QStringLiteral("UWLDAO: Setup Transaction UID for ") + uid);
    return runChange(QStringLiteral("UWLDAO: Failure to setup Transaction UID"),
                     QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET TRANSACTION_UID = :transaction_uid, "
                                    "STEP_STATUS = :in_progress WHERE INSTANCE_UID = :uid AND STEP_STATUS = "
                                    ":scheduled AND TRANSACTION_UID IS NULL"),
                     { { QStringLiteral(":transaction_uid"), transactionUid },
                       { QStringLiteral(":in_progress"), text(UpsState::InProgress) },
                       { QStringLiteral(":uid"), uid },
                       { QStringLiteral(":scheduled"), text(UpsState::Scheduled) } },
                     claimed);
}

// finalState is written as given, so the caller must pass a state that really is final. *updated
// is false alike for an unknown UID, a step not IN_PROGRESS and a different Transaction UID. A
// step with a NULL Transaction UID can't match either, since a comparison with NULL is not true in
// SQL.
bool finishOwned(const QString &uid, const QString &transactionUid, const QString &finalState,
                 const QString &finishDate, const QString &finishTime, bool *updated)
{
    trace(QStringLiteral("UWLDAO: Update Unified Procedure Step status. Set status %1 for procedure with UID %2")
              .arg(finalState, uid));
    return runChange(QStringLiteral("UWLDAO: Failure to update Unified Procedure Step status"),
                     QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET STEP_STATUS = :status, FINISH_DATE = "
                                    ":finish_date, FINISH_TIME = :finish_time WHERE INSTANCE_UID = :uid AND "
                                    "STEP_STATUS = :in_progress AND TRANSACTION_UID = :transaction_uid"),
                     { { QStringLiteral(":status"), finalState },
                       { QStringLiteral(":finish_date"), finishDate },
                       { QStringLiteral(":finish_time"), finishTime },
                       { QStringLiteral(":uid"), uid },
                       { QStringLiteral(":in_progress"), text(UpsState::InProgress) },
                       { QStringLiteral(":transaction_uid"), transactionUid } },
                     updated);
}

// Competes with claimAndStart for the same SCHEDULED row. Whichever UPDATE comes first changes the
// state, and the other then matches nothing and reports false in its out-parameter.
bool cancelScheduled(const QString &uid, bool *updated)
{
    trace(QStringLiteral("UWLDAO: Cancel scheduled Unified Procedure Step with UID ") + uid);
    return runChange(QStringLiteral("UWLDAO: Failure to update Unified Procedure Step status"),
                     QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET STEP_STATUS = :canceled, FINISH_DATE = "
                                    ":finish_date, FINISH_TIME = :finish_time WHERE INSTANCE_UID = :uid AND "
                                    "STEP_STATUS = :scheduled AND TRANSACTION_UID IS NULL"),
                     { { QStringLiteral(":canceled"), text(UpsState::Canceled) },
                       { QStringLiteral(":finish_date"), finishedNow("yyyyMMdd") },
                       { QStringLiteral(":finish_time"), finishedNow("HHmmss") },
                       { QStringLiteral(":uid"), uid },
                       { QStringLiteral(":scheduled"), text(UpsState::Scheduled) } },
                     updated);
}

// *owned is also false for an unknown UID. The answer holds only for the moment of the read, as
// nothing stays locked afterwards; this is why finishOwned and update test the owner again when
// they write.
bool checkOwnership(const QString &uid, const QString &transactionUid, bool *owned)
{
    *owned = false;
    trace(QStringLiteral("UWLDAO: Trying to check Unified Procedure ownership with Transaction UID %1 for UPS with "
                         "UID: %2")
              .arg(transactionUid, uid));
    return runStatement(QStringLiteral("UWLDAO: Failure to check Unified Procedure ownership"),
                        QStringLiteral("SELECT ups.ID FROM UNIFIED_PROCEDURE_STEP ups WHERE ups.INSTANCE_UID = "
                                       ":instance_uid AND (ups.TRANSACTION_UID = :transaction_uid OR "
                                       "ups.TRANSACTION_UID IS NULL)"),
                        { { QStringLiteral(":instance_uid"), uid }, { QStringLiteral(":transaction_uid"), transactionUid } },
                        QString(), SqlConnection::Retry::ReadOnly, [owned](QSqlQuery &query) { *owned = query.next(); });
}

// Both rows are found by the keys in the record, not by uid, which goes only into the trace.
// workitem.id and step.id must therefore come from a stored workitem, as search and insert fill
// them in.
bool update(const QString &uid, const UnifiedProceduresWorklist &workitem, bool *updated)
{
    *updated = false;
    trace(QStringLiteral("UWLDAO: Updating Unified Procedure with UID ") + uid);
    if (workitem.steps.isEmpty())
        return false;
    const UnifiedProcedureStep &step = workitem.steps.last();
    const QString operation = QStringLiteral("UWLDAO: Failure to update Unified Procedure Step");
    SqlConnection connection;
    if (!checkConnection(connection, noConnection(operation)))
        return false;
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        logTransactionFailure(operation, transaction);
        return false;
    }
    // The step's row is locked while its owner and state are checked: it
    // changes only while they are still those the caller saw. (A changed-row
    // count would not do: MySQL counts a row written with its own values as
    // unchanged.)
    const bool owned = !step.transactionUid.isEmpty();
    // Which owner test is used depends on the record. A claimed step that was read by getStep into
    // an empty record carries no Transaction UID, so the test becomes IS NULL, no row matches and
    // nothing is written. The caller has to fill in the Transaction UID first.
    connection.prepare(QStringLiteral("SELECT ID FROM UNIFIED_PROCEDURE_STEP WHERE ID = :id AND STEP_STATUS IN "
                                      "(:scheduled, :in_progress) AND %1 FOR UPDATE")
                           .arg(owned ? QStringLiteral("TRANSACTION_UID = :transaction_uid")
                                      : QStringLiteral("TRANSACTION_UID IS NULL")));
    connection.bindValue(QStringLiteral(":id"), step.id);
    connection.bindValue(QStringLiteral(":scheduled"), text(UpsState::Scheduled));
    connection.bindValue(QStringLiteral(":in_progress"), text(UpsState::InProgress));
    // The placeholder exists only in the owned form of the statement.
    if (owned)
        connection.bindValue(QStringLiteral(":transaction_uid"), step.transactionUid);
    if (!DaoSupport::execOrLog(connection, notExecuted(operation), SqlConnection::Retry::Never))
        return false;
    // Not a database failure, so the result is true while *updated stays false.
    if (!connection.query().next())
        return true; // nothing written: the step moved on meanwhile

    // Every column listed is overwritten, so a field left empty in the record empties the stored
    // one. That is why the caller merges its changes into the full stored workitem first. The
    // owner and state need no second test here, because the row lock lasts until the transaction
    // ends.
    connection.prepare(
        QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET READINESS_STATE = :readiness_state, PRIORITY = :priority, "
                       "STEP_DESCRIPTION = :step_description, PERFORMER_NAME = :performer_name, "
                       "PERFORMER_ORGANIZATION = :performer_organization, START_DATE = :start_date, "
                       "START_TIME = :start_time, UPDATE_DATE = :update_date, UPDATE_TIME = :update_time, "
                       "FINISH_DATE = :finish_date, FINISH_TIME = :finish_time, UPCS_CODE_VALUE = :upcs_code_value, "
                       "UPCS_CODING_SCHEME_VERSION = :upcs_coding_scheme_version, "
                       "UPCS_CODING_SCHEME_DESIGNATOR = :upcs_coding_scheme_designator, "
                       "UPCS_CODE_MEANING = :upcs_code_meaning, WORKITEM_DATASET = :workitem_dataset WHERE ID = :id"));
    bindStepAttributes(connection, step);
    connection.bindValue(QStringLiteral(":id"), step.id);
    if (!DaoSupport::execOrLog(connection, notExecuted(operation), SqlConnection::Retry::Never))
        return false;

    // STUDY_UID is missing from the list, so a changed study UID in the record has no effect. This
    // row is written after the locked step row and in the same transaction, so both change
    // together or not at all.
    connection.prepare(QStringLiteral(
        "UPDATE DICOM_REQUESTED_PROC SET PATIENT_ID = :patient_id, PID = :pid, PATIENT_NAME = :patient_name, "
        "PATIENT_SEX = :patient_sex, PATIENT_DOB = :patient_dob, PATIENT_WEIGHT = :patient_weight, "
        "PREGNANCY_STATUS = :pregnancy_status, ACCESSION_NUMBER = :accession_number, ADMISSION_ID = :admission_id, "
        "PROC_DESCRIPTION = :proc_description, RPCS_CODE_VALUE = :rpcs_code_value, "
        "RPCS_CODING_SCHEME_VERSION = :rpcs_coding_scheme_version, "
        "RPCS_CODING_SCHEME_DESIGNATOR = :rpcs_coding_scheme_designator, RPCS_CODE_MEANING = :rpcs_code_meaning "
        "WHERE ID = :id"));
    RequestedProcedureRow::bindValues(connection, workitem);
    connection.bindValue(QStringLiteral(":id"), workitem.id);
    if (!DaoSupport::execOrLog(connection, notExecuted(QStringLiteral("UWLDAO: Failure to update Unified Procedure")),
                               SqlConnection::Retry::Never))
        return false;
    // *updated is set only after this succeeds; a failed commit must not be reported as a written
    // workitem.
    if (!transaction.commit()) {
        logTransactionFailure(operation, transaction);
        return false;
    }
    *updated = true;
    return true;
}

// Matches by UID alone, whatever the state or owner of the step. With the empty reader nothing
// looks at the row count, so the result is true even when no step has the UID.
bool setCodeSequence(const QString &uid, const QString &codeValue, const QString &codingSchemeDesignator,
                     const QString &codingSchemeVersion, const QString &codeMeaning)
{
    trace(QStringLiteral("UWLDAO: Update Unified Procedure Step code sequence. For procedure with UID ") + uid);
    return runStatement(QStringLiteral("UWLDAO: Failure to update Unified Procedure Step code sequence"),
                        QStringLiteral("UPDATE UNIFIED_PROCEDURE_STEP SET UPCS_CODE_MEANING = :code_meaning, "
                                       "UPCS_CODING_SCHEME_DESIGNATOR = :coding_scheme_designator, "
                                       "UPCS_CODING_SCHEME_VERSION = :coding_scheme_version, "
                                       "UPCS_CODE_VALUE = :code_value WHERE INSTANCE_UID = :uid"),
                        { { QStringLiteral(":code_meaning"), codeMeaning },
                          { QStringLiteral(":coding_scheme_designator"), codingSchemeDesignator },
                          { QStringLiteral(":coding_scheme_version"), codingSchemeVersion },
                          { QStringLiteral(":code_value"), codeValue },
                          { QStringLiteral(":uid"), uid } },
                        QString(), SqlConnection::Retry::Never, {});
}

} // namespace UWLDAO
