/*
 * Runs the database connection pool against real servers, once for each available driver, and
 * checks who may use a connection, what happens at the limit and how a lost session is noticed and
 * reopened. The fixture creates a scratch database with one probe table; a test then makes a pool
 * with the limits it needs and borrows connections through SqlConnection, which gives them back
 * when it is destroyed. Several tests kill the server session behind an idle connection and
 * compare session ids to see whether it was reopened. Exit behaviour is checked in a separate
 * probe process. The tests at the end need no server: they cover error classification, the
 * statement cache and the recognition of read-only statements.
 */
#include "core/Logger.h"
#include "database/DaoSupport.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DatabaseErrors.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace DatabaseTest;

namespace {

// Connection names are this prefix and a running number, such as t-1. Qt's list of connection
// names is shared by the whole process, and the prefix picks out the ones that belong to the pool
// under test.
constexpr const char *kPrefix = "t-";

class ConnectionPoolTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        // The database comes first because the pool is built from its settings. The pool itself is
        // left to makePool, since the tests differ in limit, timeout and validation interval.
        database = std::make_unique<ScratchDatabase>(GetParam(), false);
        ASSERT_TRUE(database->isReady()) << database->error().toStdString();
        QString error;
        ASSERT_TRUE(database->exec(QStringLiteral("CREATE TABLE POOL_PROBE (THREAD_NO INTEGER, ITEM INTEGER)"), &error))
            << error.toStdString();
    }

    void TearDown() override
    {
        // The pool goes first so that its connections are closed while the scratch database still
        // exists.
        pool.reset();
        database.reset();
    }

    // Replaces any earlier pool of the test. An acquire timeout of 0 refuses at once when the
    // limit is reached. A validation interval of -1 switches off the check of idle connections,
    // and 0 checks them on each borrowing.
    DatabaseConnectionPool &makePool(int maxConnections, int acquireTimeoutMsec = 30000,
                                     int validationIntervalMsec
                                     = DatabaseConnectionPool::kDefaultValidationIntervalMsec)
    {
        pool = std::make_unique<DatabaseConnectionPool>(database->settings(maxConnections), QLatin1String(kPrefix));
        pool->setAcquireTimeout(acquireTimeoutMsec);
        pool->setValidationInterval(validationIntervalMsec);
        return *pool;
    }

    // Returns the server's own id for the session, or -1 on failure. The connection name survives
    // a reconnection but this id does not, so comparing ids shows whether a session was reopened.
    // It runs a statement on the connection and so replaces its current query.
    qint64 sessionId(SqlConnection &connection)
    {
        if (!connection.exec(sessionIdStatement(GetParam())) || !connection.query().next())
            return -1;
        return connection.query().value(0).toLongLong();
    }

    // Does not repeat the insert by default, so a test sees the first failure instead of a
    // repaired second run.
    bool insertProbe(SqlConnection &connection, int threadNo, int item,
                     SqlConnection::Retry retry = SqlConnection::Retry::Never)
    {
        connection.prepare(QStringLiteral("INSERT INTO POOL_PROBE (THREAD_NO, ITEM) VALUES (:thread, :item)"));
        connection.bindValue(QStringLiteral(":thread"), threadNo);
        connection.bindValue(QStringLiteral(":item"), item);
        return connection.exec(retry);
    }

    // Asks through the scratch database, not the pool, so it works while the pool is at its limit
    // and leaves the pool's connection count alone.
    int probeRows() { return database->scalar(QStringLiteral("SELECT COUNT(*) FROM POOL_PROBE")).toInt(); }

    static QString name(int number) { return QLatin1String(kPrefix) + QString::number(number); }

    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(BothServers, ConnectionPoolTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(ConnectionPoolTest, ManyThreadsAtOnceUseOnlyTheirOwnConnections)
{
    // Twice as many threads as connections, so threads have to wait for each other. With 50 rounds
    // each, 16 * 50 = 800 rows must be there at the end.
    constexpr int threadCount = 16;
    constexpr int rounds = 50;
    constexpr int limit = 8;
    LogCapture log(LogLevel::Warn); // Qt's warnings about connections and threads land here too
    makePool(limit);

    std::mutex usageMutex;
    std::map<QString, std::set<std::thread::id>> usersOfConnection;
    std::atomic<int> failures { 0 };
    std::atomic<int> mostConnections { 0 };
    // One round borrows a connection, notes which thread got it, inserts a row and reads back its
    // own rows. Failures are only counted here and checked after the threads have ended.
    const auto work = [&](int threadNo) {
        for (int item = 0; item < rounds; ++item) {
            SqlConnection connection(pool.get());
            if (!connection.isValid()) {
                ++failures;
                continue;
            }
            {
                // The lock covers only the map and is released before the queries, so the database
                // work of the threads still overlaps.
                std::lock_guard<std::mutex> lock(usageMutex);
                usersOfConnection[connection.connectionName()].insert(std::this_thread::get_id());
            }
            int seen = mostConnections.load();
            const int now = pool->connectionCount();
            // Raises the shared maximum without a lock. A failed exchange loads the current value
            // into seen: with now = 7 and seen = 5, if another thread has stored 6, the loop tries
            // again against 6; had it stored 8, the loop would stop.
            while (now > seen && !mostConnections.compare_exchange_weak(seen, now)) { }
            if (!insertProbe(connection, threadNo, item)) {
                ++failures;
                continue;
            }
            connection.prepare(QStringLiteral("SELECT COUNT(*) FROM POOL_PROBE WHERE THREAD_NO = ?"));
            connection.addBindValue(threadNo);
            // Each thread counts only rows with its own number, so after inserting item 0 it must
            // see 1 row, after item 1 it must see 2, and so on. One lost insert would also make
            // the later rounds of that thread fail.
            if (!connection.exec() || !connection.query().next() || connection.query().value(0).toInt() != item + 1)
                ++failures;
        }
    };
    // Plain threads and Qt threads alike.
    std::vector<std::thread> plainThreads;
    std::vector<std::unique_ptr<QThread>> qtThreads;
    for (int threadNo = 0; threadNo < threadCount; ++threadNo) {
        if (threadNo % 2 == 0) {
            plainThreads.emplace_back(work, threadNo);
        } else {
            qtThreads.emplace_back(QThread::create(work, threadNo));
            qtThreads.back()->start();
        }
    }
    for (auto &thread : plainThreads)
        thread.join();
    for (auto &thread : qtThreads)
        ASSERT_TRUE(thread->wait(600000));

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(probeRows(), threadCount * rounds);
    EXPECT_LE(mostConnections.load(), limit);
    // Sharing a connection would show up as a second thread id under the same name.
    for (const auto &usage : usersOfConnection)
        EXPECT_EQ(usage.second.size(), 1u) << "connection " << usage.first.toStdString() << " used by several threads";
    // Every thread has ended: its connections went with it. A QThread counts
    // as finished a little before its thread-local objects are destroyed,
    // which is when its connections are closed.
    const auto namesLeft = [] {
        QStringList left;
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (name.startsWith(QLatin1String(kPrefix)))
                left << name;
        }
        return left;
    };
    EXPECT_TRUE(waitUntil([&] { return pool->connectionCount() == 0 && namesLeft().isEmpty(); }))
        << pool->connectionCount() << " connections, names left: " << namesLeft().join(QLatin1Char(' ')).toStdString();
    // The server may notice a closed connection a moment later than the client, so its session
    // count is polled.
    EXPECT_TRUE(waitUntil([&] { return database->sessionCount() == 0; }));
    EXPECT_EQ(log.count(QStringLiteral("[WARN]")) + log.count(QStringLiteral("[ERROR]")), 0)
        << log.text().toStdString();
}

