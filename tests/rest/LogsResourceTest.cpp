// /v2/logs on the real server: the tail, the ZIP of the log files and the
// level changed while the server runs.
#include "tests/rest/AdminApiFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace AdminApi;
using namespace TestSupport;

namespace {

class LogsResourceTest : public AdminApiTest
{
protected:
    // The file is read anew on each call, so a check sees what the server has written by then. If
    // it can't be opened the result is empty, and the checks for a level line fail.
    QByteArray ini() const
    {
        QFile file(configPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Counting is itself a request to the server, so whatever that request logs can show up in the
    // next count.
    int debugLines() { return call(QStringLiteral("GET"), QStringLiteral("/v2/logs")).body.count(QStringLiteral("[DEBUG]")); }
};

TEST_P(LogsResourceTest, LevelChangesLiveAndUnknownLevelsAreRefused)
{
    startServer();
    // Arrays compare in order, so the levels must come from the most severe to the most detailed.
    EXPECT_EQ(QJsonDocument::fromJson(call(QStringLiteral("GET"), QStringLiteral("/v2/logs/settings/levels")).body.toUtf8())
                  .array(),
              QJsonArray({ QStringLiteral("FATAL"), QStringLiteral("ERROR"), QStringLiteral("WARN"), QStringLiteral("INFO"),
                           QStringLiteral("DEBUG"), QStringLiteral("TRACE") }));

    // The level is sent in lower case but must come back, and be stored in the ini file, in upper
    // case.
    const Answer info = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/logs/settings"), R"({"logLevel":"info"})");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.object().value(QStringLiteral("logLevel")).toString(), QStringLiteral("INFO"));
    EXPECT_TRUE(ini().contains("level=INFO"));
    // Debug lines from before the switch may still be in the tail, so the later checks compare
    // with this count instead of zero.
    const int quiet = debugLines();
    logIn();
    EXPECT_EQ(debugLines(), quiet);

    const Answer debug = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/logs/settings"), R"({"logLevel":"debug"})");
    EXPECT_EQ(debug.object().value(QStringLiteral("logLevel")).toString(), QStringLiteral("DEBUG"));
    EXPECT_TRUE(ini().contains("level=DEBUG"));
    // The login and the ZIP request give the server something to log at the new level; the count
    // must then rise above the quiet one.
    logIn();
    call(QStringLiteral("GET"), QStringLiteral("/v2/logs"), { QStringLiteral("-H"), QStringLiteral("Accept: application/zip") });
    EXPECT_GT(debugLines(), quiet);

    // The three refused requests that follow must leave the file exactly as it is here.
    const QByteArray before = ini();
    const Answer verbose = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/logs/settings"), R"({"logLevel":"verbose"})");
    EXPECT_EQ(verbose.status, 400);
    EXPECT_TRUE(verbose.body.contains(QStringLiteral("TRACE, DEBUG, INFO, WARN, ERROR, FATAL")));
    // An array is valid JSON but holds no logLevel, so it is a bad request and not an unsupported
    // type.
    EXPECT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/logs/settings"), "[]").status, 400);
    // Body and level are fine here; only the media type is wrong, because curl labels
    // --data-binary as form data unless a header says otherwise.
    EXPECT_EQ(call(QStringLiteral("PUT"), QStringLiteral("/v2/logs/settings"),
                   { QStringLiteral("--data-binary"), QStringLiteral(R"({"logLevel":"info"})") })
                  .status,
              415);
    EXPECT_EQ(ini(), before);
    // The file alone would not show a level changed only in the running server, so the server is
    // asked too.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/logs/settings")).object().value(QStringLiteral("logLevel")).toString(),
              QStringLiteral("DEBUG"));
}

TEST_P(LogsResourceTest, TailAndZipHoldTheLogFiles)
{
    startServer();
    const QDir logs(path(QStringLiteral("logs")));
    // entryList sorts by name, which lets this list be compared directly with the unpacked folder
    // below.
    const QStringList names = logs.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty()) << qPrintable(logs.path());

    const Answer tail = call(QStringLiteral("GET"), QStringLiteral("/v2/logs"));
    EXPECT_EQ(tail.status, 200);
    EXPECT_TRUE(tail.header(QStringLiteral("content-type")).startsWith(QStringLiteral("text/plain")));
    EXPECT_TRUE(tail.header(QStringLiteral("content-range")).startsWith(QStringLiteral("bytes ")));
    // This line is written at startup, so finding it shows that the tail holds the log of the
    // running server.
    EXPECT_TRUE(tail.body.contains(QStringLiteral("HttpService: listening on port")));

