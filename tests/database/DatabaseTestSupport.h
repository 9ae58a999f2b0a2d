#pragma once

#include "database/DatabaseSettings.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace DatabaseTest {

enum class Dialect { PostgreSql, MariaDb };

QString dialectName(Dialect dialect);
// Names the instances of a test parametrised by dialect.
inline std::string dialectParamName(const ::testing::TestParamInfo<Dialect> &info)
{
    return dialectName(info.param).toStdString();
}
QString driverOf(Dialect dialect);

// Login of the shared test server of a dialect (scripts/test-services).
struct ServerLogin
{
    QString host;
    int port = 0;
    QString user;
    QString password;
};
ServerLogin sharedServer(Dialect dialect);

// A database of its own on a test server, with a unique name, optionally
// with the schema installed by the server's command-line client; dropped
// when the object goes.
class ScratchDatabase
{
public:
    ScratchDatabase(Dialect dialect, const ServerLogin &login, bool installSchema = true);
    explicit ScratchDatabase(Dialect dialect, bool installSchema = true)
        : ScratchDatabase(dialect, sharedServer(dialect), installSchema)
    {
    }
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase &) = delete;
    ScratchDatabase &operator=(const ScratchDatabase &) = delete;

    bool isReady() const { return ready; }
    QString error() const { return errorText; }
    const QString &name() const { return databaseName; }
    Dialect dialect() const { return dialectValue; }

    DatabaseSettings settings(int maxConnections) const;

    // Statements on the scratch database over a connection of the test's
    // own, outside any pool (use from the thread that created the object).
    bool exec(const QString &statement, QString *error = nullptr);
    QVariant scalar(const QString &statement);
    // Server sessions connected to the scratch database, the admin one not
    // counted.
    int sessionCount();
    // Ends a server session as an administrator would.
    bool killSession(qint64 sessionId);

private:
    bool runOnServer(const QString &statement);
    bool runAdmin(QSqlQuery &query, const QString &statement);
    bool installSchemaFile();
    QSqlDatabase adminConnection();

    Dialect dialectValue;
    ServerLogin login;
    QString databaseName;
    QString adminName;
    bool ready = false;
    QString errorText;
};

// The session id of the server connection behind a pooled connection
// statement text: "SELECT pg_backend_pid()" or "SELECT CONNECTION_ID()".
QString sessionIdStatement(Dialect dialect);

// Polls until the condition holds or the time is up (no timing asserted).
bool waitUntil(const std::function<bool()> &condition, int timeoutMsec = 20000);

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
