#include "database/DatabaseConnectionPool.h"

#include "core/Logger.h"
#include "database/DatabaseErrors.h"
#include "database/IndexGeneration.h"

#include <QDeadlineTimer>
#include <QSqlQuery>

#include <atomic>
#include <vector>

namespace {

constexpr const char *kPoolPrefix = "DatabaseConnectionPool: ";

std::atomic<DatabaseConnectionPool *> installedPool { nullptr };

// Every pool alive, so that a thread that ends can close its connections in
// each. Never freed: threads may still end while static objects are destroyed.
QMutex &livePoolsMutex()
{
    static auto *mutex = new QMutex;
    return *mutex;
}

QSet<DatabaseConnectionPool *> &livePools()
{
    static auto *pools = new QSet<DatabaseConnectionPool *>;
    return *pools;
}

// Creating and destroying Qt SQL drivers is serialised: the MySQL driver keeps
// an unguarded count of its instances that starts and ends the client library.
QMutex &driverLifecycleMutex()
{
    static auto *mutex = new QMutex;
    return *mutex;
}

std::atomic<quint64> nextThreadKey { 1 };

// Qt keeps its registry of SQL connections in a static object that goes away
// while the process exits. A thread that ends after it (the threads of a pool
// torn down at exit) leaves its connections to the operating system: closing
// them would use the destroyed registry.
std::atomic<bool> sqlRegistryGone { false };

struct SqlRegistryWatch
{
    // Qt's shared empty statement and its result are made before the watch,
    // so that they go after it: a statement destroyed once they have gone no
    // longer frees its result (the closes of a thread that ended in between
    // leaked every kept statement's result and rows).
    SqlRegistryWatch() { const QSqlQuery emptyStatement; }

    // Under the lock a thread holds while it closes its connections: the
    // registry goes only after every close that started before is over.
    ~SqlRegistryWatch()
    {
        QMutexLocker locker(&livePoolsMutex());
        sqlRegistryGone = true;
    }
};

// Called once Qt's registry exists: this watch is destroyed before it.
void watchSqlRegistry()
{
    static SqlRegistryWatch watch;
}

} // namespace

// Gives each thread a key that is never reused and tells the pools when the
// thread ends, on that thread, so that its connections are closed where they
// were opened.
struct ThreadEndNotifier
{
    const quint64 key = nextThreadKey++;
    ~ThreadEndNotifier() { DatabaseConnectionPool::threadEnded(key); }
};

namespace {

quint64 currentThreadKey()
{
    thread_local ThreadEndNotifier notifier;
    return notifier.key;
}

// Opens the connection. A MySQL session then talks utf8mb4: with MariaDB's
// client library Qt settles for utf8, which cannot carry characters of four
// bytes (names in some scripts, emoji) and refuses to store them. It also
// reads committed rows as PostgreSQL does: under MariaDB's default
// (repeatable read) a statement that inserts what it selects would lock the
// gaps it read, and parallel stores into one table would deadlock.
bool openDatabase(QSqlDatabase &database, bool mySql)
{
    if (!database.open())
        return false;
    if (mySql)
        QSqlQuery(database).exec(QStringLiteral("SET NAMES utf8mb4, SESSION tx_isolation = 'READ-COMMITTED'"));
    return true;
}

} // namespace

DatabaseConnectionPool::DatabaseConnectionPool(const DatabaseSettings &settings, const QString &connectionNamePrefix)
    : poolSettings(settings), namePrefix(connectionNamePrefix)
{
    QMutexLocker locker(&livePoolsMutex());
    livePools().insert(this);
}

DatabaseConnectionPool::~DatabaseConnectionPool()
{
    {
        QMutexLocker locker(&livePoolsMutex());
        livePools().remove(this);
    }
    DatabaseConnectionPool *self = this;
    installedPool.compare_exchange_strong(self, nullptr);
    for (auto &queue : idle) {
        for (const ConnectionHandle &connection : queue)
            closeConnection(*connection);
    }
}

