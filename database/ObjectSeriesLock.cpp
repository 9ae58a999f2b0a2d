/*
 * Locks the series rows in the constructor, inside a transaction that lasts as long as the object,
 * and then reads the objects over the same connection. Callers check isHeld() after construction;
 * readObjects() refuses to run without the lock.
 */
#include "database/ObjectSeriesLock.h"

#include "database/DaoSupport.h"
#include "database/DicomObjectsDAO.h"

namespace {

const QString kFailure = QStringLiteral("ObjectSeriesLock: Error during locking the series of an object");

} // namespace

ObjectSeriesLock::ObjectSeriesLock(const QStringList &sopInstanceUids, Wait wait)
    : transaction(connection), sopInstanceUids(sopInstanceUids)
{
    // Leaves held false: without an active transaction the row locks would not outlast the SELECT.
    if (!DaoSupport::checkConnection(connection, kFailure) || !transaction.isActive())
        return;
    QVariantList binds;
    connection.prepare(
        QStringLiteral(
            "SELECT ID FROM DICOM_SERIES WHERE ID IN (SELECT SERIES_ID FROM DICOM_OBJECTS WHERE %1) FOR UPDATE")
            .arg(DaoSupport::inListCondition(QStringLiteral("SOP_INSTANCE_UID"), sopInstanceUids, binds))
        + (wait == Wait::No ? QStringLiteral(" NOWAIT") : QString()));
    // Positional binds, so they must be added in the order in which inListCondition filled the
    // list.
    for (const QVariant &uid : qAsConst(binds))
        connection.addBindValue(uid);
    // UIDs that match no object still give held == true, with no row locked. Only the waiting form
    // logs a failure.
    held = wait == Wait::No ? connection.exec(SqlConnection::Retry::Never)
                            : DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never);
    // Frees the result for the next statement; the row locks stay until the transaction ends.
    connection.query().finish();
}

bool ObjectSeriesLock::readObjects(std::vector<std::unique_ptr<DicomObject>> *objects)
{
    if (!held)
        return false;
    QVariantList binds;
    connection.prepare(DicomObjectsDAO::objectsSelectSql().arg(
        QStringLiteral("WHERE ")
            + DaoSupport::inListCondition(QStringLiteral("d_obj.SOP_INSTANCE_UID"), sopInstanceUids, binds),
        QString(), QString()));
    for (const QVariant &uid : qAsConst(binds))
        connection.addBindValue(uid);
    if (!DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never))
        return false;
    // Appends, so entries already in *objects stay.
    while (connection.query().next())
        objects->emplace_back(DicomObjectsDAO::objectFromObjectsRow(connection.query().record(), false));
    connection.query().finish();
    return true;
}
