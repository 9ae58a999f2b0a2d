// The real pacs-server binary: command line, exit codes and the single-instance guard.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

using namespace TestSupport;

namespace {

const char *const kCfgMissing = "--cfg (-c) key must be specified";

// Each test gets its own runtime folder, so a developer's running server and
// parallel test runs never meet through the instance socket.
class ProcessEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        runtimeDir = dir.path() + QStringLiteral("/run");
    }

    QStringList environment() const { return {QStringLiteral("PACS_RUNTIME_DIR=") + runtimeDir}; }

    ProcessResult run(const QStringList &args) { return runServer(args, environment()); }

    QTemporaryDir dir;
    QString runtimeDir;
};

TEST_F(ProcessEntryTest, VersionOptionPrintsApplicationVersion)
{
    for (const QString &option : {QStringLiteral("-v"), QStringLiteral("--version")}) {
        const ProcessResult result = run({option});
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << qPrintable(option);
        EXPECT_TRUE(result.output.contains(QStringLiteral("Quarvela DICOM Server (PACS) 2.10.2.3513 (ab81000e) ")))
            << qPrintable(result.output);
    }
}

TEST_F(ProcessEntryTest, HelpListsTheOptions)
{
    const ProcessResult result = run({QStringLiteral("--help")});
    EXPECT_EQ(result.exitCode, 0);
    for (const char *text : {"Path to server configuration file.", "--reset-uploaded-flag", "--reset-compressed-flag",
                             "Quarvela DICOM Server (PACS)"})
        EXPECT_TRUE(result.output.contains(QLatin1String(text))) << text;
}

TEST_F(ProcessEntryTest, MissingOrEmptyConfigurationIsRefusedWithHelp)
{
    const QList<QStringList> cases = {
        {},
        {QStringLiteral("--cfg"), QString()},
        {QStringLiteral("-c"), QString()},
        {QStringLiteral("--cfg=")},
    };
    for (const QStringList &args : cases) {
        const ProcessResult result = run(args);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1) << qPrintable(args.join(' '));
        EXPECT_TRUE(result.output.startsWith(QLatin1String(kCfgMissing))) << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QStringLiteral("Path to server configuration file.")));
    }
}

TEST_F(ProcessEntryTest, UnknownOptionFails)
{
    const ProcessResult result = run({QStringLiteral("--no-such-option")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(result.output.contains(QLatin1String(kCfgMissing)));
}

TEST_F(ProcessEntryTest, FailedStartExitsNonZero)
{
    // A single dash before cfg works like two; the file does not exist.
    const ProcessResult result = run({QStringLiteral("-cfg"), dir.path() + QStringLiteral("/missing.ini")});
    ASSERT_TRUE(result.finished);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(result.output.contains(QLatin1String(kCfgMissing)));
}

} // namespace

namespace {

class SingleInstanceTest : public ProcessEntryTest
{
protected:
    void SetUp() override
    {
        ProcessEntryTest::SetUp();
        database = std::make_unique<TestDatabase>(QStringLiteral("QPSQL"));
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        configPath = dir.path() + QStringLiteral("/server.ini");
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(serverConfiguration(dir.path(), database->configurationSection()).toUtf8());
    }

    void TearDown() override
    {
        for (QProcess *process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
            delete process;
        }
        database.reset();
    }

    QProcess *startServer()
    {
        auto *process = new QProcess;
        processes.append(process);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PACS_RUNTIME_DIR"), runtimeDir);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(serverBinary(), {QStringLiteral("-c"), configPath});
        process->waitForStarted();
        return process;
    }

    // The primary instance is up once it prints its mode line: its probe is
    // over and its stop signals are in place. The socket file alone is not
    // enough: a killed instance leaves one behind, and the short-lived
    // application object that parses the command line holds it for a while.
    bool waitUntilPrimary(QProcess *process, int timeoutMs = 60000)
    {
        startOutput.clear();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (process->state() != QProcess::Running)
                break;
            process->waitForReadyRead(50);
            startOutput += process->readAll();
            if (startOutput.contains(" mode now"))
                return true;
        }
        startOutput += process->readAll();
        return false;
    }

    QByteArray startOutput;
    std::unique_ptr<TestDatabase> database;
    QString configPath;
    QList<QProcess *> processes;
};

TEST_F(SingleInstanceTest, SecondInstanceIsRefusedAndFirstKeepsRunning)
{
    QProcess *first = startServer();
    ASSERT_TRUE(waitUntilPrimary(first)) << startOutput.constData();

    const ProcessResult second = runServer({QStringLiteral("-c"), configPath}, environment());
    ASSERT_TRUE(second.finished);
    EXPECT_NE(second.exitCode, 0);
    EXPECT_TRUE(second.output.contains(QStringLiteral("already running"))) << qPrintable(second.output);
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(pid_t(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(SingleInstanceTest, KilledInstanceDoesNotBlockTheNextStart)
{
    QProcess *first = startServer();
    ASSERT_TRUE(waitUntilPrimary(first));
    first->kill(); // SIGKILL: the socket file stays behind
    ASSERT_TRUE(first->waitForFinished());
    ASSERT_TRUE(QFile::exists(runtimeDir + QStringLiteral("/PACS_LOCAL_SERVER")));

    QProcess *next = startServer();
    QThread::msleep(500);
    ASSERT_TRUE(waitUntilPrimary(next)) << startOutput.constData();
    // Still running after the probe: it became the primary instance.
    EXPECT_FALSE(next->waitForFinished(1000));
    ::kill(pid_t(next->processId()), SIGINT);
    ASSERT_TRUE(next->waitForFinished(30000));
    EXPECT_EQ(next->exitCode(), 0);
}


// A fatal signal leaves a report in the log folder that names the signal,
// the process and the thread, with a backtrace; nothing lands in the
// working folder.
TEST_F(SingleInstanceTest, CrashReportIsWrittenWithContentIntoTheLogFolder)
{
    QProcess *server = startServer();
    ASSERT_TRUE(waitUntilPrimary(server)) << startOutput.constData();
    const qint64 pid = server->processId();
    ::kill(pid_t(pid), SIGSEGV);
    ASSERT_TRUE(server->waitForFinished(30000));
    EXPECT_EQ(server->exitStatus(), QProcess::CrashExit);

    const QDir logs(dir.path() + QStringLiteral("/logs"));
    const QStringList reports = logs.entryList({QStringLiteral("crash_*_%1.dmp").arg(pid)}, QDir::Files);
    ASSERT_EQ(reports.size(), 1) << qPrintable(logs.entryList().join(' '));
    QFile report(logs.filePath(reports.first()));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    const QByteArray text = report.readAll();
    EXPECT_TRUE(text.startsWith("signal 11 (SIGSEGV)")) << text.constData();
    EXPECT_TRUE(text.contains(" in process " + QByteArray::number(pid) + ", thread ")) << text.constData();
    EXPECT_TRUE(text.contains("\nbacktrace:\n")) << text.constData();
    // At least one frame, and the report was finished.
    const QByteArray frames = text.mid(text.indexOf("backtrace:\n") + 11);
    EXPECT_GT(frames.count('\n'), 1) << text.constData();
    EXPECT_TRUE(text.endsWith("end of report\n")) << text.constData();
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("crash.dmp"))));
}

} // namespace