DatabaseConnectionPool *DatabaseConnectionPool::instance()
{
    if (DatabaseConnectionPool *pool = installedPool.load())
        return pool;
    const DatabaseSettings settings = DatabaseSettings::fromConfiguration();
    if (!settings.isComplete())
        return nullptr;
    QString problem;
    if (!settings.isUsable(&problem)) {
        LogRecord(LogLevel::Error, LogCategory::Storage) << "DatabaseConfiguration: " << problem;
        return nullptr;
    }
    // Lives until the process ends; threads may use it while statics go away.
    static DatabaseConnectionPool *const pool = new DatabaseConnectionPool(DatabaseSettings::fromConfiguration());
    return pool;
}

void DatabaseConnectionPool::setInstance(DatabaseConnectionPool *pool)
{
    installedPool.store(pool);
    // Rows copied from the database used so far say nothing of this one.
    IndexGeneration::parentRowsChanged();
    IndexGeneration::storageDevicesChanged();
}

void DatabaseConnectionPool::setAcquireTimeout(int msec)
{
    QMutexLocker locker(&mutex);
    acquireTimeoutMsec = qMax(0, msec);
}

void DatabaseConnectionPool::setValidationInterval(int msec)
{
    QMutexLocker locker(&mutex);
    validationIntervalMsec = msec;
}

int DatabaseConnectionPool::connectionCount() const
{
    QMutexLocker locker(&mutex);
    return registeredCount;
}

QStringList DatabaseConnectionPool::idleConnectionNames() const
{
    QMutexLocker locker(&mutex);
    QStringList names;
    for (const auto &queue : idle) {
        for (const ConnectionHandle &connection : queue)
            names << connection->name;
    }
    names.sort();
    return names;
}

ConnectionHandle DatabaseConnectionPool::acquire()
{
    const quint64 threadKey = currentThreadKey();
    QMutexLocker locker(&mutex);
    liveThreads.insert(threadKey);
    const QDeadlineTimer deadline(acquireTimeoutMsec);
    for (;;) {
        auto own = idle.find(threadKey);
        if (own != idle.end() && !own->empty()) {
            ConnectionHandle connection = own->front();
            own->pop_front();
            if (own->empty())
                idle.erase(own);
            const bool check = needsCheckLocked(*connection);
            locker.unlock();
            return check ? checkedOrReopened(std::move(connection)) : connection;
        }
        if (registeredCount < poolSettings.maxConnections) {
            const QString name = nextConnectionNameLocked();
            ++registeredCount;
            locker.unlock();
            // Opening takes a round trip or more: other threads go on meanwhile.
            return openNewConnection(name, threadKey);
        }
        if (ConnectionHandle other = takeLongestIdleOfOtherThreadLocked(threadKey)) {
            locker.unlock();
            closeConnection(*other);
            locker.relock();
            continue;
        }
        if (!connectionFreed.wait(&mutex, deadline)) {
            LogRecord(LogLevel::Error, LogCategory::Storage)
                << kPoolPrefix << "Cannot create new connection #" << nextConnectionNameLocked() << " to database. "
                << "The application reached max limit for open connections";
            DatabaseErrors::noteFailure(
                DatabaseErrors::Cause::Resources,
                QStringLiteral("no connection of the %1 allowed came free in time").arg(poolSettings.maxConnections));
            return nullptr;
        }
    }
}

QString DatabaseConnectionPool::nextConnectionNameLocked()
{
    return namePrefix + QString::number(++lastConnectionNumber);
}

bool DatabaseConnectionPool::needsCheckLocked(const PooledConnection &connection) const
{
    if (connection.lost || !connection.database.isOpen() || connection.checkedGeneration < lossGeneration)
        return true;
    return validationIntervalMsec >= 0 && connection.idleTimer.isValid()
        && connection.idleTimer.elapsed() >= validationIntervalMsec;
}

