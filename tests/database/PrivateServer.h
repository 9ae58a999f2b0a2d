#pragma once

#include "tests/database/DatabaseTestSupport.h"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace DatabaseTest {

// A PostgreSQL or MariaDB server of the test's own, in a temporary folder and
// on a free port, that the test may stop and start again. It never touches
// the shared test servers. Needs root (PostgreSQL runs as user postgres).
class PrivateServer
{
public:
    // durable: flushes as a production server does (fsync, flushed commits),
    // for benches; tests leave them off.
    explicit PrivateServer(const QString &driver, bool durable = false);
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    // Creates the data folder, starts the server and creates the login.
    bool setUp();
    bool start();
    bool stop();

    ServerLogin login() const;
    QString error() const { return errorText; }

private:
    bool run(const QString &program, const QStringList &arguments, const QString &input = QString());
    QString dataDir() const;
    QString socketPath() const;

    bool postgreSql;
    bool durable;
    QTemporaryDir dir;
    int port = 0;
    std::unique_ptr<QProcess> mariadb;
    bool running = false;
    QString errorText;
};

} // namespace DatabaseTest
