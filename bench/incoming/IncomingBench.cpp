// Throughput of the incoming-object pipeline against the test PostgreSQL:
// N objects made from pydicom's CT_small.dcm (50 per series, one study per
// 500), received into the temporary folder and run through the pipeline as
// the C-STORE handler does, on 1 and on 4 threads. Beside it, the reference:
// the durable file work alone (copy, sync, rename of the same files), which
// the pipeline cannot beat. Prints figures; asserts nothing.
//
//   incoming_bench [objects]

#include "core/ConfigKeys.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StorageFiles.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

const char *const kUidRoot = "1.2.826.0.1.3680043.10.99";

// Writes N received files into the folder, each a new object; returns their paths.
QStringList receiveObjects(const QString &folder, int count, int run)
{
    DcmFileFormat sample;
    if (sample.loadFile(PYDICOM_DATA_DIR "/test_files/CT_small.dcm").bad())
        return {};
    DcmDataset *dataset = sample.getDataset();
    const E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QByteArray study
            = QStringLiteral("%1.%2.1.%3").arg(QLatin1String(kUidRoot)).arg(run).arg(i / 500).toLatin1();
        const QByteArray series
            = QStringLiteral("%1.%2.2.%3").arg(QLatin1String(kUidRoot)).arg(run).arg(i / 50).toLatin1();
        const QByteArray sop = QStringLiteral("%1.%2.3.%3").arg(QLatin1String(kUidRoot)).arg(run).arg(i).toLatin1();
        dataset->putAndInsertString(DCM_StudyInstanceUID, study.constData());
        dataset->putAndInsertString(DCM_SeriesInstanceUID, series.constData());
        dataset->putAndInsertString(DCM_SOPInstanceUID, sop.constData());
        const QString path = folder + QLatin1Char('/') + QUuid::createUuid().toString();
        if (sample.saveFile(QFile::encodeName(path).constData(), transferSyntax).bad())
            return {};
        files << path;
    }
    return files;
}

// Runs every file through the pipeline on the given number of threads;
// objects per second, or -1 when one failed.
double storeAll(const QStringList &files, int threads)
{
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < files.size(); i = next++) {
                StoreDicomFileContextData context;
                context.filePath = files.at(i);
                context.callingAeTitle = QStringLiteral("BENCH");
                context.peerAddress = QStringLiteral("127.0.0.1");
                QVariant variant = QVariant::fromValue(context);
                if (!StoreDicomFileOperationManager::instance()->process(&variant))
                    failed = true;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    return failed ? -1 : files.size() / (double(timer.nsecsElapsed()) / 1e9);
}

// The file work alone: a synced copy of each file beside its place, renamed
// into it, the folder synced.
double fileWorkOnly(const QStringList &files, const QString &folder)
{
    QDir().mkpath(folder);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < files.size(); ++i) {
        StoredFilePlacement placement;
        const QString target = folder + QStringLiteral("/object-%1").arg(i);
        if (!StorageFiles::placeFile(files.at(i), target, &placement))
            return -1;
    }
    return files.size() / (double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1000;
    if (count < 1) {
        std::fprintf(stderr, "usage: incoming_bench [objects]\n");
        return 1;
    }

    TestSupport::TestDatabase db(QStringLiteral("QPSQL"));
    if (!db.isValid()) {
        std::fprintf(stderr, "no test database: %s\n", qPrintable(db.errorText()));
        return 1;
    }
    DatabaseConnectionPool pool(DatabaseTest::settingsOf(db, 16), QStringLiteral("bench_"));
    DatabaseConnectionPool::setInstance(&pool);

    QTemporaryDir root;
    const QString temporary = root.filePath(QStringLiteral("temp"));
    QDir().mkpath(temporary);
    Config::storageDcmTemporaryFolder.setValue(temporary);
    Config::storageFreeDiskSpaceLimit.setValue(1024);
    Config::overwriteImage.setValue(false);
    DicomStorageDevice device(-1, root.filePath(QStringLiteral("storage")));
    device.enabled = true;
    int deviceId = -1;
    DicomStorageDevicesDAO::insert(device, &deviceId);
    DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000);
    OperationHandlerManager::instance()->reinitializePipeline();

    std::printf("incoming-object pipeline, %d objects of %lld bytes, PostgreSQL, storage under %s\n", count,
                qlonglong(QFile(QStringLiteral(PYDICOM_DATA_DIR "/test_files/CT_small.dcm")).size()),
                qPrintable(root.path()));
    const double reference = fileWorkOnly(receiveObjects(temporary, count, 0), root.filePath(QStringLiteral("plain")));
    std::printf("  reference: file work alone (sync, rename)  %8.1f objects/s\n", reference);
    int run = 1;
    for (int threads : { 1, 4 }) {
        const QStringList files = receiveObjects(temporary, count, run++);
        const double rate = storeAll(files, threads);
        std::printf("  pipeline, %d thread%s                      %8.1f objects/s\n", threads, threads == 1 ? " " : "s",
                    rate);
    }
    DatabaseConnectionPool::setInstance(nullptr);
    return 0;
}