ConnectionHandle DatabaseConnectionPool::takeLongestIdleOfOtherThreadLocked(quint64 threadKey)
{
    auto longest = idle.end();
    for (auto queue = idle.begin(); queue != idle.end(); ++queue) {
        if (queue.key() == threadKey || queue->empty())
            continue;
        if (longest == idle.end() || queue->front()->idleTimer.elapsed() > longest->front()->idleTimer.elapsed())
            longest = queue;
    }
    if (longest == idle.end())
        return nullptr;
    ConnectionHandle connection = longest->front();
    longest->pop_front();
    if (longest->empty())
        idle.erase(longest);
    --registeredCount;
    return connection;
}

ConnectionHandle DatabaseConnectionPool::openNewConnection(const QString &name, quint64 threadKey)
{
    ConnectionHandle connection = registerConnection(name);
    if (connection) {
        connection->ownerThread = threadKey;
        if (open(*connection)) {
            QMutexLocker locker(&mutex);
            connection->checkedGeneration = lossGeneration;
            return connection;
        }
    }
    QMutexLocker locker(&mutex);
    --registeredCount;
    connectionFreed.wakeAll();
    return nullptr;
}

ConnectionHandle DatabaseConnectionPool::registerConnection(const QString &name)
{
    QString problem;
    if (!poolSettings.isUsable(&problem)) {
        LogRecord(LogLevel::Error, LogCategory::Storage) << "DatabaseConfiguration: " << problem;
        return nullptr;
    }
    auto connection = std::make_shared<PooledConnection>();
    QMutexLocker locker(&driverLifecycleMutex());
    if (QSqlDatabase::contains(name)) {
        // Another pool of this process uses the same names.
        LogRecord(LogLevel::Error, LogCategory::Storage)
            << "DatabaseConfiguration: Connection name already in use: " << name;
        return nullptr;
    }
    QSqlDatabase database = QSqlDatabase::addDatabase(poolSettings.driver, name);
    watchSqlRegistry();
    if (!database.isValid()) {
        LogRecord(LogLevel::Error, LogCategory::Storage)
            << "DatabaseConfiguration: Created connection is invalid: " << database.lastError().driverText();
        database = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    }
    database.setDatabaseName(poolSettings.name);
    database.setHostName(poolSettings.address);
    database.setUserName(poolSettings.user);
    database.setPassword(poolSettings.password);
    database.setPort(poolSettings.port);
    // An unreachable server must not hold a thread forever.
    database.setConnectOptions(poolSettings.isMySql()
                                   ? QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(kConnectTimeoutSec)
                                   : QStringLiteral("connect_timeout=%1").arg(kConnectTimeoutSec));
    connection->name = name;
    connection->database = database;
    return connection;
}

bool DatabaseConnectionPool::open(PooledConnection &connection)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << kPoolPrefix << "Establishing database connection #" << connection.name;
    if (openDatabase(connection.database, poolSettings.isMySql())) {
        noteReachable();
        return true;
    }
    const QSqlError openError = connection.database.lastError();
    const QString error = openError.databaseText();
    closeConnection(connection);
    // Whatever the server said, the caller has no connection; unless the
    // server has no room for one more.
    const DatabaseErrors::Cause cause = DatabaseErrors::causeOf(poolSettings.driver, openError);
    DatabaseErrors::noteFailure(cause == DatabaseErrors::Cause::Resources ? cause : DatabaseErrors::Cause::Connection,
                                DatabaseErrors::detailOf(openError));
    noteUnreachable(QStringLiteral("Unable to connect to the database. Last error: ") + error);
    return false;
}

void DatabaseConnectionPool::noteUnreachable(const QString &text)
{
    bool first = false;
    {
        QMutexLocker locker(&mutex);
        first = !unreachable;
        unreachable = true;
    }
    LogRecord(first ? LogLevel::Error : LogLevel::Debug, LogCategory::Storage) << kPoolPrefix << text;
}

