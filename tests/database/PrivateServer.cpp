/*
 * Runs a throwaway PostgreSQL or MariaDB server by driving the command-line tools of each through
 * QProcess. setUp() has to come first: it picks the port, fills the data folder, calls start() and
 * creates the account that login() hands out. After that stop() and start() may alternate, because
 * port and data folder stay the same. The running flag links the two, and a failed command leaves
 * its output in errorText. PostgreSQL is launched by pg_ctl and lives on by itself, while mariadbd
 * is a direct child held in a member.
 */
#include "tests/database/PrivateServer.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace DatabaseTest {

namespace {

// Only initdb and pg_ctl are called by full path; psql and the MariaDB tools are looked up in
// PATH.
const QString kPostgresBin = QStringLiteral("/usr/lib/postgresql/15/bin/");
const QString kUser = QStringLiteral("pacs_private");
const QString kPassword = QStringLiteral("pacs_private_pw");

} // namespace

PrivateServer::PrivateServer(const QString &driver, Durability durability)
    : postgreSql(!isMariaDb(driver)), durability(durability)
{
}

// The stop has to come before the members go: dir deletes the data folder when it is destroyed,
// and a PostgreSQL server, being no child of this process, would run on without its files.
PrivateServer::~PrivateServer()
{
    stop();
}

QString PrivateServer::dataDir() const
{
    return dir.filePath(QStringLiteral("data"));
}

QString PrivateServer::temporaryDir() const
{
    return dir.filePath(QStringLiteral("tmp"));
}

QString PrivateServer::socketPath() const
{
    // PostgreSQL takes a folder for its sockets, and psql accepts the same folder as its host,
    // whereas MariaDB wants the socket file itself.
    return postgreSql ? dir.path() : dir.filePath(QStringLiteral("mysqld.sock"));
}

ServerLogin PrivateServer::login() const
{
    // The port is 0 until setUp() has chosen one, so a login taken earlier leads nowhere.
    return { QStringLiteral("127.0.0.1"), port, kUser, kPassword };
}

// Succeeds only on a normal exit with code 0 within three minutes. A program that cannot be
// started fails here too, with the reason from errorString(). The limit lies above the 120 seconds
// given to pg_ctl, so that pg_ctl can report its own timeout first.
bool PrivateServer::run(const QString &program, const QStringList &arguments, const QString &input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!input.isEmpty()) {
        process.write(input.toUtf8());
        // The client reads statements until its input ends; left open, it would wait for more
        // until the time limit.
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        errorText = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromUtf8(process.readAll()) + process.errorString();
        return false;
    }
    return true;
}

bool PrivateServer::setUp()
{
    if (::geteuid() != 0) {
        errorText = QStringLiteral("a private server needs root");
        return false;
    }
    if (!dir.isValid())
        return false;
    // Chosen once and not in start(), so logins handed out earlier still fit after a restart.
    port = TestSupport::freePort();
    if (postgreSql) {
        const QString asPostgres = QStringLiteral("runuser");
        // QTemporaryDir opens the folder to its owner alone, and both initdb and the server run as
        // postgres.
        if (!run(QStringLiteral("chown"), { QStringLiteral("postgres:postgres"), dir.path() }))
            return false;
        // Trust on the socket lets administer() in without a password, while logins over TCP have
        // to prove theirs.
        if (!run(asPostgres,
                 { QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), kPostgresBin + "initdb",
                   QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QStringLiteral("postgres"),
                   QStringLiteral("--auth-local=trust"), QStringLiteral("--auth-host=scram-sha-256"),
                   QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8") }))
            return false;
        if (!start())
            return false;
        // CREATEDB allows this login to make databases without being a superuser.
        return administer(QStringLiteral("CREATE ROLE %1 LOGIN CREATEDB PASSWORD '%2'").arg(kUser, kPassword));
    }
    // Temporary files of its own: instances set up side by side in the shared
    // /tmp have failed on each other's temporary tables.
    if (!QDir().mkpath(temporaryDir())) {
        errorText = QStringLiteral("cannot make ") + temporaryDir();
        return false;
    }
    // Socket authentication ties the database's root to the system's root, which is how the later
    // client calls get in without a password.
    if (!run(QStringLiteral("mariadb-install-db"),
             { QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + dataDir(), QStringLiteral("--user=root"),
               QStringLiteral("--auth-root-authentication-method=socket"), QStringLiteral("--skip-test-db"),
               QStringLiteral("--tmpdir=") + temporaryDir() }))
        return false;
    if (!start())
        return false;
    return administer(QStringLiteral("CREATE USER '%1'@'127.0.0.1' IDENTIFIED BY '%2';"
                                     "GRANT ALL PRIVILEGES ON *.* TO '%1'@'127.0.0.1';")
                          .arg(kUser, kPassword));
}

bool PrivateServer::administer(const QString &statements)
{
    // psql gets the statements as an argument, the mariadb client on its standard input. The
    // options -X and --no-defaults keep client configuration files from changing the outcome.
    if (postgreSql) {
        return run(QStringLiteral("runuser"),
                   { QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), QStringLiteral("psql"),
                     QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                     QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), socketPath(), QStringLiteral("-p"),
                     QString::number(port), QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-c"),
                     statements, QStringLiteral("postgres") });
    }
    return run(QStringLiteral("mariadb"),
               { QStringLiteral("--no-defaults"), QStringLiteral("-S"), socketPath(), QStringLiteral("-u"),
                 QStringLiteral("root") },
               statements);
}

