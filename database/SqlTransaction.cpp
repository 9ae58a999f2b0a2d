/*
 * Keeps one database transaction open around the statements run on a SqlConnection. The
 * constructor begins it and holds the session, commit() and rollback() finish it through end(),
 * and the destructor rolls back what is still active. The connection is kept by reference and must
 * outlive this object.
 */
#include "database/SqlTransaction.h"

#include "database/DatabaseErrors.h"
#include "database/SqlConnection.h"

#include <QSqlError>

SqlTransaction::SqlTransaction(SqlConnection &connection) : connection(connection), database(connection.database())
{
    // Asked first: a PostgreSQL connection that meets its closed socket stops
    // being open.
    const bool valid = connection.isValid();
    active = valid && database.transaction();
    if (!active && valid) {
        failure = database.lastError().text();
        DatabaseErrors::noteFailure(connection.driverName(), database.lastError());
        connection.checkConnectionAfterFailure(database.lastError());
    } else if (!active) {
        failure = QStringLiteral("no connection");
    }
    connection.holdSession(active);
}

SqlTransaction::~SqlTransaction()
{
    rollback();
}

bool SqlTransaction::commit()
{
    if (!active)
        return false;
    // Checked before the database is asked, since a commit with no transaction left could succeed
    // and make lost writes look stored.
    if (connection.transactionRolledBack()) {
        failure = QStringLiteral("the transaction was rolled back by the server");
        rollback();
        return false;
    }
    if (database.commit()) {
        end();
        return true;
    }
    failure = database.lastError().text();
    DatabaseErrors::noteFailure(connection.driverName(), database.lastError());
    connection.checkConnectionAfterFailure(database.lastError());
    rollback();
    return false;
}

void SqlTransaction::rollback()
{
    if (!active)
        return;
    database.rollback();
    end();
}

void SqlTransaction::end()
{
    // Taken over before holdSession(false), which clears the connection's mark.
    serverRollback = serverRollback || connection.transactionRolledBack();
    active = false;
    connection.holdSession(false);
}

QString SqlTransaction::errorText() const
{
    return failure;
}