void DatabaseConnectionPool::noteReachable()
{
    {
        QMutexLocker locker(&mutex);
        if (!unreachable)
            return;
        unreachable = false;
    }
    LogRecord(LogLevel::Info, LogCategory::Storage) << kPoolPrefix << "The database can be reached again";
}

bool DatabaseConnectionPool::isUnreachable() const
{
    QMutexLocker locker(&mutex);
    return unreachable;
}

void DatabaseConnectionPool::closeConnection(PooledConnection &connection)
{
    connection.statements.clear();
    connection.database.close();
    QMutexLocker locker(&driverLifecycleMutex());
    // Drop our handle first: removing the name then frees the driver.
    connection.database = QSqlDatabase();
    if (!connection.name.isEmpty())
        QSqlDatabase::removeDatabase(connection.name);
}

bool DatabaseConnectionPool::isAlive(PooledConnection &connection)
{
    if (!connection.database.isOpen())
        return false;
    QSqlQuery probe(connection.database);
    return probe.exec(QStringLiteral("SELECT 1"));
}

void DatabaseConnectionPool::markLost(PooledConnection &connection)
{
    // Called by the thread that used the connection and found it gone.
    DatabaseErrors::noteFailure(DatabaseErrors::Cause::Connection, QString());
    QMutexLocker locker(&mutex);
    if (!connection.lost)
        ++lossGeneration;
    connection.lost = true;
}

ConnectionHandle DatabaseConnectionPool::checkedOrReopened(ConnectionHandle connection)
{
    if (!connection->lost && isAlive(*connection)) {
        QMutexLocker locker(&mutex);
        connection->checkedGeneration = lossGeneration;
        return connection;
    }
    if (reconnect(*connection))
        return connection;
    discard(std::move(connection));
    return nullptr;
}

bool DatabaseConnectionPool::reconnect(PooledConnection &connection)
{
    // The server has forgotten them, or will when the session is reopened.
    connection.statements.clear();
    markLost(connection);
    // Once per outage: while the server is known to be away, every lost
    // connection is tried again quietly.
    LogRecord(isUnreachable() ? LogLevel::Debug : LogLevel::Warn, LogCategory::Storage)
        << kPoolPrefix << "Connection #" << connection.name
        << " unable to connect to the database. Trying to reconnect";
    writeStatistics();
    bool reconnected = softReconnect(connection);
    if (!reconnected) {
        LogRecord(LogLevel::Debug, LogCategory::Storage)
            << kPoolPrefix << "Soft reconnect failed. Trying hard reconnecting";
        reconnected = hardReconnect(connection);
    }
    if (reconnected) {
        {
            QMutexLocker locker(&mutex);
            connection.lost = false;
            connection.checkedGeneration = lossGeneration;
        }
        LogRecord(LogLevel::Info, LogCategory::Storage) << kPoolPrefix << "Successfully reconnected to the database";
    } else {
        noteUnreachable(QStringLiteral("Can't reconnect to the database. Please check the connections"));
    }
    writeStatistics();
    return reconnected;
}

bool DatabaseConnectionPool::softReconnect(PooledConnection &connection)
{
    if (!connection.database.isValid())
        return false;
    connection.statements.clear();
    connection.database.close();
    if (openDatabase(connection.database, poolSettings.isMySql()))
        return true;
    // A hard reconnect comes next; its failure is the one reported.
    const QSqlError error = connection.database.lastError();
    LogRecord(LogLevel::Debug, LogCategory::Storage)
        << kPoolPrefix << "Cannot connect to the database. Last error from database: " << error.databaseText()
        << "; from driver: " << error.driverText();
    return false;
}

// Drops the connection's driver altogether and opens a new one under a fresh
// name; the connection keeps its place in the count.
bool DatabaseConnectionPool::hardReconnect(PooledConnection &connection)
{
    closeConnection(connection);
    QString name;
    {
        QMutexLocker locker(&mutex);
        name = nextConnectionNameLocked();
    }
    ConnectionHandle fresh = registerConnection(name);
    if (!fresh)
        return false;
    connection.name = name;
    connection.database = fresh->database;
    fresh->database = QSqlDatabase();
    return open(connection);
}

