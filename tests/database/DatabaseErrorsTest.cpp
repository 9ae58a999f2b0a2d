// The cause of a database error, told from the driver's own code, and what
// the callers that retry or give up read from it.

#include "database/DatabaseErrors.h"

#include <gtest/gtest.h>

#include <thread>

using DatabaseErrors::Cause;

namespace {

// Builds an error as a driver would hand it over: the text goes in as database text, the driver
// text stays null and the code becomes the native error code. No call in these tests passes
// another type, so even the lost connections below arrive as StatementError, and causeOf() has to
// tell them by code or text.
QSqlError errorOf(const char *code, const char *text, QSqlError::ErrorType type = QSqlError::StatementError)
{
    return QSqlError(QString(), QString::fromUtf8(text), type, QString::fromLatin1(code));
}

// Gives failed expectations a readable cause. The enumerator's number is used as the index, so the
// names have to stand in the order in which Cause declares its values.
const char *nameOf(Cause cause)
{
    static const char *const names[] = { "None",     "Connection",  "Lock",    "Deadlock",     "Serialization",
                                         "Timeout",  "ReadOnly",    "Resources", "ServerFault", "Content",
                                         "AfterFailure", "Other", "Unknown" };
    // There is no bounds check: a cause added after Unknown needs a thirteenth index, and so a
    // name here, or this reads past the array.
    return names[int(cause)];
}

} // namespace

