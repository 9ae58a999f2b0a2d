/*
 * Runs the database server and the server binary that a bench measures, and drives the binary over
 * HTTP with curl. The BenchServer constructor only writes the settings file and reads both ports
 * back from it; start launches the process and logs in. The session id found there goes into each
 * later curl call, so start has to succeed before devices or callers are added.
 */
#include "bench/support/BenchServer.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

ProductionDatabase::ProductionDatabase(const QString &driver)
    : server(driver, DatabaseTest::PrivateServer::Durability::Production)
{
    // On failure database stays null, so isReady is false and scratch must not be called.
    if (!server.setUp()) {
        errorText = QStringLiteral("no %1 server: %2").arg(driver, server.error());
        return;
    }
    // The login is taken after setUp, hence the late construction through a pointer. As database
    // is declared after server, it is destroyed first, while its server still exists.
    database = std::make_unique<DatabaseTest::ScratchDatabase>(driver, server.login(), true);
    if (!database->isReady())
        errorText = QStringLiteral("no database: ") + database->error();
}

namespace {

// curl arguments posting a JSON body.
QStringList jsonBody(const QString &json)
{
    return { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
             json };
}

} // namespace

BenchServer::BenchServer(const QString &folder, const QString &databaseSection, bool storeService,
                         const QString &extraIni)
    : folder(folder)
{
    QString ini = TestSupport::serverConfiguration(folder, databaseSection);
    ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
    const QString storeKey = QStringLiteral("store_service\\unsecure\\enabled=true");
    // The Store service's line is parked under a placeholder, because the next replacement
    // switches off everything that reads enabled=true. Afterwards it returns as it was or as
    // disabled.
    ini.replace(storeKey, QStringLiteral("@STORE@"));
    ini.replace(QStringLiteral("enabled=true"), QStringLiteral("enabled=false"));
    ini.replace(QStringLiteral("@STORE@"), storeService ? storeKey : QStringLiteral("store_service\\unsecure\\enabled=false"));
    // The ports are taken from the finished text, so they match what the server will read. The
    // port line must directly follow the section header; without a match the port is 0.
    httpPort = QRegularExpression(QStringLiteral("\\[http_server\\]\\nport=(\\d+)")).match(ini).captured(1).toInt();
    dicomPort = QRegularExpression(QStringLiteral("store_service\\\\unsecure\\\\port=(\\d+)")).match(ini).captured(1).toInt();
    configPath = folder + QStringLiteral("/bench-server.ini");
    QFile config(configPath);
    // extraIni is added after the replacements, so an enabled=true inside it stays in force.
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        config.write((ini + extraIni).toUtf8());
}

BenchServer::~BenchServer()
{
    if (process.state() != QProcess::NotRunning) {
        // The server gets up to a minute to end by itself before it is killed.
        process.terminate();
        if (!process.waitForFinished(60000))
            process.kill();
    }
}

bool BenchServer::start()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PACS_RUNTIME_DIR"), folder + QStringLiteral("/run"));
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Another build may stand in, to compare two builds on one machine.
    const QString binary = qEnvironmentVariable("PACS_BENCH_SERVER_BINARY", TestSupport::serverBinary());
    process.start(binary, { QStringLiteral("-c"), configPath });
    if (!process.waitForStarted()) {
        errorText = QStringLiteral("the server did not start: ") + process.errorString();
        return false;
    }
    // The server may not accept connections at once, so the login is repeated, the first time
    // without a pause. The pauses add up to about 30 s at most, with the curl calls on top.
    for (int attempt = 0; attempt < 300 && sid.isEmpty() && process.state() == QProcess::Running; ++attempt) {
        if (attempt > 0)
            QThread::msleep(100);
        const QString answer = curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin"));
        // "sid=abc; Path=/" yields abc. An answer without a cookie leaves sid empty, which keeps
        // the loop going.
        sid = QRegularExpression(QStringLiteral("sid=([^;\\r\\n]*)")).match(answer).captured(1);
    }
    if (sid.isEmpty())
        errorText = QStringLiteral("no login session; see the log under ") + folder + QStringLiteral("/logs");
    return !sid.isEmpty();
}

QString BenchServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path);
}

QString BenchServer::curl(const QString &method, const QString &path, const QStringList &extra) const
{
    QStringList arguments { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), method };
    // The login itself runs through here before a session exists, so it goes out without a cookie.
    if (!sid.isEmpty())
        arguments << QStringLiteral("-H") << cookieHeader();
    return TestSupport::runTool(QStringLiteral("curl"), arguments + extra + QStringList { url(path) }, 600000).output;
}

int BenchServer::statusOf(const QString &answer)
{
    // An empty answer, as after a refused connection, gives 0 and so equals no HTTP status.
    return answer.section(QLatin1Char(' '), 1, 1).toInt();
}

QJsonObject BenchServer::bodyOf(const QString &answer)
{
    // The first blank line ends the headers, and the 4 added below skips its two line breaks. A
    // body that is not a JSON object gives an empty one.
    const int split = answer.indexOf(QLatin1String("\r\n\r\n"));
    return split < 0 ? QJsonObject() : QJsonDocument::fromJson(answer.mid(split + 4).toUtf8()).object();
}

int BenchServer::addDeviceAndStorer(const QString &deviceFolder) const
{
    QDir().mkpath(deviceFolder);
    const QString device = curl(QStringLiteral("POST"), QStringLiteral("/v2/storages"),
                                jsonBody(QStringLiteral(R"({"storagePath":"%1","enabled":true})").arg(deviceFolder)));
    // The caller is added only once the device was created with 201. If the caller then fails, the
    // result is 0 although the device exists.
    if (statusOf(device) != 201 || !addCaller(QStringLiteral("STORER"), QStringLiteral("allowStore")))
        return 0;
    return bodyOf(device).value(QStringLiteral("id")).toInt();
}

bool BenchServer::addCaller(const QString &title, const QString &right) const
{
    // Both values are filled in by one arg call, so a title containing "%2" is not replaced again.
    // The right becomes a key of its own, such as "allowStore":true.
    const QString answer = curl(
        QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
        jsonBody(QStringLiteral(R"({"title":"%1","address":"127.0.0.1","port":104,"type":"dicom","%2":true})").arg(title, right)));
    return statusOf(answer) == 201;
}
