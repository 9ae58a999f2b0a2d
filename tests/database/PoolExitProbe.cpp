// A process whose thread, holding a pooled connection with a kept statement,
// ends while the process exits: it must exit cleanly and leak nothing.
//
//   pool_exit_probe QPSQL|QMYSQL
//       The thread ends after Qt's registry of SQL connections is gone.
//   pool_exit_probe early QPSQL|QMYSQL NAME HOST PORT USER
//       (the password in PACS_PROBE_DATABASE_PASSWORD) The thread ends at
//       the first point where it can: just after the statics that came with
//       the pool's first connection go. The database is made by the caller,
//       so that the pool opens the process's first connection.

#include "database/DatabaseConnectionPool.h"
#include "database/SqlConnection.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <QCoreApplication>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// A thread that uses the pool, then waits until this object is destroyed.
struct LateThread
{
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool used = false;
    bool done = false;
    bool end = false;

    void start(DatabaseConnectionPool *pool)
    {
        thread = std::thread([this, pool] {
            bool ok = false;
            {
                SqlConnection connection(pool);
                ok = connection.exec(QStringLiteral("SELECT 1"));
            }
            std::unique_lock<std::mutex> lock(mutex);
            used = ok;
            done = true;
            changed.notify_all();
            changed.wait(lock, [this] { return end; });
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return done; });
    }

    ~LateThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            end = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join(); // waits for its thread-local objects' ends too
    }
};

int runEarly(char **argv)
{
    DatabaseSettings settings;
    settings.driver = QString::fromLatin1(argv[2]);
    settings.name = QString::fromLatin1(argv[3]);
    settings.address = QString::fromLatin1(argv[4]);
    settings.port = QByteArray(argv[5]).toInt();
    settings.user = QString::fromLatin1(argv[6]);
    settings.password = qEnvironmentVariable("PACS_PROBE_DATABASE_PASSWORD");
    settings.maxConnections = 2;
    auto *pool = new DatabaseConnectionPool(settings, QStringLiteral("exit_"));
    // The first connection, with nothing run on it: Qt's SQL statics and
    // the pool's own are made now, so the thread below ends before they go.
    ConnectionHandle first = pool->acquire();
    if (!first)
        return 4;
    pool->release(std::move(first), QSqlError());
    static LateThread early;
    early.start(pool);
    return early.used ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Built before Qt's SQL registry, so destroyed after it.
    static LateThread late;
    QCoreApplication application(argc, argv);
    if (argc >= 7 && qstrcmp(argv[1], "early") == 0)
        return runEarly(argv);
    if (argc < 2)
        return 3;
    TestSupport::TestDatabase database(QString::fromLatin1(argv[1]));
    if (!database.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(database.errorText()));
        return 4;
    }
    // Never freed, as the server's own pool.
    auto *pool = new DatabaseConnectionPool(DatabaseTest::settingsOf(database, 2), QStringLiteral("exit_"));
    late.start(pool);
    return late.used ? 0 : 2;
}
