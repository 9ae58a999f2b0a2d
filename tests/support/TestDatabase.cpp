/*
 * Gives a test its own database on a real server and takes it away again. The constructor reads
 * the settings, creates the database over a short administration connection, runs the schema
 * script through the command-line client and then opens the lasting named connection that the
 * query helpers look up. A step that fails records its text through fail() and ends the
 * constructor, leaving the object invalid; m_created and m_connectionName tell the destructor how
 * much there is to undo.
 */
#include "tests/support/TestDatabase.h"

#include "tests/support/TestSupport.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const QString postgreSqlDriver = QStringLiteral("QPSQL");
const QString mySqlDriver = QStringLiteral("QMYSQL");
// Two minutes for a whole script, not for one statement.
const int scriptTimeoutMs = 120000;

// Lower-case letters, digits and underscores only: a valid unquoted name on both
// servers. The process id and a random part keep parallel test runs apart.
QString uniqueDatabaseName()
{
    // Shared by the whole process, so two databases of one test program differ even before the
    // random part is added.
    static QAtomicInt counter;
    // Process 4321 with its first database and the random value 0xab12 gives
    // "pacs_t4321_0_00ab12"; the mask keeps the random part within six hex digits.
    return QStringLiteral("pacs_t%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(counter.fetchAndAddRelaxed(1))
        .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QLatin1Char('0'));
}

void applySettings(QSqlDatabase &db, const QString &host, int port, const QString &user, const QString &password,
                   const QString &databaseName)
{
    db.setHostName(host);
    db.setPort(port);
    db.setUserName(user);
    db.setPassword(password);
    db.setDatabaseName(databaseName);
    // Both options limit connecting to 10 seconds, but each driver knows only its own option name.
    db.setConnectOptions(db.driverName() == postgreSqlDriver ? QStringLiteral("connect_timeout=10")
                                                             : QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10"));
}

} // namespace

namespace TestSupport {

TestDatabase::TestDatabase(const QString &driver, Schema schema) : m_driver(driver)
{
    if (m_driver != postgreSqlDriver && m_driver != mySqlDriver) {
        fail(QStringLiteral("unknown database driver \"%1\"").arg(m_driver));
        return;
    }
    const QString prefix = isPostgreSql() ? QStringLiteral("PACS_TEST_PG_") : QStringLiteral("PACS_TEST_MYSQL_");
    m_host = serviceSetting(prefix + QLatin1String("HOST"));
    m_port = serviceSetting(prefix + QLatin1String("PORT")).toInt();
    m_user = serviceSetting(prefix + QLatin1String("USER"));
    m_password = serviceSetting(prefix + QLatin1String("PASSWORD"));
    // toInt() gives 0 for a missing or non-numeric port, so one check covers both. An empty
    // password is let through.
    if (m_host.isEmpty() || m_port <= 0 || m_user.isEmpty()) {
        fail(QStringLiteral("no settings for the %1 test server (%2HOST, PORT, USER); run scripts/test-services start")
                 .arg(m_driver, prefix));
        return;
    }

    // Set before the first runOnServer(), which builds its connection name from it.
    m_name = uniqueDatabaseName();
    // template0 takes no connections, so concurrent creations never find it in use.
    const QString create = isPostgreSql()
        ? QStringLiteral("CREATE DATABASE %1 TEMPLATE template0 ENCODING 'UTF8'")
        : QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    if (!runOnServer(create.arg(m_name)))
        return;
    // Set before the schema is installed, so that the destructor drops the database even when a
    // later step fails.
    m_created = true;

    if (schema == Schema::Installed) {
        const ScriptResult installed = runScript(schemaScript(m_driver));
        if (!installed.succeeded()) {
            fail(QStringLiteral("installing the schema failed (exit code %1): %2")
                     .arg(installed.exitCode)
                     .arg(installed.errors + installed.output));
            return;
        }
    }

    // The unique database name makes the connection name unique too, so several objects can live
    // side by side in Qt's process-wide list of connections.
    m_connectionName = QStringLiteral("TestDatabase-") + m_name;
    QSqlDatabase db = QSqlDatabase::addDatabase(m_driver, m_connectionName);
    applySettings(db, m_host, m_port, m_user, m_password, m_name);
    if (!db.open()) {
        fail(QStringLiteral("cannot connect to %1: %2").arg(m_name, db.lastError().text()));
        return;
    }
    m_valid = true;
}

TestDatabase::~TestDatabase()
{
    if (!m_connectionName.isEmpty()) {
        {
            // The handle lives in a block of its own because removeDatabase() must not run while a
            // handle to the connection still exists.
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    // Comes after the test's own connection is closed. The drop is tried every 200 ms for up to 5
    // seconds, and a final failure only gives a warning.
    if (m_created) {
        const QString drop = isPostgreSql() ? QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)")
                                            : QStringLiteral("DROP DATABASE IF EXISTS %1");
        // A server process of another role (autovacuum) may still be in the
        // database for a moment; it cannot be ended by the test's role.
        if (!waitUntil([&] { return runOnServer(drop.arg(m_name)); }, 5000, 200))
            qWarning("TestDatabase: %s", qPrintable(m_errorText));
    }
}

bool TestDatabase::addStorageAndStorescu(const QString &folder, qint64 freeSpaceMb)
{
    // Stops at the first failure: without the storage device no AE title is added.
    return addStorageDevice(folder, freeSpaceMb) && addAeTitle(QStringLiteral("STORESCU"));
}

bool TestDatabase::addStorageDevice(const QString &folder, qint64 freeSpaceMb)
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES (?, 1, ?)"));
    query.addBindValue(folder);
    query.addBindValue(freeSpaceMb);
    // The folder is made first, so a path that cannot be created leaves no row behind.
    return QDir().mkpath(folder) && query.exec();
}

bool TestDatabase::addAeTitle(const QString &title, int rights, int type, const QString &address, int port)
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                                 "VALUES (?, 'test', ?, ?, ?, ?)"));
    // The values are bound by position and must keep the order of the placeholders: title,
    // address, port, rights, type.
    for (const QVariant &value : { QVariant(title), QVariant(address), QVariant(port), QVariant(rights), QVariant(type) })
        query.addBindValue(value);
    return query.exec();
}

