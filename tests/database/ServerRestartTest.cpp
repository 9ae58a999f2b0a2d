/*
 * Checks that a connection pool survives a restart of its database server. Four threads first get
 * a connection each, then the server is stopped and started under them, and each thread's next
 * statement has to succeed. A private server is used because the test stops it; the table made
 * beforehand serves to count what was really written.
 */
#include "core/Logger.h"
#include "database/DatabaseConnectionPool.h"
#include "database/SqlConnection.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace DatabaseTest;

namespace {

// The parameter is the driver name, so the test runs once for each server type.
class ServerRestartTest : public ::testing::TestWithParam<QString>
{
};

} // namespace

INSTANTIATE_TEST_SUITE_P(BothServers, ServerRestartTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(ServerRestartTest, EveryThreadRecoversAfterTheServerRestarts)
{
    PrivateServer server(GetParam());
    // Skipped and not failed, as setUp() needs root and installed server programs.
    if (!server.setUp())
        GTEST_SKIP() << "no private server: " << server.error().toStdString();
    ScratchDatabase database(GetParam(), server.login(), false);
    ASSERT_TRUE(database.isReady()) << database.error().toStdString();
    ASSERT_TRUE(database.exec(QStringLiteral("CREATE TABLE RESTART_PROBE (ITEM INTEGER)")));

    LogCapture log(LogLevel::Info);
    DatabaseConnectionPool pool(database.settings(8), QStringLiteral("restart-"));
    constexpr int workerCount = 4;
    // Declared after the pool, so the threads are joined before the pool is destroyed.
    Worker workers[workerCount];
    for (Worker &worker : workers)
        worker.run([&] { EXPECT_TRUE(SqlConnection(&pool).exec(QStringLiteral("SELECT 1"))); });
    // run() waits for its job, so the jobs never overlap; four connections mean that each thread
    // kept its own.
    EXPECT_EQ(pool.connectionCount(), workerCount);

    ASSERT_TRUE(server.stop()) << server.error().toStdString();
    // While the server is down a statement fails, and nothing hangs.
    workers[0].run([&] {
        SqlConnection connection(&pool);
        // Getting no connection and getting one whose statement fails are both accepted.
        EXPECT_FALSE(connection.isValid() && connection.exec(QStringLiteral("SELECT 1")));
    });
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    // The first statement of each thread after the restart works: reads run
    // again on a reopened connection, and the others check theirs first.
    bool results[workerCount] = {};
    for (int i = 0; i < workerCount; ++i) {
        workers[i].run([&, i] {
            SqlConnection connection(&pool);
            if (i % 2 == 0) {
                results[i] = connection.exec(QStringLiteral("SELECT COUNT(*) FROM RESTART_PROBE"));
            } else {
                // An insert sent twice could leave two rows, hence Retry::Never.
                connection.prepare(QStringLiteral("INSERT INTO RESTART_PROBE (ITEM) VALUES (?)"));
                connection.addBindValue(i);
                results[i] = connection.exec(SqlConnection::Retry::Never);
            }
        });
    }
    for (int i = 0; i < workerCount; ++i)
        EXPECT_TRUE(results[i]) << "thread " << i << "\n" << log.text().toStdString();
    // Threads 1 and 3 insert, so exactly 2 rows are expected; a third would mean a repeated
    // insert.
    EXPECT_EQ(database.scalar(QStringLiteral("SELECT COUNT(*) FROM RESTART_PROBE")).toInt(), workerCount / 2);
    EXPECT_LE(pool.connectionCount(), 8);
    EXPECT_GE(log.count(QStringLiteral("Successfully reconnected to the database")), 1);
}
