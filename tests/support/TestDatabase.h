#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Test names and messages show a QString parameter as its text.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << text.toStdString();
}

namespace TestSupport {

class ServerProcess;

// Output of an SQL script run with a database's command-line client.
struct ScriptResult
{
    bool finished = false;
    int exitCode = -1;
    QString output;
    QString errors; // the client's error output: empty when every statement ran cleanly

    bool succeeded() const { return finished && exitCode == 0 && errors.trimmed().isEmpty(); }
};

// A fresh, uniquely named database on one of the running test servers, for tests
// against real PostgreSQL ("QPSQL") or MariaDB ("QMYSQL"):
//
//   TestSupport::TestDatabase db("QPSQL");
//   ASSERT_TRUE(db.isValid()) << qPrintable(db.errorText());
//   QSqlQuery query(db.connection());
//
// The constructor creates the database on the server of the driver (settings
// PACS_TEST_PG_HOST/_PORT/_USER/_PASSWORD or PACS_TEST_MYSQL_..., read with
// serviceSetting), installs the schema script database/schema/postgresql.sql or
// mysql.sql with the server's command-line client as an installer would (Schema::None
// leaves the database empty) and opens connection(). The destructor closes that
// connection and drops the database; on PostgreSQL it also ends sessions still open on
// it (a connection pool under test), on MariaDB idle sessions do not hinder the drop.
//
// Parameterised over both servers:
//   INSTANTIATE_TEST_SUITE_P(Servers, MyTest, testing::ValuesIn(TestDatabase::drivers()),
//                            TestDatabase::testNameOf);
//
// Use an object on one thread; copies of connection() must not outlive it.
class TestDatabase
{
public:
    enum class Schema { Installed, None };

    explicit TestDatabase(const QString &driver, Schema schema = Schema::Installed);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    // Created, schema installed when asked for, connection open.
    bool isValid() const { return m_valid; }
    // What went wrong, for assertion messages.
    QString errorText() const { return m_errorText; }

    // "QPSQL" or "QMYSQL", the value of the database/driver setting.
    QString driver() const { return m_driver; }
    bool isPostgreSql() const { return m_driver == QLatin1String("QPSQL"); }
    QString name() const { return m_name; }
    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    // The open connection to the database, one per object.
    QSqlDatabase connection() const;
    // The first column of the first row the statement gives; invalid when none.
    QVariant scalar(const QString &statement) const;
    // The transfer syntax the index names for the object; empty when it has no row.
    QString indexedTransferSyntax(const QString &sopInstanceUid) const;
    // Polls the statement (every 100 ms) until it gives the value, while a
    // server under test works; false when it does not within the time.
    bool waitForValue(const QString &statement, const QVariant &value, int timeoutMs = 120000) const;

    // The rows a test of the server binary needs before the server starts:
    // a storage device on the folder (created) with freeSpaceMb free, and AE
    // titles calling from an address (type 1 DICOM, 2 DICOMweb; rights 15:
    // every one). False when a row or the folder could not be made.
    bool addStorageDevice(const QString &folder, qint64 freeSpaceMb = 50000);
    bool addAeTitle(const QString &title, int rights = 15, int type = 1,
                    const QString &address = QStringLiteral("127.0.0.1"), int port = 0);
    // Every series stored long ago and a compression window open all of
    // today: a server started afterwards compresses every series.
    bool scheduleCompressionOfEverySeries();
    // Waits until no series is left to compress while the server works;
    // fails, with the server's output, when it ends first or when the time
    // runs out.
    testing::AssertionResult waitForEverySeriesCompressed(ServerProcess &server, int timeoutMs = 180000) const;
    // Both that a store test needs: the storage device and the STORESCU AE
    // title with every right.
    bool addStorageAndStorescu(const QString &folder, qint64 freeSpaceMb = 50000);

    // Runs an SQL script file with the command-line client against the database: psql
    // stopping at the first error, or mariadb reading the file on its standard input.
    ScriptResult runScript(const QString &path) const;

    // The [database] section of a server configuration that uses this database.
    QString configurationSection(int maxConnections = 10) const;

    // Both drivers, for parameterised tests.
    static QStringList drivers();
    // Test name suffix of a driver parameter: "PostgreSQL" or "MariaDB".
    static std::string testNameOf(const testing::TestParamInfo<QString> &info);
    // The schema install script of a driver.
    static QString schemaScript(const QString &driver);

private:
    bool runOnServer(const QString &statement);
    void fail(const QString &text);

    QString m_driver;
    QString m_name;
    QString m_host;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_connectionName;
    QString m_errorText;
    bool m_created = false;
    bool m_valid = false;
};

} // namespace TestSupport