bool TestDatabase::scheduleCompressionOfEverySeries()
{
    QSqlQuery query(connection());
    // Changes only the series already in the table, so call it after they are stored. Qt counts
    // the days from Monday as 1 and the table gets one less: a Wednesday is 3 in Qt and is stored
    // as 2. The day is fixed at the call, so a run past midnight leaves the window.
    return query.exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'"))
        && query.exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                     "VALUES (1, %1, '00:00:00.000', '23:59:59.999')")
                          .arg(QDate::currentDate().dayOfWeek() - 1));
}

testing::AssertionResult TestDatabase::waitForEverySeriesCompressed(ServerProcess &server, int timeoutMs) const
{
    // The wait ends on either event, a count of 0 or the end of the server, so the checks after it
    // must tell them apart.
    const QString pending = QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE COMPRESSED = 0");
    // The process object learns of the server's end from the events the wait processes.
    const bool done
        = TestSupport::waitUntil([&] { return scalar(pending) == QVariant(0) || !server.isRunning(); }, timeoutMs, 100);
    // Checked before the result of the wait: a server that has ended is a failure even when no
    // series is left to compress.
    if (!server.isRunning())
        return testing::AssertionFailure() << "the server ended while it compressed:\n" << qPrintable(server.output());
    if (!done)
        return testing::AssertionFailure() << "the compression did not end:\n" << qPrintable(server.output());
    return testing::AssertionSuccess();
}

QVariant TestDatabase::scalar(const QString &statement) const
{
    QSqlQuery query(connection());
    // A failed statement and one without rows both give an invalid QVariant, so callers cannot
    // tell them apart.
    return query.exec(statement) && query.next() ? query.value(0) : QVariant();
}

QString TestDatabase::indexedTransferSyntax(const QString &sopInstanceUid) const
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = ?"));
    query.addBindValue(sopInstanceUid);
    return query.exec() && query.next() ? query.value(0).toString() : QString();
}

bool TestDatabase::waitForValue(const QString &statement, const QVariant &value, int timeoutMs) const
{
    // A statement that fails for the moment gives an invalid value, which does not match a valid
    // one, so polling simply goes on.
    return TestSupport::waitUntil([&] { return scalar(statement) == value; }, timeoutMs, 100);
}

QSqlDatabase TestDatabase::connection() const
{
    // With false, the lookup does not try to open a closed connection, so a failed open in the
    // constructor is not repeated here.
    return QSqlDatabase::database(m_connectionName, false);
}

