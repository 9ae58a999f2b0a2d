#pragma once

#include "database/DatabaseConnectionPool.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVector>

#include <memory>

// A pooled connection with one statement object, taken from the pool when
// created and given back when it goes out of scope. Use it on the thread that
// created it.
//
// Prepare, bind and execute through this object (prepare(), bindValue(),
// exec()) and read the rows through query(): then a statement that fails
// because the server connection went away is run once more on a reopened
// connection, when it is safe to run twice (see Retry).
class SqlConnection
{
public:
    // When a statement may be run again after its connection was lost.
    enum class Retry {
        ReadOnly, // only a SELECT or SHOW statement
        Idempotent, // the caller knows that running it twice does no harm
        Never, // the connection is reopened for the next use only
    };

    // From DatabaseConnectionPool::instance().
    SqlConnection();
    explicit SqlConnection(DatabaseConnectionPool *pool);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // A connection was had and is open.
    bool isValid() const;
    // A pool was there to ask (it reports why it had no connection).
    bool hasPool() const { return pool != nullptr; }
    const QSqlDatabase &database() const;
    // The statement last prepared, with its rows; take it again after
    // every prepare().
    QSqlQuery &query() { return *statement; }
    QString connectionName() const;
    // The pool's driver, "QPSQL" or "QMYSQL" (empty without a pool).
    QString driverName() const;
    bool isMySql() const;

    bool prepare(const QString &text);
    void bindValue(const QString &placeholder, const QVariant &value);
    void bindValue(int position, const QVariant &value);
    void addBindValue(const QVariant &value);
    bool exec(Retry retry = Retry::ReadOnly);
    // prepare(text), then exec(retry).
    bool exec(const QString &text, Retry retry = Retry::ReadOnly);

    // While the session is held (a transaction is open on it), no statement
    // is run again on a reopened connection, whatever its Retry. Once the
    // server has rolled the transaction back (a deadlock), no further
    // statement runs until the session is let go: on MySQL it would run, and
    // commit, outside the transaction.
    void holdSession(bool hold);
    // The server rolled back the transaction that holds the session.
    bool transactionRolledBack() const { return rolledBackByServer; }

    // The error of the last statement (kept across a reopened connection).
    QSqlError lastError() const;
    // Forgets the statement and its error.
    void clear();

    // After a failure reported by the caller: finds out whether the
    // connection was lost, so that it is reopened before its next use.
    void checkConnectionAfterFailure();
    // The same for a failure reported on the connection itself (opening or
    // ending a transaction), not by the statement.
    void checkConnectionAfterFailure(const QSqlError &error);

    static bool isReadOnlyStatement(const QString &text);

private:
    struct Binding
    {
        enum Kind { Named, Positional, Appended } kind;
        QString placeholder;
        int position;
        QVariant value;
    };

    void createStatement();
    std::shared_ptr<QSqlQuery> newStatement() const;
    // Ends the current statement's result set, so that a statement kept by
    // the connection can run again later.
    void finishStatement();
    bool connectionLostAfterFailure();
    // Whether the connection is gone, given the error a failure left: told by
    // the error where it can, else by a probe.
    bool connectionLostAfter(const QSqlError &error);
    bool canRunAgain(Retry retry) const;
    bool runAgainOnReopenedConnection();

    DatabaseConnectionPool *pool = nullptr;
    ConnectionHandle connection;
    std::shared_ptr<QSqlQuery> statement; // may be one of the connection's prepared statements
    QString preparedText;
    QVector<Binding> bindings;
    QSqlError keptError; // error of a statement dropped with its lost connection
    bool prepareFailed = false;
    bool failureChecked = false;
    bool sessionHeld = false;
    bool rolledBackByServer = false;
};
