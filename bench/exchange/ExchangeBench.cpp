// Exchange sessions of the server binary, on a private PostgreSQL that
// flushes its commits as in production:
//  1. N small CT objects (64 x 64, 16 bit, one study) sent by one curl
//     process over one connection into a receiver session and committed,
//     beside storescu sending N objects made the same way (other UIDs) to the
//     same server's Store port over one association; objects per second of
//     each and their ratio (target at least 0.7).
//  2. The received study packed by an archiver session to "finished" and
//     downloaded, MB/s of stored bytes, beside `zip -1 -q` over the same
//     stored files (target at least 0.8).
// Prints the figures; asserts nothing.
//
//   exchange_bench [objects, default 1000]

#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

const char *const kUidRoot = "1.2.826.0.1.3680043.10.543.943";

bool writeObjects(const QString &folder, int count, int run)
{
    QDir().mkpath(folder);
    std::vector<Uint16> pixels(64 * 64);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Uint16(i & 0x0fff);
    const QByteArray prefix = QStringLiteral("%1.%2").arg(QLatin1String(kUidRoot)).arg(run).toLatin1();
    for (int i = 0; i < count; ++i) {
        DcmFileFormat file;
        DcmDataset *dataset = file.getDataset();
        dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        dataset->putAndInsertString(DCM_SOPInstanceUID, (prefix + ".3." + QByteArray::number(i)).constData());
        dataset->putAndInsertString(DCM_StudyInstanceUID, (prefix + ".1").constData());
        dataset->putAndInsertString(DCM_SeriesInstanceUID, (prefix + ".2." + QByteArray::number(i / 100)).constData());
        dataset->putAndInsertString(DCM_PatientID, "BENCH");
        dataset->putAndInsertString(DCM_PatientName, "Exchange^Bench");
        dataset->putAndInsertString(DCM_Modality, "CT");
        dataset->putAndInsertString(DCM_StudyDate, "20240102");
        dataset->putAndInsertString(DCM_InstanceNumber, QByteArray::number(i + 1).constData());
        dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        dataset->putAndInsertUint16(DCM_Rows, 64);
        dataset->putAndInsertUint16(DCM_Columns, 64);
        dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
        dataset->putAndInsertUint16(DCM_BitsStored, 12);
        dataset->putAndInsertUint16(DCM_HighBit, 11);
        dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
        dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
        const QString path = QStringLiteral("%1/%2.dcm").arg(folder).arg(i, 5, 10, QLatin1Char('0'));
        if (file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).bad())
            return false;
    }
    return true;
}

class Client
{
public:
    explicit Client(int port) : base(QStringLiteral("http://127.0.0.1:%1").arg(port)) { }

    // Status, head and body of one curl call with the session cookie.
    int call(const QString &method, const QString &path, const QStringList &extra = {}, QString *body = nullptr,
             QString *head = nullptr)
    {
        const QString output = TestSupport::runTool(QStringLiteral("curl"),
                                                    QStringList { QStringLiteral("-s"), QStringLiteral("-i"),
                                                                  QStringLiteral("-X"), method, QStringLiteral("-H"),
                                                                  QStringLiteral("Cookie: sid=") + sid }
                                                        + extra + QStringList { base + path })
                                   .output;
        const int split = output.indexOf(QStringLiteral("\r\n\r\n"));
        if (body)
            *body = split < 0 ? QString() : output.mid(split + 4);
        if (head)
            *head = output.left(split);
        return output.section(QLatin1Char(' '), 1, 1).toInt();
    }

