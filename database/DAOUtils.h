#pragma once

#include <QString>

class SqlConnection;

// Helpers shared by every data access object.
namespace DAOUtils {

// Logs message + "(" + the statement's error + ")" at WARN, then clears the
// statement ("no connection" in the brackets when none could be had); at
// DEBUG when a pool had no open connection to give (the pool logs why, once
// per outage). Does nothing for a null message.
void logQueryError(const QString &message, SqlConnection &connection);

// MySQL: the total row count of the last search that used
// SQL_CALC_FOUND_ROWS, on the same connection. No row leaves *count as it is.
bool selectFoundRows(SqlConnection &connection, int *count);

// The value of a new row's ID column: "NULL" (auto-increment) with "QMYSQL",
// else the next value of the sequence <table>_SEQUENCE.
QString idExpression(const QString &driver, const QString &table);
QString idExpressionForSequence(const QString &driver, const QString &sequence);

} // namespace DAOUtils
