/*
 * Checks how database settings are read from the [database] section of an INI file, completed from
 * a connection string, and accepted or refused for a connection pool. Most tests write a
 * server.ini, load it into the process-wide Configuration singleton and let
 * DatabaseSettings::fromConfiguration() read it back, so loading has to come first. The pool's
 * instance() is then asked whether it accepts the same configuration. The connection string parser
 * is also tested by itself, on a settings object that needs no configuration.
 */
#include "database/DatabaseSettings.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "database/DatabaseConnectionPool.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Closes the shared configuration both before and after a test, so that neither keys left by an
// earlier test nor those loaded here leak into another one.
class DatabaseSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs without its
        // directory.
        ASSERT_TRUE(dir.isValid());
        Configuration::Settings::instance().close();
    }
    void TearDown() override { Configuration::Settings::instance().close(); }

    // Adds the section header itself, so callers pass only key=value lines. It can be called
    // repeatedly in one test: Truncate drops the former keys. The ASSERTs leave only this helper
    // on failure, not the calling test.
    void loadConfig(const QByteArray &databaseSection)
    {
        const QString path = dir.filePath(QStringLiteral("server.ini"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[database]\n" + databaseSection);
        // Closing flushes the buffered bytes; without it load() could read an incomplete file.
        file.close();
        ASSERT_TRUE(Configuration::Settings::instance().load(path));
    }

    QTemporaryDir dir;
};

} // namespace

// All keys are given, so the connection string must be left alone: its port 1 and its "ignored"
// fields may not show up in the result.
TEST_F(DatabaseSettingsTest, ReadsEveryKey)
{
    loadConfig("driver=QPSQL\nname=pacs\naddress=db.local\nuser=pacs_user\npass=secret\nport=5433\n"
               "max_connections_number=12\nconn_string=\"ignored;1;ignored\"\n");
    const DatabaseSettings settings = DatabaseSettings::fromConfiguration();
    EXPECT_EQ(settings.driver, QStringLiteral("QPSQL"));
    EXPECT_EQ(settings.name, QStringLiteral("pacs"));
    EXPECT_EQ(settings.address, QStringLiteral("db.local"));
    EXPECT_EQ(settings.user, QStringLiteral("pacs_user"));
    EXPECT_EQ(settings.password, QStringLiteral("secret"));
    EXPECT_EQ(settings.port, 5433);
    EXPECT_EQ(settings.maxConnections, 12);
    EXPECT_TRUE(settings.isComplete());
    EXPECT_TRUE(settings.isUsable());
}

TEST_F(DatabaseSettingsTest, MaxConnectionsDefaultsToOneHundred)
{
    loadConfig("driver=QMYSQL\nname=pacs\naddress=db\nuser=u\npass=p\nport=3306\n");
    EXPECT_EQ(DatabaseSettings::fromConfiguration().maxConnections, 100);
}

// The connection string comes in when the address, name or port is missing, and a port of 0 or -1
// counts as missing. It then replaces all three: with address=db.local, port=5432 and no name,
// "other;6000;otherdb" gives other, 6000 and otherdb, not a mixture.
TEST_F(DatabaseSettingsTest, ConnectionStringFallback)
{
    const struct
    {
        const char *keys;
        const char *address;
        int port;
        const char *name;
    } cases[] = {
        // All three taken from the connection string when one is missing.
        { "address=db.local\nport=5432\nconn_string=\"other;6000;otherdb\"\n", "other", 6000, "otherdb" },
        { "name=pacs\nport=5432\nconn_string=\"host;5433;base\"\n", "host", 5433, "base" },
        { "address=db\nname=pacs\nport=0\nconn_string=\"h;7000;n\"\n", "h", 7000, "n" },
        // The INI format needs the quotes: a bare ";" starts a comment.
        // Written as key=value: only the text after the last "=" counts.
        { "conn_string=\"server=h2;port=5434;database=d2\"\n", "h2", 5434, "d2" },
        { "conn_string=\"a=b=h3;5435;d3\"\n", "h3", 5435, "d3" },
        // Short or empty strings empty the fields.
        { "address=db.local\nport=5432\n", "", 0, "" },
        { "address=db\nname=pacs\nport=-1\nconn_string=onlyhost\n", "onlyhost", 0, "" },
        { "conn_string=\"h;notaport;d\"\n", "h", 0, "d" },
        // Nothing missing: the connection string is not looked at.
        { "address=db\nname=pacs\nport=1\nconn_string=\"x;2;y\"\n", "db", 1, "pacs" },
    };
    for (const auto &c : cases) {
        // Driver, user and password are the same in each row because the connection string
        // supplies none of them.
        loadConfig(QByteArray("driver=QPSQL\nuser=u\npass=p\n") + c.keys);
        const DatabaseSettings settings = DatabaseSettings::fromConfiguration();
        EXPECT_EQ(settings.address, QString::fromLatin1(c.address)) << c.keys;
        EXPECT_EQ(settings.port, c.port) << c.keys;
        EXPECT_EQ(settings.name, QString::fromLatin1(c.name)) << c.keys;
    }
}

