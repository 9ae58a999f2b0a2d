/*
 * Reads and changes the storage device rows of the archive index. Operations without a connection
 * argument take their own connection, and those of them that write also tell IndexGeneration that
 * devices changed; operations given a connection run inside the caller's transaction and leave
 * that to the caller. A failure is logged and comes back as false, while a read that finds no row
 * is still a success. To change one device on the basis of its present values, lock it with
 * selectForUpdate, write it with update on the same connection, commit, and only then announce it.
 */
#include "database/DicomStorageDevicesDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/IndexGeneration.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"

#include <QSqlRecord>

namespace {

void trace(const QString &text)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage) << text;
}

// Both texts go in with a single arg() call, so a percent sign and digit inside one of them would
// not be taken for a placeholder. Example: "DicomStorageDevicesDAO: Error while removing Storage
// Device. Can not execute query".
QString failure(const char *operation, const char *reason)
{
    return QStringLiteral("DicomStorageDevicesDAO: %1. %2").arg(QLatin1String(operation), QLatin1String(reason));
}

const char *const noConnection = "Cannot open connection";
const char *const notExecuted = "Can not execute query";

// Runs a statement that reads devices and appends one record per row;
// enabledColumn false: every row is an enabled device.
bool selectDevices(const QString &statement, bool enabledColumn, const char *operation,
                   QList<DicomStorageDevicePtr> *devices)
{
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure(operation, noConnection), connection);
        return false;
    }
    if (!connection.exec(statement)) {
        DAOUtils::logQueryError(failure(operation, notExecuted), connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    // Positions are looked up by name, once before the loop, because the two callers select
    // different columns: FREE_SPACE is at 3 in selectAll but at 2 in selectEnabled, which leaves
    // out ENABLED.
    const QSqlRecord columns = query.record();
    const int idColumn = columns.indexOf(QStringLiteral("ID"));
    const int pathColumn = columns.indexOf(QStringLiteral("STORAGE_PATH"));
    // The -1 is never used to read a value: the loop asks for this column only when enabledColumn
    // is true.
    const int enabledIndex = enabledColumn ? columns.indexOf(QStringLiteral("ENABLED")) : -1;
    const int freeSpaceColumn = columns.indexOf(QStringLiteral("FREE_SPACE"));
    while (query.next()) {
        auto device
            = std::make_shared<DicomStorageDevice>(query.value(idColumn).toInt(), query.value(pathColumn).toString());
        // A NULL flag converts to 0 and so reads as disabled.
        device->enabled = enabledColumn ? query.value(enabledIndex).toInt() != 0 : true;
        device->freeSpace = query.value(freeSpaceColumn).toInt();
        if (devices)
            devices->append(device);
    }
    return true;
}

// Runs an UPDATE or DELETE whose values the caller bound.
template<typename Bind> bool change(const char *operation, const QString &statement, Bind bind)
{
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure(operation, noConnection), connection);
        return false;
    }
    connection.prepare(statement);
    bind(connection);
    // Writing the same values or deleting the same row twice does no harm.
    const bool changed = connection.exec(SqlConnection::Retry::Idempotent);
    // Whatever the outcome: a statement whose answer was lost may have run.
    IndexGeneration::storageDevicesChanged();
    // True means that the statement ran, not that it met a row: an id that is not in the table
    // gives true as well.
    if (!changed) {
        DAOUtils::logQueryError(failure(operation, notExecuted), connection);
        return false;
    }
    return true;
}

// Shared by both update overloads and filled by bindDevice, so a placeholder added or renamed here
// has to be changed there too.
const QString kUpdateStatement
    = QStringLiteral("UPDATE DICOM_STORAGE_DEVICES SET  STORAGE_PATH = :storage_path,  ENABLED = :enabled,  "
                     "FREE_SPACE = :free_space WHERE ID = :id");

void bindDevice(SqlConnection &connection, const DicomStorageDevice &device)
{
    connection.bindValue(QStringLiteral(":storage_path"), device.path);
    // Stored as 1 or 0, because selectEnabled compares the column with 1.
    connection.bindValue(QStringLiteral(":enabled"), device.enabled ? 1 : 0);
    connection.bindValue(QStringLiteral(":free_space"), device.freeSpace);
    connection.bindValue(QStringLiteral(":id"), device.id);
}

} // namespace

bool DicomStorageDevicesDAO::selectAll(QList<DicomStorageDevicePtr> *devices)
{
    trace(QStringLiteral("DicomStorageDevicesDAO: Selecting Storage Devices"));
    return selectDevices(QStringLiteral("SELECT ID, STORAGE_PATH, ENABLED, FREE_SPACE FROM DICOM_STORAGE_DEVICES"),
                         true, "Error during selecting Storage Devices", devices);
}

bool DicomStorageDevicesDAO::selectEnabled(QList<DicomStorageDevicePtr> *devices)
{
    trace(QStringLiteral("DicomStorageDevicesDAO: Selecting Storage Devices"));
    return selectDevices(
        QStringLiteral("SELECT ID, STORAGE_PATH, FREE_SPACE FROM DICOM_STORAGE_DEVICES WHERE ENABLED = 1"), false,
        "Error during selecting enabled Storage Devices", devices);
}

