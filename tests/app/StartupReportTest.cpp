// What the real binary tells at start-up about what is wrong: a listener that
// cannot open is an ERROR line with its service, its port and the reason
// (and the other services start), a value of the configuration that cannot
// be read is an ERROR line naming its section, its key and the value used
// instead, a storage device whose folder is missing or cannot be written is a
// WARN line.
#include "core/SystemHelpers.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// A folder made unwritable also for root (which permission bits do not
// stop): immutable, else a read-only bind mount over itself; undone at the
// end. Where neither is possible, path() is a folder of the kernel's
// read-only file system instead.
class UnwritableFolder
{
public:
    // Without root, plain permission bits do the job. As root, the immutable attribute is tried
    // first and the bind mount only if that fails, for example on a file system without such
    // attributes.
    explicit UnwritableFolder(const QString &folder) : folder(folder)
    {
        if (geteuid() != 0)
            way = ::chmod(qPrintable(folder), 0555) == 0 ? Way::Mode : Way::None;
        else if (runTool(QStringLiteral("chattr"), { QStringLiteral("+i"), folder }).succeeded())
            way = Way::Immutable;
        else if (runTool(QStringLiteral("mount"), { QStringLiteral("--bind"), folder, folder }).succeeded()) {
            way = Way::Mount;
            // Made read-only in a second step, because a bind mount first takes over the options
            // of the underlying file system. The result is not looked at here; the write check
            // below decides.
            runTool(QStringLiteral("mount"), { QStringLiteral("-o"), QStringLiteral("remount,ro,bind"), folder });
        }
        if (way == Way::None || folderTakesNewFiles(folder))
            this->folder = QStringLiteral("/sys/kernel");
    }
    ~UnwritableFolder()
    {
        if (way == Way::Mode)
            ::chmod(qPrintable(folder), 0755);
        else if (way == Way::Immutable)
            runTool(QStringLiteral("chattr"), { QStringLiteral("-i"), folder });
        else if (way == Way::Mount)
            runTool(QStringLiteral("umount"), { folder });
    }
    // May differ from the folder given to the constructor, so callers must use this path and not
    // the name they passed in.
    QString path() const { return folder; }

private:
    enum class Way { None, Mode, Immutable, Mount };
    QString folder;
    Way way = Way::None;
};

// The part of a key before the slash is the section of the INI file, the rest is the entry as it
// stands in the file, where Qt writes nested groups with backslashes.
struct ListenerKind
{
    const char *name; // as the start-up lines call it
    const char *portKey; // as withIniValue takes it
    const char *enabledKey; // set to true for the run; nullptr: enabled by default
};

const ListenerKind kStore { "Unsecure DICOM Store Service", "dicom/store_service\\unsecure\\port", nullptr };
const ListenerKind kMwl { "Unsecure DICOM MWL Service", "dicom/mwl_service\\unsecure\\port", nullptr };
const ListenerKind kUps { "Unsecure DICOM UPS Service", "dicom/ups_service\\unsecure\\port", nullptr };
// The only kind with an enabledKey: it does not listen unless a case turns it on.
const ListenerKind kTlsStore { "Secure DICOM Store Service", "dicom/store_service\\secure\\port",
                               "dicom/store_service\\secure\\enabled" };
const ListenerKind kHttp { "Unsecure HTTP-service", "http_server/port", nullptr };
const ListenerKind kDicomWeb { "Unsecure WADO-RS-service", "wado/study_web_service\\port", nullptr };
const ListenerKind *const kAllListeners[] = { &kStore, &kMwl, &kUps, &kTlsStore, &kHttp, &kDicomWeb };

// The first three fail at the port check, before the service is asked to start; with a missing TLS
// key the port is fine and the service's own start fails. That is why the expected texts have two
// different forms.
enum class Failure { PortInUse, PortNotANumber, PortOutOfRange, TlsKeyMissing };

// One row of the table below. The run number must be 0 to 2, since the test loops over just these
// and would pass over a row with another number. Listeners left healthy are MWL and WADO-RS in run
// 0, UPS and HTTP in run 1, and MWL alone in run 2; a new row must not take the last healthy one
// of its run.
struct ListenerCase
{
    int run; // the cases of one run share one server start
    // Compared by address when the test looks for the healthy listeners, so it must point to the
    // same constants as kAllListeners and not to copies.
    const ListenerKind *listener;
    Failure failure;
};

