// C-GET throughput: getscu retrieves one study of N objects (500 by default)
// from this server's Store service (archive pipeline, index on the test
// PostgreSQL or MariaDB) and, in the same run, the same study from DCMTK's
// dcmqrscp. Both are checked once to deliver every object, then timed over
// several runs with getscu receiving without writing. Prints objects per
// second of both and their ratio; asserts nothing.
//
//   retrieve_bench [QPSQL|QMYSQL] [objects] [runs]

#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/retrieve/RetrieveTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace RetrieveTest;

namespace {

const char *const kServerTitle = "BENCH_PACS";
const char *const kRegionalTitle = "BENCH_QR";
const char *const kRequesterTitle = "BENCH_GET";
const char *const kLoaderTitle = "BENCH_LOAD";
const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.10.543.910");

// getscu of the study from the called AE title; the wall time in seconds and
// the number of files written (when a folder is given), -1 on failure.
double getStudy(int port, const char *calledTitle, const QString &folder, int *files)
{
    QStringList arguments { "-S", "-aet", kRequesterTitle, "-aec", QLatin1String(calledTitle) };
    if (folder.isEmpty())
        arguments << "--ignore";
    else if (QDir().mkpath(folder))
        arguments << "-od" << folder;
    arguments << "-k"
              << "QueryRetrieveLevel=STUDY"
              << "-k"
              << "StudyInstanceUID=" + kStudyUid;
    arguments << "127.0.0.1" << QString::number(port);
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = runTool(QStringLiteral("getscu"), arguments, 600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!result.succeeded()) {
        std::fprintf(stderr, "getscu against %s failed:\n%s\n", calledTitle, qPrintable(result.output.right(2000)));
        return -1;
    }
    if (files)
        *files = filesUnder(folder).size();
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values.at(values.size() / 2);
}

bool feed(int port, const char *calledTitle, const QList<SampleObject> &objects)
{
    QStringList arguments {
        "-aet", kLoaderTitle, "-aec", QLatin1String(calledTitle), "127.0.0.1", QString::number(port)
    };
    for (const SampleObject &object : objects)
        arguments << object.path;
    const ToolResult result = runTool(QStringLiteral("storescu"), arguments, 600000);
    if (!result.succeeded())
        std::fprintf(stderr, "storescu to %s failed:\n%s\n", calledTitle, qPrintable(result.output.right(2000)));
    return result.succeeded();
}

bool startDcmqrscp(PeerProcess &peer, const QString &folder, int port)
{
    const QString storage = folder + QStringLiteral("/qr-db");
    QDir().mkpath(storage);
    const QString configuration = folder + QStringLiteral("/dcmqrscp.cfg");
    QFile file(configuration);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "NetworkTCPPort = " << port << "\nMaxPDUSize = 131072\nMaxAssociations = 16\n"
        << "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
        << "AETable BEGIN\n"
        << kRegionalTitle << " " << storage << " RW (10, 4096mb) ANY\n"
        << "AETable END\n";
    file.close();
    return peer.start(QStringLiteral("dcmqrscp"), { "-c", configuration, QString::number(port) }, port, folder);
}

// Only warnings and worse of the connection log reach the console.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);
    const QStringList arguments = app.arguments();
    const QString driver = arguments.value(1, QStringLiteral("QPSQL"));
    const int objectCount = std::max(1, arguments.value(2, QStringLiteral("500")).toInt());
    const int runs = std::max(1, arguments.value(3, QStringLiteral("5")).toInt());
    qputenv("TCP_NODELAY", "1");
    if (!DicomCodecs::registerAll()) {
        std::fprintf(stderr, "no DICOM dictionary\n");
        return 1;
    }

