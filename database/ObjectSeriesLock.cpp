#include "database/ObjectSeriesLock.h"

#include "database/DaoSupport.h"
#include "database/DicomObjectsDAO.h"

namespace {

const QString kFailure = QStringLiteral("ObjectSeriesLock: Error during locking the series of an object");

} // namespace

ObjectSeriesLock::ObjectSeriesLock(const QString &sopInstanceUid, Wait wait)
    : transaction(connection), sopInstanceUid(sopInstanceUid)
{
    if (!DaoSupport::checkConnection(connection, kFailure) || !transaction.isActive())
        return;
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID IN (SELECT SERIES_ID FROM DICOM_OBJECTS "
                                      "WHERE SOP_INSTANCE_UID = :sop_uid) FOR UPDATE")
                       + (wait == Wait::No ? QStringLiteral(" NOWAIT") : QString()));
    connection.bindValue(QStringLiteral(":sop_uid"), sopInstanceUid);
    held = wait == Wait::No ? connection.exec(SqlConnection::Retry::Never)
                            : DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never);
    connection.query().finish();
}

bool ObjectSeriesLock::readObjects(std::vector<std::unique_ptr<DicomObject>> *objects)
{
    if (!held)
        return false;
    connection.prepare(DicomObjectsDAO::objectsSelectSql().arg(
        QStringLiteral("WHERE d_obj.SOP_INSTANCE_UID = :sop_uid"), QString(), QString()));
    connection.bindValue(QStringLiteral(":sop_uid"), sopInstanceUid);
    if (!DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never))
        return false;
    while (connection.query().next())
        objects->emplace_back(DicomObjectsDAO::objectFromObjectsRow(connection.query().record(), false));
    connection.query().finish();
    return true;
}