    const QString zip = path(QStringLiteral("logs.zip"));
    // The archive is binary and would not survive being read as text, so curl writes it straight
    // to a file and the headers to another. Without its fail option curl exits with 0 even on an
    // HTTP error, so the exit code proves only the transfer; the checks below prove the content.
    const ProcessResult download = runTool(
        QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-D"), path(QStringLiteral("head.txt")), QStringLiteral("-o"), zip,
                                  QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + sid, QStringLiteral("-H"),
                                  QStringLiteral("Accept: application/zip"),
                                  QStringLiteral("http://127.0.0.1:%1/v2/logs").arg(httpPort) });
    ASSERT_EQ(download.exitCode, 0) << qPrintable(download.output);
    QFile head(path(QStringLiteral("head.txt")));
    ASSERT_TRUE(head.open(QIODevice::ReadOnly));
    // The name carries eight digits, an underscore and six digits. Case is ignored because HTTP
    // header names may come in any case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("content-disposition: attachment; filename=\"pacs_logs_\\d{8}_\\d{6}\\.zip\""),
                                   QRegularExpression::CaseInsensitiveOption)
                    .match(QString::fromLatin1(head.readAll()))
                    .hasMatch());
    // The -t option checks each entry against its stored checksum without unpacking it.
    EXPECT_EQ(runTool(QStringLiteral("unzip"), { QStringLiteral("-tq"), zip }).exitCode, 0);
    const QString unpacked = path(QStringLiteral("unpacked"));
    ASSERT_EQ(runTool(QStringLiteral("unzip"), { QStringLiteral("-q"), zip, QStringLiteral("-d"), unpacked }).exitCode, 0);
    EXPECT_EQ(QDir(unpacked).entryList(QDir::Files), names);
    for (const QString &name : names) {
        QFile packed(QDir(unpacked).filePath(name));
        QFile original(logs.filePath(name));
        ASSERT_TRUE(packed.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        // The server keeps appending to its current file after the download.
        const QByteArray bytes = packed.readAll();
        // Any file starts with an empty array, so without this check an empty entry would pass the
        // next one.
        EXPECT_FALSE(bytes.isEmpty());
        EXPECT_TRUE(original.readAll().startsWith(bytes)) << qPrintable(name);
    }

    // Neither offered type matches image/png, and the refusal lists the offers one per line.
    const Answer refused = call(QStringLiteral("GET"), QStringLiteral("/v2/logs"), { QStringLiteral("-H"), QStringLiteral("Accept: image/png") });
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(refused.body, QStringLiteral("text/plain\napplication/zip"));
}

TEST_P(LogsResourceTest, ZipWithoutLogFilesIsAnEmptyArchive)
{
    startServer();
    QDir logs(path(QStringLiteral("logs")));
    // On Unix a file can be removed while the server has it open; later log lines then go to the
    // nameless file and the folder stays empty.
    for (const QString &name : logs.entryList(QDir::Files))
        ASSERT_TRUE(logs.remove(name)) << qPrintable(name);

    const QString zip = path(QStringLiteral("empty.zip"));
    // The body goes to the file and -w prints the status code, so the output is the code alone.
    const ProcessResult download = runTool(
        QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-o"), zip, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                  QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + sid, QStringLiteral("-H"),
                                  QStringLiteral("Accept: application/zip"),
                                  QStringLiteral("http://127.0.0.1:%1/v2/logs").arg(httpPort) });
    EXPECT_EQ(download.output.trimmed(), QStringLiteral("200"));
    QFile archive(zip);
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    // Nothing but the end-of-central-directory record, for no entry.
    const QByteArray bytes = archive.readAll();
    // The end record takes 22 bytes when it carries no comment. An archive with entries would
    // start with a local file header instead, whose signature ends in other bytes.
    EXPECT_EQ(bytes.size(), 22);
    EXPECT_TRUE(bytes.startsWith(QByteArray("PK\x05\x06", 4))) << bytes.toHex().constData();
    // The text tail still has nothing to show.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/logs")).status, 500);
}

// Each test above runs once for every database driver in the list. Without this line the TEST_P
// bodies would not run at all.
INSTANTIATE_TEST_SUITE_P(Servers, LogsResourceTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
