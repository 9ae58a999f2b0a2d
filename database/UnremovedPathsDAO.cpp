/*
 * Keeps the table of paths still to be deleted from disk: entries are added, listed, renamed and
 * removed by plain SQL statements. Inserts go through insertRecord, which words the statement for
 * the database in use and adds a condition from noObjectCarries when UIDs are given. Methods
 * without a connection parameter use one of their own and check it first; those with one leave
 * commit and rollback to the caller. Inserts and statements on a caller's connection are marked
 * never to be retried, the other deletions as idempotent.
 */
#include "database/UnremovedPathsDAO.h"

#include "database/DaoSupport.h"
#include "database/DatabaseSettings.h"
#include "database/StoreFailure.h"

#include <QVector>

namespace {

// "WHERE" no object row carries one of count UIDs (bound in order). Each
// database is given the form it runs fastest: PostgreSQL one look-up by the
// index per UID (its cached plan for an IN list may scan the whole table
// once its statistics said the table was small), MariaDB an IN list (a
// subquery costs it more than a value).
QString noObjectCarries(int count, bool postgreSql)
{
    // Both forms take the same bindings, one per UID. For two UIDs the IN form is one subquery
    // with "?, ?", the other is two NOT EXISTS joined by AND; either holds only when none of the
    // UIDs is in the table.
    const auto text = [](int uids, bool each) {
        QString condition = QStringLiteral("WHERE ");
        if (!each) {
            QStringList placeholders;
            for (int i = 0; i < uids; ++i)
                placeholders << QStringLiteral("?");
            return condition
                + QStringLiteral("NOT EXISTS (SELECT 1 FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID IN (%1))")
                      .arg(placeholders.join(QStringLiteral(", ")));
        }
        for (int i = 0; i < uids; ++i) {
            condition += i == 0 ? QString() : QStringLiteral(" AND ");
            condition += QStringLiteral("NOT EXISTS (SELECT 1 FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = ?)");
        }
        return condition;
    };
    // Made once for the usual counts: the text is the prepared statement's key.
    constexpr int kUsual = 64;
    // Filled on the first call and only read afterwards. The 65 IN texts for 0 to 64 UIDs come
    // first, then the 65 with one look-up per UID. The texts for 0 are never returned; they keep
    // the position within each half equal to the count.
    static const QVector<QString> usual = [&text] {
        QVector<QString> texts;
        for (const bool each : { false, true }) {
            for (int uids = 0; uids <= kUsual; ++uids)
                texts << text(uids, each);
        }
        return texts;
    }();
    if (count <= 0)
        return QString();
    // Three UIDs on PostgreSQL give index 65 + 3 = 68, on MariaDB index 3. Above 64 the text is
    // built anew on each call.
    return count <= kUsual ? usual.at((postgreSql ? kUsual + 1 : 0) + count) : text(count, postgreSql);
}

// Inserts the path's record; with uids, only when no object row carries
// one of them. *inserted: whether it did.
bool insertRecord(const QString &path, const QStringList &uids, int *id, bool *inserted,
                  UnremovedPathsDAO::Commit commit)
{
    *inserted = false;
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during inserting unremoved path");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The driver decides more than the look-up form: RETURNING and the unflushed setting are used
    // on PostgreSQL only, so elsewhere commit has no effect.
    const bool postgreSql = connection.driverName() == QLatin1String(DatabaseSettings::kPostgreSqlDriver);
    const QString condition = noObjectCarries(int(uids.size()), postgreSql);
    // The row: the path alone, or the path where the condition holds.
    const QString row = condition.isEmpty()
        ? QStringLiteral("VALUES (?)")
        : QStringLiteral("SELECT ? %1 %2").arg(postgreSql ? QString() : QStringLiteral("FROM DUAL"), condition);
    // The unflushed form selects from the WITH query because PostgreSQL runs a SELECT in WITH only
    // as far as the statement reads it. That query gives exactly one row, so at most one path is
    // inserted, and an empty condition needs no text of its own.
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
    // Path first, then the UIDs: the placeholders stand in that order in each of the texts above.
    connection.addBindValue(path);
    for (const QString &uid : uids)
        connection.addBindValue(uid);
    // A second run would record the path twice.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    QSqlQuery &query = connection.query();
    // PostgreSQL hands the id back as a result row, and no row means that the condition held the
    // insert back. Elsewhere the count of affected rows tells this; it is asked before
    // lastInsertId, so that a statement that inserted nothing gives 0.
    const int newId = postgreSql ? (query.next() ? query.value(0).toInt() : 0)
                                 : (query.numRowsAffected() > 0 ? query.lastInsertId().toInt() : 0);
    *inserted = postgreSql ? newId > 0 : query.numRowsAffected() > 0;
    // Reached only when the statement ran; after a false return the caller's id is unchanged.
    if (id)
        *id = newId;
    return true;
}

} // namespace