ScriptResult TestDatabase::runScript(const QString &path) const
{
    ScriptResult result;
    if (!QFileInfo(path).isFile()) {
        result.errors = QStringLiteral("no such script: ") + path;
        return result;
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString program;
    QStringList arguments;
    if (isPostgreSql()) {
        program = QStringLiteral("psql");
        // -X skips the user's psqlrc, so personal settings cannot change the run. -w never prompts
        // for a password, so a missing one fails instead of hanging. ON_ERROR_STOP makes an SQL
        // error end psql with a non-zero exit code.
        arguments << QStringLiteral("-X") << QStringLiteral("-q") << QStringLiteral("-w") << QStringLiteral("-v")
                  << QStringLiteral("ON_ERROR_STOP=1") << QStringLiteral("-h") << m_host << QStringLiteral("-p")
                  << QString::number(m_port) << QStringLiteral("-U") << m_user << QStringLiteral("-d") << m_name
                  << QStringLiteral("-f") << path;
        environment.insert(QStringLiteral("PGPASSWORD"), m_password);
        environment.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
    } else {
        program = QStringLiteral("mariadb");
        // The client accepts --no-defaults only as its first option; it keeps option files from
        // changing the run.
        arguments << QStringLiteral("--no-defaults") << QStringLiteral("--batch") << QStringLiteral("-h") << m_host
                  << QStringLiteral("-P") << QString::number(m_port) << QStringLiteral("-u") << m_user
                  << QStringLiteral("--default-character-set=utf8mb4") << m_name;
        // The password goes through the environment, not the visible command line.
        environment.insert(QStringLiteral("MYSQL_PWD"), m_password);
        process.setStandardInputFile(path);
    }
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        result.errors = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return result;
    }
    result.finished = process.waitForFinished(scriptTimeoutMs);
    // The second wait lets the killed client really end before its output is read and the QProcess
    // is destroyed.
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    // A client that crashed or was killed has no exit code of its own, so the result keeps -1 and
    // succeeded() is false.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString TestDatabase::configurationSection(int maxConnections) const
{
    // Each arg() call fills the lowest-numbered markers still left, so the calls must follow the
    // numbering: driver and host, port, the three names, then the connection limit.
    return QStringLiteral("[database]\ndriver=%1\naddress=%2\nport=%3\nname=%4\nuser=%5\npass=%6\n"
                          "max_connections_number=%7\n")
        .arg(m_driver, m_host)
        .arg(m_port)
        .arg(m_name, m_user, m_password)
        .arg(maxConnections);
}

QStringList TestDatabase::drivers()
{
    return { postgreSqlDriver, mySqlDriver };
}

std::string TestDatabase::testNameOf(const testing::TestParamInfo<QString> &info)
{
    // GoogleTest allows only letters, digits and underscores in these suffixes. Every driver other
    // than PostgreSQL's is named MariaDB.
    return info.param == postgreSqlDriver ? "PostgreSQL" : "MariaDB";
}

QString TestDatabase::schemaScript(const QString &driver)
{
    return sourceDir()
        + (driver == postgreSqlDriver ? QStringLiteral("/database/schema/postgresql.sql")
                                      : QStringLiteral("/database/schema/mysql.sql"));
}

// Runs one statement on the server itself (not inside the test database) over a
// short-lived administration connection.
bool TestDatabase::runOnServer(const QString &statement)
{
    // Differs from m_connectionName, so the lasting connection is not replaced in Qt's list.
    const QString connectionName = QStringLiteral("TestDatabase-server-") + m_name;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(m_driver, connectionName);
        // A PostgreSQL session always belongs to some database, and it cannot create its target
        // from inside it or drop the one it is in, so it uses the maintenance database.
        applySettings(db, m_host, m_port, m_user, m_password, isPostgreSql() ? QStringLiteral("postgres") : QString());
        if (!db.open()) {
            fail(QStringLiteral("cannot connect to the %1 test server %2:%3: %4")
                     .arg(m_driver, m_host)
                     .arg(m_port)
                     .arg(db.lastError().text()));
        } else {
            QSqlQuery query(db);
            ok = query.exec(statement);
            if (!ok)
                fail(QStringLiteral("\"%1\" failed: %2").arg(statement, query.lastError().text()));
        }
        db.close();
    }
    // Runs after the block above has destroyed the query and the handle, which would otherwise
    // still be using the connection.
    QSqlDatabase::removeDatabase(connectionName);
    return ok;
}

// Collects failures instead of replacing them: two in a row read "TestDatabase: first;
// TestDatabase: second". Repeated drop attempts in the destructor therefore each add their text.
void TestDatabase::fail(const QString &text)
{
    m_valid = false;
    if (!m_errorText.isEmpty())
        m_errorText += QLatin1String("; ");
    m_errorText += QStringLiteral("TestDatabase: ") + text;
}

} // namespace TestSupport
