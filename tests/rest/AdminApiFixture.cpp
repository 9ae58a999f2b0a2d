/*
 * Each test gets a temporary folder and a database in SetUp, but no server: the test calls
 * startServer itself, which writes a configuration, reads the ports back out of it, waits for the
 * listening line and logs in. The session id kept in sid then goes out as a cookie with each
 * request made through call, on which sendJson and sendFile are built. Replies are cut into head,
 * body and status from curl's raw output. DICOM objects come in from the other side, written by
 * writeObject with dump2dcm and sent by store with storescu.
 */
#include "tests/rest/AdminApiFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

using namespace TestSupport;

namespace AdminApi {

QString Answer::header(const QString &name) const
{
    // The name is escaped to match literally, in any case. Header lines end in CR LF, so the
    // optional \r keeps the carriage return out of the value. A header that is absent gives an
    // empty string.
    const QRegularExpression line(QStringLiteral("(?im)^") + QRegularExpression::escape(name)
                                  + QStringLiteral(":\\s*(.*?)\\r?$"));
    return line.match(head).captured(1);
}

QJsonObject Answer::object() const
{
    // A body that is no JSON, or has an array at its top, gives an empty object and no failure of
    // its own.
    return QJsonDocument::fromJson(body.toUtf8()).object();
}

void AdminApiTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    database = std::make_unique<TestDatabase>(databaseDriver());
    ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
}

void AdminApiTest::TearDown()
{
    stopServer();
}

void AdminApiTest::startServer(const QString &extraIni)
{
    // Ports are picked free, but another test may take one first: then again.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        stopServer();
        // Asked for anew on each attempt, so that a retry does not run into the same taken port.
        const QString ini = serverConfiguration(dir.path(), database->configurationSection());
        httpPort = configuredNumber(ini, QStringLiteral("http_server/port"));
        storePort = configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        secureStorePort = configuredNumber(ini, QStringLiteral("store_service\\secure\\port"));
        // The ports were read from ini alone: a port set in extraIni would not reach httpPort or
        // the store ports.
        listening = server.startWithConfiguration(dir.path(), ini + extraIni) && waitUntilServing();
    }
    ASSERT_TRUE(listening) << qPrintable(server.output());
    logIn();
}

void AdminApiTest::restartServer()
{
    // The port members keep their values from startServer, so the settings file must still name
    // the same ports.
    stopServer();
    ASSERT_TRUE(server.startOnConfiguration(dir.path()) && waitUntilServing()) << qPrintable(server.output());
    logIn();
}

void AdminApiTest::stopServer()
{
    if (server.isRunning())
        server.terminate(30000);
    // The session belongs to the stopped process; logIn fetches a new one after the next start.
    sid.clear();
}

bool AdminApiTest::waitUntilServing()
{
    return server.waitForOutput(QStringLiteral("HttpService: listening on port %1").arg(httpPort), 10000);
}

void AdminApiTest::logIn()
{
    // The services start after that line: the HTTP one may need a moment more.
    ProcessResult result;
    waitUntil(
        [&] {
            result = runTool(QStringLiteral("curl"),
                             { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), QStringLiteral("POST"),
                               QStringLiteral("http://127.0.0.1:%1/v2/login?login=admin&password=admin").arg(httpPort) });
            // While nothing accepts the connection, curl prints nothing, sid stays empty and the
            // request is repeated.
            sid = QRegularExpression(QStringLiteral("sid=([^;\\s]*)")).match(result.output).captured(1);
            return !sid.isEmpty();
        },
        30000, 100);
    ASSERT_FALSE(sid.isEmpty()) << qPrintable(result.output + server.output());
}

Answer AdminApiTest::call(const QString &method, const QString &path, const QStringList &extra)
{
    const QStringList arguments = QStringList { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), method,
                                                QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + sid }
        + extra + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path) };
    const ProcessResult result = runTool(QStringLiteral("curl"), arguments);
    Answer answer;
    // The first blank line parts head from body, and the 4 skips its two line ends. "HTTP/1.1 404
    // Not Found" gives status 404; no output at all gives 0.
    const int split = result.output.indexOf(QStringLiteral("\r\n\r\n"));
    answer.head = split < 0 ? result.output : result.output.left(split);
    answer.body = split < 0 ? QString() : result.output.mid(split + 4);
    answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
    return answer;
}

Answer AdminApiTest::sendJson(const QString &method, const QString &path, const QByteArray &json)
{
    // curl would take data starting with "@" for a file name, which JSON text never starts with.
    return call(method, path,
                { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                  QString::fromUtf8(json) });
}

Answer AdminApiTest::sendFile(const QString &method, const QString &path, const QString &file)
{
    return call(method, path,
                { QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"),
                  QStringLiteral("--data-binary"), QStringLiteral("@") + file });
}

QStringList AdminApiTest::column(const QString &sql)
{
    QSqlQuery query(database->connection());
    QStringList values;
    if (!query.exec(sql)) {
        // A failed query fails the test but still returns an empty list, which count turns into 0.
        ADD_FAILURE() << qPrintable(query.lastError().text());
        return values;
    }
    while (query.next())
        values.append(query.value(0).toString());
    return values;
}

QString AdminApiTest::writeObject(const QString &name, const QString &studyUid, const QString &seriesUid,
                                  const QString &sopUid)
{
    const QString dump = path(name + QStringLiteral(".txt"));
    QFile text(dump);
    EXPECT_TRUE(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write(QStringLiteral("(0008,0016) UI =CTImageStorage\n(0008,0018) UI [%1]\n(0008,0060) CS [CT]\n"
                              "(0010,0010) PN [Test^Patient]\n(0010,0020) LO [ADMIN-1]\n(0020,000d) UI [%2]\n"
                              "(0020,000e) UI [%3]\n(0020,0013) IS [1]\n")
                   .arg(sopUid, studyUid, seriesUid)
                   .toLatin1());
    // Closing flushes the dump to disk before dump2dcm reads it.
    text.close();
    const QString file = path(name + QStringLiteral(".dcm"));
    const ProcessResult result = runTool(QStringLiteral("dump2dcm"), { QStringLiteral("--write-file"), dump, file });
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);
    return file;
}

ProcessResult AdminApiTest::store(const QString &callingTitle, const QString &file, const QStringList &extra)
{
    // Any extra argument switches to the secure port, so extra is for the TLS options and not for
    // other storescu switches.
    return runTool(QStringLiteral("storescu"), extra + QStringList { QStringLiteral("-aet"), callingTitle, QStringLiteral("-aec"),
                                                                    QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                                                                    QString::number(extra.isEmpty() ? storePort : secureStorePort),
                                                                    file });
}

} // namespace AdminApi
