/*
 * Stores performed procedure steps as rows of DICOM_MPPS, one row per scheduled step a performed
 * step refers to, and moves the status of those scheduled steps along with them. Creating and
 * ending a performed step each run in one transaction that locks the scheduled steps in ascending
 * ID order, checks them, writes, and hands the resulting step changes to the caller only after the
 * commit. The other functions are single statements outside a transaction. Their false return
 * means the database failed, while a missing row still gives true with an empty result.
 */
#include "database/MPPSDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/RequestedProcedure.h"
#include "database/NamedLock.h"
#include "database/SqlTransaction.h"

#include <QPair>
#include <QSqlQuery>

#include <algorithm>

namespace {

using DaoSupport::checkConnection;
using DaoSupport::msec;
using DaoSupport::trace;

const char *const inserting = "MPPSDAO: Error during inserting MPPS";
const char *const selecting = "MPPSDAO: Error during selecting MPPS by SOPInstanceUID";
const char *const selectingStep = "MPPSDAO: Error during selecting the scheduled step of the performed step";
const char *const updatingStep = "MPPSDAO: Error during updating status of the performed step";

// The ending may be empty, as in create, where the bare operation text is handed to the named
// lock.
QString text(const char *operation, const char *ending)
{
    return QString::fromLatin1(operation) + QLatin1String(ending);
}

// The same text is compared with the status of performed steps and of scheduled steps, so both
// tables must spell it alike.
QString inProgress()
{
    return QString::fromLatin1(MwlStepStatus::InProgress);
}

// Only prepares and binds; the caller runs the statement. The ID expression depends on the driver
// and goes into the SQL text, since a bound value could not be an expression. No STATUS is
// written, so a new row has whatever the table gives it, and setStatus accepts the row only if
// that equals inProgress().
void prepareInsert(SqlConnection &connection, const PerformedProcedureStep &mpps)
{
    connection.prepare(QStringLiteral("INSERT  INTO  DICOM_MPPS (ID,  SOP_INSTANCE_UID,  REQUESTED_PROC_ID,  "
                                      "SCHEDULED_PROC_STEP_ID,  STUDY_UID) VALUES (%1, :sopInstance, "
                                      ":requestedProcId, :scheduledProcStepId, :studyUid);")
                           .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_MPPS"))));
    connection.bindValue(QStringLiteral(":sopInstance"), mpps.sopInstanceUid);
    connection.bindValue(QStringLiteral(":requestedProcId"), mpps.requestedProcId);
    connection.bindValue(QStringLiteral(":scheduledProcStepId"), mpps.scheduledProcStepId);
    connection.bindValue(QStringLiteral(":studyUid"), mpps.studyUid);
}

void logTransactionFailure(const char *operation, const SqlTransaction &transaction)
{
    LogRecord(LogLevel::Warn, LogCategory::Storage)
        << text(operation, ". Can not execute query") << "(" << transaction.errorText() << ")";
}

// Never retried: most of these statements belong to a transaction, and one repeated on a fresh
// connection would run without the row locks and the earlier writes of that transaction.
bool run(SqlConnection &connection, const char *operation)
{
    return DaoSupport::execOrLog(connection, text(operation, ". Can not execute query"), SqlConnection::Retry::Never);
}

// A scheduled step as a performed step finds it, its row and its
// procedure's locked until the transaction ends.
struct LockedStep
{
    bool exists = false;
    QString status;
    int requestedProcId = 0;
    QString accessionNumber;
    QString studyUid;
};

// Returns false only when the query fails; a step that is not there gives true with exists left
// false. The join is an inner one, so a step whose procedure row is missing counts as not there
// too. FOR UPDATE makes a second transaction wait here until the first ends, which is what lets
// callers decide on the status they read. Call it inside a transaction, or the lock is gone as
// soon as the statement is.
bool lockStep(SqlConnection &connection, int stepId, LockedStep *step)
{
    connection.prepare(QStringLiteral("SELECT s.STEP_STATUS, s.REQUESTED_PROC_ID, p.ACCESSION_NUMBER, p.STUDY_UID "
                                      "FROM DICOM_SCHEDULED_PROC_STEP s JOIN DICOM_REQUESTED_PROC p "
                                      "ON p.ID = s.REQUESTED_PROC_ID WHERE s.ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), stepId);
    if (!run(connection, selectingStep))
        return false;
    QSqlQuery &query = connection.query();
    step->exists = query.next();
    if (step->exists) {
        step->status = query.value(0).toString();
        step->requestedProcId = query.value(1).toInt();
        // Padding is cut off here because namesStep compares the texts exactly.
        step->accessionNumber = query.value(2).toString().trimmed();
        step->studyUid = query.value(3).toString().trimmed();
    }
    return true;
}

// Whether the reference names this very step: its procedure, accession
// number and study, as far as the reference gives them.
bool namesStep(const MPPSDAO::StepReference &reference, const LockedStep &step)
{
    return (reference.requestedProcId == 0 || reference.requestedProcId == step.requestedProcId)
        && (reference.accessionNumber.isEmpty() || reference.accessionNumber == step.accessionNumber)
        && reference.studyUid == step.studyUid;
}

// Sets the status without looking at the old one. Callers hold the row through lockStep and have
// already decided that the change is allowed.
bool setStepStatus(SqlConnection &connection, int stepId, const QString &status)
{
    connection.prepare(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = :status WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":status"), status);
    connection.bindValue(QStringLiteral(":id"), stepId);
    return run(connection, updatingStep);
}

// The references in ascending step order (the order in which concurrent
// performed steps lock their scheduled steps), each step once; one without
// a step when none names one.
QVector<MPPSDAO::StepReference> rowsOf(const QVector<MPPSDAO::StepReference> &references)
{
    QVector<MPPSDAO::StepReference> rows;
    for (const MPPSDAO::StepReference &reference : references) {
        const bool known = std::any_of(rows.cbegin(), rows.cend(), [&reference](const MPPSDAO::StepReference &row) {
            return row.scheduledProcStepId == reference.scheduledProcStepId;
        });
        if (reference.scheduledProcStepId != 0 && !known)
            rows.append(reference);
    }
    std::sort(rows.begin(), rows.end(), [](const MPPSDAO::StepReference &a, const MPPSDAO::StepReference &b) {
        return a.scheduledProcStepId < b.scheduledProcStepId;
    });
    if (rows.isEmpty()) {
        // The first reference still supplies the study UID and procedure ID for the single row.
        // For an empty list value(0) yields a default reference, so the result always has at least
        // one row and create always inserts something.
        MPPSDAO::StepReference unscheduled = references.value(0);
        unscheduled.scheduledProcStepId = 0;
        rows.append(unscheduled);
    }
    return rows;
}

// Two steps of one procedure that take the same status give equal changes, and the caller gets
// only one of them.
void addChange(QVector<MPPSDAO::StepChange> *changes, const MPPSDAO::StepChange &change)
{
    if (!changes->contains(change))
        changes->append(change);
}

// Whether a row of DICOM_MPPS has the UID, read inside the transaction.
bool uidStored(SqlConnection &connection, const QString &sopInstanceUid, bool *stored)
{
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = :sopInstance"));
    connection.bindValue(QStringLiteral(":sopInstance"), sopInstanceUid);
    if (!run(connection, selecting))
        return false;
    *stored = connection.query().next();
    return true;
}

// The status a scheduled step in progress takes when one of its performed
// steps has ended: none while another is still in progress, COMPLETED when
// one of them completed, else DISCONTINUED.
bool statusAfterEnd(SqlConnection &connection, int stepId, QString *status)
{
    connection.prepare(QStringLiteral("SELECT STATUS FROM DICOM_MPPS WHERE SCHEDULED_PROC_STEP_ID = :id"));
    connection.bindValue(QStringLiteral(":id"), stepId);
    if (!run(connection, updatingStep))
        return false;
    QSqlQuery &query = connection.query();
    bool completed = false;
    status->clear();
    while (query.next()) {
        const QString performed = query.value(0).toString();
        if (performed == inProgress())
            return true;
        completed = completed || performed == QLatin1String(MwlStepStatus::Completed);
    }
    *status = QString::fromLatin1(completed ? MwlStepStatus::Completed : MwlStepStatus::Discontinued);
    return true;
}

} // namespace

namespace MPPSDAO {

// Writes a single row as given: unlike create, it neither checks whether the UID is already stored
// nor touches the scheduled step.
bool insert(const PerformedProcedureStep &mpps)
{
    trace(QStringLiteral("MPPSDAO: Inserting MPPS"));
    SqlConnection connection;
    if (!checkConnection(connection, text(inserting, ". Cannot open connection")))
        return false;
    prepareInsert(connection, mpps);
    return run(connection, inserting);
}

// A performed step may have several rows, one per scheduled step; the one with the lowest ID is
// returned. When none matches, found is null and the result is still true.
bool findBySopInstanceUid(const QString &sopInstanceUid, PerformedProcedureStepPtr *found)
{
    trace(QStringLiteral("MPPSDAO: Select MPPS by SOPInstanceUID ") + sopInstanceUid);
    found->reset();
    SqlConnection connection;
    if (!checkConnection(connection, text(selecting, ". Cannot open connection")))
        return false;
    connection.prepare(QStringLiteral("SELECT  ID,  SOP_INSTANCE_UID,  REQUESTED_PROC_ID,  SCHEDULED_PROC_STEP_ID,  "
                                      "STUDY_UID,  STATUS FROM  DICOM_MPPS WHERE  SOP_INSTANCE_UID = :sopInstance "
                                      "ORDER BY ID"));
    connection.bindValue(QStringLiteral(":sopInstance"), sopInstanceUid);
    if (!DaoSupport::timedExecOrLog(connection, QStringLiteral("Selecting MPPS time: "), msec(),
                                    text(selecting, ". Can not execute query")))
        return false;
    QSqlQuery &query = connection.query();
    if (query.next()) {
        auto row = std::make_shared<PerformedProcedureStep>();
        row->id = query.value(0).toInt();
        row->sopInstanceUid = query.value(1).toString();
        row->requestedProcId = query.value(2).toInt();
        row->scheduledProcStepId = query.value(3).toInt();
        row->studyUid = query.value(4).toString();
        row->status = query.value(5).toString();
        *found = row;
    }
    return true;
}

// Deletes by scheduled step, so a performed step that also refers to other steps keeps its rows
// for those. Repeating the delete does no harm, hence the idempotent retry.
bool removeByStep(int scheduledProcStepId)
{
    trace(QStringLiteral("DAO: remove MPPS by Scheduled Procedure Step ID %1").arg(scheduledProcStepId));
    SqlConnection connection;
    if (!checkConnection(
            connection, QStringLiteral("DAO: Error during removing MPPS by Scheduled Procedure Step ID. Cannot open connection")))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM DICOM_MPPS WHERE SCHEDULED_PROC_STEP_ID = ?;"));
    connection.bindValue(0, scheduledProcStepId);
    return DaoSupport::timedExecOrLog(
        connection, QStringLiteral("Removing MPPS time: "), msec(),
        QStringLiteral("DAO: Error during removing MPPS by Scheduled Procedure Step ID. Can not execute query"),
        SqlConnection::Retry::Idempotent);
}

// An unknown procedure and one without an accession number look the same to the caller: true with
// an empty text.
bool accessionNumberOfProcedure(int requestedProcId, QString *accessionNumber)
{
    trace(QStringLiteral("MPPSDAO: Select Study Status by ScheduledProceduresWorklistID %1").arg(requestedProcId));
    accessionNumber->clear();
    const QString operation = QStringLiteral("MPPSDAO: Error during selecting Study Status by ScheduledProceduresWorklistID");
    SqlConnection connection;
    if (!checkConnection(connection, operation + QStringLiteral(". Cannot open connection")))
        return false;
    connection.prepare(QStringLiteral("SELECT  ACCESSION_NUMBER FROM  DICOM_REQUESTED_PROC WHERE  ID = :id"));
    connection.bindValue(QStringLiteral(":id"), requestedProcId);
    if (!DaoSupport::timedExecOrLog(
            connection, QStringLiteral("MPPSDAO: Selecting Study Status by ScheduledProceduresWorklistID time: "), msec(),
            operation + QStringLiteral(". Cannot execute query")))
        return false;
    QSqlQuery &query = connection.query();
    if (query.next())
        *accessionNumber = query.value(0).toString();
    return true;
}

// All references are checked and their steps locked before the first row is written, so one wrong
// or canceled step rejects the whole performed step. Every early return leaves before the commit,
// with changes still empty.
CreateResult create(const QString &sopInstanceUid, const QVector<StepReference> &steps,
                    QVector<StepChange> *changes)
{
    trace(QStringLiteral("MPPSDAO: Inserting MPPS"));
    changes->clear();
    SqlConnection connection;
    if (!checkConnection(connection, text(inserting, ". Cannot open connection")))
        return CreateResult::Failed;
    // Declared before the transaction because C++ destroys locals in reverse order. Were the lock
    // released first, a waiting create of the same UID could look before this one's rows are
    // committed, and store the UID twice.
    NamedLock uidLock(connection); // ends after the transaction
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        logTransactionFailure(inserting, transaction);
        return CreateResult::Failed;
    }
    // Concurrent creates of one UID wait here for each other: the rows of
    // one performed step are several, so no unique key alone can tell.
    bool stored = false;
    if (!uidLock.lock(QStringLiteral("mpps_uid:") + sopInstanceUid, text(inserting, ""))
        || !uidStored(connection, sopInstanceUid, &stored))
        return CreateResult::Failed;
    if (stored)
        return CreateResult::Duplicate;

    const QVector<StepReference> rows = rowsOf(steps);
    QVector<int> toStart;
    QVector<StepChange> found;
    QVector<PerformedProcedureStep> records;
    // Ascending order matters here: if one create locked step 3 then 7 and another 7 then 3, each
    // could wait for the other.
    for (const StepReference &reference : rows) {
        PerformedProcedureStep record;
        record.sopInstanceUid = sopInstanceUid;
        record.scheduledProcStepId = reference.scheduledProcStepId;
        record.requestedProcId = reference.requestedProcId;
        record.studyUid = reference.studyUid;
        if (reference.scheduledProcStepId != 0) {
            LockedStep step;
            if (!lockStep(connection, reference.scheduledProcStepId, &step))
                return CreateResult::Failed;
            if (step.exists && !namesStep(reference, step))
                return CreateResult::WrongStep;
            if (step.exists && step.status == QLatin1String(MwlStepStatus::Canceled))
                return CreateResult::StepCanceled;
            if (!step.exists) {
                // A step unknown to the database does not stop the creation. The row is stored
                // with the reference's own values, and the change is reported with them, though
                // there is no step row to update.
                found.append({ reference.accessionNumber, reference.studyUid, inProgress() });
            } else {
                // The procedure ID of the locked step replaces the reference's, which may be 0.
                record.requestedProcId = step.requestedProcId;
                // A completed step stays completed (a performed step added
                // to it); any other starts again.
                if (step.status != inProgress() && step.status != QLatin1String(MwlStepStatus::Completed)) {
                    toStart.append(reference.scheduledProcStepId);
                    found.append({ step.accessionNumber, step.studyUid, inProgress() });
                }
            }
        }
        records.append(record);
    }
    for (const PerformedProcedureStep &record : records) {
        prepareInsert(connection, record);
        if (!run(connection, inserting))
            return CreateResult::Failed;
    }
    for (int stepId : toStart) {
        if (!setStepStatus(connection, stepId, inProgress()))
            return CreateResult::Failed;
    }
    if (!transaction.commit()) {
        logTransactionFailure(inserting, transaction);
        return CreateResult::Failed;
    }
    // Filled only now, so that the caller never acts on a change that was rolled back.
    for (const StepChange &change : found)
        addChange(changes, change);
    return CreateResult::Created;
}

// The performed step's rows are locked first, then each scheduled step in ascending order.
// Example: step 5 has performed steps A and B, both in progress. Ending A as COMPLETED leaves step
// 5 in progress; ending B as DISCONTINUED later moves it to COMPLETED, because A completed.
UpdateResult setStatus(const QString &sopInstanceUid, const QString &status, QVector<StepChange> *changes)
{
    trace(QStringLiteral("MPPSDAO: Update status of MPPS %1 to %2").arg(sopInstanceUid, status));
    changes->clear();
    SqlConnection connection;
    if (!checkConnection(connection, text(updatingStep, ". Cannot open connection")))
        return UpdateResult::Failed;
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        logTransactionFailure(updatingStep, transaction);
        return UpdateResult::Failed;
    }
    // The rows stay locked until the change is committed, so two updates of
    // one performed step cannot both see it in progress.
    connection.prepare(QStringLiteral("SELECT SCHEDULED_PROC_STEP_ID, STATUS, STUDY_UID FROM DICOM_MPPS "
                                      "WHERE SOP_INSTANCE_UID = :sopInstance ORDER BY SCHEDULED_PROC_STEP_ID "
                                      "FOR UPDATE"));
    connection.bindValue(QStringLiteral(":sopInstance"), sopInstanceUid);
    if (!run(connection, selecting))
        return UpdateResult::Failed;
    // Copied out of the result, since the connection's query is prepared anew for the statements
    // below.
    QVector<QPair<int, QString>> steps; // with the study the modality named
    bool stored = false;
    bool over = false;
    QSqlQuery &rows = connection.query();
    while (rows.next()) {
        stored = true;
        // One row that is no longer in progress makes the whole performed step count as over.
        over = over || rows.value(1).toString() != inProgress();
        if (rows.value(0).toInt() != 0)
            steps.append({ rows.value(0).toInt(), rows.value(2).toString() });
    }
    if (!stored)
        return UpdateResult::Unknown;
    // Checked before the requested status, so even an update that would change nothing is refused
    // once the performed step is over.
    if (over)
        return UpdateResult::Over;
    if (status.isEmpty() || status == inProgress())
        return UpdateResult::Updated; // nothing that is kept changes

    // Must run before the loop, as statusAfterEnd reads these rows again within the same
    // transaction. It covers all rows of the UID at once, keeping their statuses equal.
    connection.prepare(QStringLiteral("UPDATE DICOM_MPPS SET STATUS = :status WHERE SOP_INSTANCE_UID = :sopInstance"));
    connection.bindValue(QStringLiteral(":status"), status);
    connection.bindValue(QStringLiteral(":sopInstance"), sopInstanceUid);
    if (!run(connection, updatingStep))
        return UpdateResult::Failed;
    QVector<StepChange> moved;
    for (const auto &step : qAsConst(steps)) {
        LockedStep scheduled;
        // Two performed steps of one scheduled step that end together take turns at this lock, so
        // the statuses are counted by one of them at a time.
        if (!lockStep(connection, step.first, &scheduled))
            return UpdateResult::Failed;
        if (!scheduled.exists || scheduled.status != inProgress())
            continue; // a step that is over (or was never started by us) stays as it is
        QString next;
        if (!statusAfterEnd(connection, step.first, &next))
            return UpdateResult::Failed;
        if (next.isEmpty())
            continue; // another performed step of it is still in progress
        if (!setStepStatus(connection, step.first, next))
            return UpdateResult::Failed;
        // The accession number comes from the scheduled step, the study UID from the performed
        // step's own row.
        moved.append({ scheduled.accessionNumber, step.second, next });
    }
    if (!transaction.commit()) {
        logTransactionFailure(updatingStep, transaction);
        return UpdateResult::Failed;
    }
    for (const StepChange &change : moved)
        addChange(changes, change);
    return UpdateResult::Updated;
}

} // namespace MPPSDAO
