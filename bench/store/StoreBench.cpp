// C-STORE throughput of the Store service with the archive's pipeline on the
// test PostgreSQL, beside DCMTK's storescp (which only writes files) in the
// same run: storescu sends N generated small objects over one association,
// then N others over 4 parallel associations. Prints both rates and their
// ratio, and the rate of the service with the pipeline replaced by removing
// the received file (what reception alone costs); asserts nothing.
//
//   store_bench [objects]

#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char *const kUidRoot = "1.2.826.0.1.3680043.10.543.900";
const char *const kCallingTitle = "BENCH_SCU";
const char *const kServerTitle = "BENCH_PACS";

// Writes count small CT objects (64 x 64, 16 bit) spread over folders
// subfolders of folder, 50 objects per series; false when one fails.
bool writeObjects(const QString &folder, int count, int folders, int run)
{
    std::vector<Uint16> pixels(64 * 64);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Uint16(i & 0x0fff);
    for (int i = 0; i < count; ++i) {
        const QString sub = QStringLiteral("%1/%2").arg(folder).arg(i % folders);
        QDir().mkpath(sub);
        const QByteArray prefix = QStringLiteral("%1.%2").arg(QLatin1String(kUidRoot)).arg(run).toLatin1();
        const QByteArray study = prefix + ".1." + QByteArray::number(i / 500);
        const QByteArray series = prefix + ".2." + QByteArray::number(i / 50);
        const QByteArray instance = prefix + ".3." + QByteArray::number(i);
        DcmFileFormat file;
        DcmDataset *dataset = file.getDataset();
        dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        dataset->putAndInsertString(DCM_SOPInstanceUID, instance.constData());
        dataset->putAndInsertString(DCM_StudyInstanceUID, study.constData());
        dataset->putAndInsertString(DCM_SeriesInstanceUID, series.constData());
        dataset->putAndInsertString(DCM_PatientID, "BENCH");
        dataset->putAndInsertString(DCM_PatientName, "Store^Bench");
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
        const QString path = QStringLiteral("%1/%2.dcm").arg(sub).arg(i);
        if (file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianImplicit).bad())
            return false;
    }
    return true;
}

// Sends every folder's files over one association each, all at once;
// objects per second, or -1 when a sender failed.
double sendFolders(const QStringList &folders, int port, int count)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QProcess>> senders;
    for (const QString &folder : folders)
        senders.push_back(
            TestSupport::startTool(QStringLiteral("storescu"),
                                   { QStringLiteral("-xi"), QStringLiteral("+sd"), QStringLiteral("-aet"),
                                     QLatin1String(kCallingTitle), QStringLiteral("-aec"), QLatin1String(kServerTitle),
                                     QStringLiteral("127.0.0.1"), QString::number(port), folder }));
    bool failed = false;
    for (auto &sender : senders) {
        const TestSupport::ProcessResult result = TestSupport::finishTool(*sender, 600000);
        if (!result.succeeded()) {
            std::fprintf(stderr, "storescu failed: %s\n", qPrintable(result.output));
            failed = true;
        }
    }
    return failed ? -1 : count / (double(timer.nsecsElapsed()) / 1e9);
}

QStringList subfolders(const QString &folder)
{
    QStringList folders;
    for (const QString &name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        folders << folder + QLatin1Char('/') + name;
    return folders;
}

bool waitForPort(int port)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool loadSettings(const QString &path, const QString &temporaryFolder)
{
    {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(QStringLiteral("dicom/ae_title"), QLatin1String(kServerTitle));
        file.setValue(QStringLiteral("storage/dcm_temporary_folder"), temporaryFolder);
        file.setValue(QStringLiteral("storage/free_disk_space_limit"), 1024);
        file.sync();
    }
    return Configuration::Settings::instance().load(path);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    qputenv("TCP_NODELAY", "1");
    const int count = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1000;
    if (count < 4) {
        std::fprintf(stderr, "usage: store_bench [objects, at least 4]\n");
        return 1;
    }

    TestSupport::TestDatabase db(QStringLiteral("QPSQL"));
    if (!db.isValid()) {
        std::fprintf(stderr, "no test database: %s\n", qPrintable(db.errorText()));
        return 1;
    }
    DatabaseConnectionPool pool(DatabaseTest::settingsOf(db, 16), QStringLiteral("store_bench_"));
    DatabaseConnectionPool::setInstance(&pool);

    QTemporaryDir root;
    const QString temporary = root.filePath(QStringLiteral("temp"));
    if (!loadSettings(root.filePath(QStringLiteral("server.ini")), temporary)) {
        std::fprintf(stderr, "cannot write the settings\n");
        return 1;
    }
    DicomStorageDevice device(-1, root.filePath(QStringLiteral("storage")));
    device.enabled = true;
    int deviceId = -1;
    AETitle peer(0, QLatin1String(kCallingTitle), QStringLiteral("127.0.0.1"), 104, false, AETitle::Store,
                 AETitle::Dicom, QString(), QString(), QString());
    int peerId = -1;
    if (!DicomStorageDevicesDAO::insert(device, &deviceId)
        || !DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000) || !AETitleDAO::insert(peer, &peerId)) {
        std::fprintf(stderr, "cannot prepare the database\n");
        return 1;
    }
    AETitlesCache::instance().reload();
    OperationHandlerManager::instance()->reinitializePipeline();

    const QString single = root.filePath(QStringLiteral("single"));
    const QString parallel = root.filePath(QStringLiteral("parallel"));
    if (!writeObjects(single, count, 1, 1) || !writeObjects(parallel, count, 4, 2)) {
        std::fprintf(stderr, "cannot write the objects\n");
        return 1;
    }

    const int serverPort = TestSupport::freePort();
    StoreService service(false);
    const int receptionPort = TestSupport::freePort();
    StoreService receptionOnly(false, [](const ReceivedObject &object) { return QFile::remove(object.filePath); });
    if (!service.start(serverPort) || !receptionOnly.start(receptionPort)) {
        std::fprintf(stderr, "the Store service does not listen\n");
        return 1;
    }
    const int referencePort = TestSupport::freePort();
    const QString received = root.filePath(QStringLiteral("storescp"));
    QDir().mkpath(received);
    std::unique_ptr<QProcess> storescp
        = TestSupport::startTool(QStringLiteral("storescp"),
                                 { QStringLiteral("--fork"), QStringLiteral("-aet"), QLatin1String(kServerTitle),
                                   QStringLiteral("-od"), received, QString::number(referencePort) });
    if (!waitForPort(referencePort)) {
        std::fprintf(stderr, "storescp does not listen\n");
        return 1;
    }

    std::printf("C-STORE of %d objects of 64 x 64 pixels by storescu, PostgreSQL, storage under %s\n", count,
                qPrintable(root.path()));
    struct Run
    {
        const char *name;
        QStringList folders;
    } runs[] = { { "1 association ", subfolders(single) }, { "4 associations", subfolders(parallel) } };
    for (const Run &run : runs) {
        const double reference = sendFolders(run.folders, referencePort, count);
        const double server = sendFolders(run.folders, serverPort, count);
        const double reception = sendFolders(run.folders, receptionPort, count);
        std::printf("  %s: storescp %8.1f objects/s, server %8.1f objects/s, ratio %.2f"
                    " (reception alone %8.1f objects/s)\n",
                    run.name, reference, server, reference > 0 ? server / reference : 0.0, reception);
    }

    storescp->kill();
    storescp->waitForFinished();
    service.stop();
    receptionOnly.stop();
    DatabaseConnectionPool::setInstance(nullptr);
    return 0;
}