    bool logIn()
    {
        for (int attempt = 0; attempt < 100 && sid.isEmpty(); ++attempt) {
            QString head;
            call(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin"), {}, nullptr, &head);
            sid = QRegularExpression(QStringLiteral("sid=([^;\\r\\n]*)")).match(head).captured(1);
            if (sid.isEmpty())
                QThread::msleep(100);
        }
        return !sid.isEmpty();
    }

    QString base;
    QString sid;
};

double secondsOf(const QString &command)
{
    QElapsedTimer timer;
    timer.start();
    QProcess::execute(QStringLiteral("bash"), { QStringLiteral("-c"), command });
    return timer.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 1000;

    QTemporaryDir dir;
    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!dir.isValid() || !postgres.setUp()) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(postgres.error()));
        return 1;
    }
    DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
    const QString received = dir.filePath(QStringLiteral("received"));
    const QString stored = dir.filePath(QStringLiteral("stored"));
    if (!database.isReady() || !writeObjects(received, count, 1) || !writeObjects(stored, count, 2))
        return 1;
    const QString storage = dir.filePath(QStringLiteral("storage"));
    QDir().mkpath(storage);
    if (!database.exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED) VALUES ('%1', 1)").arg(storage))) {
        std::fprintf(stderr, "cannot add the storage device\n");
        return 1;
    }

    // As in production: INFO lines; the Store service for storescu.
    QString ini = TestSupport::serverConfiguration(dir.path(), database.configurationSection(10));
    ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
    ini.replace(QStringLiteral("enabled=true"), QStringLiteral("enabled=false"));
    ini.replace(QStringLiteral("store_service\\unsecure\\enabled=false"), QStringLiteral("store_service\\unsecure\\enabled=true"));
    ini.replace(QStringLiteral("[dicom]\n"), QStringLiteral("[dicom]\naccept_unknown=true\n"));
    const int httpPort = QRegularExpression(QStringLiteral("\\[http_server\\]\\nport=(\\d+)\\n")).match(ini).captured(1).toInt();
    const int storePort = QRegularExpression(QStringLiteral("store_service\\\\unsecure\\\\port=(\\d+)")).match(ini).captured(1).toInt();
    QFile config(dir.filePath(QStringLiteral("server.ini")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(ini.toUtf8());
    config.close();
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PACS_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    server.setProcessEnvironment(environment);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(TestSupport::serverBinary(), { QStringLiteral("-c"), config.fileName() });
    Client client(httpPort);
    if (!server.waitForStarted() || !client.logIn() || !TestSupport::waitUntilListening(storePort)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }

    // 1. Receiver: every upload and the commit from one curl process, one connection.
    QString body;
    if (client.call(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                    { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                      QStringLiteral(R"({"expectedSize": 100000000})") },
                    &body)
        != 201)
        return 1;
    const int session = QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("id")).toInt();
    const QString sessionUrl = client.base + QStringLiteral("/v2/receiver/%1").arg(session);
    QFile curlConfig(dir.filePath(QStringLiteral("uploads.curl")));
    if (!curlConfig.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray cookie = "header = \"Cookie: sid=" + client.sid.toUtf8() + "\"\n";
    for (const QString &name : QDir(received).entryList(QDir::Files, QDir::Name)) {
        curlConfig.write(cookie + "header = \"Content-Type: application/octet-stream\"\n");
        curlConfig.write("data-binary = \"@" + (received + QLatin1Char('/') + name).toUtf8() + "\"\n");
        curlConfig.write("url = \"" + sessionUrl.toUtf8() + "\"\noutput = \"/dev/null\"\nnext\n");
    }
    curlConfig.write(cookie + "request = \"POST\"\nurl = \"" + sessionUrl.toUtf8() + "/commit\"\n");
    curlConfig.write("output = \"/dev/null\"\nwrite-out = \"%{http_code} %{num_connects}\\n\"\n");
    curlConfig.close();
    QElapsedTimer timer;
    timer.start();
    const TestSupport::ProcessResult uploads =
        TestSupport::runTool(QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-K"), curlConfig.fileName() }, 600000);
    const double receiverSeconds = timer.nsecsElapsed() / 1e9;
    if (!uploads.output.trimmed().startsWith(QLatin1String("204"))) {
        std::fprintf(stderr, "commit failed: %s\n", qPrintable(uploads.output));
        return 1;
    }

    // storescu: the other objects over one association.
    timer.restart();
    const TestSupport::ProcessResult storescu = TestSupport::runTool(
        QStringLiteral("storescu"), { QStringLiteral("+sd"), QStringLiteral("-aec"), QStringLiteral("PACS_TEST"),
                                      QStringLiteral("127.0.0.1"), QString::number(storePort), stored }, 600000);
    const double storeSeconds = timer.nsecsElapsed() / 1e9;
    if (!storescu.succeeded()) {
        std::fprintf(stderr, "storescu failed: %s\n", qPrintable(storescu.output));
        return 1;
    }

    // 2. Archiver of the received study, beside zip -1 of its stored files.
    QStringList storedFiles;
    qint64 storedBytes = 0;
    QDirIterator it(storage, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.contains(QLatin1String(kUidRoot) + QStringLiteral(".1."))) {
            storedFiles << file;
            storedBytes += QFileInfo(file).size();
        }
    }
    const double megabytes = storedBytes / 1e6;
    timer.restart();
    if (client.call(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                    { QStringLiteral("--data-binary"),
                      QStringLiteral(R"({"studyUid": "%1.1.1"})").arg(QLatin1String(kUidRoot)) },
                    &body)
        != 201)
        return 1;
    const int archive = QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("id")).toInt();
    const double createdAt = timer.nsecsElapsed() / 1e9;
    QString state;
    while (state.isEmpty() || state == QLatin1String("processing")) {
        client.call(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1").arg(archive), {}, &body);
        state = QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("state")).toString();
        if (state == QLatin1String("processing"))
            QThread::msleep(2);
    }
    const double finishedAt = timer.nsecsElapsed() / 1e9;
    const QString zipPath = dir.filePath(QStringLiteral("download.zip"));
    const int downloaded =
        TestSupport::runTool(QStringLiteral("curl"),
                             { QStringLiteral("-s"), QStringLiteral("-o"), zipPath, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                               QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + client.sid,
                               client.base + QStringLiteral("/v2/archiver/%1/result").arg(archive) })
            .output.toInt();
    const double archiverSeconds = timer.nsecsElapsed() / 1e9;
    const double zipSeconds = secondsOf(QStringLiteral("zip -1 -q %1 %2").arg(dir.filePath(QStringLiteral("reference.zip")),
                                                                              storedFiles.join(QLatin1Char(' '))));
    if (state != QLatin1String("finished") || downloaded != 200) {
        std::fprintf(stderr, "the archive did not finish: %s\n", qPrintable(state));
        return 1;
    }

    const double receiverRate = count / receiverSeconds;
    const double storeRate = count / storeSeconds;
    std::printf("%d objects of %lld bytes, PostgreSQL with commits flushed\n", count,
                QFileInfo(received + QStringLiteral("/00000.dcm")).size());
    std::printf("%-52s %12.1f objects/s\n", "receiver: curl uploads over one connection + commit", receiverRate);
    std::printf("%-52s %12.1f objects/s\n", "storescu over one association", storeRate);
    std::printf("ratio %.3f, target at least 0.7: %s\n", receiverRate / storeRate, receiverRate / storeRate >= 0.7 ? "met" : "MISSED");
    std::printf("%-52s %12.1f MB/s (%zu files, %.1f MB)\n", "archiver: create, poll to finished, download", megabytes / archiverSeconds,
                size_t(storedFiles.size()), megabytes);
    std::printf("%-52s %12.3f s, finished at %.3f s, downloaded at %.3f s\n", "archiver: created at", createdAt,
                finishedAt, archiverSeconds);
    std::printf("%-52s %12.1f MB/s\n", "zip -1 -q over the same files", megabytes / zipSeconds);
    std::printf("ratio %.3f, target at least 0.8: %s\n", zipSeconds / archiverSeconds, zipSeconds / archiverSeconds >= 0.8 ? "met" : "MISSED");
    server.terminate();
    server.waitForFinished(30000);
    return 0;
}