bool DicomStorageDevicesDAO::selectById(int id, DicomStorageDevicePtr *device)
{
    const char *operation = "Error during selecting Storage Device";
    trace(QStringLiteral("DicomStorageDevicesDAO: Selecting Storage Device by ID ") + QString::number(id));
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure(operation, noConnection), connection);
        return false;
    }
    connection.prepare(
        QStringLiteral("SELECT STORAGE_PATH, ENABLED, FREE_SPACE FROM DICOM_STORAGE_DEVICES WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    if (!connection.exec()) {
        DAOUtils::logQueryError(failure(operation, notExecuted), connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    // An unknown id is not a failure. A caller that has to tell it from a found device passes in a
    // null pointer and looks at it afterwards.
    if (!query.next())
        return true;
    // The id is taken from the argument, as the statement does not select it.
    auto found = std::make_shared<DicomStorageDevice>(id, query.value(QStringLiteral("STORAGE_PATH")).toString());
    found->enabled = query.value(QStringLiteral("ENABLED")).toInt() != 0;
    found->freeSpace = query.value(QStringLiteral("FREE_SPACE")).toInt();
    if (device)
        *device = found;
    return true;
}

bool DicomStorageDevicesDAO::updateFreeSpace(int id, int freeSpace)
{
    trace(QStringLiteral("DicomStorageDevicesDAO: Updating Storage Device free size"));
    // Writes this one column only, so a new measurement cannot put back an older path or enabled
    // flag, as a rewrite of the whole row could.
    return change("Error during updating Storage Device free size",
                  QStringLiteral("UPDATE DICOM_STORAGE_DEVICES SET FREE_SPACE = :free_space WHERE ID = :id"),
                  [&](SqlConnection &connection) {
                      connection.bindValue(QStringLiteral(":free_space"), freeSpace);
                      connection.bindValue(QStringLiteral(":id"), id);
                  });
}

bool DicomStorageDevicesDAO::insert(const DicomStorageDevice &device, int *id)
{
    const char *operation = "Error during inserting new Storage Device";
    trace(QStringLiteral("DicomStorageDevicesDAO: Inserting DicomStorageDevice"));
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure(operation, noConnection), connection);
        return false;
    }
    // %1 receives the id expression that suits the connection's driver, since the databases differ
    // in how a new id is made; the device's own values are bound, not written into the text.
    connection.prepare(
        QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (  ID,  STORAGE_PATH,  ENABLED,  FREE_SPACE) "
                       "VALUES ( %1, :storage_path, :enabled, :free_space)")
            .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("DICOM_STORAGE_DEVICES"))));
    connection.bindValue(QStringLiteral(":storage_path"), device.path);
    connection.bindValue(QStringLiteral(":enabled"), device.enabled ? 1 : 0);
    connection.bindValue(QStringLiteral(":free_space"), device.freeSpace);
    // A second run would add a second device.
    if (!connection.exec(SqlConnection::Retry::Never)) {
        DAOUtils::logQueryError(failure(operation, notExecuted), connection);
        return false;
    }
    // An invalid value converts to 0, so 0 here means that the driver gave no id back.
    const int newId = connection.query().lastInsertId().toInt();
    if (newId == 0) {
        DAOUtils::logQueryError(failure("Error during insertion Storage Device", "Can't get last inserted id"),
                                connection);
        return false;
    }
    if (id)
        *id = newId;
    IndexGeneration::storageDevicesChanged();
    LogRecord(LogLevel::Debug, LogCategory::Storage) << "DicomStorageDevicesDAO: Storage Device inserted";
    return true;
}

bool DicomStorageDevicesDAO::update(const DicomStorageDevice &device)
{
    // This line has no prefix of its own.
    trace(QStringLiteral("Updating DicomStorageDevice"));
    return change("Error while updating Storage Device", kUpdateStatement,
                  [&](SqlConnection &connection) { bindDevice(connection, device); });
}

bool DicomStorageDevicesDAO::remove(const DicomStorageDevice &device)
{
    trace(QStringLiteral("DicomStorageDevicesDAO: Removing DicomStorageDevice"));
    // Touches the device row alone; removeWithObjects is the operation that deletes the object
    // rows with it.
    return change("Error while removing Storage Device",
                  QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES WHERE ID = :id"),
                  [&](SqlConnection &connection) { connection.bindValue(QStringLiteral(":id"), device.id); });
}

bool DicomStorageDevicesDAO::removeWithObjects(int id)
{
    const char *const operation = "Error during removing Storage Device with its objects";
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure(operation, noConnection), connection);
        return false;
    }
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << failure(operation, notExecuted) << " ("
                                                        << transaction.errorText() << ")";
        return false;
    }
    const bool removed = removeWithObjects(connection, id);
    // The commit is tried only after every statement succeeded. Otherwise the transaction is left
    // uncommitted, and none of the deletes takes effect.
    const bool committed = removed && transaction.commit();
    // Announced after the commit attempt, whatever its outcome, because a commit whose answer was
    // lost may have taken effect. The parent rows are announced too, since series and studies can
    // go with the device.
    IndexGeneration::storageDevicesChanged();
    IndexGeneration::parentRowsChanged();
    // A failed statement was already logged by the overload, so only a failed commit is reported
    // here.
    if (removed && !committed) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << failure(operation, notExecuted) << " ("
                                                        << transaction.errorText() << ")";
    }
    return committed;
}

