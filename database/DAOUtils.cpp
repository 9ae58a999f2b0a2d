/*
 * Gives the data access objects one way to report a failed statement and hides how each database
 * numbers new rows. Logging also clears the statement, so it comes last, after the caller has
 * taken what it needs from the connection.
 */
#include "database/DAOUtils.h"

#include "core/Logger.h"
#include "database/DatabaseSettings.h"
#include "database/SqlConnection.h"

namespace DAOUtils {

void logQueryError(const QString &message, SqlConnection &connection)
{
    // Only a null message is silent; an empty but non-null one is still logged.
    if (message.isNull())
        return;
    // Runs before the validity tests, so they see the connection's state after the failure.
    connection.checkConnectionAfterFailure();
    // No connection could be had from a pool: it has said why, once per outage.
    if (!connection.isValid() && connection.hasPool()) {
        LogRecord(LogLevel::Debug, LogCategory::Storage) << message << "(no connection)";
        connection.clear();
        return;
    }
    // The error text must be taken before clear() below.
    const QString detail = connection.isValid() ? connection.lastError().text() : QStringLiteral("no connection");
    LogRecord(LogLevel::Warn, LogCategory::Storage) << message << "(" << detail << ")";
    connection.clear();
}

// Must follow the search directly on the same connection, as another statement in between would
// change the count. A null count is accepted.
bool selectFoundRows(SqlConnection &connection, int *count)
{
    // The count belongs to this session: never run again on a new one.
    if (!connection.exec(QStringLiteral("SELECT found_rows();"), SqlConnection::Retry::Never)) {
        logQueryError(QStringLiteral("DAOUtils: Error during selecting last rows count. Can not execute query"),
                      connection);
        return false;
    }
    if (connection.query().next() && count)
        *count = connection.query().value(0).toInt();
    return true;
}

QString idExpressionForSequence(const QString &driver, const QString &sequence)
{
    if (driver == QLatin1String(DatabaseSettings::kMySqlDriver))
        return QStringLiteral("NULL");
    return QStringLiteral("nextval('%1')").arg(sequence);
}

QString idExpression(const QString &driver, const QString &table)
{
    // For example, AE_TITLES gives nextval('AE_TITLES_SEQUENCE') on a driver other than MySQL.
    return idExpressionForSequence(driver, table + QLatin1String("_SEQUENCE"));
}

} // namespace DAOUtils