TEST_P(ConnectionPoolTest, AtTheLimitAThreadWaitsUntilAConnectionComesBack)
{
    makePool(2);
    auto first = std::make_unique<SqlConnection>(pool.get());
    auto second = std::make_unique<SqlConnection>(pool.get());
    ASSERT_TRUE(first->isValid());
    ASSERT_TRUE(second->isValid());

    std::atomic<int> stage { 0 };
    std::atomic<bool> worked { false };
    std::thread waiter([&] {
        // Stage 1 is set before the constructor that has to wait and stage 2 after the query, so a
        // stage that stays at 1 means that the thread is still waiting for a connection.
        stage = 1;
        SqlConnection connection(pool.get());
        worked = connection.isValid() && connection.exec(QStringLiteral("SELECT 1"));
        stage = 2;
    });
    ASSERT_TRUE(waitUntil([&] { return stage.load() >= 1; }));
    // Gives the waiter time to reach the pool. The pause is far below the acquire timeout of 30000
    // ms, so the waiter cannot have given up yet.
    QThread::msleep(300);
    EXPECT_EQ(stage.load(), 1) << "got a connection beyond the limit";
    EXPECT_EQ(pool->connectionCount(), 2);

    // The connection given back belongs to this thread: the waiter closes it
    // and opens one of its own.
    second.reset();
    waiter.join();
    EXPECT_TRUE(worked.load());
    // The waiter's connection may already be closed along with its thread, so only the upper bound
    // is checked.
    EXPECT_LE(pool->connectionCount(), 2);
    EXPECT_TRUE(first->exec(QStringLiteral("SELECT 1")));
}

TEST_P(ConnectionPoolTest, WithoutWaitingTheLimitRefusesAndTheCountHolds)
{
    LogCapture log(LogLevel::Trace);
    // A timeout of 0 turns waiting at the limit into an immediate refusal.
    makePool(2, 0);
    auto first = std::make_unique<SqlConnection>(pool.get());
    auto second = std::make_unique<SqlConnection>(pool.get());
    ASSERT_TRUE(first->isValid());
    EXPECT_EQ(first->connectionName(), name(1));
    EXPECT_EQ(second->connectionName(), name(2));

    // The attempts run on another thread because a connection serves only the thread that opened
    // it. The flag is read right after run, so this relies on run returning only when the work is
    // done.
    Worker other;
    bool refusedValid = true;
    other.run([&] {
        SqlConnection refused(pool.get());
        refusedValid = refused.isValid();
    });
    EXPECT_FALSE(refusedValid);
    // The refused attempt has already used up number 3, which is why the message names t-3.
    EXPECT_EQ(log.count(QStringLiteral("DatabaseConnectionPool: Cannot create new connection #") + name(3)
                        + QStringLiteral(" to database. The application reached max limit for open connections")),
              1)
        << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("SqlConnection: Acquired invalid connection from database pool")), 1);
    // The refusal did not free a place: still no third connection.
    EXPECT_EQ(pool->connectionCount(), 2);
    other.run([&] { refusedValid = SqlConnection(pool.get()).isValid(); });
    EXPECT_FALSE(refusedValid);
    EXPECT_EQ(pool->connectionCount(), 2);

    // One comes back: the other thread takes its place, with a fresh number.
    second.reset();
    QString otherName;
    // The flag is reused and must now become true: the connection given back above belongs to the
    // main thread and makes room for a new one here.
    other.run([&] {
        SqlConnection connection(pool.get());
        refusedValid = connection.isValid();
        otherName = connection.connectionName();
    });
    EXPECT_TRUE(refusedValid);
    // Numbers 1 and 2 were opened and 3 and 4 went to the two refusals, so the next connection is
    // number 5.
    EXPECT_EQ(otherName, name(5));
    EXPECT_EQ(pool->connectionCount(), 2);
}