// Each row is one driver error and the cause expected for it. The driver selects which set of
// codes applies: 1205 is a lock timeout on QMYSQL but Unknown on QPSQL, and 55P03 is the same the
// other way round. Some codes appear twice with different server texts, such as 55P03 and 57014,
// and must give one cause for both.
TEST(DatabaseErrors, CauseByDriverAndNativeCode)
{
    const struct
    {
        const char *driver;
        const char *code;
        // Matters most where the code is empty: of the two such QPSQL rows, "server closed the
        // connection unexpectedly" gives Connection and "some other failure" gives Unknown, so
        // only the text can tell them apart.
        const char *text;
        // Serves two checks, the cause itself and, by being Content or not, the expected answer of
        // isPassing().
        Cause cause;
    } cases[] = {
        // PostgreSQL: SQLSTATE
        { "QPSQL", "08006", "connection failure", Cause::Connection },
        { "QPSQL", "57P01", "terminating connection due to administrator command", Cause::Connection },
        { "QPSQL", "57P03", "the database system is starting up", Cause::Connection },
        { "QPSQL", "25P03", "terminating connection due to idle-in-transaction timeout", Cause::Connection },
        { "QPSQL", "", "server closed the connection unexpectedly", Cause::Connection },
        { "QPSQL", "55P03", "canceling statement due to lock timeout", Cause::Lock },
        { "QPSQL", "55P03", "could not obtain lock on row in relation", Cause::Lock },
        { "QPSQL", "55006", "database is being accessed by other users", Cause::Lock },
        { "QPSQL", "40P01", "deadlock detected", Cause::Deadlock },
        { "QPSQL", "40001", "could not serialize access due to concurrent update", Cause::Serialization },
        { "QPSQL", "57014", "canceling statement due to statement timeout", Cause::Timeout },
        { "QPSQL", "57014", "canceling statement due to user request", Cause::Timeout },
        { "QPSQL", "25006", "cannot execute INSERT in a read-only transaction", Cause::ReadOnly },
        { "QPSQL", "53300", "sorry, too many clients already", Cause::Resources },
        { "QPSQL", "53100", "could not extend file: No space left on device", Cause::Resources },
        { "QPSQL", "53200", "out of memory", Cause::Resources },
        { "QPSQL", "58030", "could not write to file", Cause::ServerFault },
        { "QPSQL", "XX001", "invalid page in block", Cause::ServerFault },
        { "QPSQL", "22001", "value too long for type character varying(16)", Cause::Content },
        { "QPSQL", "22P02", "invalid input syntax for type integer", Cause::Content },
        { "QPSQL", "22021", "invalid byte sequence for encoding \"UTF8\"", Cause::Content },
        { "QPSQL", "23505", "duplicate key value violates unique constraint", Cause::Content },
        { "QPSQL", "23502", "null value in column violates not-null constraint", Cause::Content },
        { "QPSQL", "23503", "violates foreign key constraint", Cause::Content },
        { "QPSQL", "25P02", "current transaction is aborted", Cause::AfterFailure },
        { "QPSQL", "42P01", "relation \"dicom_requested_proc\" does not exist", Cause::Other },
        { "QPSQL", "42501", "permission denied for table dicom_requested_proc", Cause::Other },
        { "QPSQL", "", "some other failure", Cause::Unknown },
        { "QPSQL", "1205", "a MySQL number on PostgreSQL", Cause::Unknown },
        // MariaDB and MySQL: error numbers
        { "QMYSQL", "2006", "MySQL server has gone away", Cause::Connection },
        { "QMYSQL", "2013", "Lost connection to server during query", Cause::Connection },
        { "QMYSQL", "2002", "Can't connect to local server through socket", Cause::Connection },
        { "QMYSQL", "1927", "Connection was killed", Cause::Connection },
        { "QMYSQL", "1053", "Server shutdown in progress", Cause::Connection },
        { "QMYSQL", "1205", "Lock wait timeout exceeded; try restarting transaction", Cause::Lock },
        { "QMYSQL", "3572", "Statement aborted because lock(s) could not be acquired immediately and NOWAIT is set",
          Cause::Lock },
        { "QMYSQL", "1213", "Deadlock found when trying to get lock; try restarting transaction", Cause::Deadlock },
        { "QMYSQL", "1020", "Record has changed since last read in table", Cause::Serialization },
        { "QMYSQL", "1969", "Query execution was interrupted (max_statement_time exceeded)", Cause::Timeout },
        { "QMYSQL", "1317", "Query execution was interrupted", Cause::Timeout },
        { "QMYSQL", "1290", "The MariaDB server is running with the --read-only option", Cause::ReadOnly },
        { "QMYSQL", "1792", "Cannot execute statement in a READ ONLY transaction", Cause::ReadOnly },
        { "QMYSQL", "1836", "Running in read-only mode", Cause::ReadOnly },
        { "QMYSQL", "1040", "Too many connections", Cause::Resources },
        { "QMYSQL", "1203", "User already has more than 'max_user_connections' active connections",
          Cause::Resources },
        { "QMYSQL", "1021", "Disk full; waiting for someone to free some space", Cause::Resources },
        { "QMYSQL", "1406", "Data too long for column 'MODALITY' at row 1", Cause::Content },
        { "QMYSQL", "1366", "Incorrect string value for column", Cause::Content },
        { "QMYSQL", "1264", "Out of range value for column", Cause::Content },
        { "QMYSQL", "1048", "Column cannot be null", Cause::Content },
        { "QMYSQL", "1062", "Duplicate entry for key", Cause::Content },
        { "QMYSQL", "1452", "Cannot add or update a child row: a foreign key constraint fails", Cause::Content },
        { "QMYSQL", "4025", "CONSTRAINT failed", Cause::Content },
        { "QMYSQL", "1146", "Table doesn't exist", Cause::Other },
        { "QMYSQL", "1064", "You have an error in your SQL syntax", Cause::Other },
        { "QMYSQL", "1142", "INSERT command denied to user", Cause::Other },
        { "QMYSQL", "2014", "Commands out of sync", Cause::Unknown },
        { "QMYSQL", "", "no code", Cause::Unknown },
        { "QMYSQL", "55P03", "an SQLSTATE on MySQL", Cause::Unknown },
    };
    for (const auto &c : cases) {
        const QString driver = QString::fromLatin1(c.driver);
        // The driver name travels beside the error because a QSqlError does not carry it, and a
        // code such as 1205 means nothing without it.
        const Cause cause = DatabaseErrors::causeOf(driver, errorOf(c.code, c.text));
        // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, so one run shows
        // every wrong code.
        EXPECT_EQ(cause, c.cause) << c.driver << " " << c.code << " " << c.text << ": " << nameOf(cause);
        // Only the database's refusal of the values is final.
        EXPECT_EQ(DatabaseErrors::isPassing(cause), c.cause != Cause::Content) << c.driver << " " << c.code;
    }
    // A default QSqlError is of type NoError, so it stands for success and gives None. That
    // differs from a statement error with an empty code, which the table expects to be Unknown.
    EXPECT_EQ(DatabaseErrors::causeOf(QStringLiteral("QPSQL"), QSqlError()), Cause::None);
    // None is the exception to the rule checked in the loop: it is not Content, yet it is not
    // passing either, as there is nothing to wait out.
    EXPECT_FALSE(DatabaseErrors::isPassing(Cause::None));
}

