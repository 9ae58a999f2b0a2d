#include "database/UnremovedPathsDAO.h"

#include "database/DaoSupport.h"
#include "database/DatabaseSettings.h"
#include "database/StoreFailure.h"

#include <QVector>

namespace {

// Inserts the path's record when the condition (a WHERE clause over no
// table, its values in binds; empty for none) holds. *inserted: whether it
// did.
bool insertWhere(const QString &path, const QString &condition, const QVariantList &binds, int *id, bool *inserted,
                 UnremovedPathsDAO::Commit commit)
{
    *inserted = false;
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during inserting unremoved path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    const bool postgreSql = connection.driverName() == QLatin1String(DatabaseSettings::kPostgreSqlDriver);
    // The row: the path alone, or the path where the condition holds.
    const QString row = condition.isEmpty()
        ? QStringLiteral("VALUES (?)")
        : QStringLiteral("SELECT ? %1 %2").arg(postgreSql ? QString() : QStringLiteral("FROM DUAL"), condition);
    if (!postgreSql)
        connection.prepare(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) ") + row);
    else if (commit == UnremovedPathsDAO::Commit::Unflushed)
        // The setting holds for this statement's own transaction only.
        connection.prepare(
            QStringLiteral("WITH unflushed AS (SELECT set_config('synchronous_commit', 'off', true)) "
                           "INSERT INTO DICOM_UNREMOVED_PATHS (PATH) SELECT ? FROM unflushed %1 RETURNING ID")
                .arg(condition));
    else
        connection.prepare(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) ") + row
                           + QStringLiteral(" RETURNING ID"));
    connection.addBindValue(path);
    for (const QVariant &value : binds)
        connection.addBindValue(value);
    // A second run would record the path twice.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    QSqlQuery &query = connection.query();
    const int newId = postgreSql ? (query.next() ? query.value(0).toInt() : 0)
                                 : (query.numRowsAffected() > 0 ? query.lastInsertId().toInt() : 0);
    *inserted = postgreSql ? newId > 0 : query.numRowsAffected() > 0;
    if (id)
        *id = newId;
    return true;
}

// "WHERE" no object row carries one of count UIDs (bound in order); empty
// for none. One look-up by the index per UID: an IN list lets PostgreSQL scan
// the whole table while its statistics say it is small.
QString noObjectCarries(int count)
{
    const auto text = [](int uids) {
        QString condition;
        for (int i = 0; i < uids; ++i) {
            condition += i == 0 ? QStringLiteral("WHERE ") : QStringLiteral(" AND ");
            condition += QStringLiteral("NOT EXISTS (SELECT 1 FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = ?)");
        }
        return condition;
    };
    // Made once for the usual counts: the text is the prepared statement's key.
    static const QVector<QString> usual = [&text] {
        QVector<QString> texts;
        for (int uids = 0; uids <= 64; ++uids)
            texts << text(uids);
        return texts;
    }();
    return count < usual.size() ? usual.at(count) : text(count);
}

} // namespace

bool UnremovedPathsDAO::insert(const QString &path, int *id, Commit commit)
{
    bool inserted = false;
    return insertWhere(path, QString(), {}, id, &inserted, commit);
}

bool UnremovedPathsDAO::insertUnlessIndexed(const QString &path, const QStringList &sopInstanceUids, int *id,
                                            bool *inserted, Commit commit)
{
    QVariantList binds;
    for (const QString &uid : sopInstanceUids)
        binds << uid;
    return insertWhere(path, noObjectCarries(int(binds.size())), binds, id, inserted, commit);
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