TEST_P(ConnectionPoolTest, IdleConnectionsAreReusedOldestFirstOnTheirThread)
{
    makePool(5);
    auto a = std::make_unique<SqlConnection>(pool.get());
    auto b = std::make_unique<SqlConnection>(pool.get());
    const qint64 sessionA = sessionId(*a);
    EXPECT_EQ(a->connectionName(), name(1));
    EXPECT_EQ(b->connectionName(), name(2));
    // The connections go back in reverse order, t-2 before t-1, so that reuse by age can be told
    // apart from reuse by number.
    b.reset();
    a.reset();
    EXPECT_EQ(pool->idleConnectionNames(), QStringList({ name(1), name(2) }));

    SqlConnection again(pool.get());
    // t-2 has been idle longer, so it is handed out first. The unchanged session id of t-1 below
    // shows that reuse does not reconnect.
    EXPECT_EQ(again.connectionName(), name(2));
    SqlConnection andAgain(pool.get());
    EXPECT_EQ(andAgain.connectionName(), name(1));
    EXPECT_EQ(sessionId(andAgain), sessionA);

    // Another thread never gets them: it opens its own.
    QString otherName;
    std::thread([&] { otherName = SqlConnection(pool.get()).connectionName(); }).join();
    EXPECT_EQ(otherName, name(3));
    // The other thread's connection was closed when that thread ended, so only the two borrowed
    // here remain.
    EXPECT_EQ(pool->connectionCount(), 2);
}

TEST_P(ConnectionPoolTest, ConnectionsOfEndedThreadsAreClosed)
{
    makePool(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { SqlConnection(pool.get()).exec(QStringLiteral("SELECT 1")); });
    for (auto &thread : threads)
        thread.join();
    // Can be checked without polling, since join returns only after the thread-local objects of a
    // std::thread are destroyed.
    EXPECT_EQ(pool->connectionCount(), 0);
    EXPECT_TRUE(pool->idleConnectionNames().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return database->sessionCount() == 0; }));

    // A connection handed out to a thread that ends before giving it back is
    // closed when it comes back.
    auto kept = std::make_unique<std::unique_ptr<SqlConnection>>();
    std::thread([&] { *kept = std::make_unique<SqlConnection>(pool.get()); }).join();
    // The borrowed connection outlives its thread and still takes a place in the pool until it is
    // given back, here from the main thread.
    EXPECT_EQ(pool->connectionCount(), 1);
    kept->reset();
    EXPECT_EQ(pool->connectionCount(), 0);
}

TEST_P(ConnectionPoolTest, KilledSessionIsReopenedAndAReadRunsAgain)
{
    LogCapture log(LogLevel::Trace);
    makePool(4, 30000, -1); // no idle check: the failed statement finds the loss
    qint64 before = -1;
    {
        // The inner scope gives the connection back, so the session is killed while it lies idle
        // in the pool.
        SqlConnection connection(pool.get());
        before = sessionId(connection);
        ASSERT_TRUE(insertProbe(connection, 1, 7));
    }
    ASSERT_TRUE(database->killSession(before));

    SqlConnection connection(pool.get());
    connection.prepare(QStringLiteral("SELECT COUNT(*) FROM POOL_PROBE WHERE ITEM = :item"));
    connection.bindValue(QStringLiteral(":item"), 7);
    // The first run fails on the dead session. Because the statement only reads, the connection is
    // reopened and the statement runs again with the value bound before, and the caller sees only
    // success.
    ASSERT_TRUE(connection.exec()) << connection.lastError().text().toStdString();
    ASSERT_TRUE(connection.query().next());
    EXPECT_EQ(connection.query().value(0).toInt(), 1);
    EXPECT_NE(sessionId(connection), before);
    // The connection keeps the name t-1 through the reconnection, and the loss is logged once
    // although the statement ran twice.
    EXPECT_EQ(log.count(QStringLiteral("[WARN] Storage Module: DatabaseConnectionPool: Connection #") + name(1)
                        + QStringLiteral(" unable to connect to the database. Trying to reconnect")),
              1)
        << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[INFO] Storage Module: DatabaseConnectionPool: Successfully reconnected to the "
                                       "database")),
              1);
    EXPECT_EQ(pool->connectionCount(), 1);
}

TEST_P(ConnectionPoolTest, KilledSessionFailsAWriteOnceThenWorks)
{
    makePool(4, 30000, -1);
    qint64 before = -1;
    {
        SqlConnection connection(pool.get());
        before = sessionId(connection);
    }
    ASSERT_TRUE(database->killSession(before));
    {
        // An insert is not run twice: it may have been done before the loss.
        SqlConnection connection(pool.get());
        // The first insert meets the dead session and is not repeated. The second fails too on the
        // same borrowed connection: Retry::ReadOnly allows a second run only for statements that
        // read.
        EXPECT_FALSE(insertProbe(connection, 1, 1));
        EXPECT_FALSE(insertProbe(connection, 1, 2, SqlConnection::Retry::ReadOnly));
    }
    SqlConnection connection(pool.get());
    // Giving the broken connection back and borrowing again yields a reopened session. Only item 3
    // was stored, so the table holds a single row.
    EXPECT_TRUE(insertProbe(connection, 1, 3));
    EXPECT_NE(sessionId(connection), before);
    EXPECT_EQ(probeRows(), 1);
}