// Runs four yes-or-no questions over the same error, since the callers act on these and not on the
// cause. A deadlock, 40P01 or 1213, is both a refusal and a rollback, whereas a lock timeout,
// 55P03 or 1205, is a refusal that does not count as a rollback.
TEST(DatabaseErrors, WhatTheConnectionAndTransactionCodeReadFromTheCause)
{
    const struct
    {
        const char *driver;
        const char *code;
        // No row sets both this and refusal, but both can be false: too many clients, 53300 or
        // 1040, is neither a lost connection nor a refusal of the statement.
        bool lost;
        bool refusal; // the server answered: no probe of the connection
        // True in the rows for deadlocks and for the serialization failure 40001, and false for
        // every other one.
        bool rolledBack;
        // Narrower than Cause::Content: the foreign key violation 23503 is Content in the table
        // above but no duplicate. On QMYSQL two numbers count, 1062 and 1586.
        bool duplicate;
    } cases[] = {
        { "QPSQL", "57P01", true, false, false, false },
        { "QPSQL", "55P03", false, true, false, false },
        { "QPSQL", "40P01", false, true, true, false },
        { "QPSQL", "40001", false, true, true, false },
        { "QPSQL", "25006", false, true, false, false },
        { "QPSQL", "53300", false, false, false, false },
        { "QPSQL", "23505", false, true, false, true },
        { "QPSQL", "23503", false, true, false, false },
        { "QMYSQL", "2013", true, false, false, false },
        { "QMYSQL", "1205", false, true, false, false },
        { "QMYSQL", "1213", false, true, true, false },
        { "QMYSQL", "1290", false, true, false, false },
        { "QMYSQL", "1040", false, false, false, false },
        { "QMYSQL", "1062", false, true, false, true },
        { "QMYSQL", "1586", false, true, false, true },
    };
    for (const auto &c : cases) {
        const QString driver = QString::fromLatin1(c.driver);
        // The text is left empty so that the code alone has to give all four answers.
        const QSqlError error = errorOf(c.code, "");
        EXPECT_EQ(DatabaseErrors::meansConnectionLost(driver, error), c.lost) << c.driver << " " << c.code;
        EXPECT_EQ(DatabaseErrors::isRefusalOfStatement(driver, error), c.refusal) << c.driver << " " << c.code;
        EXPECT_EQ(DatabaseErrors::meansTransactionRolledBack(driver, error), c.rolledBack) << c.driver << " " << c.code;
        EXPECT_EQ(DatabaseErrors::isDuplicateKey(driver, error), c.duplicate) << c.driver << " " << c.code;
    }
}

// A watch reports what its own thread noted after its making: a passing cause
// before a refusal of values, and the detail of that cause.
TEST(DatabaseErrors, AWatchReportsThePassingCauseItsThreadNotedSinceItsMaking)
{
    using DatabaseErrors::noteFailure;
    const QString pg = QStringLiteral("QPSQL");
    noteFailure(pg, errorOf("40P01", "deadlock detected")); // before the watch
    // The detail is planted here so that a later loss noted without one can be checked not to pick
    // it up.
    noteFailure(Cause::Connection, QStringLiteral("an earlier loss"));

    // The making of the watch is the dividing line: both failures above came from this same
    // thread, and neither may show.
    DatabaseErrors::FailureWatch watch;
    EXPECT_EQ(watch.failure().cause, Cause::None);
    // 25P02 only reports that an earlier statement broke the transaction. It is noted while the
    // watch is still empty, so the None below shows that it is skipped, not merely outranked.
    noteFailure(pg, errorOf("25P02", "current transaction is aborted")); // says nothing of its own
    EXPECT_EQ(watch.failure().cause, Cause::None);
    // A refusal of values is reported as long as nothing passing has been noted; the lock timeout
    // further down then takes its place.
    noteFailure(pg, errorOf("23505", "duplicate key value"));
    EXPECT_EQ(watch.failure().cause, Cause::Content);
    // The detail is the native code, a colon and a space, then the server's text.
    EXPECT_EQ(watch.failure().detail, QStringLiteral("23505: duplicate key value"));
    // The text is cut to its message: the leading "ERROR:  " goes, and so does everything from the
    // line break on, which here quotes the statement. What stays is "55P03: canceling statement
    // due to lock timeout".
    noteFailure(pg, errorOf("55P03", "ERROR:  canceling statement due to lock timeout\nLINE 1: SELECT rp.ID FROM ..."));
    EXPECT_EQ(watch.failure().cause, Cause::Lock);
    EXPECT_EQ(watch.failure().detail, QStringLiteral("55P03: canceling statement due to lock timeout"));
    // By now a Content and a Lock failure are noted, and neither may count as a failed connection.
    EXPECT_FALSE(watch.connectionFailed());
    // This overload takes the cause directly, for a failure that comes without a driver error.
    // Connection replaces Lock as the reported cause, and the empty detail replaces the lock's
    // text.
    noteFailure(Cause::Connection, QString());
    EXPECT_TRUE(watch.connectionFailed());
    EXPECT_EQ(watch.failure().cause, Cause::Connection);
    EXPECT_TRUE(watch.failure().detail.isEmpty()) << "the earlier loss's detail is not this one's";

    // The second thread makes its own watch and must see its own Deadlock, not the Connection
    // noted on the main thread.
    std::thread other([] {
        DatabaseErrors::FailureWatch otherWatch;
        noteFailure(QStringLiteral("QMYSQL"), errorOf("1213", "Deadlock found"));
        EXPECT_EQ(otherWatch.failure().cause, Cause::Deadlock);
    });
    // Joining first makes sure the other thread has noted its failure before the main watch is
    // read again; otherwise the next check could pass too early.
    other.join();
    EXPECT_EQ(watch.failure().cause, Cause::Connection) << "another thread's failures are its own";
    // A second watch on the same thread starts empty although the first is still alive and still
    // reports Connection, so watches can be nested without inheriting failures.
    DatabaseErrors::FailureWatch later;
    EXPECT_EQ(later.failure().cause, Cause::None);
}
