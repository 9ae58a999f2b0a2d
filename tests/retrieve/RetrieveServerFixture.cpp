/*
 * Builds a complete server inside the test process for each test and offers helpers that drive it
 * from outside with DCMTK command-line tools. SetUp goes from the database to the connection pool,
 * settings, storage device and AE titles, and starts the service last, so its first association
 * finds everything in place; TearDown takes these down starting with the service. The helpers for
 * storing, moving and getting share the server's port and the fixed AE titles, and return the
 * tool's result with its output. The two free functions at the end judge such results by comparing
 * pixel data or reading the tool's log lines.
 */
#include "tests/retrieve/RetrieveServerFixture.h"

#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QRegularExpression>

#include <dcmtk/dcmdata/dcuid.h>

namespace RetrieveTest {

void RetrieveServerTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(DicomCodecs::registerAll());
    // DCMTK reads this variable when it sets up its sockets. It is set before any connection is
    // opened so that small messages are not held back by Nagle's algorithm.
    qputenv("TCP_NODELAY", "1");
    log = std::make_unique<DatabaseTest::LogCapture>(1);
    database = std::make_unique<DatabaseTest::ScratchDatabase>(GetParam());
    ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
    pool = std::make_unique<DatabaseConnectionPool>(database->settings(20), QStringLiteral("retrieve-"));
    // Only a raw pointer is handed over and the fixture keeps ownership, so TearDown must clear
    // the instance before it destroys the pool.
    DatabaseConnectionPool::setInstance(pool.get());

    serverPort = TestSupport::freePort();
    applySettings();

    ASSERT_TRUE(QDir().mkpath(storageFolder()));
    // The device has no ID until it is inserted. insert returns the real one through deviceId, and
    // the free space update needs that value.
    DicomStorageDevice device(-1, storageFolder());
    device.enabled = true;
    device.freeSpace = 1000000;
    int deviceId = -1;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));
    ASSERT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000));

    // Port 0 will do for these two titles because they only call the server and are never called
    // back. Move destinations need a real port.
    addAeTitle(QLatin1String(kRequesterTitle), 0, AETitle::Find | AETitle::GetMove);
    addAeTitle(QLatin1String(kLoaderTitle), 0, AETitle::Store);

    server = std::make_unique<StoreService>(false);
    ASSERT_TRUE(server->start(serverPort));
}

// SetUp may have stopped halfway, so the service can still be null here. The log is released last
// and can still capture what the other parts write while they shut down.
void RetrieveServerTest::TearDown()
{
    if (server)
        server->stop();
    server.reset();
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    database.reset();
    Configuration::Settings::instance().close();
    log.reset();
}

// Values are layered: the defaults, then what earlier calls set, then extra. After a call with
// regional_pacs/enabled true, a later call that changes just the extended search leaves it true
// and does not fall back to the default false. A failed assert ends this function but not its
// caller.
void RetrieveServerTest::applySettings(const QMap<QString, QString> &extra)
{
    QMap<QString, QString> values { { "dicom/ae_title", kServerTitle },
                                    { "dicom/accept_unknown", "false" },
                                    { "dicom/acse_timeout", "30" },
                                    { "dicom/dimse_timeout", "60" },
                                    { "storage/dcm_temporary_folder", temporaryFolder() },
                                    { "storage/free_disk_space_limit", "1" },
                                    { "regional_pacs/enabled", "false" },
                                    { "regional_pacs/extended_search_enabled", "false" },
                                    { "regional_pacs/connection_timeout", "30000" },
                                    { "regional_pacs/tcp_connection_timeout", "5000" },
                                    { "regional_pacs/upload_timeout", "30000" } };
    for (auto it = settings.begin(); it != settings.end(); ++it)
        values.insert(it.key(), it.value());
    for (auto it = extra.begin(); it != extra.end(); ++it)
        values.insert(it.key(), it.value());
    // The merged map, not just extra, is kept, which is what makes overrides last from call to
    // call within a test.
    settings = values;
    ASSERT_TRUE(loadSettings(path(QStringLiteral("server.ini")), values));
    OperationHandlerManager::instance()->reinitializePipeline();
}

void RetrieveServerTest::addAeTitle(const QString &title, int port, int rights, const QString &preferredTransferSyntax)
{
    AETitle record(0, title, QStringLiteral("127.0.0.1"), port, false, rights, AETitle::Dicom, preferredTransferSyntax,
                   QStringLiteral("retrieve test peer"), QString());
    int id = 0;
    ASSERT_TRUE(AETitleDAO::insert(record, &id));
    // The new row is in the database, but the running service looks titles up through this cache,
    // so it has to be reloaded before the peer is used.
    AETitlesCache::instance().reload();
}

