#include "database/MPPSDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/RequestedProcedure.h"
#include "database/SqlTransaction.h"

#include <QSqlQuery>

namespace {

using DaoSupport::checkConnection;
using DaoSupport::msec;
using DaoSupport::trace;

const char *const inserting = "MPPSDAO: Error during inserting MPPS";
const char *const selecting = "MPPSDAO: Error during selecting MPPS by SOPInstanceUID";
const char *const selectingStep = "MPPSDAO: Error during selecting the scheduled step of the performed step";
const char *const updatingStep = "MPPSDAO: Error during updating status of the performed step";

QString text(const char *operation, const char *ending)
{
    return QString::fromLatin1(operation) + QLatin1String(ending);
}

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

bool isFinalStepStatus(const QString &status)
{
    return status == QLatin1String(MwlStepStatus::Completed) || status == QLatin1String(MwlStepStatus::Discontinued)
        || status == QLatin1String(MwlStepStatus::Canceled);
}

enum class StepCheck { Usable, Wrong, Finished, Failed };

// Locks the scheduled step named by a new performed step, with its procedure,
// until the transaction ends, and checks that the performed step names that
// very step: its procedure, accession number and study, and that the step is
// not over. A step that does not exist is usable (nothing to move).
StepCheck checkStepOf(SqlConnection &connection, const PerformedProcedureStep &mpps, const QString &accessionNumber,
                      bool *stepExists)
{
    connection.prepare(QStringLiteral("SELECT s.STEP_STATUS, s.REQUESTED_PROC_ID, p.ACCESSION_NUMBER, p.STUDY_UID "
                                      "FROM DICOM_SCHEDULED_PROC_STEP s JOIN DICOM_REQUESTED_PROC p "
                                      "ON p.ID = s.REQUESTED_PROC_ID WHERE s.ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), mpps.scheduledProcStepId);
    if (!DaoSupport::execOrLog(connection, text(selectingStep, ". Can not execute query"), SqlConnection::Retry::Never))
        return StepCheck::Failed;
    QSqlQuery &query = connection.query();
    *stepExists = query.next();
    if (!*stepExists)
        return StepCheck::Usable;
    if (query.value(1).toInt() != mpps.requestedProcId || query.value(2).toString().trimmed() != accessionNumber
        || query.value(3).toString().trimmed() != mpps.studyUid)
        return StepCheck::Wrong;
    return isFinalStepStatus(query.value(0).toString()) ? StepCheck::Finished : StepCheck::Usable;
}

} // namespace

namespace MPPSDAO {

bool insert(const PerformedProcedureStep &mpps)
{
    trace(QStringLiteral("MPPSDAO: Inserting MPPS"));
    SqlConnection connection;
    if (!checkConnection(connection, text(inserting, ". Cannot open connection")))
        return false;
    prepareInsert(connection, mpps);
    return DaoSupport::execOrLog(connection, text(inserting, ". Can not execute query"), SqlConnection::Retry::Never);
}

bool findBySopInstanceUid(const QString &sopInstanceUid, PerformedProcedureStepPtr *found)
{
    trace(QStringLiteral("MPPSDAO: Select MPPS by SOPInstanceUID ") + sopInstanceUid);
    found->reset();
    SqlConnection connection;
    if (!checkConnection(connection, text(selecting, ". Cannot open connection")))
        return false;
    connection.prepare(QStringLiteral("SELECT  ID,  SOP_INSTANCE_UID,  REQUESTED_PROC_ID,  SCHEDULED_PROC_STEP_ID,  "
                                      "STUDY_UID FROM  DICOM_MPPS WHERE  SOP_INSTANCE_UID = :sopInstance"));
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
        *found = row;
    }
    return true;
}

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

CreateResult insertAndStartStep(const PerformedProcedureStep &mpps, const QString &accessionNumber)
{
    PerformedProcedureStepPtr existing;
    if (!findBySopInstanceUid(mpps.sopInstanceUid, &existing))
        return CreateResult::Failed;
    if (existing)
        return CreateResult::Duplicate;

    trace(QStringLiteral("MPPSDAO: Inserting MPPS"));
    bool inserted = false;
    {
        SqlConnection connection;
        if (!checkConnection(connection, text(inserting, ". Cannot open connection")))
            return CreateResult::Failed;
        SqlTransaction transaction(connection);
        if (!transaction.isActive()) {
            logTransactionFailure(inserting, transaction);
            return CreateResult::Failed;
        }
        bool stepExists = false;
        if (mpps.scheduledProcStepId != 0) {
            const StepCheck check = checkStepOf(connection, mpps, accessionNumber, &stepExists);
            if (check != StepCheck::Usable)
                return check == StepCheck::Wrong      ? CreateResult::WrongStep
                       : check == StepCheck::Finished ? CreateResult::StepFinished
                                                      : CreateResult::Failed;
        }
        prepareInsert(connection, mpps);
        inserted = DaoSupport::execOrLog(connection, text(inserting, ". Can not execute query"),
                                         SqlConnection::Retry::Never);
        if (inserted) {
            if (stepExists) {
                connection.prepare(
                    QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = :status WHERE ID = :id"));
                connection.bindValue(QStringLiteral(":status"), QString::fromLatin1(MwlStepStatus::InProgress));
                connection.bindValue(QStringLiteral(":id"), mpps.scheduledProcStepId);
                if (!DaoSupport::execOrLog(connection, text(updatingStep, ". Can not execute query"),
                                           SqlConnection::Retry::Never))
                    return CreateResult::Failed;
            }
            if (transaction.commit())
                return CreateResult::Created;
            logTransactionFailure(inserting, transaction);
            return CreateResult::Failed;
        }
    } // rolled back and the connection given back before the look-up below

    // A concurrent create of the same UID may have won the unique constraint.
    if (!findBySopInstanceUid(mpps.sopInstanceUid, &existing))
        return CreateResult::Failed;
    return existing ? CreateResult::Duplicate : CreateResult::Failed;
}

UpdateResult setStatusOfStepInProgress(int scheduledProcStepId, const QString &status)
{
    trace(QStringLiteral("MWLDAO: Update Scheduled Step status. Set status %1 for step with id %2")
              .arg(status)
              .arg(scheduledProcStepId));
    SqlConnection connection;
    if (!checkConnection(connection, text(updatingStep, ". Cannot open connection")))
        return UpdateResult::Failed;
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        logTransactionFailure(updatingStep, transaction);
        return UpdateResult::Failed;
    }
    // The row stays locked until the change is committed, so two updates of
    // one step cannot both see it in progress.
    connection.prepare(QStringLiteral("SELECT STEP_STATUS FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), scheduledProcStepId);
    if (!DaoSupport::execOrLog(connection, text(updatingStep, ". Can not execute query"), SqlConnection::Retry::Never))
        return UpdateResult::Failed;
    QSqlQuery &query = connection.query();
    if (!query.next() || query.value(0).toString() != QLatin1String(MwlStepStatus::InProgress))
        return UpdateResult::NotInProgress;
    if (status.isEmpty())
        return UpdateResult::Updated; // an interim update: the step stays in progress

    connection.prepare(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = :status WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":status"), status);
    connection.bindValue(QStringLiteral(":id"), scheduledProcStepId);
    if (!DaoSupport::execOrLog(connection, text(updatingStep, ". Can not execute query"), SqlConnection::Retry::Never))
        return UpdateResult::Failed;
    if (!transaction.commit()) {
        logTransactionFailure(updatingStep, transaction);
        return UpdateResult::Failed;
    }
    return UpdateResult::Updated;
}

} // namespace MPPSDAO
