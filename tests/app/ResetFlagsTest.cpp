// The command-line resets of the series flags, run by the real binary against
// real PostgreSQL and MariaDB.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

using namespace TestSupport;

namespace {

const char *const kUploadedStart = "Resetting uploaded to the regional PACS server flag for all dicom objects...";
const char *const kUploadedDone = "Reset uploaded to the regional pacs flag for dicom objects successfully";
// The failure text parts from the success text right after "dicom objects" (". See the log"
// against " successfully"), so neither contains the other and a plain contains() tells the
// outcomes apart.
const char *const kUploadedFailed
    = "Reset uploaded to the regional pacs flag for dicom objects. See the log file for details";
const char *const kCompressedStart = "Resetting compressed flag for all dicom objects...";
const char *const kCompressedDone = "Reset compressed flag for dicom objects successfully";
const char *const kCompressedFailed = "Reset compressed flag for dicom objects. See the log file for details";

// Each test runs once per database driver, with the driver name as its parameter, and gets its own
// folder, database and configuration file. A fatal failure in SetUp keeps googletest from running
// the test body.
class ResetFlagsTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        configPath = dir.path() + QStringLiteral("/server.ini");
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(serverConfiguration(dir.path(), database->configurationSection()).toUtf8());
        // Closing flushes Qt's write buffer, so the server process finds the complete text.
        config.close();
        // Series 1 done, 2 failed, 3 pending: uploaded and compressed flags.
        exec(QStringLiteral("INSERT INTO DICOM_STUDIES (ID, STUDY_UID) VALUES (1, '1.1')"));
        exec(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID) VALUES (1, 1, 's1'), (2, 1, 's2'), "
                            "(3, 1, 's3')"));
        // The pairs make each outcome distinct: clearing UPLOADED turns "1 2", "2 1", "0 0" into
        // "0 2", "0 1", "0 0"; clearing COMPRESSED gives "1 0", "2 0", "0 0"; clearing both would
        // give "0 0" three times. Change these numbers together with the lists the tests expect.
        exec(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION, UPLOADED, COMPRESSED) VALUES "
                            "(1, 2.1, 1, 2), (2, 2.1, 2, 1), (3, 2.1, 0, 0)"));
    }

    // The assertion returns from this helper only, so the caller goes on after a failed statement;
    // the failure still counts as fatal for the test.
    void exec(const QString &statement)
    {
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(statement)) << qPrintable(query.lastError().text());
    }

    // "uploaded compressed" of series 1 to 3.
    QStringList flags()
    {
        // Sorting by SERIES_ID ties each list position to one series. After a failed query next()
        // returns false, so the list is empty and a comparison with three entries fails too.
        QSqlQuery query(database->connection());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT UPLOADED, COMPRESSED FROM SERIES_STATUSES ORDER BY SERIES_ID")));
        QStringList values;
        while (query.next())
            values.append(query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString());
        return values;
    }

    // Keep this folder equal to the one in startServer: the test with two instances has both
    // processes share it.
    QStringList environment() const { return { QStringLiteral("PACS_RUNTIME_DIR=") + dir.path() + "/run" }; }

    void startServer(const QStringList &options)
    {
        ASSERT_TRUE(server.start(dir.path() + "/run", options + QStringList { QStringLiteral("-c"), configPath }));
    }

    // A successful reset lets the server start in the same process.
    void expectServerStartsAndStops()
    {
        // The signal must not arrive before start-up has finished, hence the wait for the mode
        // line. The exit code is read only after terminate() has reported the end of the process.
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("running in subsidiary mode now")))
            << qPrintable(server.output());
        ASSERT_TRUE(server.terminate(30000));
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output().right(4000));
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString configPath;
    ServerProcess server;
};

TEST_P(ResetFlagsTest, BothOptionsResetOnlyTheUploadedFlag)
{
    // The compressed option stands first on the command line and still is not the one carried out,
    // so the choice does not follow the order of the arguments.
    startServer({ QStringLiteral("--reset-compressed-flag"), QStringLiteral("--reset-uploaded-flag") });
    ASSERT_TRUE(server.waitForOutput(QLatin1String(kUploadedDone))) << qPrintable(server.output());
    EXPECT_LT(server.output().indexOf(QLatin1String(kUploadedStart)),
              server.output().indexOf(QLatin1String(kUploadedDone)));
    EXPECT_EQ(flags(), (QStringList { "0 2", "0 1", "0 0" }));
    expectServerStartsAndStops();
    // Checked after the server has ended, so that the absence holds for its whole output and not
    // just for the part up to the reset.
    EXPECT_FALSE(server.output().contains(QLatin1String(kCompressedStart)));
}

TEST_P(ResetFlagsTest, CompressedFlagReset)
{
    startServer({ QStringLiteral("--reset-compressed-flag") });
    ASSERT_TRUE(server.waitForOutput(QLatin1String(kCompressedDone))) << qPrintable(server.output());
    EXPECT_TRUE(server.output().contains(QLatin1String(kCompressedStart)));
    EXPECT_EQ(flags(), (QStringList { "1 0", "2 0", "0 0" }));
    expectServerStartsAndStops();
}

TEST_P(ResetFlagsTest, FailedResetEndsWithExitCodeOne)
{
    // Without the table neither reset can update its rows, which drives both options into their
    // failure branch.
    exec(QStringLiteral("DROP TABLE SERIES_STATUSES"));
    const struct
    {
        const char *option;
        const char *start;
        const char *failed;
        const char *done;
    } cases[] = {
        { "--reset-uploaded-flag", kUploadedStart, kUploadedFailed, kUploadedDone },
        { "--reset-compressed-flag", kCompressedStart, kCompressedFailed, kCompressedDone },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const ProcessResult result
            = runServer({ QLatin1String(c.option), QStringLiteral("-c"), configPath }, environment());
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.output.contains(QLatin1String(c.start))) << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QLatin1String(c.failed))) << qPrintable(result.output);
        EXPECT_FALSE(result.output.contains(QLatin1String(c.done)));
        // A failed reset has to end the process; this line would show that start-up went on
        // regardless.
        EXPECT_FALSE(result.output.contains(QStringLiteral("running in subsidiary mode now")));
    }
}

TEST_P(ResetFlagsTest, RefusedWhileAnotherInstanceRuns)
{
    startServer({});
    // The second process must meet an instance that is fully up, otherwise both would race through
    // start-up.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("running in subsidiary mode now"))) << qPrintable(server.output());
    for (const char *option : { "--reset-uploaded-flag", "--reset-compressed-flag" }) {
        SCOPED_TRACE(option);
        const ProcessResult result
            = runServer({ QLatin1String(option), QStringLiteral("-c"), configPath }, environment());
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.output.contains(QStringLiteral("Another instance of the PACS server is already running")))
            << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QStringLiteral("Nothing was reset."))) << qPrintable(result.output);
        // The start texts must be missing as well: the refusal comes before a reset begins, not
        // halfway through it.
        EXPECT_FALSE(result.output.contains(QLatin1String(kUploadedStart)));
        EXPECT_FALSE(result.output.contains(QLatin1String(kCompressedStart)));
    }
    // Still the values SetUp inserted, after both refused attempts.
    EXPECT_EQ(flags(), (QStringList { "1 2", "2 1", "0 0" }));
    ASSERT_TRUE(server.terminate(30000));
}

INSTANTIATE_TEST_SUITE_P(Servers, ResetFlagsTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
