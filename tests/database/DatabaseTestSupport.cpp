/*
 * Gives the database tests a scratch database on PostgreSQL or MariaDB/MySQL, ways to run
 * statements and end sessions on it, and a capture of the log. ScratchDatabase wraps a
 * TestDatabase, whose server can be redirected through environment variables while it is being
 * built. Its statements share one connection and go through run(), which reopens that connection
 * once if it was lost. LogCapture changes the process-wide logger and puts the level back when it
 * is destroyed.
 */
#include "tests/database/DatabaseTestSupport.h"

#include "core/Logger.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

namespace DatabaseTest {

// Anything but the MySQL driver name counts as PostgreSQL in the helpers here.
bool isMariaDb(const QString &driver)
{
    return driver == QLatin1String(DatabaseSettings::kMySqlDriver);
}

// The id is of the kind killSession() takes: PROCESSLIST.ID on MariaDB, the backend's pid on
// PostgreSQL.
QString sessionIdStatement(const QString &driver)
{
    return isMariaDb(driver) ? QStringLiteral("SELECT CONNECTION_ID()") : QStringLiteral("SELECT pg_backend_pid()");
}

namespace {

// Points the test-service settings of a driver at another server while it
// lives (TestDatabase reads them from the environment first).
class ServerOverride
{
public:
    ServerOverride(const QString &driver, const ServerLogin &login)
        : prefix(isMariaDb(driver) ? QByteArrayLiteral("PACS_TEST_MYSQL_") : QByteArrayLiteral("PACS_TEST_PG_"))
    {
        set("HOST", login.host);
        set("PORT", QString::number(login.port));
        set("USER", login.user);
        set("PASSWORD", login.password);
    }
    ~ServerOverride()
    {
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            // A null value marks a variable that was not set before, so it is removed again
            // instead of being left behind empty.
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }

private:
    void set(const char *name, const QString &value)
    {
        const QByteArray variable = prefix + name;
        // The old value has to be saved before it is overwritten. Each name may be set only once,
        // since a second call would save the override as the original.
        saved.insert(variable,
                     qEnvironmentVariableIsSet(variable.constData()) ? qgetenv(variable.constData()) : QByteArray());
        qputenv(variable.constData(), value.toUtf8());
    }

    QByteArray prefix;
    QHash<QByteArray, QByteArray> saved;
};

TestSupport::TestDatabase::Schema schemaOf(bool installSchema)
{
    return installSchema ? TestSupport::TestDatabase::Schema::Installed : TestSupport::TestDatabase::Schema::None;
}

} // namespace

ScratchDatabase::ScratchDatabase(const QString &driver, bool installSchema)
    : database(std::make_unique<TestSupport::TestDatabase>(driver, schemaOf(installSchema)))
{
}

ScratchDatabase::ScratchDatabase(const QString &driver, const ServerLogin &login, bool installSchema)
{
    // Must be alive while TestDatabase is built, hence the assignment in the body instead of the
    // initializer list. The environment is restored when the constructor ends.
    const ServerOverride server(driver, login);
    database = std::make_unique<TestSupport::TestDatabase>(driver, schemaOf(installSchema));
}

ScratchDatabase::~ScratchDatabase() = default;

DatabaseSettings settingsOf(const TestSupport::TestDatabase &database, int maxConnections, int port)
{
    DatabaseSettings settings;
    settings.driver = database.driver();
    settings.name = database.name();
    settings.address = database.host();
    // A negative port stands for the database's own; any other value, 0 included, is passed on as
    // given.
    settings.port = port < 0 ? database.port() : port;
    settings.user = database.user();
    settings.password = database.password();
    settings.maxConnections = maxConnections;
    return settings;
}

DatabaseSettings ScratchDatabase::settings(int maxConnections) const
{
    return settingsOf(*database, maxConnections);
}

// Tells a refused statement from a lost connection by a probe: if SELECT 1 still works, the
// failure stands. Otherwise the connection is reopened and the statement tried once more.
bool ScratchDatabase::run(QSqlQuery &query, const QString &statement)
{
    if (query.exec(statement))
        return true;
    QSqlDatabase db = database->connection();
    // The probe uses a query of its own, so the caller can still read the first error from query.
    if (db.isOpen() && QSqlQuery(db).exec(QStringLiteral("SELECT 1")))
        return false;
    db.close();
    if (!db.open())
        return false;
    // Replaces the caller's query through the reference, so that exec() and scalar() read the
    // error or the rows of the second attempt.
    query = QSqlQuery(db);
    return query.exec(statement);
}

bool ScratchDatabase::exec(const QString &statement, QString *error)
{
    QSqlQuery query(database->connection());
    const bool ok = run(query, statement);
    if (!ok && error)
        *error = query.lastError().text();
    return ok;
}

// A failed statement and an empty result both give an invalid QVariant, which toInt() turns into 0
// and toBool() into false.
QVariant ScratchDatabase::scalar(const QString &statement)
{
    QSqlQuery query(database->connection());
    if (!run(query, statement) || !query.next())
        return QVariant();
    return query.value(0);
}

// Leaves out the session that asks, so an otherwise unused database gives 0.
int ScratchDatabase::sessionCount()
{
    const QString statement = isMariaDb()
        ? QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%1' AND ID <> "
                         "CONNECTION_ID()")
        : QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '%1' AND pid <> pg_backend_pid()");
    return scalar(statement.arg(name())).toInt();
}

bool ScratchDatabase::killSession(qint64 sessionId)
{
    const QString remaining = isMariaDb()
        ? QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1")
        : QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = %1");
    const bool killed = isMariaDb() ? exec(QStringLiteral("KILL CONNECTION %1").arg(sessionId))
                                    : scalar(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(sessionId)).toBool();
    // The server may end the session only after the kill has returned, so this polls until its id
    // is gone from the list. A failed kill returns at once, without waiting.
    return killed && waitUntil([&] { return scalar(remaining.arg(sessionId)).toInt() == 0; });
}

LogCapture::LogCapture(int level)
{
    Logger::installMessageHandler();
    // Read before the new level is set, or the destructor would restore the capture's own level.
    previousLevel = Logger::currentLogLevel();
    Logger::setCurrentLogLevel(level);
    Logger::openLogFile(dir.filePath(QStringLiteral("db_%1.log")), QStringLiteral("yyyyMMdd-hhmmss-zzz"));
}

LogCapture::~LogCapture()
{
    Logger::closeLogFile();
    Logger::setCurrentLogLevel(previousLevel);
}

// Reads the file afresh on each call, so a test can look at the log between steps; a file that
// cannot be opened gives an empty text.
QString LogCapture::text() const
{
    QFile file(Logger::currentLogFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace DatabaseTest
