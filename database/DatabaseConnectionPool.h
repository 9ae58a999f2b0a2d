#pragma once

#include "database/DatabaseSettings.h"
#include "database/PreparedStatementCache.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <QWaitCondition>

#include <deque>
#include <memory>

// One pooled connection. Qt lets a connection be used only on the thread that
// opened it, so every connection belongs to its owner thread and is handed
// out to that thread only.
struct PooledConnection
{
    QString name; // "1", "2", ...: never reused during a run
    QSqlDatabase database;
    quint64 ownerThread = 0;
    bool lost = false; // the server connection was found gone: reopen before use
    quint64 checkedGeneration = 0; // loss generation at which it last worked
    QElapsedTimer idleTimer; // runs while the connection waits in the pool
    PreparedStatementCache statements; // cleared whenever the session ends
};

// Null: no connection could be had.
using ConnectionHandle = std::shared_ptr<PooledConnection>;

// The process-wide pool of database connections. Callers never use it
// directly: they create a SqlConnection on the stack.
//
// Each thread has its own queue of idle connections; the limit
// maxConnections counts the connections of all threads. When it is reached, a
// thread first closes the longest idle connection of another thread, and
// when every connection is in use it waits (up to acquireTimeout) for one to
// come back. Connections of a thread that ends are closed with it.
//
// A server connection that went away (server restart, killed session, idle
// timeout) is found by a failed statement, by the error a connection comes
// back with, or by a short check of a connection that sat idle: it is then
// reopened on its own thread before it is handed out again, and every other
// idle connection is checked before its next use.
class DatabaseConnectionPool
{
public:
    // Connections are named with the prefix and their number ("1", "2", ...
    // for the process-wide pool); other pools of the process need a prefix
    // of their own.
    explicit DatabaseConnectionPool(const DatabaseSettings &settings, const QString &connectionNamePrefix = QString());
    ~DatabaseConnectionPool();
    DatabaseConnectionPool(const DatabaseConnectionPool &) = delete;
    DatabaseConnectionPool &operator=(const DatabaseConnectionPool &) = delete;

    // The pool of the configured database, created on first use; null while
    // the database settings are incomplete or name an unsupported driver.
    static DatabaseConnectionPool *instance();
    // Makes instance() return the given pool (tools and tests); null restores
    // the configured one. The caller keeps ownership.
    static void setInstance(DatabaseConnectionPool *pool);

    // An open connection of the calling thread, or null.
    ConnectionHandle acquire();
    // Gives a connection back with the last error of its statement. A null
    // handle is ignored.
    void release(ConnectionHandle connection, const QSqlError &lastError);

    // Used by SqlConnection on a handed-out connection of the calling thread.
    // True when the connection still reaches the server (one round trip).
    bool isAlive(PooledConnection &connection);
    // Reopens the connection in place (the same name, else a fresh one);
    // false when the server cannot be reached.
    bool reconnect(PooledConnection &connection);
    // Notes that the connection lost its server: it is reopened before its
    // next use, and every idle connection is checked before its next use.
    // The calling thread notes a connection failure (DatabaseErrors).
    void markLost(PooledConnection &connection);

    // Told by the error's cause (DatabaseErrors), for the pool and its callers.
    // Whether an error means that the server connection is gone.
    static bool isConnectionLostError(const QString &driver, const QSqlError &error);
    // Whether the server refused the statement itself (a constraint, a value,
    // a lock wait, a deadlock, a timeout, a read-only database): the
    // connection answered, so it is not lost, and no probe is needed (one
    // would fail in the transaction the refusal aborted on PostgreSQL).
    static bool isStatementError(const QString &driver, const QSqlError &error);
    // Whether the server gave up the statement's whole transaction to free a
    // lock (a deadlock victim, a serialization failure): running it all again
    // may succeed. On MySQL the server has rolled the transaction back and
    // ended it, so a later statement of the session runs on its own.
    static bool isTransactionRolledBackError(const QString &driver, const QSqlError &error);
    // Whether the statement was refused for a key that another row holds already.
    static bool isDuplicateKeyError(const QString &driver, const QSqlError &error);

    const DatabaseSettings &settings() const { return poolSettings; }

    // How long acquire() waits for a connection when the limit is reached
    // (milliseconds; 0 refuses at once).
    void setAcquireTimeout(int msec);
    // Idle connections that waited this long are checked before use
    // (milliseconds; 0: every one; negative: only after a loss was noticed).
    void setValidationInterval(int msec);

    int connectionCount() const;
    QStringList idleConnectionNames() const;

    static constexpr int kDefaultAcquireTimeoutMsec = 15000;
    static constexpr int kDefaultValidationIntervalMsec = 1000;
    static constexpr int kConnectTimeoutSec = 10;

private:
    friend struct ThreadEndNotifier;
    static void threadEnded(quint64 threadKey);
    void closeConnectionsOfThread(quint64 threadKey);

    ConnectionHandle registerConnection(const QString &name);
    bool open(PooledConnection &connection);
    ConnectionHandle openNewConnection(const QString &name, quint64 threadKey);
    ConnectionHandle checkedOrReopened(ConnectionHandle connection);
    bool softReconnect(PooledConnection &connection);
    bool hardReconnect(PooledConnection &connection);
    void discard(ConnectionHandle connection);
    ConnectionHandle takeLongestIdleOfOtherThreadLocked(quint64 threadKey);
    QString nextConnectionNameLocked();
    bool needsCheckLocked(const PooledConnection &connection) const;
    void writeStatistics() const;
    static void closeConnection(PooledConnection &connection);
    // The server could not be reached: logged at ERROR the first time since
    // it was last reached, at DEBUG after that, so an outage writes one line
    // however many requests meet it.
    void noteUnreachable(const QString &text);
    // The server answered; the end of an outage is logged.
    void noteReachable();
    bool isUnreachable() const;

    const DatabaseSettings poolSettings;
    const QString namePrefix;
    mutable QMutex mutex;
    QWaitCondition connectionFreed;
    QHash<quint64, std::deque<ConnectionHandle>> idle; // per owner thread, oldest first
    QSet<quint64> liveThreads;
    int registeredCount = 0; // connections of all threads, handed out or idle
    int lastConnectionNumber = 0;
    quint64 lossGeneration = 0;
    bool unreachable = false; // since the last failure to reach the server
    int acquireTimeoutMsec = kDefaultAcquireTimeoutMsec;
    int validationIntervalMsec = kDefaultValidationIntervalMsec;
};
