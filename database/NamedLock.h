#pragma once

#include "database/SqlConnection.h"

#include <QString>

// A database lock on a name for the transaction of a connection, so that
// concurrent inserts of one key wait for each other until the first has
// committed. PostgreSQL: an advisory lock that ends with the transaction.
// MySQL: a named lock of the session, given back when this object goes,
// after the transaction has ended (a locking read alone would let the second
// insert deadlock). Create it before the transaction, lock inside it.
class NamedLock
{
public:
    explicit NamedLock(SqlConnection &connection) : connection(connection) { }
    ~NamedLock();
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;

    // Waits for the name; failures are logged with failureText.
    bool lock(const QString &name, const QString &failureText);

private:
    static constexpr int kWaitSeconds = 30;
    SqlConnection &connection;
    QString heldName;
};
