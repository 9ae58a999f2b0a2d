/*
 * Holds the steps that database operations are built from: check the connection, prepare and bind,
 * run with or without timing, log a failure. The small helpers stack up: changeOneValue and
 * lookUpInteger take a connection and call execOneValue, which ends in execOrLog or
 * timedExecOrLog. Two further functions store a row with a unique UID when another store may get
 * there first, one through callbacks and one inside a caller's transaction. The rest turns query
 * values into lists, numbers and Study records.
 */
#include "database/DaoSupport.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/Study.h"

#include <QElapsedTimer>
#include <QSqlRecord>

namespace DaoSupport {

void trace(const QString &text)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage) << text;
}

void debug(const QString &text)
{
    LogRecord(LogLevel::Debug, LogCategory::Storage) << text;
}

// Logging the failure also clears the statement, so on false the caller has only to return.
bool checkConnection(SqlConnection &connection, const QString &failureMessage)
{
    if (connection.isValid())
        return true;
    DAOUtils::logQueryError(failureMessage, connection);
    return false;
}

// Logs nothing on failure and leaves the connection's error in place for the caller to report. The
// time covers exec alone, not the fetching of rows.
bool timedExec(SqlConnection &connection, const QString &timeLine, const QString &unit, SqlConnection::Retry retry)
{
    QElapsedTimer timer;
    timer.start();
    if (!connection.exec(retry))
        return false;
    LogRecord(LogLevel::Trace, LogCategory::Storage) << timeLine << timer.elapsed() << unit;
    return true;
}

const QString &msec()
{
    // Static because a reference is returned; it has to outlive the call.
    static const QString unit = QStringLiteral(" msec");
    return unit;
}

bool timedExecOrLog(SqlConnection &connection, const QString &timeLine, const QString &unit,
                    const QString &failureMessage, SqlConnection::Retry retry)
{
    if (timedExec(connection, timeLine, unit, retry))
        return true;
    DAOUtils::logQueryError(failureMessage, connection);
    return false;
}

bool execOrLog(SqlConnection &connection, const QString &failureMessage, SqlConnection::Retry retry)
{
    if (connection.exec(retry))
        return true;
    DAOUtils::logQueryError(failureMessage, connection);
    return false;
}

bool databaseAnswers()
{
    SqlConnection connection;
    // An open handle does not prove that the server is still there, so a statement has to make the
    // round trip.
    return connection.isValid() && connection.exec(QStringLiteral("SELECT 1"));
}

// With column ID and two values the result is "ID IN (?, ?)" and binds grows by two. Placeholders
// are positional, so conditions must be built in the order in which they appear in the final
// statement.
QString inListCondition(const QString &column, const QStringList &values, QVariantList &binds)
{
    // An empty IN () is a syntax error in MySQL and PostgreSQL; this condition is valid and
    // matches nothing.
    if (values.isEmpty())
        return QStringLiteral("1 = 0");
    QStringList placeholders;
    for (const QString &value : values) {
        binds.append(value);
        placeholders.append(QStringLiteral("?"));
    }
    return column + QStringLiteral(" IN (%1)").arg(placeholders.join(QStringLiteral(", ")));
}

