#pragma once

#include <QSqlError>
#include <QString>
#include <QtGlobal>

#include <array>

// What a database error says about its cause, told from the driver's own code
// (QSqlError::nativeErrorCode: the SQLSTATE on QPSQL, the server's or client
// library's error number on QMYSQL), and, per thread, which causes the work of
// the thread met. Callers that choose between trying again later and giving up
// (a worklist order to requeue or to drop, say) decide by the cause: only the
// database's refusal of the values themselves is final.
namespace DatabaseErrors {

enum class Cause {
    None, // no error
    Connection, // the connection was lost, or none could be opened
    Lock, // a lock was not had in time (lock timeout, lock wait timeout, a named lock)
    Deadlock, // the server ended the transaction to break a deadlock
    Serialization, // the server ended the transaction for a concurrent change
    Timeout, // the statement ran out of time or was cancelled
    ReadOnly, // the database takes no writes (a standby, read-only mode)
    Resources, // connections, memory or disk ran short
    ServerFault, // a fault of the server itself (an I/O error, corrupted data)
    Content, // the statement's values: a constraint or a data error
    AfterFailure, // the transaction failed earlier; says nothing of its own
    Other, // any other error the server reported (rights, a missing table, the statement's text)
    Unknown, // no code to tell by (a client library failure)
};
constexpr int kCauseCount = int(Cause::Unknown) + 1;

Cause causeOf(const QString &driver, const QSqlError &error);

// Whether work that failed for the cause may succeed when tried again later:
// every cause but the database's refusal of the values (and no error at all).
bool isPassing(Cause cause);

// Whether the server's connection is gone with the error.
bool meansConnectionLost(const QString &driver, const QSqlError &error);
// Whether the server answered the statement with a refusal of its own (the
// connection is not in doubt, so no probe is needed; one would fail in the
// transaction the refusal aborted on PostgreSQL).
bool isRefusalOfStatement(const QString &driver, const QSqlError &error);
// Whether the server rolled the statement's whole transaction back (a
// deadlock victim, a serialization failure): running it all again may succeed.
bool meansTransactionRolledBack(const QString &driver, const QSqlError &error);
// Whether the statement was refused for a key that another row holds already.
bool isDuplicateKey(const QString &driver, const QSqlError &error);

// A few words for log lines: "a lock was not had in time", ...
QString describe(Cause cause);
// The driver's code and the database's text: "55P03: canceling statement due to lock timeout".
QString detailOf(const QSqlError &error);

// Notes, for the calling thread, a failure of its database work.
void noteFailure(Cause cause, const QString &detail);
// The same by the error's cause; an error that says nothing of its own
// (AfterFailure) or no error is not noted.
void noteFailure(const QString &driver, const QSqlError &error);

// A failure as a watch reports it.
struct Failure
{
    Cause cause = Cause::None;
    QString detail; // the code and text of its last error, when one was noted
};

// Reads what the calling thread noted from its making on. Make it on the
// thread that does the work, before the work.
class FailureWatch
{
public:
    FailureWatch();

    // The cause to report for work that failed meanwhile: of the passing
    // causes noted, the first in the enum's order (the connection first);
    // else Content when the database refused values; else None (nothing
    // noted).
    Failure failure() const;
    // Whether a connection was lost, or none could be had.
    bool connectionFailed() const;

private:
    std::array<quint64, kCauseCount> countsAtStart;
};

} // namespace DatabaseErrors
