#pragma once

#include <QSqlDatabase>
#include <QString>

class SqlConnection;

// A transaction on a pooled connection, for the few writes that must land
// together or not at all. It begins when created and is rolled back when it
// goes out of scope without a successful commit(), so a connection never goes
// back to the pool inside a transaction. While it is active the connection's
// session is held: no statement, not even a read, is run again on a reopened
// connection, which would run it outside the transaction.
class SqlTransaction
{
public:
    explicit SqlTransaction(SqlConnection &connection);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction &) = delete;
    SqlTransaction &operator=(const SqlTransaction &) = delete;

    // The transaction began and is neither committed nor rolled back.
    bool isActive() const { return active; }
    bool commit();
    void rollback();
    // The database's text of the last failure to begin or commit.
    QString errorText() const;
    // The server rolled the transaction back itself (a deadlock victim): the
    // same work may succeed when run again. Commit fails then, and no
    // statement runs on the connection after the one that met it.
    bool rolledBackByServer() const { return serverRollback; }

private:
    void end();

    SqlConnection &connection;
    QSqlDatabase database;
    QString failure;
    bool active = false;
    bool serverRollback = false;
};