// Every reason on the Store port, each on some of the others; in every run
// other listeners stay healthy.
const ListenerCase kListenerCases[] = {
    { 0, &kStore, Failure::PortInUse },       { 0, &kUps, Failure::PortNotANumber },
    { 0, &kHttp, Failure::PortInUse },        { 0, &kTlsStore, Failure::PortOutOfRange },
    { 1, &kStore, Failure::PortNotANumber },  { 1, &kMwl, Failure::PortInUse },
    { 1, &kDicomWeb, Failure::PortNotANumber }, { 1, &kTlsStore, Failure::TlsKeyMissing },
    { 2, &kStore, Failure::PortOutOfRange },  { 2, &kUps, Failure::PortInUse },
    { 2, &kHttp, Failure::PortNotANumber },   { 2, &kDicomWeb, Failure::PortOutOfRange },
    { 2, &kTlsStore, Failure::PortInUse },
};

// "[dicom] store_service\unsecure\port" of a key as withIniValue takes it.
QString settingName(const QString &key)
{
    // Splits at the first slash only: "http_server/port" becomes "[http_server] port". The key
    // must contain a slash, otherwise its full text would show up on both sides. Both parts go in
    // with one arg() call, so a percent sign in the first is not taken for a placeholder.
    const int slash = key.indexOf(QLatin1Char('/'));
    return QStringLiteral("[%1] %2").arg(key.left(slash), key.mid(slash + 1));
}

// Runs against the first driver only. The configuration is kept as text in ini: a test edits it
// there, and the edits reach the server only through writeConfig(), which must come before the
// start.
class StartupReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(TestDatabase::drivers().first());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ini = serverConfiguration(dir.path(), database->configurationSection());
    }

    bool writeConfig() const
    {
        QFile config(dir.filePath(QStringLiteral("server.ini")));
        // The number of bytes written is compared with the full size, so a partial write counts as
        // a failure. Truncating removes the text of an earlier run, which may have been longer.
        return config.open(QIODevice::WriteOnly | QIODevice::Truncate) && config.write(ini.toUtf8()) == ini.toUtf8().size();
    }

    // Waits for an ERROR (or WARN) line of category Main holding the text.
    void expectLine(ServerProcess &server, const char *level, const QString &text)
    {
        // The text may be just the beginning of the message, which lets a caller leave out a tail
        // it cannot predict. A missing line is a non-fatal failure, so the remaining lines are
        // still checked.
        EXPECT_TRUE(server.waitForOutput(QStringLiteral("[%1] Main: %2").arg(QLatin1String(level), text), 30000))
            << "missing: [" << level << "] Main: " << qPrintable(text) << "\n"
            << qPrintable(server.output().right(6000));
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString ini;
};

