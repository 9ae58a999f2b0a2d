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
    // Fast: commits not flushed to disk (tests). Production: flushed as a
    // production server does (benches).
    enum class Durability { Fast, Production };

    explicit PrivateServer(const QString &driver, Durability durability = Durability::Fast);
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    // Creates the data folder, starts the server and creates the login.
    bool setUp();
    bool start();
    bool stop();

    // Runs statements as the server's administrator (root over the socket on
    // MariaDB, postgres on PostgreSQL's database "postgres").
    bool administer(const QString &statements);

    ServerLogin login() const;
    QString error() const { return errorText; }

private:
    bool run(const QString &program, const QStringList &arguments, const QString &input = QString());
    QString dataDir() const;
    QString temporaryDir() const;
    QString socketPath() const;

    bool postgreSql;
    Durability durability;
    QTemporaryDir dir;
    int port = 0;
    std::unique_ptr<QProcess> mariadb;
    bool running = false;
    QString errorText;
};

} // namespace DatabaseTest
