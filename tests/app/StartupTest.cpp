// Start-up and shutdown of the real binary against real PostgreSQL and MariaDB.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Tests look for this whole text in the server's output, so one changed character in the server's
// message makes them fail.
const char *const kMismatch = "The version of database and executable do not match. Please make sure that the "
                              "database schema is updated to the latest version.";
const char *const kVersionMissing = "The table 'VERSION' is missing in the database. Please make sure that the "
                                    "database schema is updated to the latest version.";

// Every test runs once per driver name from TestDatabase::drivers(). Configuration, logs, runtime
// directory and default temporary folder of a test live under dir, so runs do not share files.
class StartupTest : public ::testing::TestWithParam<QString>
{
protected:
    // A failed ASSERT here, or in writeConfig called from here, is a fatal failure, and gtest then
    // skips the test body. configPath has to be set before writeConfig uses it.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        configPath = dir.path() + QStringLiteral("/server.ini");
        writeConfig(serverConfiguration(dir.path(), database->configurationSection()));
    }

    // Truncating lets a test call this again after SetUp and replace the whole configuration. The
    // destructor of config flushes and closes the file, so a server launched after the return
    // reads the full text.
    void writeConfig(const QString &text)
    {
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(text.toUtf8());
    }

    QStringList environment() const { return {QStringLiteral("PACS_RUNTIME_DIR=") + dir.path() + "/run"}; }

    // For starts that are expected to fail: the process ends by itself and the result holds its
    // exit code and output. Tests that need a running server use startServer.
    ProcessResult runToEnd() { return runServer({QStringLiteral("-c"), configPath}, environment()); }

    // A failed ASSERT leaves this function but not the calling test. The callers follow it with a
    // wait for output, which shows whether the server came up.
    void startServer() { ASSERT_TRUE(server.start(dir.path() + "/run", { QStringLiteral("-c"), configPath })); }

    // Reads the server's output until a line containing text appears.
    bool waitForOutput(const QString &text) { return server.waitForOutput(text, 30000); }

    // Runs any statement on the test's own connection, a DROP TABLE as well as an UPDATE. Call it
    // before the server is launched, since the version is checked during start-up.
    void setVersion(const QString &statement)
    {
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(statement)) << qPrintable(statement);
    }

    // Members are destroyed in reverse order of declaration: server goes first, then the database,
    // and the directory they use last. Keep this order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString configPath;
    ServerProcess server;
};

TEST_P(StartupTest, GoodConfigurationStartsAndShutsDownInOrder)
{
    startServer();
    ASSERT_TRUE(waitForOutput(QStringLiteral("running in subsidiary mode now"))) << qPrintable(server.output());
    // No rows were added, so all six counts are 0. StatisticsLineCountsRowsInBase36 shows that the
    // first one counts studies.
    ASSERT_TRUE(waitForOutput(QStringLiteral("Main: 0 0 0 0 0 0"))) << qPrintable(server.output());
    EXPECT_TRUE(server.output().contains(
        QStringLiteral("*************** PACS Quarvela 2.10.2.3513 (ab81000e)  ***************")));

    // The lines checked below are written during shutdown, so the output and the log file are read
    // only after the process was told to terminate.
    ASSERT_TRUE(server.terminate(30000));
    EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output().right(4000));
    const QString output = server.output();
    const int shutting = output.indexOf(QStringLiteral("Shutting down the server"));
    const int stopped = output.indexOf(QStringLiteral("********************** Server stopped ***********************"));
    // indexOf gives -1 for a missing text. Without this check a missing first line would pass, as
    // any found position is greater than -1; a missing second line fails the comparison below.
    ASSERT_GE(shutting, 0) << qPrintable(output);
    EXPECT_GT(stopped, shutting);

    // The same lines are in the log file, in the system's line format.
    const QStringList logs = QDir(dir.path() + "/logs").entryList({QStringLiteral("mordane_*.log")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile log(dir.path() + "/logs/" + logs.first());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // MultilineOption lets ^ and $ match at each line of the file. A matching line is "15.03.2024
    // 10:20:30.123 4711 7f3a [INFO] Main: Shutting down the server": date, time with milliseconds,
    // a decimal number, a lower-case hexadecimal number, level and message.
    const QRegularExpression line(QStringLiteral(
        R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} \d+ [0-9a-f]+ \[INFO\] Main: Shutting down the server$)"),
                                  QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(text).hasMatch()) << qPrintable(text);
}