TEST_F(StartupReportTest, AListenerThatCannotOpenIsAnErrorLineAndTheOthersStart)
{
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Starts again from the plain configuration; otherwise the broken values of the previous
        // run would carry over and spoil listeners that should be healthy now.
        ini = serverConfiguration(dir.path(), database->configurationSection());
        // Declared before the server and so destroyed after it: the ports stay taken for as long
        // as the server runs. The pointers are needed because a QTcpServer can be neither copied
        // nor moved.
        std::vector<std::unique_ptr<QTcpServer>> occupants;
        QStringList expected;
        QList<const ListenerKind *> failing;
        for (const ListenerCase &c : kListenerCases) {
            if (c.run != run)
                continue;
            const QString name = QLatin1String(c.listener->name);
            const QString key = QLatin1String(c.listener->portKey);
            failing << c.listener;
            if (c.listener->enabledKey)
                ini = withIniValue(ini, QLatin1String(c.listener->enabledKey), QStringLiteral("true"));
            switch (c.failure) {
            case Failure::PortInUse: {
                // The system picks the port, and the open listener holds it. The server is then
                // configured with that very number, so its bind has to fail.
                occupants.push_back(std::make_unique<QTcpServer>());
                ASSERT_TRUE(occupants.back()->listen(QHostAddress::AnyIPv4, 0));
                const int port = occupants.back()->serverPort();
                ini = withIniValue(ini, key, QString::number(port));
                expected << QStringLiteral("Port %1 is not valid. %2 won't be started: "
                                           "The bound address is already in use")
                                .arg(port)
                                .arg(name);
                break;
            }
            case Failure::PortNotANumber:
                // Two lines follow from one bad value: the text cannot be read, so 0 is used, and
                // 0 in turn lies outside 1 to 65535. Both are expected, the first naming the
                // setting and the second the service.
                ini = withIniValue(ini, key, QStringLiteral("eighty"));
                expected << QStringLiteral("Settings: %1 = \"eighty\" is not a whole number; 0 is used instead")
                                .arg(settingName(key))
                         << QStringLiteral("Port 0 is not valid. %1 won't be started: "
                                           "the port number is out of range 1 to 65535")
                                .arg(name);
                break;
            case Failure::PortOutOfRange:
                // This is a readable whole number, so only the range line appears. Cut to 16 bits
                // it would be 70000 - 65536 = 4464, a usable port, so the range must be checked on
                // the full number.
                ini = withIniValue(ini, key, QStringLiteral("70000"));
                expected << QStringLiteral("Port 70000 is not valid. %1 won't be started: "
                                           "the port number is out of range 1 to 65535")
                                .arg(name);
                break;
            case Failure::TlsKeyMissing: {
                // A free port, and no key under the configured certificate folder.
                const int port = configuredNumber(ini, key);
                // The first arg() fills %1 with the port, the second fills %2 and %3 together with
                // the service name and the folder. The port is the one already configured, since
                // this case leaves it unchanged.
                expected << QStringLiteral("Port %1: %2 could not be started: unable to load the private TLS key "
                                           "from %3/certs/mordane_private.key")
                                .arg(port)
                                .arg(name, dir.path());
                break;
            }
            }
        }
        // Written once all cases of the run have made their edits, because they share a single
        // server start.
        ASSERT_TRUE(writeConfig());

        ServerProcess server;
        ASSERT_TRUE(server.startOnConfiguration(dir.path())) << qPrintable(server.output());
        for (const QString &line : qAsConst(expected))
            expectLine(server, "ERROR", line);
        // The start went on: every listener that could open did.
        for (const ListenerKind *listener : kAllListeners) {
            // The TLS store is passed over even if no case names it: it is off by default, and its
            // silence would not be a failure.
            if (failing.contains(listener) || listener == &kTlsStore)
                continue;
            const int port = configuredNumber(ini, QLatin1String(listener->portKey));
            EXPECT_TRUE(waitUntilListening(port, 30000)) << listener->name << " on " << port;
        }
        // A listener that cannot open must not bring the process down, and the later stop must
        // still count as a clean one.
        EXPECT_TRUE(server.isRunning());
        EXPECT_TRUE(server.terminate());
        EXPECT_EQ(server.exitCode(), 0);
    }
}