    QTemporaryDir dir;
    DatabaseTest::ScratchDatabase database(driver);
    if (!dir.isValid() || !database.isReady()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(database.error()));
        return 1;
    }
    DatabaseConnectionPool pool(database.settings(20), QStringLiteral("retrieve-bench-"));
    DatabaseConnectionPool::setInstance(&pool);

    const QString storage = dir.filePath(QStringLiteral("storage"));
    QDir().mkpath(storage);
    if (!loadSettings(dir.filePath(QStringLiteral("server.ini")),
                      { { "dicom/ae_title", kServerTitle },
                        { "dicom/accept_unknown", "false" },
                        { "logger/level", "WARN" },
                        { "storage/dcm_temporary_folder", dir.filePath(QStringLiteral("incoming")) },
                        { "storage/free_disk_space_limit", "1" } })) {
        std::fprintf(stderr, "settings cannot be written\n");
        return 1;
    }
    OperationHandlerManager::instance()->reinitializePipeline();
    DicomStorageDevice device(-1, storage);
    device.enabled = true;
    int deviceId = -1;
    int id = 0;
    if (!DicomStorageDevicesDAO::insert(device, &deviceId)
        || !DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000)
        || !AETitleDAO::insert(AETitle(0, kRequesterTitle, "127.0.0.1", 0, false, AETitle::Find | AETitle::GetMove,
                                       AETitle::Dicom, QString(), "bench", QString()),
                               &id)
        || !AETitleDAO::insert(AETitle(0, kLoaderTitle, "127.0.0.1", 0, false, AETitle::Store, AETitle::Dicom,
                                       QString(), "bench", QString()),
                               &id)) {
        std::fprintf(stderr, "index set-up failed\n");
        return 1;
    }
    AETitlesCache::instance().reload();

    StoreService server(false);
    const int serverPort = TestSupport::freePort();
    PeerProcess dcmqrscp;
    const int qrPort = TestSupport::freePort();
    if (!server.start(serverPort) || !startDcmqrscp(dcmqrscp, dir.path(), qrPort)) {
        std::fprintf(stderr, "a server did not start\n%s\n", qPrintable(dcmqrscp.output()));
        return 1;
    }

    const int seriesCount = std::max(1, objectCount / 100);
    const int perSeries = (objectCount + seriesCount - 1) / seriesCount;
    std::fprintf(stdout, "writing %d objects (256 x 256, 16 bit) in %d series...\n", seriesCount * perSeries,
                 seriesCount);
    std::fflush(stdout);
    const QList<SampleObject> objects = writeStudy(dir.filePath(QStringLiteral("originals")), kStudyUid, seriesCount,
                                                   perSeries, EXS_LittleEndianExplicit, 256, 256);
    if (objects.isEmpty() || !feed(serverPort, kServerTitle, objects) || !feed(qrPort, kRegionalTitle, objects))
        return 1;

    // Every object arrives from both.
    int serverFiles = 0;
    int qrFiles = 0;
    if (getStudy(serverPort, kServerTitle, dir.filePath(QStringLiteral("check-server")), &serverFiles) < 0
        || getStudy(qrPort, kRegionalTitle, dir.filePath(QStringLiteral("check-qr")), &qrFiles) < 0)
        return 1;
    if (serverFiles != objects.size() || qrFiles != objects.size()) {
        std::fprintf(stderr, "delivered %d (server) and %d (dcmqrscp) of %d objects\n", serverFiles, qrFiles,
                     int(objects.size()));
        return 1;
    }

    std::vector<double> serverTimes;
    std::vector<double> qrTimes;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so that both see the same machine load.
        const double serverSeconds = getStudy(serverPort, kServerTitle, QString(), nullptr);
        const double qrSeconds = getStudy(qrPort, kRegionalTitle, QString(), nullptr);
        if (serverSeconds < 0 || qrSeconds < 0)
            return 1;
        serverTimes.push_back(serverSeconds);
        qrTimes.push_back(qrSeconds);
    }

    const double serverRate = objects.size() / median(serverTimes);
    const double qrRate = objects.size() / median(qrTimes);
    std::fprintf(stdout, "C-GET of one study of %d objects, getscu receiving without writing, median of %d runs (%s)\n",
                 int(objects.size()), runs, qPrintable(driver));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "this server", serverRate, median(serverTimes));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "dcmqrscp (reference)", qrRate, median(qrTimes));
    std::fprintf(stdout, "  %-28s %10.2f\n", "ratio server / dcmqrscp", serverRate / qrRate);

    server.stop();
    dcmqrscp.stop();
    DatabaseConnectionPool::setInstance(nullptr);
    Configuration::Settings::instance().close();
    return 0;
}