bool RetrieveServerTest::archive(const QList<SampleObject> &objects, QString *output)
{
    // The files go in their own transfer syntax (one for all), which the
    // service accepts.
    static const QMap<QString, QString> proposals {
        { UID_JPEGProcess14SV1TransferSyntax, "-xs" },     { UID_JPEGLSLosslessTransferSyntax, "-xt" },
        { UID_JPEG2000LosslessOnlyTransferSyntax, "-xv" }, { UID_RLELosslessTransferSyntax, "-xr" },
        { UID_JPEGProcess1TransferSyntax, "-xy" },         { UID_JPEG2000TransferSyntax, "-xw" }
    };
    // With -R, storescu proposes just the presentation contexts that the given files need.
    QStringList arguments { "-aet", kLoaderTitle, "-aec", kServerTitle, "-R" };
    if (!objects.isEmpty()) {
        // The first file decides for the whole list, so a list must not mix compressed syntaxes.
        // An uncompressed file is not in the table, value then returns an empty string, and no
        // option is added.
        const QString proposal = proposals.value(readObject(objects.first().path).transferSyntaxUid);
        if (!proposal.isEmpty())
            arguments << proposal;
    }
    arguments << "127.0.0.1" << QString::number(serverPort);
    for (const SampleObject &object : objects)
        arguments << object.path;
    const ToolResult result = runTool(QStringLiteral("storescu"), arguments);
    if (output)
        *output = result.output;
    return result.succeeded();
}

bool RetrieveServerTest::startStorescp(PeerProcess &peer, const QString &title, const QString &folder,
                                       const QStringList &extraArguments)
{
    QDir().mkpath(folder);
    const int port = TestSupport::freePort();
    QStringList arguments { "-aet", title, "-od", folder };
    arguments << extraArguments << QString::number(port);
    return peer.start(QStringLiteral("storescp"), arguments, port);
}

int RetrieveServerTest::rowCount(const QString &table)
{
    const QVariant count = database->scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    // Returning -1 keeps a failed query apart from an empty table, so a test that expects 0 rows
    // does not pass by mistake.
    return count.isValid() ? count.toInt() : -1;
}

ToolResult RetrieveServerTest::moveScu(const QString &destination, const QStringList &keys,
                                       const QStringList &extraArguments)
{
    QStringList arguments { "-S", "-aet", kRequesterTitle, "-aec", kServerTitle, "-aem", destination };
    arguments << extraArguments;
    for (const QString &key : keys)
        arguments << "-k" << key;
    arguments << "127.0.0.1" << QString::number(serverPort);
    return runTool(QStringLiteral("movescu"), arguments);
}

ToolResult RetrieveServerTest::getScu(const QString &folder, const QStringList &keys, const QStringList &extraArguments)
{
    QDir().mkpath(folder);
    QStringList arguments { "-S", "-aet", kRequesterTitle, "-aec", kServerTitle, "-od", folder };
    arguments << extraArguments;
    for (const QString &key : keys)
        arguments << "-k" << key;
    arguments << "127.0.0.1" << QString::number(serverPort);
    return runTool(QStringLiteral("getscu"), arguments);
}

::testing::AssertionResult sameObjects(const QList<SampleObject> &originals,
                                       const QMap<QString, ObjectContents> &received)
{
    // Equal sizes plus a match for each original also rule out extra objects, provided that the
    // originals have distinct UIDs.
    if (received.size() != originals.size())
        return ::testing::AssertionFailure()
            << "received " << received.size() << " objects, expected " << originals.size();
    for (const SampleObject &original : originals) {
        const auto found = received.find(original.sopInstanceUid);
        if (found == received.end())
            return ::testing::AssertionFailure() << "missing " << original.sopInstanceUid.toStdString();
        const ObjectContents sent = readObject(original.path);
        // Empty pixel data counts as a difference. Otherwise two objects that both failed to load
        // would compare as equal.
        if (!found->loaded || found->pixels.isEmpty() || found->pixels != sent.pixels)
            return ::testing::AssertionFailure() << "pixel data of " << original.sopInstanceUid.toStdString()
                                                 << " differ (" << found->transferSyntaxUid.toStdString() << ")";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult endedWithRelease(const ToolResult &result, int exitCode)
{
    // DCMTK tools start error and fatal log lines with E: or F:. The multiline option lets the
    // caret match at the start of each line and not just at the start of the output.
    static const QRegularExpression errorLine(QStringLiteral("^[EF]: "), QRegularExpression::MultilineOption);
    if (!result.finished || result.exitCode != exitCode)
        return ::testing::AssertionFailure() << "exit status " << result.exitCode << "\n"
                                             << result.output.toStdString();
    // The release message is logged at info level, so the tool must have been run with verbose
    // output, or this check fails even after a proper release.
    if (!result.output.contains(QStringLiteral("Releasing Association")) || result.output.contains(errorLine)
        || result.output.contains(QStringLiteral("Aborting Association")))
        return ::testing::AssertionFailure() << result.output.toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace RetrieveTest