TEST_P(ConnectionPoolTest, InAHeldSessionNothingRunsAgain)
{
    makePool(4, 30000, -1);
    SqlConnection connection(pool.get());
    const qint64 before = sessionId(connection);
    connection.holdSession(true); // as a transaction does
    ASSERT_TRUE(database->killSession(before));
    // Outside a held session this read would be run again, as the tests above show. Inside one it
    // must fail, because a new session would lack the work already done in the transaction.
    EXPECT_FALSE(connection.exec(QStringLiteral("SELECT 1")));
    connection.holdSession(false);
    // The lost session does not cost the pool its place: the connection still counts.
    EXPECT_EQ(pool->connectionCount(), 1);
}

TEST_P(ConnectionPoolTest, IdempotentStatementRunsAgainAfterKill)
{
    makePool(4, 30000, -1);
    qint64 before = -1;
    {
        SqlConnection connection(pool.get());
        ASSERT_TRUE(insertProbe(connection, 1, 1));
        before = sessionId(connection);
    }
    ASSERT_TRUE(database->killSession(before));
    SqlConnection connection(pool.get());
    // Setting a fixed value gives the same result whether it runs once or twice, so the caller may
    // ask for a repeat although the statement writes. The positional values bind in order: 42 to
    // ITEM, 1 to THREAD_NO.
    connection.prepare(QStringLiteral("UPDATE POOL_PROBE SET ITEM = ? WHERE THREAD_NO = ?"));
    connection.addBindValue(42);
    connection.addBindValue(1);
    ASSERT_TRUE(connection.exec(SqlConnection::Retry::Idempotent)) << connection.lastError().text().toStdString();
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT ITEM FROM POOL_PROBE")).toInt(), 42);
}

