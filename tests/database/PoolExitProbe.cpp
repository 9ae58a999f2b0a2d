// A process whose thread, holding a pooled connection, ends while the process
// exits, after Qt's registry of SQL connections is gone: it must exit cleanly.
//
//   pool_exit_probe QPSQL|QMYSQL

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
            thread.join();
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Built before Qt's SQL registry, so destroyed after it.
    static LateThread late;
    QCoreApplication application(argc, argv);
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
