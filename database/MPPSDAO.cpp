#include "database/MPPSDAO.h"

#include "database/DaoSupport.h"

bool MPPSDAO::removeByStep(int scheduledProcStepId)
{
    DaoSupport::trace(QStringLiteral("DAO: remove MPPS by Scheduled Procedure Step ID %1").arg(scheduledProcStepId));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(
            connection, QStringLiteral("DAO: Error during removing MPPS by Scheduled Procedure Step ID. Cannot open connection")))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM DICOM_MPPS WHERE SCHEDULED_PROC_STEP_ID = ?;"));
    connection.bindValue(0, scheduledProcStepId);
    return DaoSupport::timedExecOrLog(
        connection, QStringLiteral("Removing MPPS time: "), DaoSupport::msec(),
        QStringLiteral("DAO: Error during removing MPPS by Scheduled Procedure Step ID. Can not execute query"),
        SqlConnection::Retry::Idempotent);
}
