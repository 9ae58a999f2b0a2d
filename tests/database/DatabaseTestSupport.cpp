#include "tests/database/DatabaseTestSupport.h"

#include "core/Logger.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <atomic>

namespace DatabaseTest {

QString dialectName(Dialect dialect)
{
    return dialect == Dialect::PostgreSql ? QStringLiteral("PostgreSql") : QStringLiteral("MariaDb");
}

QString driverOf(Dialect dialect)
{
    return QLatin1String(dialect == Dialect::PostgreSql ? DatabaseSettings::kPostgreSqlDriver
                                                        : DatabaseSettings::kMySqlDriver);
}

ServerLogin sharedServer(Dialect dialect)
{
    const QString prefix
        = dialect == Dialect::PostgreSql ? QStringLiteral("PACS_TEST_PG_") : QStringLiteral("PACS_TEST_MYSQL_");
    ServerLogin login;
    login.host = TestSupport::serviceSetting(prefix + QStringLiteral("HOST"));
    login.port = TestSupport::serviceSetting(prefix + QStringLiteral("PORT")).toInt();
    login.user = TestSupport::serviceSetting(prefix + QStringLiteral("USER"));
    login.password = TestSupport::serviceSetting(prefix + QStringLiteral("PASSWORD"));
    return login;
}

QString sessionIdStatement(Dialect dialect)
{
    return dialect == Dialect::PostgreSql ? QStringLiteral("SELECT pg_backend_pid()")
                                          : QStringLiteral("SELECT CONNECTION_ID()");
}

namespace {

QString uniqueDatabaseName()
{
    static std::atomic<int> counter { 0 };
    return QStringLiteral("pacs_dbt_%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
}

} // namespace

ScratchDatabase::ScratchDatabase(Dialect dialect, const ServerLogin &login, bool installSchema)
    : dialectValue(dialect), login(login), databaseName(uniqueDatabaseName())
{
    adminName = QStringLiteral("admin_") + databaseName;
    const QString create = dialect == Dialect::PostgreSql
        ? QStringLiteral("CREATE DATABASE %1").arg(databaseName)
        : QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci").arg(databaseName);
    if (!runOnServer(create))
        return;
    if (installSchema && !installSchemaFile())
        return;
    ready = adminConnection().isOpen();
    if (!ready)
        errorText = adminConnection().lastError().text();
}

ScratchDatabase::~ScratchDatabase()
{
    if (QSqlDatabase::contains(adminName)) {
        QSqlDatabase::database(adminName, false).close();
        QSqlDatabase::removeDatabase(adminName);
    }
    runOnServer(dialectValue == Dialect::PostgreSql
                    ? QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(databaseName)
                    : QStringLiteral("DROP DATABASE IF EXISTS %1").arg(databaseName));
}

// A statement outside the scratch database (create, drop).
bool ScratchDatabase::runOnServer(const QString &statement)
{
    const QString name = QStringLiteral("server_") + databaseName;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driverOf(dialectValue), name);
        db.setHostName(login.host);
        db.setPort(login.port);
        db.setUserName(login.user);
        db.setPassword(login.password);
        db.setDatabaseName(dialectValue == Dialect::PostgreSql ? QStringLiteral("postgres") : QString());
        if (db.open()) {
            QSqlQuery query(db);
            ok = query.exec(statement);
            if (!ok)
                errorText = query.lastError().text();
        } else {
            errorText = db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

bool ScratchDatabase::installSchemaFile()
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList arguments;
    if (dialectValue == Dialect::PostgreSql) {
        env.insert(QStringLiteral("PGPASSWORD"), login.password);
        arguments << QStringLiteral("-X") << QStringLiteral("-q") << QStringLiteral("-v")
                  << QStringLiteral("ON_ERROR_STOP=1") << QStringLiteral("-h") << login.host << QStringLiteral("-p")
                  << QString::number(login.port) << QStringLiteral("-U") << login.user << QStringLiteral("-f")
                  << TestSupport::sourceDir() + QStringLiteral("/database/schema/postgresql.sql") << databaseName;
        client.setProgram(QStringLiteral("psql"));
    } else {
        env.insert(QStringLiteral("MYSQL_PWD"), login.password);
        arguments << QStringLiteral("--no-defaults") << QStringLiteral("-h") << login.host << QStringLiteral("-P")
                  << QString::number(login.port) << QStringLiteral("-u") << login.user << databaseName;
        client.setStandardInputFile(TestSupport::sourceDir() + QStringLiteral("/database/schema/mysql.sql"));
        client.setProgram(QStringLiteral("mariadb"));
    }
    client.setArguments(arguments);
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start();
    if (!client.waitForFinished(120000) || client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
        errorText = QStringLiteral("schema installation failed: ") + QString::fromUtf8(client.readAll());
        return false;
    }
    return true;
}

QSqlDatabase ScratchDatabase::adminConnection()
{
    if (QSqlDatabase::contains(adminName))
        return QSqlDatabase::database(adminName);
    QSqlDatabase db = QSqlDatabase::addDatabase(driverOf(dialectValue), adminName);
    db.setHostName(login.host);
    db.setPort(login.port);
    db.setUserName(login.user);
    db.setPassword(login.password);
    db.setDatabaseName(databaseName);
    db.open();
    return db;
}

DatabaseSettings ScratchDatabase::settings(int maxConnections) const
{
    DatabaseSettings settings;
    settings.driver = driverOf(dialectValue);
    settings.name = databaseName;
    settings.address = login.host;
    settings.port = login.port;
    settings.user = login.user;
    settings.password = login.password;
    settings.maxConnections = maxConnections;
    return settings;
}

// The test's own connection may be cut too (a server restart): it is
// reopened once when it no longer answers.
bool ScratchDatabase::runAdmin(QSqlQuery &query, const QString &statement)
{
    if (query.exec(statement))
        return true;
    QSqlDatabase db = QSqlDatabase::database(adminName, false);
    if (db.isOpen() && QSqlQuery(db).exec(QStringLiteral("SELECT 1")))
        return false;
    db.close();
    if (!db.open())
        return false;
    query = QSqlQuery(db);
    return query.exec(statement);
}

bool ScratchDatabase::exec(const QString &statement, QString *error)
{
    QSqlQuery query(adminConnection());
    const bool ok = runAdmin(query, statement);
    if (!ok && error)
        *error = query.lastError().text();
    return ok;
}

QVariant ScratchDatabase::scalar(const QString &statement)
{
    QSqlQuery query(adminConnection());
    if (!runAdmin(query, statement) || !query.next())
        return QVariant();
    return query.value(0);
}

int ScratchDatabase::sessionCount()
{
    const QString statement = dialectValue == Dialect::PostgreSql
        ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '%1' AND pid <> pg_backend_pid()")
        : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%1' AND ID <> "
                         "CONNECTION_ID()");
    return scalar(statement.arg(databaseName)).toInt();
}

bool ScratchDatabase::killSession(qint64 sessionId)
{
    if (dialectValue == Dialect::PostgreSql) {
        if (!scalar(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(sessionId)).toBool())
            return false;
        return waitUntil([&] {
            return scalar(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = %1").arg(sessionId)).toInt()
                == 0;
        });
    }
    if (!exec(QStringLiteral("KILL CONNECTION %1").arg(sessionId)))
        return false;
    return waitUntil([&] {
        return scalar(
                   QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(sessionId))
                   .toInt()
            == 0;
    });
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMsec)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMsec)
            return false;
        QThread::msleep(20);
    }
    return true;
}

LogCapture::LogCapture(int level)
{
    Logger::installMessageHandler();
    previousLevel = Logger::currentLogLevel();
    Logger::setCurrentLogLevel(level);
    Logger::openLogFile(dir.filePath(QStringLiteral("db_%1.log")), QStringLiteral("yyyyMMdd-hhmmss-zzz"));
}

LogCapture::~LogCapture()
{
    Logger::closeLogFile();
    Logger::setCurrentLogLevel(previousLevel);
}

QString LogCapture::text() const
{
    QFile file(Logger::currentLogFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace DatabaseTest