bool UnremovedPathsDAO::insert(const QString &path, int *id, Commit commit)
{
    bool inserted = false;
    return insertRecord(path, QStringList(), id, &inserted, commit);
}

bool UnremovedPathsDAO::insertUnlessIndexed(const QString &path, const QStringList &sopInstanceUids, int *id,
                                            bool *inserted, Commit commit)
{
    return insertRecord(path, sopInstanceUids, id, inserted, commit);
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
        // A null map is accepted: the rows are read and dropped. Entries already in the map stay
        // unless an id matches.
        if (paths)
            paths->insert(query.value(0).toInt(), query.value(1).toString());
    }
    return true;
}

// An id without a row still counts as success, and a second run leaves the same table, which is
// why a retry is allowed.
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

namespace {

// Removes the entries, a few hundred per statement.
bool removeEntries(SqlConnection &connection, const QList<int> &ids, bool unflushed, SqlConnection::Retry retry)
{
    const QString failure = QStringLiteral("UnremovedPathsDAO: Error during removing garbage paths");
    constexpr int kPerStatement = 500;
    // 1200 ids make statements of 500, 500 and 200; an empty list runs none and returns true. A
    // failing batch ends the loop, and outside a transaction the batches before it stay deleted.
    for (int first = 0; first < ids.size(); first += kPerStatement) {
        const QList<int> some = ids.mid(first, kPerStatement);
        QStringList placeholders;
        for (int i = 0; i < some.size(); ++i)
            placeholders << QStringLiteral("?");
        // In the unflushed form the added EXISTS is true for the one row of the WITH query and
        // filters nothing out. Without it nothing would read that query, and PostgreSQL would not
        // run the setting.
        const QString deletion = QStringLiteral("DELETE FROM DICOM_UNREMOVED_PATHS WHERE ID IN (%1)")
                                     .arg(placeholders.join(QStringLiteral(", ")));
        // The setting holds for this statement's own transaction only.
        connection.prepare(unflushed ? QStringLiteral("WITH unflushed AS (SELECT set_config('synchronous_commit', "
                                                      "'off', true)) ")
                                   + deletion + QStringLiteral(" AND EXISTS (SELECT 1 FROM unflushed)")
                                     : deletion);
        for (const int id : some)
            connection.addBindValue(id);
        if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), retry))
            return false;
    }
    return true;
}

} // namespace

bool UnremovedPathsDAO::remove(const QList<int> &ids, Commit commit)
{
    SqlConnection connection;
    if (!DaoSupport::checkConnection(
            connection,
            StoreFailure::noConnection(QStringLiteral("UnremovedPathsDAO: Error during removing garbage paths"))))
        return false;
    const bool postgreSql = connection.driverName() == QLatin1String(DatabaseSettings::kPostgreSqlDriver);
    return removeEntries(connection, ids, postgreSql && commit == Commit::Unflushed, SqlConnection::Retry::Idempotent);
}

bool UnremovedPathsDAO::remove(SqlConnection &connection, const QList<int> &ids)
{
    // No unflushed setting here: it would last for the caller's whole transaction and let that
    // commit return before it is on disk.
    return removeEntries(connection, ids, false, SqlConnection::Retry::Never);
}

bool UnremovedPathsDAO::setPath(SqlConnection &connection, int id, const QString &path)
{
    connection.prepare(QStringLiteral("UPDATE DICOM_UNREMOVED_PATHS SET PATH = :path WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":path"), path);
    connection.bindValue(QStringLiteral(":id"), id);
    if (!DaoSupport::execOrLog(
            connection, StoreFailure::notExecuted(QStringLiteral("UnremovedPathsDAO: Error during renaming a path")),
            SqlConnection::Retry::Never))
        return false;
    // Unlike the deletions this asks for an affected row: an id without an entry gives false
    // although the statement ran, so false alone does not prove a database error.
    return connection.query().numRowsAffected() > 0;
}

// Deletes each row that carries the path, and returns true when there was none as well.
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

// The return value and *found answer different questions. On a false return the database could not
// be asked, and *found being false then says nothing about the entry.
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
