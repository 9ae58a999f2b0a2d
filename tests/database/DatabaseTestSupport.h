#pragma once

#include "database/DatabaseSettings.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace DatabaseTest {

// Tests run over both drivers, "QPSQL" and "QMYSQL", with the names and
// values of TestSupport::TestDatabase.
bool isMariaDb(const QString &driver);

// Login of a database server.
struct ServerLogin
{
    QString host;
    int port = 0;
    QString user;
    QString password;
};

// A fresh database (TestSupport::TestDatabase) on the shared test server of a
// driver, or on another server given by its login, with what the pool tests
// need besides: settings for a pool, statements over the test's own
// connection, and the server's sessions on the database.
// Pool settings that reach the test database (another port: a server that is not there).
DatabaseSettings settingsOf(const TestSupport::TestDatabase &database, int maxConnections, int port = -1);

class ScratchDatabase
{
public:
    explicit ScratchDatabase(const QString &driver, bool installSchema = true);
    ScratchDatabase(const QString &driver, const ServerLogin &login, bool installSchema);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase &) = delete;
    ScratchDatabase &operator=(const ScratchDatabase &) = delete;

    bool isReady() const { return database->isValid(); }
    QString error() const { return database->errorText(); }
    QString name() const { return database->name(); }
    bool isMariaDb() const { return !database->isPostgreSql(); }

    DatabaseSettings settings(int maxConnections) const;
    // The [database] section of a server configuration that uses it.
    QString configurationSection(int maxConnections = 10) const { return database->configurationSection(maxConnections); }

    // Statements over the test's own connection (use from the thread that
    // created the object). The connection is reopened once when a server
    // restart cut it.
    bool exec(const QString &statement, QString *error = nullptr);
    QVariant scalar(const QString &statement);
    // Server sessions connected to the database, the test's own not counted.
    int sessionCount();
    // Ends a server session as an administrator would, and waits until the
    // server has let it go.
    bool killSession(qint64 sessionId);

private:
    bool run(QSqlQuery &query, const QString &statement);

    std::unique_ptr<TestSupport::TestDatabase> database;
};

// The statement that gives the server's id of the session it runs in.
QString sessionIdStatement(const QString &driver);

// The tests' one wait for another thread or process, by the clock.
using TestSupport::waitUntil;

// Runs jobs one after the other on a thread of its own that stays alive in
// between, so that a test can let several threads hold idle connections.
class Worker
{
public:
    Worker() : thread([this] { loop(); }) { }
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs the job on the worker's thread and waits for it.
    void run(const std::function<void()> &job)
    {
        std::unique_lock<std::mutex> lock(mutex);
        pending = job;
        wake.notify_all();
        wake.wait(lock, [this] { return !pending; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || pending; });
            if (!pending)
                return;
            lock.unlock();
            pending();
            lock.lock();
            pending = nullptr;
            wake.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> pending;
    bool stopping = false;
    std::thread thread;
};

// Sends the log to a file of its own at the given level while it lives.
class LogCapture
{
public:
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QString text() const;
    int count(const QString &fragment) const { return text().count(fragment); }

private:
    QTemporaryDir dir;
    int previousLevel;
};

} // namespace DatabaseTest