// " 12 " gives 12, while "12a", an empty text and a number too large for int give 0. A caller
// cannot tell a real 0 from a bad text.
int integerOrZero(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

QStringList splitAggregate(const QVariant &value)
{
    return value.toString().split(QLatin1Char(','));
}

QVariant columnValue(const QSqlRecord &record, const QString &column, const QVariant &otherwise)
{
    // Looking up the index separates a missing column from a NULL one: the default replaces only
    // the former, and a NULL is returned as it is.
    const int index = record.indexOf(column);
    return index < 0 ? otherwise : record.value(index);
}

// Prepare has to come before bind, and an empty timeLine selects the untimed run.
bool execOneValue(SqlConnection &connection, const OneValueStatement &statement)
{
    connection.prepare(statement.statement);
    connection.bindValue(statement.placeholder, statement.value);
    if (statement.timeLine.isEmpty())
        return execOrLog(connection, statement.failure, statement.retry);
    return timedExecOrLog(connection, statement.timeLine, statement.unit, statement.failure, statement.retry);
}

bool changeOneValue(const QString &startLine, const QString &noConnection, const OneValueStatement &statement)
{
    if (!startLine.isEmpty())
        trace(startLine);
    SqlConnection connection;
    // The && keeps the statement from running on a connection that could not be had; each part
    // logs its own failure.
    return checkConnection(connection, noConnection) && execOneValue(connection, statement);
}

// *result is written only once the statement has run, so after false it keeps its old value and
// must not be taken for notFound.
bool lookUpInteger(const QString &startLine, const QString &noConnection, const OneValueStatement &statement,
                   int notFound, int *result)
{
    if (!startLine.isEmpty())
        trace(startLine);
    SqlConnection connection;
    if (!checkConnection(connection, noConnection) || !execOneValue(connection, statement))
        return false;
    *result = notFound;
    QSqlQuery &query = connection.query();
    if (query.next())
        *result = query.value(0).toInt();
    return true;
}

// *id is set here only on the select path. When insert succeeds, the callback itself has to
// deliver the new ID.
bool insertOrSelect(const QString &uid, const InsertOrSelectTexts &texts, const std::function<bool()> &insert,
                    const std::function<int()> &select, int *id)
{
    if (uid.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << texts.emptyUid;
        return false;
    }
    if (insert())
        return true;
    // The UID is unique: when another thread stored the row first, the
    // insert failed (or wrote nothing) and that thread's row is there.
    debug(QLatin1String(texts.selecting));
    *id = select();
    // Row IDs start at 1, so a select callback reports "none" with 0 or a negative number.
    if (*id >= 1) {
        LogRecord(LogLevel::Debug, LogCategory::Storage) << texts.found << *id;
        return true;
    }
    LogRecord(LogLevel::Error, LogCategory::Storage) << texts.missing;
    return false;
}

bool insertOrFindInTransaction(SqlConnection &connection, const QString &failureMessage, const QString &findStatement,
                               const QString &uid, int *id, QSqlRecord *found)
{
    *found = QSqlRecord();
    const bool ran = connection.exec(SqlConnection::Retry::Never);
    // An insert can run and still write nothing, as with ON CONFLICT DO NOTHING. Zero affected
    // rows therefore leads to the lookup below, not to success.
    if (ran && connection.query().numRowsAffected() > 0) {
        *id = connection.query().lastInsertId().toInt();
        if (*id > 0)
            return true;
        DAOUtils::logQueryError(failureMessage + QStringLiteral(" (no ID of the new row)"), connection);
        return false;
    }
    // Saved now, because preparing the lookup on the same connection replaces the last error.
    const QSqlError insertError = connection.lastError();
    // Only a row of the same key explains a refused insert. Any other refusal
    // ends here: after a deadlock MySQL has rolled back and ended the
    // transaction, and what ran after it would commit statement by statement.
    if (!ran && !DatabaseConnectionPool::isDuplicateKeyError(connection.driverName(), insertError)) {
        connection.checkConnectionAfterFailure();
        LogRecord(LogLevel::Warn, LogCategory::Storage) << failureMessage << "(" << insertError.text() << ")";
        return false;
    }
    const bool mySql = connection.isMySql();
    // Under MySQL's default isolation a plain SELECT reads the transaction's snapshot and could
    // miss a row committed since; the locking read sees it. The suffix is appended, so
    // findStatement must end where a locking clause may follow.
    connection.prepare(findStatement + (mySql ? QStringLiteral(" LOCK IN SHARE MODE") : QString()));
    connection.bindValue(QStringLiteral(":uid"), uid);
    if (connection.exec(SqlConnection::Retry::Never) && connection.query().next()) {
        *found = connection.query().record();
        *id = found->value(0).toInt();
        debug(QStringLiteral("the row of %1 was stored by another store, ID = %2").arg(uid).arg(*id));
        return *id > 0;
    }
    // If the insert ran without writing, the lookup's error is the one to report; if it was
    // refused as a duplicate, the insert's error is.
    const QString detail = ran ? connection.lastError().text() : insertError.text();
    connection.checkConnectionAfterFailure();
    LogRecord(LogLevel::Warn, LogCategory::Storage) << failureMessage << "(" << detail << ")";
    return false;
}

// The caller owns the returned object. A column that is NULL or absent from the row becomes 0 or
// an empty text, so a wrong alias shows up as a blank field, not as a failure.
Study *studyFromRow(const QSqlRecord &row, const StudyColumnAliases &aliases)
{
    const auto text = [&row](const char *alias) { return row.value(QLatin1String(alias)).toString(); };
    auto *study = new Study(row.value(QLatin1String(aliases.id)).toInt());
    study->patientId = row.value(QLatin1String(aliases.patientId)).toInt();
    study->pid = text(aliases.pid);
    study->patientName = text(aliases.patientName);
    study->patientSex = text(aliases.patientSex);
    study->patientDob = text(aliases.patientDob);
    study->studyUid = text(aliases.studyUid);
    study->setAccessionNumber(text(aliases.accessionNumber));
    study->studyDate = text(aliases.studyDate);
    study->studyTime = text(aliases.studyTime);
    study->description = text(aliases.description);
    study->physicianName = text(aliases.physicianName);
    study->setStudyId(text(aliases.studyId));
    study->institutionName = text(aliases.institutionName);
    return study;
}

} // namespace DaoSupport
