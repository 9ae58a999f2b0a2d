/*
 * Runs the TablesDAO queries against a real scratch database, once for each driver that
 * TestDatabase::drivers() returns. The DAO calls take no connection: they reach the database
 * through the pool that the fixture publishes with DatabaseConnectionPool::setInstance(), so a
 * pool must be installed before the first call. Tests alter the schema through the fixture's
 * exec(), which bypasses the DAO, and then call it. Results come back in out-parameters, so the
 * tests check the returned bool and also whether the caller's variable was touched. Where a call
 * is meant to fail, the log text and its number of occurrences are part of the expected behaviour.
 */
#include "database/TablesDAO.h"
#include "core/Logger.h"
#include "database/DatabaseConnectionPool.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace DatabaseTest;

namespace {

class TablesDAOTest : public ::testing::TestWithParam<QString>
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown(), which
    // therefore has to cope with a pool that was not created.
    void SetUp() override
    {
        database = std::make_unique<ScratchDatabase>(GetParam());
        ASSERT_TRUE(database->isReady()) << database->error().toStdString();
        pool = std::make_unique<DatabaseConnectionPool>(database->settings(4), QStringLiteral("tables-"));
        // The instance is a raw pointer that stays owned by the fixture's unique_ptr, so it has to
        // be withdrawn before the pool is destroyed.
        DatabaseConnectionPool::setInstance(pool.get());
    }

    void TearDown() override
    {
        // The order matters: the shared pointer is cleared while its pool still exists, then the
        // pool goes, and the database it connects to goes last.
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        database.reset();
    }

    void exec(const QString &statement)
    {
        QString error;
        // ASSERT_TRUE returns from this helper alone. After a failed statement the test is marked
        // as failed, but its body carries on with the next line.
        ASSERT_TRUE(database->exec(statement, &error)) << statement.toStdString() << ": " << error.toStdString();
    }

    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

} // namespace