TEST_P(ConnectionPoolTest, IdleCheckFindsAKilledSessionBeforeAWrite)
{
    LogCapture log(LogLevel::Info);
    makePool(4, 30000, 0); // every idle connection is checked
    qint64 before = -1;
    {
        SqlConnection connection(pool.get());
        before = sessionId(connection);
    }
    ASSERT_TRUE(database->killSession(before));
    SqlConnection connection(pool.get());
    ASSERT_TRUE(connection.isValid());
    // insertProbe forbids a second run, so success means that the session was reopened at
    // borrowing, before the insert was sent.
    EXPECT_TRUE(insertProbe(connection, 1, 1)) << connection.lastError().text().toStdString();
    EXPECT_EQ(probeRows(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Successfully reconnected to the database")), 1);
}

TEST_P(ConnectionPoolTest, ALossFoundOnOneThreadMakesTheOthersCheckTheirs)
{
    makePool(8, 30000, -1);
    // Each worker keeps its thread between two runs, so the connection from its first run is still
    // idle there for the second. Plain threads that end would close theirs.
    Worker workers[3];
    qint64 sessions[3] = { -1, -1, -1 };
    for (int i = 0; i < 3; ++i)
        workers[i].run([&, i] {
            SqlConnection connection(pool.get());
            sessions[i] = sessionId(connection);
        });
    // A server restart as the threads see it: every session ends.
    for (qint64 session : sessions)
        ASSERT_TRUE(database->killSession(session));

    // The start values are the opposite of what is expected, so a worker that never ran would be
    // noticed too.
    bool results[3] = { true, false, false };
    workers[0].run([&] {
        SqlConnection connection(pool.get());
        // Must run before the other two. Checks by idle time are off, so only this failure tells
        // the pool that idle connections of other threads may be dead as well.
        results[0] = insertProbe(connection, 0, 0); // finds the loss, not run twice
    });
    for (int i = 1; i < 3; ++i)
        workers[i].run([&, i] {
            SqlConnection connection(pool.get());
            results[i] = insertProbe(connection, i, 0); // checked and reopened before use
        });
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
    // The failed insert of the first worker left no row, and the other two stored one each.
    EXPECT_EQ(probeRows(), 2);
}

TEST_P(ConnectionPoolTest, LostErrorGivenBackWithAConnectionReopensIt)
{
    LogCapture log(LogLevel::Info);
    makePool(4, 30000, -1);
    // Codes the two servers use for a lost session. The real session is healthy: the reported
    // error alone must make the pool reopen the connection at the next acquire.
    const QString lostCode = isMariaDb(GetParam()) ? QStringLiteral("2013") : QStringLiteral("57P01");
    // Works with the bare handle instead of SqlConnection, because release takes the error to
    // report. Each handle has to be given back by hand before the next acquire.
    ConnectionHandle handle = pool->acquire();
    ASSERT_TRUE(handle);
    pool->release(handle, QSqlError(QString(), QStringLiteral("gone"), QSqlError::ConnectionError, lostCode));
    handle = pool->acquire();
    ASSERT_TRUE(handle);
    EXPECT_EQ(log.count(QStringLiteral("Trying to reconnect")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Successfully reconnected to the database")), 1);

    // Any other error leaves the connection as it is.
    pool->release(handle,
                  QSqlError(QString(), QStringLiteral("syntax"), QSqlError::StatementError, QStringLiteral("42601")));
    handle = pool->acquire();
    // Still 1 and not 2: a syntax error says nothing about the connection, so nothing is reopened.
    EXPECT_EQ(log.count(QStringLiteral("Trying to reconnect")), 1);
    pool->release(handle, QSqlError());
}

// A constraint the server enforces refuses a statement in a transaction: the
// connection stays as it is (no reconnection, no line saying it was lost) and
// serves the next transaction.
TEST_P(ConnectionPoolTest, AConstraintRefusalInATransactionIsNotALostConnection)
{
    LogCapture log(LogLevel::Debug);
    makePool(4);
    QString error;
    ASSERT_TRUE(database->exec(QStringLiteral("CREATE TABLE POOL_PARENT (ID INTEGER PRIMARY KEY)"), &error))
        << error.toStdString();
    ASSERT_TRUE(database->exec(QStringLiteral("CREATE TABLE POOL_CHILD (PARENT_ID INTEGER REFERENCES POOL_PARENT (ID))"),
                               &error))
        << error.toStdString();
    SqlConnection connection(pool.get());
    const qint64 session = sessionId(connection);
    // The first statement names a parent that does not exist, the second puts NULL into a primary
    // key. Both are refused by the server while the session stays healthy.
    for (const char *statement : { "INSERT INTO POOL_CHILD (PARENT_ID) VALUES (7)", "INSERT INTO POOL_PARENT (ID) "
                                                                                   "VALUES (NULL)" }) {
        // The transaction ends with each pass without a commit. PostgreSQL refuses further
        // statements in a failed transaction, so the next pass and the insert after the loop also
        // show that it was properly ended.
        SqlTransaction transaction(connection);
        ASSERT_TRUE(transaction.isActive());
        EXPECT_FALSE(connection.exec(QLatin1String(statement), SqlConnection::Retry::Never)) << statement;
        // Asks whether the failure came from a lost connection. A refused statement must not lead
        // to a reconnection, which the unchanged session id confirms below.
        connection.checkConnectionAfterFailure();
    }
    EXPECT_TRUE(insertProbe(connection, 1, 1));
    EXPECT_EQ(sessionId(connection), session) << "the same session";
    EXPECT_EQ(log.count(QStringLiteral("unable to connect to the database")), 0) << log.text().toStdString();
}

// How often the session of the connection prepared a statement that reads
// POOL_PROBE by ITEM: the server's own count of prepares on MariaDB, the
// statements it keeps on PostgreSQL.
int probeReadsPrepared(SqlConnection &connection, bool mariaDb)
{
    // Uses a query of its own and runs plain text with it, so the counting does not go through the
    // kept statements of the connection. Returns -1 if the server does not answer.
    QSqlQuery count(connection.database());
    if (mariaDb) {
        if (!count.exec(QStringLiteral("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'")) || !count.next())
            return -1;
        // The row holds the name of the status variable in column 0 and its value in column 1.
        return count.value(1).toInt();
    }
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE "
                                   "'%POOL_PROBE WHERE ITEM%'"))
        || !count.next())
        return -1;
    return count.value(0).toInt();
}

TEST_P(ConnectionPoolTest, AStatementIsPreparedOncePerConnectionAndRunsAgainWithNewValues)
{
    makePool(4);
    const QString read = QStringLiteral("SELECT THREAD_NO FROM POOL_PROBE WHERE ITEM = :item ORDER BY THREAD_NO");
    {
        SqlConnection connection(pool.get());
        // Item 0 gets threads 0, 2 and 4, item 1 gets 1, 3 and 5.
        for (int row = 0; row < 6; ++row)
            ASSERT_TRUE(insertProbe(connection, row, row % 2));
    }
    int preparedBefore = -1;
    {
        SqlConnection connection(pool.get());
        // Taken after the inserts, so their prepare is not counted in the difference. The one
        // thread borrows the same connection each time, so both counts come from the same session.
        preparedBefore = probeReadsPrepared(connection, isMariaDb(GetParam()));
    }
    for (int round = 0; round < 4; ++round) {
        SqlConnection connection(pool.get());
        connection.prepare(read);
        connection.bindValue(QStringLiteral(":item"), round % 2);
        ASSERT_TRUE(connection.exec()) << connection.lastError().text().toStdString();
        // Only the first row is read: the rest must not be in the way of the next run.
        ASSERT_TRUE(connection.query().next());
        // Sorted by THREAD_NO, the first row for item 0 is thread 0 and for item 1 thread 1, so
        // the expected value equals the item.
        EXPECT_EQ(connection.query().value(0).toInt(), round % 2);
    }
    SqlConnection connection(pool.get());
    connection.prepare(read);
    connection.bindValue(QStringLiteral(":item"), 1);
    ASSERT_TRUE(connection.exec());
    QList<int> rows;
    while (connection.query().next())
        rows << connection.query().value(0).toInt();
    EXPECT_EQ(rows, QList<int>({ 1, 3, 5 }));
    const int preparedAfter = probeReadsPrepared(connection, isMariaDb(GetParam()));
    // MariaDB counts the prepares of the whole session, so the difference matters; PostgreSQL
    // lists the statements it holds, so the number itself does. Five runs of the read must have
    // cost one prepare.
    if (isMariaDb(GetParam()))
        EXPECT_EQ(preparedAfter - preparedBefore, 1);
    else
        EXPECT_EQ(preparedAfter, 1);
    EXPECT_EQ(pool->connectionCount(), 1);
}

TEST_P(ConnectionPoolTest, AKeptStatementRunsAgainAfterItsSessionWasKilled)
{
    makePool(4, 30000, -1);
    const QString read = QStringLiteral("SELECT COUNT(*) FROM POOL_PROBE WHERE ITEM = :item");
    qint64 before = -1;
    {
        SqlConnection connection(pool.get());
        ASSERT_TRUE(insertProbe(connection, 1, 7));
        connection.prepare(read);
        connection.bindValue(QStringLiteral(":item"), 7);
        ASSERT_TRUE(connection.exec());
        before = sessionId(connection);
    }
    ASSERT_TRUE(database->killSession(before));
    // The kept statement belongs to the dead session. The first round has to reopen the connection
    // and prepare the text anew; the second shows that the renewed statement can be used again.
    for (int round = 0; round < 2; ++round) {
        SqlConnection connection(pool.get());
        connection.prepare(read);
        connection.bindValue(QStringLiteral(":item"), 7);
        ASSERT_TRUE(connection.exec()) << round << ": " << connection.lastError().text().toStdString();
        ASSERT_TRUE(connection.query().next());
        EXPECT_EQ(connection.query().value(0).toInt(), 1);
        EXPECT_NE(sessionId(connection), before);
    }
}

TEST_P(ConnectionPoolTest, AStatementTheServerRefusesIsNotKept)
{
    makePool(4);
    // The second round meets the same text again and must also get the server's error.
    for (int round = 0; round < 2; ++round) {
        SqlConnection connection(pool.get());
        EXPECT_FALSE(connection.exec(QStringLiteral("SELECT NO_SUCH_COLUMN FROM POOL_PROBE")));
        EXPECT_TRUE(connection.lastError().isValid());
    }
    QString error;
    ASSERT_TRUE(database->exec(QStringLiteral("ALTER TABLE POOL_PROBE ADD NO_SUCH_COLUMN INTEGER"), &error))
        << error.toStdString();
    SqlConnection connection(pool.get());
    // The same text is valid now that the column exists. Had the failed statement been kept, this
    // run would still meet the old refusal.
    EXPECT_TRUE(connection.exec(QStringLiteral("SELECT NO_SUCH_COLUMN FROM POOL_PROBE")))
        << connection.lastError().text().toStdString();
}

// wait_timeout is MariaDB's own.
class MariaDbPoolTest : public ConnectionPoolTest
{
};
// A suite of its own with a single driver. It inherits the fixture, but the tests of the base
// suite are not run again for it.
INSTANTIATE_TEST_SUITE_P(MariaDbOnly, MariaDbPoolTest, ::testing::Values(QStringLiteral("QMYSQL")),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(MariaDbPoolTest, IdleTimeoutIsRecovered)
{
    // The same loss is met in two ways: with -1 only a failing statement can find it, with the
    // default interval the check at borrowing does.
    for (const int validation : { -1, DatabaseConnectionPool::kDefaultValidationIntervalMsec }) {
        SCOPED_TRACE(validation);
        makePool(4, 30000, validation);
        {
            SqlConnection connection(pool.get());
            // Applies to this session alone, so the server ends it after one idle second. The
            // inner scope then gives the connection back to start the idle time.
            ASSERT_TRUE(connection.exec(QStringLiteral("SET SESSION wait_timeout = 1"), SqlConnection::Retry::Never));
        }
        // The server drops the idle session by itself.
        ASSERT_TRUE(waitUntil([&] { return database->sessionCount() == 0; }));
        QThread::msleep(200); // idle for longer than the check interval
        SqlConnection connection(pool.get());
        if (validation < 0) {
            // Found by the failing read, which runs again.
            EXPECT_TRUE(connection.exec(QStringLiteral("SELECT COUNT(*) FROM POOL_PROBE")))
                << connection.lastError().text().toStdString();
        } else {
            // Found by the check of the idle connection: the write goes through.
            EXPECT_TRUE(insertProbe(connection, 1, 1)) << connection.lastError().text().toStdString();
        }
    }
}

TEST_P(ConnectionPoolTest, UnreachableServerGivesNoConnection)
{
    LogCapture log(LogLevel::Trace);
    DatabaseSettings settings = database->settings(3);
    // Nothing should listen on a port that was just found free, so connecting fails although the
    // other settings are right.
    settings.port = TestSupport::freePort();
    // The prefix of its own keeps its names apart from those of the fixture's pool in Qt's
    // process-wide list.
    DatabaseConnectionPool unreachable(settings, QStringLiteral("down-"));
    SqlConnection connection(&unreachable);
    EXPECT_FALSE(connection.isValid());
    // A SqlConnection without a connection may still be used: exec reports failure.
    EXPECT_FALSE(connection.exec(QStringLiteral("SELECT 1")));
    // A failed opening must give back its place under the limit and, as checked at the end, its
    // name in Qt's list.
    EXPECT_EQ(unreachable.connectionCount(), 0);
    EXPECT_EQ(log.count(QStringLiteral("DatabaseConnectionPool: Unable to connect to the database. Last error: ")), 1)
        << log.text().toStdString();
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("down-1")));
}

