#include "database/UnremovedPathsDAO.h"

#include "database/DaoSupport.h"
#include "database/DatabaseSettings.h"
#include "database/StoreFailure.h"

bool UnremovedPathsDAO::insert(const QString &path, int *id, Commit commit)
{
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during inserting unremoved path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    const bool postgreSql = connection.driverName() == QLatin1String(DatabaseSettings::kPostgreSqlDriver);
    if (!postgreSql)
        connection.prepare(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES (:path)"));
    else if (commit == Commit::Unflushed)
        // The setting holds for this statement's own transaction only.
        connection.prepare(QStringLiteral("WITH unflushed AS (SELECT set_config('synchronous_commit', 'off', true)) "
                                          "INSERT INTO DICOM_UNREMOVED_PATHS (PATH) SELECT :path FROM unflushed "
                                          "RETURNING ID"));
    else
        connection.prepare(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES (:path) RETURNING ID"));
    connection.bindValue(QStringLiteral(":path"), path);
    // A second run would record the path twice.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    if (id) {
        QSqlQuery &query = connection.query();
        *id = postgreSql ? (query.next() ? query.value(0).toInt() : 0) : query.lastInsertId().toInt();
    }
    return true;
}

bool UnremovedPathsDAO::selectAll(QMap<int, QString> *paths)
{
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during selecting unremoved path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("SELECT  ID,  PATH FROM  DICOM_UNREMOVED_PATHS "));
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next()) {
        if (paths)
            paths->insert(query.value(0).toInt(), query.value(1).toString());
    }
    return true;
}

bool UnremovedPathsDAO::remove(int id)
{
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during removing garbage path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    return DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent);
}

bool UnremovedPathsDAO::remove(SqlConnection &connection, int id)
{
    // By its key: a statement that looked through the paths would wait for
    // every other store's uncommitted removal on MySQL.
    connection.prepare(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    return DaoSupport::execOrLog(connection,
                                 StoreFailure::notExecuted(QStringLiteral("UnremovedPathsDAO: Error during removing a path")),
                                 SqlConnection::Retry::Never);
}

bool UnremovedPathsDAO::removePath(const QString &path)
{
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during removing a path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS WHERE PATH = :path"));
    connection.bindValue(QStringLiteral(":path"), path);
    return DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent);
}

bool UnremovedPathsDAO::exists(int id, bool *found)
{
    *found = false;
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during selecting unremoved path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("SELECT ID FROM DICOM_UNREMOVED_PATHS WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
        return false;
    *found = connection.query().next();
    return true;
}