// GetParam() yields the driver name, and testNameOf makes the readable suffix of the test name
// from it.
INSTANTIATE_TEST_SUITE_P(BothServers, TablesDAOTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(TablesDAOTest, SchemaVersionAsInstalled)
{
    EXPECT_TRUE(TablesDAO::tableExists(QStringLiteral("VERSION")));
    QString version;
    ASSERT_TRUE(TablesDAO::selectSchemaVersion(&version));
    EXPECT_EQ(version, QStringLiteral("2.10.2"));
}

TEST_P(TablesDAOTest, DifferentVersionIsReadAsStored)
{
    exec(QStringLiteral("UPDATE VERSION SET CURRENT_VALUE = '2.10.1'"));
    QString version;
    ASSERT_TRUE(TablesDAO::selectSchemaVersion(&version));
    EXPECT_EQ(version, QStringLiteral("2.10.1"));
}

TEST_P(TablesDAOTest, EmptyVersionTableLeavesTheTextAlone)
{
    exec(QStringLiteral("DELETE FROM VERSION"));
    EXPECT_TRUE(TablesDAO::tableExists(QStringLiteral("VERSION")));
    QString version = QStringLiteral("untouched");
    // Having no row counts as success, so the bool says that the query ran, not that a version was
    // found. A caller can tell the two apart by presetting the text, as done here.
    EXPECT_TRUE(TablesDAO::selectSchemaVersion(&version));
    EXPECT_EQ(version, QStringLiteral("untouched"));
}

TEST_P(TablesDAOTest, MissingVersionTable)
{
    exec(QStringLiteral("DROP TABLE VERSION"));
    // Capturing starts after the DROP, so the counts below cover the DAO calls and not the
    // preparation.
    LogCapture log(LogLevel::Trace);
    EXPECT_FALSE(TablesDAO::tableExists(QStringLiteral("VERSION")));
    EXPECT_EQ(log.count(QStringLiteral("[WARN] Storage Module: TablesDAO: Error during checking schema tables. Can not "
                                       "execute query(")),
              1)
        << log.text().toStdString();
    // The server's own reason, not that of a statement that never ran.
    EXPECT_TRUE(log.text().contains(QRegularExpression(QStringLiteral("execute query\\(.*does(n't| not) exist"))))
        << log.text().toStdString();
    QString version = QStringLiteral("untouched");
    EXPECT_FALSE(TablesDAO::selectSchemaVersion(&version));
    EXPECT_EQ(version, QStringLiteral("untouched"));
    EXPECT_EQ(log.count(QStringLiteral("TablesDAO: Error during selecting version. Can not execute query(")), 1);
    // A missing table is not a lost connection.
    EXPECT_EQ(log.count(QStringLiteral("Trying to reconnect")), 0);
}

TEST_P(TablesDAOTest, OnlyTheSchemaTableNamesReachTheStatement)
{
    // Names are matched exactly against the schema's tables: "VERSION" is accepted in the other
    // tests, while "version" is refused here, as is a null string.
    LogCapture log(LogLevel::Trace);
    EXPECT_TRUE(TablesDAO::tableExists(QStringLiteral("DICOM_STUDIES")));
    EXPECT_TRUE(TablesDAO::tableExists(QStringLiteral("TASKS_SCHEDULE"))); // empty table
    const QString hostile[] = {
        QStringLiteral("VERSION; DROP TABLE DICOM_STUDIES"),
        QStringLiteral("DICOM_STUDIES WHERE 1=1"),
        QStringLiteral("version"),
        QStringLiteral("pg_catalog.pg_tables"),
        QString(),
    };
    for (const QString &name : hostile)
        EXPECT_FALSE(TablesDAO::tableExists(name)) << name.toStdString();
    // The table named in the first refused string still exists, so its second statement was not
    // executed.
    EXPECT_TRUE(TablesDAO::tableExists(QStringLiteral("DICOM_STUDIES")));
    // One line for each of the five refused names. The zero count that follows shows that they
    // were turned down before a statement was sent, not by an error of the server.
    EXPECT_EQ(log.count(QStringLiteral("TablesDAO: Not a table of the schema, not checked: ")), 5);
    EXPECT_EQ(log.count(QStringLiteral("Can not execute query")), 0);
}

TEST_P(TablesDAOTest, StatisticsCountTheRows)
{
    // Starting from -1 makes a zero prove that the query wrote the value.
    qint64 counts[6] = { -1, -1, -1, -1, -1, -1 };
    ASSERT_TRUE(TablesDAO::collectStatistics(&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]));
    for (qint64 count : counts)
        EXPECT_EQ(count, 0);

    // The row numbers differ from table to table (2, 3, 4, 5, 6 and 7), so two swapped
    // out-parameters would show. Parents are inserted before the rows that refer to them: series 1
    // and 2 belong to study 1 and series 3 to study 2, yet the series count is the table's total
    // of 3.
    exec(QStringLiteral("INSERT INTO DICOM_STUDIES (ID, STUDY_UID) VALUES (1, '1.1'), (2, '1.2')"));
    exec(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID) VALUES (1, 1, '2.1'), (2, 1, '2.2'), "
                        "(3, 2, '2.3')"));
    exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, STORAGE_DEVICE_ID) VALUES "
                        "(1, 1, '3.1', 1), (2, 1, '3.2', 1), (3, 2, '3.3', 1), (4, 3, '3.4', 1)"));
    exec(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID) VALUES (1), (2), (3), (4), (5)"));
    exec(QStringLiteral("INSERT INTO DICOM_SCHEDULED_PROC_STEP (ID, REQUESTED_PROC_ID) VALUES (1, 1), (2, 1), (3, 2), "
                        "(4, 3), (5, 4), (6, 5)"));
    exec(QStringLiteral("INSERT INTO DICOM_MPPS (ID, SOP_INSTANCE_UID) VALUES (1, '4.1'), (2, '4.2'), (3, '4.3'), "
                        "(4, '4.4'), (5, '4.5'), (6, '4.6'), (7, '4.7')"));
    ASSERT_TRUE(TablesDAO::collectStatistics(&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]));
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 3);
    EXPECT_EQ(counts[2], 4);
    EXPECT_EQ(counts[3], 5);
    EXPECT_EQ(counts[4], 6);
    EXPECT_EQ(counts[5], 7);
}

TEST_P(TablesDAOTest, WithoutAConnectionEveryQueryFailsWithItsText)
{
    LogCapture log(LogLevel::Trace);
    DatabaseSettings settings = database->settings(1);
    // The server is reachable and refuses the login, so the pool exists but cannot hand out a
    // connection.
    settings.password = QStringLiteral("wrong password");
    DatabaseConnectionPool refusing(settings, QStringLiteral("refusing-"));
    // This pool is local, so the fixture's pool must be put back before the function ends. The
    // checks in between are EXPECTs, which do not return early and so cannot skip that step.
    DatabaseConnectionPool::setInstance(&refusing);
    EXPECT_FALSE(TablesDAO::tableExists(QStringLiteral("VERSION")));
    QString version;
    EXPECT_FALSE(TablesDAO::selectSchemaVersion(&version));
    qint64 count = -1;
    // One variable can stand for the six results because a failed call must write none of them; it
    // has to be -1 afterwards.
    EXPECT_FALSE(TablesDAO::collectStatistics(&count, &count, &count, &count, &count, &count));
    EXPECT_EQ(count, -1);
    DatabaseConnectionPool::setInstance(pool.get());
    const QString text = log.text();
    // Each of the three calls reports the missing connection in its own words, and tableExists()
    // does so at debug level.
    EXPECT_EQ(text.count(QStringLiteral("[DEBUG] Storage Module: TablesDAO: Cannot open connection(no connection)")), 1)
        << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("TablesDAO: Error during selecting version. Can't get connection(no "
                                        "connection)")),
              1);
    EXPECT_EQ(text.count(QStringLiteral("TablesDAO: collecting statistics failed. Can not get connection(no "
                                        "connection)")),
              1);
    // The password from the settings must not appear in what is logged about the failure.
    EXPECT_EQ(text.count(QStringLiteral("wrong password")), 0);
}