// What a caller that must tell a refusal from a passing fault (an order to
// drop or to retry) learns from the watch of its thread: a statement the
// server refused, a transaction that meets a killed session, no connection
// free in time, a server out of reach.
TEST_P(ConnectionPoolTest, AFailureWatchTellsTheCauseOfTheFailuresOfItsThread)
{
    using DatabaseErrors::Cause;
    // One connection in total, so the session whose id is noted here is also the one used by the
    // blocks below. The short wait of 200 ms lets the test for a missing free connection end
    // quickly.
    makePool(1, 200, -1);
    qint64 before = -1;
    {
        SqlConnection connection(pool.get());
        before = sessionId(connection);
    }
    {
        // A watch reports what has failed since it was made, so each block makes its own before
        // the failure it looks at.
        const DatabaseErrors::FailureWatch watch;
        SqlConnection connection(pool.get());
        EXPECT_FALSE(connection.exec(QStringLiteral("SELECT * FROM NO_SUCH_TABLE"), SqlConnection::Retry::Never));
        connection.checkConnectionAfterFailure();
        EXPECT_FALSE(watch.connectionFailed()) << "a refused statement";
        EXPECT_EQ(watch.failure().cause, Cause::Other);
        // The detail begins with the server's own error code, which differs between the two
        // servers for the same missing table.
        EXPECT_TRUE(watch.failure().detail.startsWith(isMariaDb(GetParam()) ? QStringLiteral("1146: ")
                                                                            : QStringLiteral("42P01: ")))
            << qPrintable(watch.failure().detail);
    }
    {
        const DatabaseErrors::FailureWatch watch;
        EXPECT_EQ(watch.failure().cause, Cause::None) << "nothing since the watch was made";
        SqlConnection connection(pool.get());
        // 99999999999 does not fit a 32-bit INTEGER, whose largest value is 2147483647. The table
        // is fine and the value is not, so the cause is Content where the missing table gave
        // Other.
        EXPECT_FALSE(connection.exec(QStringLiteral("INSERT INTO POOL_PROBE (THREAD_NO, ITEM) VALUES (99999999999, 1)"),
                                     SqlConnection::Retry::Never));
        EXPECT_EQ(watch.failure().cause, Cause::Content) << qPrintable(watch.failure().detail);
    }
    ASSERT_TRUE(database->killSession(before));
    {
        const DatabaseErrors::FailureWatch watch;
        SqlConnection connection(pool.get());
        {
            SqlTransaction transaction(connection);
            // The loss may show when the transaction begins, at the insert or at the commit. The
            // test only asks that the chain as a whole fails.
            EXPECT_FALSE(transaction.isActive() && insertProbe(connection, 1, 1) && transaction.commit());
        }
        EXPECT_TRUE(watch.connectionFailed()) << "a killed session under a transaction";
        EXPECT_EQ(watch.failure().cause, Cause::Connection);
    }
    {
        SqlConnection held(pool.get()); // the only connection
        ASSERT_TRUE(held.isValid());
        // Runs on another thread with a watch of its own, since a watch sees only the failures of
        // its thread. The main thread holds the only connection until the join, so the wait has to
        // run out.
        std::thread other([this] {
            const DatabaseErrors::FailureWatch watch;
            SqlConnection none(pool.get());
            EXPECT_FALSE(none.isValid());
            EXPECT_EQ(watch.failure().cause, Cause::Resources) << "no connection free in time";
        });
        other.join();
    }
    DatabaseSettings settings = database->settings(3);
    settings.port = TestSupport::freePort();
    DatabaseConnectionPool unreachable(settings, QStringLiteral("down-"));
    const DatabaseErrors::FailureWatch watch;
    // Opening fails in the constructor already, so the watch has a cause before a statement is
    // run.
    SqlConnection connection(&unreachable);
    EXPECT_TRUE(watch.connectionFailed()) << "a server out of reach";
    EXPECT_EQ(watch.failure().cause, Cause::Connection);
}

