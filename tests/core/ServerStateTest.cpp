/*
 * Tests how the server's shared state turns the scheduled task types and the configuration into a
 * bit mask of active task kinds, and checks the helpers for SMTP settings, free disk space, file
 * removal and trusted certificates. The configuration tests load ini text first and then ask the
 * code under test. ServerState is one instance for the whole process, so values set in one test
 * are still there in the next unless they are set anew or put back.
 */
#include "core/ServerState.h"
#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"

#include "tests/core/CoreTestHelpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStorageInfo>
#include <QThread>

#include <cstdio>

using CoreTest::readFile;
using CoreTest::writeFile;

namespace {

class ServerStateTest : public CoreTest::SettingsTest
{
};

} // namespace

TEST_F(ServerStateTest, TaskKindsFollowScheduleAndConfiguration)
{
    // A type t that is scheduled and enabled adds the bit 1 << t: index refresh, type 3, gives 8,
    // and types 0 to 3 together give 1 + 2 + 4 + 8 = 15. Types 4, -1 and 9 must add nothing.
    const struct
    {
        const char *name;
        QSet<char> types;
        const char *ini;
        int expected;
    } cases[] = {
        { "empty schedule", {}, "[regional_pacs]\nenabled=true\n", 0 },
        { "only index refresh, whatever the configuration", { 3 }, "", 8 },
        { "removal with store_days 0 stays clear", { 2 }, "[autoremove]\nstore_days=0\n", 0 },
        { "removal with store_days 1", { 2 }, "[autoremove]\nstore_days=1\n", 4 },
        { "upload needs the regional PACS", { 0 }, "[regional_pacs]\nenabled=false\n", 0 },
        { "upload enabled", { 0 }, "[regional_pacs]\nenabled=true\n", 1 },
        { "compression level 0 stays clear", { 1 }, "[compression]\nlevel=0\n", 0 },
        { "compression level 2", { 1 }, "[compression]\nlevel=2\n", 2 },
        { "all enabled",
          { 0, 1, 2, 3 },
          "[regional_pacs]\nenabled=true\n[compression]\nlevel=1\n[autoremove]\nstore_days=30\n",
          15 },
        { "unknown types are ignored", { 4, -1, 9 }, "[compression]\nlevel=1\n", 0 },
    };
    ServerState *state = ServerState::instance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The unrelated section in front gives the configuration some content even where the
        // case's own ini text is empty.
        loadConfig(QByteArray("[other]\nx=1\n") + c.ini);
        state->currentExistedTaskTypes(c.types);
        EXPECT_EQ(state->taskKinds(), c.expected);
    }
    // The last case left the mask at 0, so the upload bit must read as clear here too.
    EXPECT_TRUE(state->isTaskKindActive(ServerState::UploadTask) == false);
}

TEST_F(ServerStateTest, TaskTypesCrossThreadsAndSignalIsDelivered)
{
    loadConfig("[compression]\nlevel=3\n");
    ServerState *state = ServerState::instance();
    // Clears the set an earlier test may have left, so the mask checked below can only come from
    // the queued call.
    state->currentExistedTaskTypes({});
    // A queued call carries the set between threads (the type is registered).
    std::thread other([state] {
        QMetaObject::invokeMethod(state, "currentExistedTaskTypes", Qt::QueuedConnection,
                                  Q_ARG(QSet<char>, QSet<char>({ 1, 3 })));
    });
    // The join makes sure the call is already posted; it runs only when processEvents delivers it
    // on this thread. Level 3 enables type 1, so types 1 and 3 give 2 | 8 = 10.
    other.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(state->taskKinds(), 2 | 8);

    int updates = 0;
    const QMetaObject::Connection connection
        = QObject::connect(state, &ServerState::updateServerState, [&updates] { ++updates; });
    emit state->updateServerState();
    QObject::disconnect(connection);
    EXPECT_EQ(updates, 1);

    state->setNeedRestart(true);
    EXPECT_TRUE(state->needRestart());
    state->setNeedRestart(false);
    state->setBoundAddress("127.0.0.1");
    EXPECT_EQ(state->boundAddress(), "127.0.0.1");
    // The instance outlives this test, so the address is put back to empty.
    state->setBoundAddress(QString());
}