TEST_P(StartupTest, StatisticsLineCountsRowsInBase36)
{
    QSqlQuery query(database->connection());
    // 36 studies appear as "10".
    for (int i = 0; i < 36; ++i) {
        // The loop counter makes the study UIDs distinct, 1.2.0 to 1.2.35. The rows go in before
        // the server starts, so its first statistics line already counts them.
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID) VALUES ('1.2.%1')").arg(i)))
            << qPrintable(query.lastError().text());
    }
    startServer();
    // 36 is 1 * 36 + 0, which gives the digits "10"; a decimal count would read 36. The other five
    // counts stay 0.
    EXPECT_TRUE(waitForOutput(QStringLiteral("Main: 10 0 0 0 0 0"))) << qPrintable(server.output());
}

TEST_P(StartupTest, WrongSchemaVersionStopsStartUp)
{
    setVersion(QStringLiteral("UPDATE VERSION SET CURRENT_VALUE = '2.10.1'"));
    const ProcessResult result = runToEnd();
    ASSERT_TRUE(result.finished);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains(QLatin1String(kMismatch))) << qPrintable(result.output);
    // The text stops before the mode name, so a start in any mode would fail this check.
    EXPECT_FALSE(result.output.contains(QStringLiteral("running in")));
    EXPECT_TRUE(result.output.contains(QStringLiteral("Shutting down the server")));
}

TEST_P(StartupTest, MissingVersionTableStopsStartUp)
{
    // Dropping the table, rather than changing its value, leads to a message of its own, different
    // from the mismatch text.
    setVersion(QStringLiteral("DROP TABLE VERSION"));
    const ProcessResult result = runToEnd();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains(QLatin1String(kVersionMissing))) << qPrintable(result.output);
}

TEST_P(StartupTest, UnreachableDatabaseStopsStartUp)
{
    QString section = database->configurationSection();
    // Only the port changes, for example port=5432 to port=40123, so the rest of the section stays
    // valid and the failure comes from the connection.
    section.replace(QRegularExpression(QStringLiteral("port=\\d+")), QStringLiteral("port=%1").arg(freePort()));
    writeConfig(serverConfiguration(dir.path(), section));
    const ProcessResult result = runToEnd();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains(QStringLiteral(
        "Cannot check connection to DB. Perhaps the database is not available or the configuration file is incorrect")))
        << qPrintable(result.output);
}

TEST_P(StartupTest, MandatoryKeysAreCheckedInListOrder)
{
    // Both web_admin/password and autoremove/store_days missing: only the first is named.
    QString config = serverConfiguration(dir.path(), database->configurationSection());
    // The line break is part of the removed text, so the whole line goes. remove() does nothing
    // when the text is not found, so both calls depend on the exact lines that serverConfiguration
    // writes.
    config.remove(QStringLiteral("password=admin\n"));
    config.remove(QStringLiteral("store_days=0\n"));
    writeConfig(config);
    const ProcessResult result = runToEnd();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains(QStringLiteral("startup error *****"))) << qPrintable(result.output);
    EXPECT_TRUE(result.output.contains(QStringLiteral("Can not load mandatory setting (web_admin/password)")));
    // The second missing key must not be named, which shows that checking stops at the first one.
    EXPECT_FALSE(result.output.contains(QStringLiteral("(autoremove/store_days)")));
}

TEST_P(StartupTest, UnsupportedDriverIsRefused)
{
    QString section = database->configurationSection();
    // QSQLITE is a real Qt driver name, so the refusal has to come from the server's own choice of
    // drivers. The output only has to name the driver.
    section.replace(QRegularExpression(QStringLiteral("driver=\\w+")), QStringLiteral("driver=QSQLITE"));
    writeConfig(serverConfiguration(dir.path(), section));
    const ProcessResult result = runToEnd();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains(QStringLiteral("QSQLITE"))) << qPrintable(result.output);
}