// Fields are told by position, not by key: "a=b=db;x=5432;pacs" gives db, 5432 and pacs although
// its keys mean nothing. Missing items come out as empty or 0, and a fourth item is ignored.
TEST(ConnectionString, ItemsAndKeyValuePairsGiveTheSameFields)
{
    const struct
    {
        const char *text;
        const char *address;
        int port;
        const char *name;
    } cases[] = {
        { "db;5432;pacs", "db", 5432, "pacs" },
        { "Server=db;Port=5432;Database=pacs", "db", 5432, "pacs" },
        { "a=b=db;x=5432;pacs", "db", 5432, "pacs" },
        { "db;;pacs", "db", 0, "pacs" },
        { "db;5432", "db", 5432, "" },
        { "", "", 0, "" },
        { "db;5432;pacs;extra", "db", 5432, "pacs" },
    };
    for (const auto &c : cases) {
        DatabaseSettings settings;
        // The fields start with values no row expects, so an empty string has to clear them; with
        // fresh defaults, a parser that did nothing could pass that row.
        settings.address = QStringLiteral("before");
        settings.name = QStringLiteral("before");
        settings.port = 1;
        settings.applyConnectionString(QString::fromLatin1(c.text));
        EXPECT_EQ(settings.address, QString::fromLatin1(c.address)) << c.text;
        EXPECT_EQ(settings.port, c.port) << c.text;
        EXPECT_EQ(settings.name, QString::fromLatin1(c.name)) << c.text;
    }
}

TEST_F(DatabaseSettingsTest, IncompleteSettingsGiveNoPool)
{
    // Each entry spoils one setting and keeps the others valid, so a failure points at a single
    // check. A connection limit of 0 counts as incomplete too.
    const char *const incomplete[] = {
        "driver=QPSQL\naddress=db\nport=5432\nuser=u\npass=p\n", // name empty, no connection string
        "driver=QPSQL\naddress=db\nname=n\nport=5432\nuser=u\npass=\n", // empty password
        "driver=\naddress=db\nname=n\nport=5432\nuser=u\npass=p\n",
        "driver=QPSQL\naddress=db\nname=n\nport=5432\nuser=\npass=p\n",
        "driver=QPSQL\naddress=db\nname=n\nport=5432\nuser=u\npass=p\nmax_connections_number=0\n",
    };
    for (const char *keys : incomplete) {
        loadConfig(keys);
        EXPECT_FALSE(DatabaseSettings::fromConfiguration().isComplete()) << keys;
        EXPECT_EQ(DatabaseConnectionPool::instance(), nullptr) << keys;
    }
}

// Driver names are matched with case, so "qpsql" is refused. The second half uses settings with
// every field filled in, which leaves the driver as the only reason for refusal.
TEST_F(DatabaseSettingsTest, OnlyPostgreSqlAndMySqlDriversAreAccepted)
{
    EXPECT_TRUE(DatabaseSettings::isSupportedDriver(QStringLiteral("QPSQL")));
    EXPECT_TRUE(DatabaseSettings::isSupportedDriver(QStringLiteral("QMYSQL")));
    EXPECT_FALSE(DatabaseSettings::isSupportedDriver(QStringLiteral("qpsql")));
    EXPECT_FALSE(DatabaseSettings::isSupportedDriver(QStringLiteral("QSQLITE")));
    EXPECT_FALSE(DatabaseSettings::isSupportedDriver(QStringLiteral("QODBC")));

    // Has to exist before the calls whose messages are counted. The Trace level lets the password
    // check further down cover messages of low severity as well.
    DatabaseTest::LogCapture log(LogLevel::Trace);
    loadConfig("driver=QSQLITE\nname=pacs\naddress=db\nuser=u\npass=secret_pw\nport=1\n");
    QString problem;
    EXPECT_FALSE(DatabaseSettings::fromConfiguration().isUsable(&problem));
    EXPECT_TRUE(problem.contains(QStringLiteral("\"QSQLITE\""))) << problem.toStdString();
    EXPECT_EQ(DatabaseConnectionPool::instance(), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("Unsupported database driver \"QSQLITE\"")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("secret_pw")), 0);

    // A pool built from such settings refuses to connect.
    DatabaseSettings settings = DatabaseSettings::fromConfiguration();
    // Building the pool directly goes round instance(), which returned null for this
    // configuration, and shows that acquire() refuses the driver too, without opening a
    // connection.
    DatabaseConnectionPool pool(settings, QStringLiteral("sqlite-"));
    EXPECT_EQ(pool.acquire(), nullptr);
    EXPECT_EQ(pool.connectionCount(), 0);
    // The capture spans the whole test, so 2 is the one message counted earlier plus one more from
    // the pool built by hand.
    EXPECT_EQ(log.count(QStringLiteral("Unsupported database driver")), 2);
}
