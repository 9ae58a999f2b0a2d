/*
 * Serialises transactions on a name by letting the database server arbitrate, so it works between
 * processes as well as threads. lock() picks the MySQL or PostgreSQL call, and the destructor
 * undoes only what MySQL granted.
 */
#include "database/NamedLock.h"

#include "core/Logger.h"
#include "database/DaoSupport.h"
#include "database/DatabaseErrors.h"

#include <QSqlQuery>

NamedLock::~NamedLock()
{
    // Set only once MySQL has granted the lock, so after a failed lock() or on PostgreSQL nothing
    // is released.
    if (!heldName.isEmpty()) {
        // The hashed expression must stay the same as in lock(), or the release would name a
        // different lock.
        connection.prepare(QStringLiteral("SELECT RELEASE_LOCK(MD5(CONCAT(DATABASE(), ':', :name)))"));
        connection.bindValue(QStringLiteral(":name"), heldName);
        connection.exec(SqlConnection::Retry::Never);
    }
}

bool NamedLock::lock(const QString &name, const QString &failureText)
{
    if (connection.isMySql()) {
        // Named locks belong to the whole server: the database's name keeps
        // another database's inserts of the same key from waiting.
        connection.prepare(QStringLiteral("SELECT GET_LOCK(MD5(CONCAT(DATABASE(), ':', :name)), :seconds)"));
        connection.bindValue(QStringLiteral(":seconds"), kWaitSeconds);
    } else {
        connection.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(:name))"));
    }
    connection.bindValue(QStringLiteral(":name"), name);
    if (!DaoSupport::execOrLog(connection, failureText + QStringLiteral(". Can not execute query"),
                               SqlConnection::Retry::Never))
        return false;
    // pg_advisory_xact_lock returns only once the lock is granted, so a successful run is enough.
    if (!connection.isMySql())
        return true;
    QSqlQuery &query = connection.query();
    // For GET_LOCK a successful run proves nothing yet: the outcome is in its row, and only 1
    // means granted.
    if (!query.next() || query.value(0).toInt() != 1) {
        // 0 after the wait; NULL when the server failed to lock (a killed wait).
        const bool timedOut = query.isValid() && !query.value(0).isNull();
        DatabaseErrors::noteFailure(timedOut ? DatabaseErrors::Cause::Lock : DatabaseErrors::Cause::Unknown,
                                    QStringLiteral("GET_LOCK of %1 %2")
                                        .arg(name, timedOut ? QStringLiteral("timed out") : QStringLiteral("failed")));
        LogRecord(LogLevel::Warn, LogCategory::Storage) << failureText << ". " << name << " is locked by another insert";
        return false;
    }
    heldName = name;
    return true;
}