TEST_P(StartupTest, TemporaryFolderIsEmptiedButKept)
{
    const QString temporary = dir.path() + "/tmp";
    ASSERT_TRUE(QDir().mkdir(temporary));
    // The mode that mkdir leaves depends on the umask. Setting 0700 explicitly matters because a
    // folder open to group or others stops start-up, as UnsafeTemporaryFolderRefusesToStart shows.
    ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 0700), 0);
    ASSERT_TRUE(QDir().mkpath(temporary + "/nested/deeper"));
    QFile leftOver(temporary + "/nested/deeper/left.dcm");
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly));
    leftOver.close();
    QFile hidden(temporary + "/.hidden");
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    QFile outside(dir.path() + "/outside.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    // Links inside go as links: what they point at stays.
    ASSERT_TRUE(QDir().mkdir(dir.path() + "/elsewhere"));
    QFile kept(dir.path() + "/elsewhere/kept.txt");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    // If the clean-up followed this link, it would delete kept.txt in the folder behind it.
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", temporary + "/folder-link"));
    ASSERT_TRUE(QFile::link(dir.path() + "/outside.txt", temporary + "/file-link"));

    startServer();
    ASSERT_TRUE(waitForOutput(QStringLiteral("running in subsidiary mode now"))) << qPrintable(server.output());
    EXPECT_TRUE(QDir(temporary).exists());
    // Hidden is needed to list .hidden, and System to list broken links; without these flags
    // leftovers could go unnoticed.
    EXPECT_TRUE(QDir(temporary).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_TRUE(QFile::exists(dir.path() + "/outside.txt"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/elsewhere/kept.txt"));
}

TEST_P(StartupTest, MissingTemporaryFolderIsCreatedPrivate)
{
    // The parent folder "new" does not exist either, so the server has to create both levels.
    const QString temporary = dir.path() + "/new/tmp";
    QString config = serverConfiguration(dir.path(), database->configurationSection());
    config.replace(QStringLiteral("dcm_temporary_folder=%1/tmp").arg(dir.path()),
                   QStringLiteral("dcm_temporary_folder=") + temporary);
    writeConfig(config);
    startServer();
    ASSERT_TRUE(waitForOutput(QStringLiteral("running in subsidiary mode now"))) << qPrintable(server.output());
    struct stat info;
    // lstat does not follow links, so S_ISDIR holds only for a real directory at this path.
    ASSERT_EQ(::lstat(QFile::encodeName(temporary).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the permission bits along with setuid, setgid and sticky, so the mode must be
    // exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Each unsafe temporary folder stops start-up before anything in it is removed.
TEST_P(StartupTest, UnsafeTemporaryFolderRefusesToStart)
{
    struct Case
    {
        const char *name;
        const char *problem;
        // Creates the unsafe folder and returns whether that worked; false ends the test, so a
        // case cannot pass with a folder that was never set up.
        std::function<bool(const QString &folder, const QString &target)> prepare;
    };
    const Case cases[] = {
        { "symbolic link", "it is a symbolic link",
          [](const QString &folder, const QString &target) { return QFile::link(target, folder); } },
        { "mode 0777", "gives access to group or others",
          [](const QString &folder, const QString &) {
              // chmod follows mkdir because the umask narrows the mode of a new folder: with umask
              // 022, 0777 would become 0755.
              return QDir().mkdir(folder) && ::chmod(QFile::encodeName(folder).constData(), 0777) == 0;
          } },
        { "mode 0750", "gives access to group or others",
          [](const QString &folder, const QString &) {
              return QDir().mkdir(folder) && ::chmod(QFile::encodeName(folder).constData(), 0750) == 0;
          } },
        { "owned by another user", "is owned by user id",
          [](const QString &folder, const QString &) {
              // The mode is a good 0700, so the owner is the only reason left to refuse the
              // folder.
              return QDir().mkdir(folder) && ::chmod(QFile::encodeName(folder).constData(), 0700) == 0
                  && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
          } },
        { "a plain file", "it is not a directory",
          [](const QString &folder, const QString &) {
              QFile file(folder);
              return file.open(QIODevice::WriteOnly);
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is recognised by its name, so a change of the name in the table has to be
        // repeated here.
        if (QLatin1String(c.name) == QLatin1String("owned by another user") && ::geteuid() != 0) {
            continue; // chown to another user needs root
        }
        // A new directory for each case keeps the folder path free; mkdir and link would fail on
        // one left by the case before.
        QTemporaryDir caseDir;
        ASSERT_TRUE(caseDir.isValid());
        const QString folder = caseDir.path() + "/tmp";
        const QString target = caseDir.path() + "/target";
        ASSERT_TRUE(QDir().mkdir(target));
        QFile precious(target + "/precious.dcm");
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.close();
        ASSERT_TRUE(c.prepare(folder, target));
        QFile inside(folder + "/inside.dcm");
        // isDir follows links, so isSymLink is tested too; otherwise the file would be created in
        // the target folder. For the plain file nothing can be created inside.
        if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
            ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
            inside.close();
        }

        QString config = serverConfiguration(dir.path(), database->configurationSection());
        config.replace(QStringLiteral("dcm_temporary_folder=%1/tmp").arg(dir.path()),
                       QStringLiteral("dcm_temporary_folder=") + folder);
        writeConfig(config);
        const ProcessResult result = runToEnd();
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.output.contains(QStringLiteral("startup error *****"))) << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QStringLiteral("The temporary folder %1 cannot be used").arg(folder)))
            << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QLatin1String(c.problem))) << qPrintable(result.output);
        EXPECT_FALSE(result.output.contains(QStringLiteral("running in subsidiary mode now")));
        // In the symbolic link case this shows that nothing was deleted through the link.
        EXPECT_TRUE(QFile::exists(target + "/precious.dcm"));
        if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
            EXPECT_TRUE(QFile::exists(folder + "/inside.dcm"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, StartupTest, ::testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