// Needs no scratch database from a fixture: what is tested is how a process ends, so the work is
// done by a separate probe program and judged by its exit.
class PoolAtExitTest : public ::testing::TestWithParam<QString>
{
};

INSTANTIATE_TEST_SUITE_P(BothServers, PoolAtExitTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(PoolAtExitTest, AThreadEndingAfterQtsSqlRegistryLeavesItsConnectionsAlone)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(POOL_EXIT_PROBE), { GetParam() });
    ASSERT_TRUE(probe.waitForFinished(120000));
    // A crash at exit, such as an abort, shows as an abnormal exit status even if the probe's own
    // work succeeded.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << probe.readAll().toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAll().toStdString();
}

// The thread ends while the process exits, right after what came with the
// pool's first connection: its kept statement is closed with its connection,
// results and all (a sanitizer build reports what it leaks).
TEST_P(PoolAtExitTest, AThreadEndingRightAfterThePoolsFirstStaticsClosesItsConnectionsWhole)
{
    TestSupport::TestDatabase database(GetParam());
    ASSERT_TRUE(database.isValid()) << qPrintable(database.errorText());
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    // Starts from the current environment, so the probe keeps settings such as library paths. The
    // password travels here and so stays out of the argument list.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PACS_PROBE_DATABASE_PASSWORD"), database.password());
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(POOL_EXIT_PROBE),
                { QStringLiteral("early"), GetParam(), database.name(), database.host(), QString::number(database.port()),
                  database.user() });
    ASSERT_TRUE(probe.waitForFinished(120000));
    // Read once into a string, because reading empties the buffer and both checks below want to
    // show the output.
    const QString output = QString::fromUtf8(probe.readAll());
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << qPrintable(output);
    EXPECT_EQ(probe.exitCode(), 0) << qPrintable(output);
}