void DatabaseConnectionPool::discard(ConnectionHandle connection)
{
    closeConnection(*connection);
    QMutexLocker locker(&mutex);
    --registeredCount;
    connectionFreed.wakeAll();
}

void DatabaseConnectionPool::release(ConnectionHandle connection, const QSqlError &lastError)
{
    if (!connection)
        return;
    if (lastError.type() != QSqlError::NoError && isConnectionLostError(poolSettings.driver, lastError))
        markLost(*connection);
    else if (connection->database.isValid() && !connection->database.isOpen())
        DatabaseErrors::noteFailure(DatabaseErrors::Cause::Connection,
                                    QStringLiteral("the driver closed the connection"));
    QMutexLocker locker(&mutex);
    const bool usable = connection->database.isValid() && connection->database.isOpen();
    if (usable && liveThreads.contains(connection->ownerThread)) {
        LogRecord(LogLevel::Trace, LogCategory::Storage)
            << kPoolPrefix << "Connection #" << connection->name << " returned in the queue";
        connection->idleTimer.start();
        idle[connection->ownerThread].push_back(std::move(connection));
        connectionFreed.wakeAll();
        return;
    }
    --registeredCount;
    connectionFreed.wakeAll();
    locker.unlock();
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << kPoolPrefix << "Closing invalid connection"
        << (connection->name.isEmpty() ? QString()
                                       : QStringLiteral(" #%1. Last error: %2")
                                             .arg(connection->name, connection->database.lastError().databaseText()));
    closeConnection(*connection);
}

void DatabaseConnectionPool::threadEnded(quint64 threadKey)
{
    // Checked under the lock: a thread that ends while the process exits
    // may find the registry going away between a bare check and its closes.
    QMutexLocker locker(&livePoolsMutex());
    if (sqlRegistryGone)
        return;
    for (DatabaseConnectionPool *pool : qAsConst(livePools()))
        pool->closeConnectionsOfThread(threadKey);
}

void DatabaseConnectionPool::closeConnectionsOfThread(quint64 threadKey)
{
    std::deque<ConnectionHandle> connections;
    {
        QMutexLocker locker(&mutex);
        if (!liveThreads.remove(threadKey))
            return;
        connections = idle.take(threadKey);
        registeredCount -= int(connections.size());
        connectionFreed.wakeAll();
    }
    for (const ConnectionHandle &connection : connections)
        closeConnection(*connection);
}

bool DatabaseConnectionPool::isConnectionLostError(const QString &driver, const QSqlError &error)
{
    return DatabaseErrors::meansConnectionLost(driver, error);
}

bool DatabaseConnectionPool::isStatementError(const QString &driver, const QSqlError &error)
{
    return DatabaseErrors::isRefusalOfStatement(driver, error);
}

bool DatabaseConnectionPool::isTransactionRolledBackError(const QString &driver, const QSqlError &error)
{
    return DatabaseErrors::meansTransactionRolledBack(driver, error);
}

bool DatabaseConnectionPool::isDuplicateKeyError(const QString &driver, const QSqlError &error)
{
    return DatabaseErrors::isDuplicateKey(driver, error);
}

void DatabaseConnectionPool::writeStatistics() const
{
    if (Logger::currentLogLevel() > LogLevel::Trace)
        return;
    QStringList registered = QSqlDatabase::connectionNames();
    registered.sort();
    QStringList idleNames = idleConnectionNames();
    const int count = connectionCount();
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << kPoolPrefix << "Opened connections in global pool: " << registered.join(QLatin1String(", "));
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << kPoolPrefix << "Opened connections in pool: " << idleNames.join(QLatin1String(", "));
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << kPoolPrefix << "The number of connections in the pool (" << count
        << ") and the number of connections in the global pool (" << registered.size() << ")";
}
