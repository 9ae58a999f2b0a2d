#include "database/SqlTransaction.h"

#include "database/SqlConnection.h"

#include <QSqlError>

SqlTransaction::SqlTransaction(SqlConnection &connection) : connection(connection), database(connection.database())
{
    active = connection.isValid() && database.transaction();
    if (!active)
        failure = connection.isValid() ? database.lastError().text() : QStringLiteral("no connection");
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
    serverRollback = serverRollback || connection.transactionRolledBack();
    active = false;
    connection.holdSession(false);
}

QString SqlTransaction::errorText() const
{
    return failure;
}