TEST(ConnectionLostErrors, ByDriverAndCode)
{
    // No row is both lost and a statement error. Rows with neither, such as 2014 or 53300, leave
    // open whether the connection still works. Codes count per driver, so 2006 means nothing for
    // QPSQL, and where PostgreSQL gives no code the text decides.
    const struct
    {
        const char *driver;
        const char *code;
        const char *text;
        bool lost;
        bool statement; // the statement's own error: no probe of the connection
    } cases[] = {
        { "QMYSQL", "2006", "MySQL server has gone away", true, false },
        { "QMYSQL", "2013", "Lost connection to server during query", true, false },
        { "QMYSQL", "4031", "The client was disconnected by the server because of inactivity", true, false },
        { "QMYSQL", "1927", "Connection was killed", true, false },
        { "QMYSQL", "1053", "Server shutdown in progress", true, false },
        { "QMYSQL", "2002", "Can't connect to local server", true, false },
        { "QMYSQL", "2014", "Commands out of sync", false, false },
        { "QMYSQL", "1064", "You have an error in your SQL syntax", false, true },
        { "QMYSQL", "1146", "Table doesn't exist", false, true },
        { "QMYSQL", "1451", "Cannot delete or update a parent row: a foreign key constraint fails", false, true },
        { "QMYSQL", "1452", "Cannot add or update a child row: a foreign key constraint fails", false, true },
        { "QMYSQL", "1213", "Deadlock found when trying to get lock", false, true },
        { "QPSQL", "2006", "", false, false },
        { "QPSQL", "57P01", "terminating connection due to administrator command", true, false },
        { "QPSQL", "57014", "canceling statement due to statement timeout", false, true },
        { "QPSQL", "25P03", "terminating connection due to idle-in-transaction timeout", true, false },
        { "QPSQL", "08006", "connection failure", true, false },
        { "QPSQL", "53300", "too many connections", false, false },
        { "QPSQL", "", "server closed the connection unexpectedly", true, false },
        { "QPSQL", "", "no connection to the server", true, false },
        { "QPSQL", "42P01", "relation \"version\" does not exist", false, true },
        { "QPSQL", "23503", "violates foreign key constraint", false, true },
        { "QPSQL", "23505", "duplicate key value violates unique constraint", false, true },
        { "QPSQL", "40P01", "deadlock detected", false, true },
        { "QPSQL", "", "some other failure", false, false },
    };
    for (const auto &c : cases) {
        // The error type is StatementError in each row, even for lost connections, so the result
        // has to come from the code or the text.
        const QSqlError error(QString(), QString::fromLatin1(c.text), QSqlError::StatementError,
                              QString::fromLatin1(c.code));
        EXPECT_EQ(DatabaseConnectionPool::isConnectionLostError(QString::fromLatin1(c.driver), error), c.lost)
            << c.driver << " " << c.code << " " << c.text;
        EXPECT_EQ(DatabaseConnectionPool::isStatementError(QString::fromLatin1(c.driver), error), c.statement)
            << c.driver << " " << c.code << " " << c.text;
    }
    // An empty error means that nothing failed, so it must not count as a loss.
    EXPECT_FALSE(DatabaseConnectionPool::isConnectionLostError(QStringLiteral("QMYSQL"), QSqlError()));
}

TEST(PreparedStatementCache, KeepsTheMostRecentlyUsedStatementsUpToItsCapacity)
{
    PreparedStatementCache cache(2);
    // The queries have no usable database behind them. The cache is only asked which pointer it
    // holds for a text, so no server is needed.
    auto first = std::make_shared<QSqlQuery>(QSqlDatabase());
    auto second = std::make_shared<QSqlQuery>(QSqlDatabase());
    auto third = std::make_shared<QSqlQuery>(QSqlDatabase());
    cache.insert(QStringLiteral("A"), first);
    cache.insert(QStringLiteral("B"), second);
    EXPECT_EQ(cache.find(QStringLiteral("A")), first); // A is now the more recent
    // The cache is full with A and B. Because A was looked up last, B is the one to go; without
    // that lookup A would have been dropped.
    cache.insert(QStringLiteral("C"), third);
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(cache.find(QStringLiteral("B")), nullptr);
    EXPECT_EQ(cache.find(QStringLiteral("A")), first);
    EXPECT_EQ(cache.find(QStringLiteral("C")), third);
    // Replacing an entry must not push out another one: the size stays 2 and A can still be
    // removed by its text below.
    cache.insert(QStringLiteral("C"), second); // the same text again replaces it
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(cache.find(QStringLiteral("C")), second);
    cache.remove(QStringLiteral("A"));
    EXPECT_EQ(cache.find(QStringLiteral("A")), nullptr);
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    // A capacity of 0 switches the cache off: inserting is allowed but nothing is kept.
    PreparedStatementCache none(0);
    none.insert(QStringLiteral("A"), first);
    EXPECT_EQ(none.size(), 0);
}

TEST(ReadOnlyStatements, OnlySelectAndShowRunTwice)
{
    // The first word decides, after leading blanks and brackets and in either case. The WITH
    // statement ends in a SELECT but deletes rows, so running it twice could do harm, and it must
    // count as writing. An empty text is not read-only either.
    const struct
    {
        const char *statement;
        bool readOnly;
    } cases[] = {
        { "SELECT 1", true },
        { "  select * from X", true },
        { "\n(SELECT 1) UNION (SELECT 2)", true },
        { "SHOW TABLES", true },
        { "INSERT INTO X VALUES (1)", false },
        { "UPDATE X SET A = 1", false },
        { "DELETE FROM X", false },
        { "WITH d AS (DELETE FROM X RETURNING *) SELECT * FROM d", false },
        { "", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(SqlConnection::isReadOnlyStatement(QString::fromLatin1(c.statement)), c.readOnly) << c.statement;
}
