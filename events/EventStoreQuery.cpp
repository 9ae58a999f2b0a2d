/*
 * Gives the stores one path for running a statement, stopping at the first failed step and logging
 * it.
 */
#include "events/EventStoreQuery.h"

#include "database/DAOUtils.h"

namespace EventStoreQuery {

bool execute(SqlConnection &connection, const QString &failure, const QString &statement, SqlConnection::Retry retry,
             const Binder &bind)
{
    if (!connection.isValid()) {
        DAOUtils::logQueryError(failure + QLatin1String(". Cannot open connection"), connection);
        return false;
    }
    connection.prepare(statement);
    // The default Binder is empty, and calling an empty std::function would throw.
    if (bind)
        bind(connection);
    if (!connection.exec(retry)) {
        DAOUtils::logQueryError(failure + QLatin1String(". Can not execute query"), connection);
        return false;
    }
    return true;
}

} // namespace EventStoreQuery
