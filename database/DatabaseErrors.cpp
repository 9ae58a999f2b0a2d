#include "database/DatabaseErrors.h"

#include "database/DatabaseSettings.h"

#include <QRegularExpression>
#include <QSet>

namespace DatabaseErrors {

namespace {

bool isMySqlDriver(const QString &driver)
{
    return driver == QLatin1String(DatabaseSettings::kMySqlDriver);
}

// Error numbers of MariaDB and MySQL (server errors below 2000 and from 3000
// on, client library errors from 2000 to 2999).
Cause mySqlCause(const QString &code)
{
    bool numeric = false;
    const int number = code.toInt(&numeric);
    if (!numeric)
        return Cause::Unknown;
    static const QSet<int> connection {
        2002, 2003, 2006, 2013, 2055, // client: cannot connect, server gone away, lost during a query or at reading
        1053, 1077, 1152, 1184, // server shutdown, normal shutdown, aborted connections
        1927, 3169, 4031, // session killed (MariaDB, MySQL), MySQL's idle disconnection
    };
    static const QSet<int> lock { 1205, 3572 }; // lock wait timeout, NOWAIT refused
    static const QSet<int> timeout { 1317, 1969, 3024 }; // interrupted, max_statement_time, max_execution_time
    static const QSet<int> readOnly {
        1290, // running with --read-only (or another option that forbids the statement)
        1792, // a READ ONLY transaction
        1836, // InnoDB read-only mode
        1036, // a read-only table
    };
    static const QSet<int> resources {
        1021, 1114, // disk full, table full
        1037, 1038, 1041, // out of memory
        1040, 1203, 1226, // too many connections, the user's limits
        1135, // no thread
    };
    // Constraints (SQLSTATE 23000); values (class 22, and the strict mode's refusals of a value).
    static const QSet<int> constraints { 1048, 1062, 1169, 1216, 1217, 1451, 1452, 1586, 1761, 1762, 1859, 3819, 4025 };
    static const QSet<int> values { 1263, 1264, 1265, 1292, 1300, 1364, 1365, 1366, 1367, 1406, 1411, 1690 };
    if (connection.contains(number))
        return Cause::Connection;
    if (lock.contains(number))
        return Cause::Lock;
    if (number == 1213)
        return Cause::Deadlock;
    if (number == 1020) // a record changed since the snapshot read it
        return Cause::Serialization;
    if (timeout.contains(number))
        return Cause::Timeout;
    if (readOnly.contains(number))
        return Cause::ReadOnly;
    if (resources.contains(number))
        return Cause::Resources;
    if (constraints.contains(number) || values.contains(number))
        return Cause::Content;
    if (number >= 2000 && number < 3000)
        return Cause::Unknown;
    return Cause::Other;
}

// libpq notices a closed socket itself and gives no SQLSTATE.
bool isLostConnectionText(const QString &text)
{
    return text.contains(QLatin1String("server closed the connection"))
        || text.contains(QLatin1String("no connection to the server"))
        || text.contains(QLatin1String("connection to server was lost"))
        || text.contains(QLatin1String("terminating connection"));
}

// SQLSTATE of PostgreSQL.
Cause postgreSqlCause(const QString &code, const QString &text)
{
    if (code.isEmpty())
        return isLostConnectionText(text) ? Cause::Connection : Cause::Unknown;
    if (code.size() != 5)
        return Cause::Unknown;
    const QStringRef errorClass = code.leftRef(2);
    // Connection exceptions, the shutdowns and session ends of class 57, and
    // the end of a session left idle inside a transaction.
    if (errorClass == QLatin1String("08") || code.startsWith(QLatin1String("57P0")) || code == QLatin1String("25P03"))
        return Cause::Connection;
    if (code == QLatin1String("55P03") || code == QLatin1String("55006")) // lock not available, object in use
        return Cause::Lock;
    if (code == QLatin1String("40P01"))
        return Cause::Deadlock;
    if (errorClass == QLatin1String("40"))
        return Cause::Serialization;
    if (code == QLatin1String("57014")) // statement timeout, cancel request
        return Cause::Timeout;
    if (code == QLatin1String("25006"))
        return Cause::ReadOnly;
    if (code == QLatin1String("25P02")) // in a transaction that failed earlier
        return Cause::AfterFailure;
    if (errorClass == QLatin1String("53"))
        return Cause::Resources;
    if (errorClass == QLatin1String("57") || errorClass == QLatin1String("58") || errorClass == QLatin1String("XX"))
        return Cause::ServerFault;
    if (errorClass == QLatin1String("22") || errorClass == QLatin1String("23"))
        return Cause::Content;
    return Cause::Other;
}

struct NotedFailures
{
    std::array<quint64, kCauseCount> counts {};
    std::array<QString, kCauseCount> details;
    std::array<quint64, kCauseCount> detailCounts {}; // the count at which the detail was noted
};

// Each thread notes its own, so a watch reads only the work of its thread.
NotedFailures &notedFailures()
{
    thread_local NotedFailures failures;
    return failures;
}

} // namespace

Cause causeOf(const QString &driver, const QSqlError &error)
{
    if (error.type() == QSqlError::NoError)
        return Cause::None;
    const QString code = error.nativeErrorCode();
    return isMySqlDriver(driver) ? mySqlCause(code) : postgreSqlCause(code, error.databaseText());
}

bool isPassing(Cause cause)
{
    return cause != Cause::None && cause != Cause::Content;
}

bool meansConnectionLost(const QString &driver, const QSqlError &error)
{
    return causeOf(driver, error) == Cause::Connection;
}

bool isRefusalOfStatement(const QString &driver, const QSqlError &error)
{
    switch (causeOf(driver, error)) {
    case Cause::Lock:
    case Cause::Deadlock:
    case Cause::Serialization:
    case Cause::Timeout:
    case Cause::ReadOnly:
    case Cause::Content:
    case Cause::AfterFailure:
    case Cause::Other:
        return true;
    default:
        // The server's state or the session's is in question: a probe tells.
        return false;
    }
}

bool meansTransactionRolledBack(const QString &driver, const QSqlError &error)
{
    const Cause cause = causeOf(driver, error);
    return cause == Cause::Deadlock || cause == Cause::Serialization;
}

bool isDuplicateKey(const QString &driver, const QSqlError &error)
{
    if (error.type() == QSqlError::NoError)
        return false;
    const QString code = error.nativeErrorCode();
    // ER_DUP_ENTRY, ER_DUP_ENTRY_WITH_KEY_NAME; unique_violation.
    if (isMySqlDriver(driver))
        return code == QLatin1String("1062") || code == QLatin1String("1586");
    return code == QLatin1String("23505");
}

QString describe(Cause cause)
{
    switch (cause) {
    case Cause::None:
        return QStringLiteral("no error");
    case Cause::Connection:
        return QStringLiteral("its connection to the database failed");
    case Cause::Lock:
        return QStringLiteral("a lock it needs was not had in time");
    case Cause::Deadlock:
        return QStringLiteral("the database ended its transaction to break a deadlock");
    case Cause::Serialization:
        return QStringLiteral("the database ended its transaction for a concurrent change");
    case Cause::Timeout:
        return QStringLiteral("the database cancelled its statement (a timeout)");
    case Cause::ReadOnly:
        return QStringLiteral("the database takes no writes (read-only)");
    case Cause::Resources:
        return QStringLiteral("the database ran short of connections, memory or disk");
    case Cause::ServerFault:
        return QStringLiteral("the database server failed");
    case Cause::Content:
        return QStringLiteral("the database refused its values");
    case Cause::AfterFailure:
        return QStringLiteral("its transaction had failed");
    case Cause::Other:
        return QStringLiteral("the database refused the statement (not for its values)");
    case Cause::Unknown:
        break;
    }
    return QStringLiteral("the database failed without saying why");
}

QString detailOf(const QSqlError &error)
{
    // The first line only: libpq adds the statement's place and its severity.
    QString text = error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
    text = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    static const QRegularExpression severity(QStringLiteral("^(ERROR|FATAL|PANIC):\\s*"));
    text.remove(severity);
    const QString code = error.nativeErrorCode();
    return code.isEmpty() ? text : code + QStringLiteral(": ") + text;
}

void noteFailure(Cause cause, const QString &detail)
{
    if (cause == Cause::None)
        return;
    NotedFailures &noted = notedFailures();
    const int index = int(cause);
    ++noted.counts[index];
    if (!detail.isEmpty()) {
        noted.details[index] = detail;
        noted.detailCounts[index] = noted.counts[index];
    }
}

void noteFailure(const QString &driver, const QSqlError &error)
{
    const Cause cause = causeOf(driver, error);
    if (cause != Cause::AfterFailure)
        noteFailure(cause, detailOf(error));
}

FailureWatch::FailureWatch() : countsAtStart(notedFailures().counts) { }

Failure FailureWatch::failure() const
{
    const NotedFailures &noted = notedFailures();
    const auto seen = [&](Cause cause) {
        const int index = int(cause);
        if (noted.counts[index] == countsAtStart[index])
            return Failure();
        const bool detailSince = noted.detailCounts[index] > countsAtStart[index];
        return Failure { cause, detailSince ? noted.details[index] : QString() };
    };
    for (int index = int(Cause::Connection); index < kCauseCount; ++index) {
        const Cause cause = Cause(index);
        if (!isPassing(cause))
            continue;
        const Failure failure = seen(cause);
        if (failure.cause != Cause::None)
            return failure;
    }
    return seen(Cause::Content);
}

bool FailureWatch::connectionFailed() const
{
    const int index = int(Cause::Connection);
    return notedFailures().counts[index] != countsAtStart[index];
}

} // namespace DatabaseErrors