bool DicomStorageDevicesDAO::removeWithObjects(SqlConnection &connection, int id)
{
    const char *const operation = "Error during removing Storage Device with its objects";
    // The order of the deletes matters: a series shows as empty only once its objects are gone,
    // and a study only once its series are. The device row goes last, after the object rows that
    // refer to it. Example: study 5 has series 8 with objects only on device 2, and series 9 with
    // objects on devices 2 and 3. Removing device 2 deletes series 8, while series 9 keeps its
    // objects on device 3 and so keeps study 5.
    const QStringList statements {
        // The rows are locked study, series, object, as every other path
        // takes them (a store into one of these series, a removal of one of
        // these studies): the device's studies and series first, in the
        // order of their ids, and only then are its objects deleted.
        QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE ID IN (SELECT d_ser.STUDY_ID FROM DICOM_SERIES d_ser JOIN "
                       "DICOM_OBJECTS d_obj ON d_obj.SERIES_ID = d_ser.ID WHERE d_obj.STORAGE_DEVICE_ID = :id) "
                       "ORDER BY ID FOR UPDATE"),
        QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE ID IN (SELECT SERIES_ID FROM DICOM_OBJECTS WHERE "
                       "STORAGE_DEVICE_ID = :id) ORDER BY ID FOR UPDATE"),
        QStringLiteral("DELETE FROM DICOM_OBJECTS WHERE STORAGE_DEVICE_ID = :id"),
        // Series and then studies that this leaves empty; status rows go with their series.
        QStringLiteral("DELETE FROM DICOM_SERIES WHERE NOT EXISTS (SELECT 1 FROM DICOM_OBJECTS "
                       "WHERE DICOM_OBJECTS.SERIES_ID = DICOM_SERIES.ID)"),
        QStringLiteral("DELETE FROM DICOM_STUDIES WHERE NOT EXISTS (SELECT 1 FROM DICOM_SERIES "
                       "WHERE DICOM_SERIES.STUDY_ID = DICOM_STUDIES.ID)"),
        QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES WHERE ID = :id"),
    };
    // The rows returned by the two SELECTs are not read; they are run for their locks, which last
    // until the caller's transaction ends.
    for (const QString &statement : statements) {
        connection.prepare(statement);
        // The deletes of empty series and studies have no such placeholder, so nothing is bound
        // for them.
        if (statement.contains(QLatin1String(":id")))
            connection.bindValue(QStringLiteral(":id"), id);
        // No repeat on its own: after a lost connection the transaction is gone, with its locks
        // and earlier deletes. The first failure ends the list, and the caller must then not
        // commit.
        if (!connection.exec(SqlConnection::Retry::Never)) {
            DAOUtils::logQueryError(failure(operation, notExecuted), connection);
            return false;
        }
    }
    return true;
}

bool DicomStorageDevicesDAO::selectForUpdate(SqlConnection &connection, int id, DicomStorageDevicePtr *device)
{
    const char *operation = "Error during locking Storage Device";
    trace(QStringLiteral("DicomStorageDevicesDAO: Locking Storage Device ") + QString::number(id));
    // Cleared before anything can fail, so no earlier device is left behind: after a true result,
    // null means that the row does not exist. Unlike in selectById, the pointer itself must not be
    // null.
    device->reset();
    connection.prepare(QStringLiteral(
        "SELECT STORAGE_PATH, ENABLED, FREE_SPACE FROM DICOM_STORAGE_DEVICES WHERE ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), id);
    // The lock is worth something only inside the caller's transaction, so the statement is not
    // repeated outside it.
    if (!connection.exec(SqlConnection::Retry::Never)) {
        DAOUtils::logQueryError(failure(operation, notExecuted), connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    if (query.next()) {
        // Values are read by position, which ties these lines to the SELECT's column order: path
        // 0, enabled 1, free space 2.
        auto found = std::make_shared<DicomStorageDevice>(id, query.value(0).toString());
        found->enabled = query.value(1).toInt() != 0;
        found->freeSpace = query.value(2).toInt();
        *device = found;
    }
    // Ends the open result so that the connection is free for the transaction's next statement;
    // the row lock is not affected.
    query.finish();
    return true;
}

// Makes no announcement, because until the commit other connections still read the old row and
// could refresh themselves with it.
bool DicomStorageDevicesDAO::update(SqlConnection &connection, const DicomStorageDevice &device)
{
    trace(QStringLiteral("Updating DicomStorageDevice"));
    connection.prepare(kUpdateStatement);
    bindDevice(connection, device);
    // As part of a transaction it is not repeated alone, although the same UPDATE outside one may
    // be.
    if (!connection.exec(SqlConnection::Retry::Never)) {
        DAOUtils::logQueryError(failure("Error while updating Storage Device", notExecuted), connection);
        return false;
    }
    return true;
}