bool PrivateServer::start()
{
    if (postgreSql) {
        running = run(
            QStringLiteral("runuser"),
            { QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), kPostgresBin + "pg_ctl",
              QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), dir.filePath(QStringLiteral("server.log")),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("120"), QStringLiteral("start"),
              QStringLiteral("-o"),
              QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1%3")
                  .arg(port)
                  .arg(socketPath(), durability == Durability::Fast ? QStringLiteral(" -c fsync=off") : QString()) });
        return running;
    }
    mariadb = std::make_unique<QProcess>();
    mariadb->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output from before a restart.
    mariadb->setStandardOutputFile(dir.filePath(QStringLiteral("mariadbd.out")), QIODevice::Append);
    // A flush setting of 1 writes the log to disk at each commit; 0 leaves that to a background
    // flush about once a second.
    QStringList arguments { QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
                            QStringLiteral("--datadir=") + dataDir(), QStringLiteral("--socket=") + socketPath(),
                            QStringLiteral("--port=%1").arg(port), QStringLiteral("--bind-address=127.0.0.1"),
                            QStringLiteral("--pid-file=") + dir.filePath(QStringLiteral("mysqld.pid")),
                            QStringLiteral("--log-error=") + dir.filePath(QStringLiteral("error.log")),
                            QStringLiteral("--skip-log-bin"), QStringLiteral("--tmpdir=") + temporaryDir(),
                            QStringLiteral("--innodb-flush-log-at-trx-commit=%1")
                                .arg(durability == Durability::Fast ? 0 : 1) };
    // Test instances are kept small; production ones have the server's own buffer pool.
    if (durability == Durability::Fast)
        arguments << QStringLiteral("--innodb-buffer-pool-size=32M");
    mariadb->start(QStringLiteral("mariadbd"), arguments);
    if (!mariadb->waitForStarted()) {
        errorText = mariadb->errorString();
        return false;
    }
    // A started process does not take connections yet, so it is pinged over the socket until it
    // answers.
    running = waitUntil(
        [this] {
            QProcess ping;
            ping.start(QStringLiteral("mariadb-admin"),
                       { QStringLiteral("--no-defaults"), QStringLiteral("-S"), socketPath(), QStringLiteral("-u"),
                         QStringLiteral("root"), QStringLiteral("ping") });
            return ping.waitForFinished() && ping.exitCode() == 0;
        },
        120000);
    if (!running)
        errorText = QStringLiteral("mariadbd did not answer");
    return running;
}

bool PrivateServer::stop()
{
    if (!running)
        return true;
    // Cleared before the attempt, so the destructor does not try a second time after an explicit
    // stop().
    running = false;
    if (postgreSql) {
        // Fast mode disconnects open sessions instead of waiting for them, so idle pooled
        // connections do not hold up the stop.
        return run(QStringLiteral("runuser"),
                   { QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), kPostgresBin + "pg_ctl",
                     QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("fast"),
                     QStringLiteral("-w"), QStringLiteral("stop") });
    }
    run(QStringLiteral("mariadb-admin"),
        { QStringLiteral("--no-defaults"), QStringLiteral("-S"), socketPath(), QStringLiteral("-u"),
          QStringLiteral("root"), QStringLiteral("shutdown") });
    // The end of mariadbd itself is what counts, not the exit code of the shutdown command: port
    // and data folder must be free before start() uses them again.
    if (!mariadb->waitForFinished(120000)) {
        mariadb->kill();
        mariadb->waitForFinished();
    }
    return true;
}

} // namespace DatabaseTest
