/*
 * Takes the row locks in the constructor, study row before series rows, inside the member
 * transaction, and sets held only once both statements have run.
 */
#include "database/StudyRowLock.h"

#include "database/DaoSupport.h"

namespace {

const QString kFailure = QStringLiteral("StudyRowLock: Error during locking a study");

} // namespace

StudyRowLock::StudyRowLock(int studyId) : transaction(connection)
{
    if (!DaoSupport::checkConnection(connection, kFailure) || !transaction.isActive())
        return;
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), studyId);
    if (!DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never) || !connection.query().next())
        return;
    connection.query().finish();
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE STUDY_ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), studyId);
    // Only the statement's success counts here, not its rows, so a study without series is held
    // too.
    held = DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never);
    connection.query().finish();
}