TEST_F(ServerStateTest, SmtpIsConfiguredOnlyWithEverySetting)
{
    const struct
    {
        const char *ini;
        bool password;
        bool expected;
    } cases[] = {
        { "host=mail\nport=25\nuser=u\n", true, true }, { "host=mail\nport=25\nuser=u\n", false, false },
        { "host=\nport=25\nuser=u\n", true, false },    { "host=mail\nport=0\nuser=u\n", true, false },
        { "host=mail\nuser=u\n", true, false },         { "host=mail\nport=25\nuser=\n", true, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        loadConfig(QByteArray("[smtp]\n") + c.ini);
        // The first two cases share their ini text and differ only here. The second expects false,
        // so the password set by the first must not survive loadConfig.
        if (c.password)
            Config::smtpPassword.setValue("secret");
        EXPECT_EQ(isSmtpConfigured(), c.expected);
    }
}

TEST(SystemHelpers, FreeDiskSpaceInMegabytes)
{
    QTemporaryDir dir;
    const QStorageInfo volume(dir.path());
    // Shifting by 20 divides by 1048576 and drops the remainder: 5368709120 bytes become 5120 MB.
    const qint64 expected = volume.bytesAvailable() >> 20;
    const qint64 measured = freeDiskSpaceMb(dir.path());
    // Other processes write to the same volume meanwhile.
    EXPECT_NEAR(double(measured), double(expected), 64.0);
    EXPECT_GT(measured, 0);
    EXPECT_EQ(freeDiskSpaceMb(dir.filePath("no/such/folder")), 0u);
    EXPECT_EQ(freeDiskSpaceMb(QString()), 0u);
}

TEST(SystemHelpers, RemoveFileToleratesMissingFiles)
{
    QTemporaryDir dir;
    Logger::installMessageHandler();
    Logger::setCurrentLogLevel(LogLevel::Trace);
    // The log must be open at Trace level before the removals, so that whatever they log can be
    // counted below.
    ASSERT_TRUE(Logger::openLogFile(dir.filePath("logs/test_%1.log"), "yyyy-MM-dd-hh-mm-ss"));

    const QString file = dir.filePath("a.dcm");
    ASSERT_TRUE(writeFile(file, "x"));
    EXPECT_TRUE(removeFile(file));
    EXPECT_FALSE(QFile::exists(file));

    std::fflush(stderr);
    // A file that is already gone counts as removed. The single line in the log also shows that
    // the first, real removal logged nothing.
    EXPECT_TRUE(removeFile(file));
    const QByteArray log = readFile(Logger::currentLogFilePath());
    EXPECT_EQ(log.count('\n'), 1);
    EXPECT_TRUE(log.contains("[DEBUG] Main: Remove file: File " + QFile::encodeName(file) + " doesn't exist\n"));
    // The log file lies in the temporary folder, so it is closed before that folder is deleted at
    // the end of the test.
    Logger::closeLogFile();
}

TEST_F(ServerStateTest, TrustedCertificatesAreTheDirectCerAndCrtFiles)
{
    QDir root(dir.path());
    // A folder with a matching name, which must not be taken for a certificate file. The other
    // decoys are a .pem file, a file one level deeper and a symbolic link.
    ASSERT_TRUE(root.mkpath("certs/trusted/nested.crt"));
    ASSERT_TRUE(root.mkpath("certs/trusted/sub"));
    for (const char *name : { "certs/trusted/a.crt", "certs/trusted/b.cer", "certs/trusted/c.pem",
                              "certs/trusted/sub/d.crt", "certs/outside.crt" })
        ASSERT_TRUE(writeFile(dir.filePath(name), "cert"));
    ASSERT_TRUE(QFile::link(dir.filePath("certs/outside.crt"), dir.filePath("certs/trusted/link.crt")));

    // Only the general certificate folder is set here, and the files are expected from its
    // "trusted" subfolder. The explicit setting further down replaces that folder.
    loadConfig(QByteArray("[dicom]\ntls\\certs_path=") + QFile::encodeName(dir.filePath("certs")) + "\n");
    QStringList files = trustedCertificateFiles();
    files.sort();
    EXPECT_EQ(files, QStringList({ dir.filePath("certs/trusted/a.crt"), dir.filePath("certs/trusted/b.cer") }));

    Config::dicomTlsTrustedCertsPath.setValue(dir.filePath("certs/trusted/sub"));
    EXPECT_EQ(trustedCertificateFiles(), QStringList({ dir.filePath("certs/trusted/sub/d.crt") }));
    Config::dicomTlsTrustedCertsPath.setValue(dir.filePath("missing"));
    EXPECT_TRUE(trustedCertificateFiles().isEmpty());
}