TEST_F(StartupReportTest, UnreadableValuesAreNamedWithTheValueUsedAndUnusableStorageFoldersAreWarnedOf)
{
    // The stored text serves twice: it goes into the configuration, and the error line has to
    // quote it unchanged, as with "2, 3", although Qt splits that one into a list.
    struct ValueCase
    {
        const char *key;
        const char *stored;
        const char *expected; // what the key should hold; nullptr: the value reads
        const char *used;
    };
    // The two rows without an expected text mark what is still accepted: "TRUE" in capitals, and
    // 12 with blanks around it. By contrast "30s" is refused as a whole and gives 0, not 30.
    const ValueCase cases[] = {
        { "storage/disk_free_space_check_frequency", "30s", "a whole number", "0" },
        { "workers/compression_task_count", "", "a whole number", "0" },
        // The getter's value is the one used.
        { "storage/free_disk_space_limit", "lots", "a whole number", "1024" },
        // An unquoted comma makes a list: the default is used.
        { "workers/thread_count", "2, 3", "a whole number", "1" },
        { "smtp/connection_type", "7x", "a whole number from -32768 to 32767", "0" },
        // Qt would read any text but "false" and "0" as true.
        { "dicom/accept_unknown", "yes", "true or false", "true" },
        { "dicom/strict_standard", "TRUE", nullptr, nullptr },
        { "workers/autoremove_task_count", " 12 ", nullptr, nullptr },
    };
    for (const ValueCase &c : cases)
        ini = withIniValue(ini, QLatin1String(c.key), QLatin1String(c.stored));
    ASSERT_TRUE(writeConfig());
    const QString kept = dir.filePath(QStringLiteral("storage/kept"));
    const QString gone = dir.filePath(QStringLiteral("storage/gone"));
    ASSERT_TRUE(database->addStorageDevice(kept));
    ASSERT_TRUE(database->addStorageDevice(gone));
    // Removed only after it was registered, so the database still names a folder that is no longer
    // on the disk.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    const QString readOnlyFolder = dir.filePath(QStringLiteral("storage/read-only"));
    ASSERT_TRUE(QDir().mkpath(readOnlyFolder));
    // Also declared before the server, so the folder stays unwritable until the server object is
    // gone.
    const UnwritableFolder readOnly(readOnlyFolder);
    // Without this precondition the warning could not appear, and the test would blame the server
    // for a folder that was writable after all.
    ASSERT_FALSE(folderTakesNewFiles(readOnly.path()));
    ASSERT_TRUE(database->addStorageDevice(readOnly.path()));

    ServerProcess server;
    ASSERT_TRUE(server.startOnConfiguration(dir.path())) << qPrintable(server.output());
    for (const ValueCase &c : cases) {
        if (!c.expected)
            continue;
        expectLine(server, "ERROR",
                   QStringLiteral("Settings: %1 = \"%2\" is not %3; %4 is used instead")
                       .arg(settingName(QLatin1String(c.key)), QLatin1String(c.stored), QLatin1String(c.expected),
                            QLatin1String(c.used)));
    }
    // Looks up the number the database gave the device, as the warning names it. If no row is
    // found it yields -1, and the expected line then cannot match.
    const auto deviceId = [this](const QString &path) {
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT ID FROM DICOM_STORAGE_DEVICES WHERE STORAGE_PATH = '%1'").arg(path));
        return query.next() ? query.value(0).toInt() : -1;
    };
    expectLine(server, "WARN",
               QStringLiteral("Storage device %1 (enabled): the folder %2 does not exist").arg(deviceId(gone)).arg(gone));
    // The expected text ends at the colon, since the reason behind it depends on how the folder
    // was made unwritable.
    expectLine(server, "WARN",
               QStringLiteral("Storage device %1 (enabled): the folder %2 cannot be written: ")
                   .arg(deviceId(readOnly.path()))
                   .arg(readOnly.path()));
    // Taken after the expected lines have been seen, so the checks for absence look at a report
    // that has already been printed. They cover the two accepted values and the healthy device.
    const QString output = server.output();
    EXPECT_FALSE(output.contains(QStringLiteral("strict_standard ="))) << qPrintable(output);
    EXPECT_FALSE(output.contains(QStringLiteral("autoremove_task_count ="))) << qPrintable(output);
    EXPECT_FALSE(output.contains(kept + QStringLiteral(" does not exist"))) << qPrintable(output);
    EXPECT_FALSE(output.contains(kept + QStringLiteral(" cannot be written"))) << qPrintable(output);
    EXPECT_TRUE(server.terminate());
}

TEST_F(StartupReportTest, AnUnreadableConnectionCountIsNamedBeforeTheDatabaseCheckStopsStartUp)
{
    // The leading digits must not be enough: a lenient reading would give 40, while the line has
    // to say that 0 is used.
    ini = withIniValue(ini, QStringLiteral("database/max_connections_number"), QStringLiteral("40 oops"));
    ASSERT_TRUE(writeConfig());
    // This start ends by itself, so the test waits for the finished process and needs no signal.
    const ProcessResult result = runServer({ QStringLiteral("-c"), dir.filePath(QStringLiteral("server.ini")) },
                                           { QStringLiteral("PACS_RUNTIME_DIR=") + dir.filePath(QStringLiteral("run")) });
    ASSERT_TRUE(result.finished);
    EXPECT_NE(result.exitCode, 0);
    const int named = result.output.indexOf(QStringLiteral(
        "[ERROR] Main: Settings: [database] max_connections_number = \"40 oops\" is not a whole number; 0 is used "
        "instead"));
    const int stopped = result.output.indexOf(
        QStringLiteral("[ERROR] Main: Cannot get all DB settings from configuration file"));
    // indexOf() gives -1 for a missing text. The first check is needed because a missing settings
    // line would make the order check below pass; a missing stop line fails that order check by
    // itself.
    EXPECT_GE(named, 0) << qPrintable(result.output);
    EXPECT_GT(stopped, named) << qPrintable(result.output);
}

} // namespace
