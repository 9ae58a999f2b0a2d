// Upload throughput: the upload task sends one series of N small objects
// (500 by default) from the archive to storescp, and in the same run storescu
// sends the same files to the same storescp over one association; both with
// TCP_NODELAY=1. Prints objects per second of both and their ratio (target:
// at least 0.8 of storescu), then the time a storage commitment adds to a
// series of that size against the commitment test peer. The index lives on a
// private database server that flushes its commits as in production.
//
//   upload_bench [QPSQL|QMYSQL] [objects] [runs]

#include "bench/support/BenchArchive.h"
#include "bench/support/BenchProgram.h"
#include "core/ConfigKeys.h"
#include "database/AETitle.h"
#include "dicom/net/DicomAssociationPool.h"
#include "maintenance/MaintenanceTasks.h"
#include "maintenance/StorageCommitmentSCU.h"
#include "tests/storage_commitment/CommitmentPeer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>

#include <cstdio>
#include <vector>

using TestSupport::PeerProcess;
using TestSupport::SampleObject;

namespace {

const char *const kServerTitle = "BENCH_PACS";
const char *const kRegionalTitle = "BENCH_REGIONAL";
const char *const kLoaderTitle = "BENCH_LOAD";
const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.10.542.1");

// storescu of the files over one association; seconds, -1 on failure.
double sendWithStorescu(int port, const QStringList &paths)
{
    QStringList arguments { "-aet", kLoaderTitle, "-aec", kRegionalTitle, "127.0.0.1", QString::number(port) };
    arguments += paths;
    QElapsedTimer timer;
    timer.start();
    const TestSupport::ProcessResult result = TestSupport::runTool(QStringLiteral("storescu"), arguments, 600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!result.succeeded()) {
        std::fprintf(stderr, "storescu failed:\n%s\n", qPrintable(result.output.right(2000)));
        return -1;
    }
    return seconds;
}

bool feedArchive(int port, const QStringList &paths)
{
    QStringList arguments { "-aet", kLoaderTitle, "-aec", kServerTitle, "127.0.0.1", QString::number(port) };
    arguments += paths;
    const TestSupport::ProcessResult result = TestSupport::runTool(QStringLiteral("storescu"), arguments, 600000);
    if (!result.succeeded())
        std::fprintf(stderr, "storescu into the archive failed:\n%s\n", qPrintable(result.output.right(2000)));
    return result.succeeded();
}

// One run of the upload task over the series; seconds, -1 when it did not
// end uploaded.
double runUploadTask(DatabaseTest::ScratchDatabase &database, int seriesId, qint64 number)
{
    database.exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 0"));
    QElapsedTimer timer;
    timer.start();
    UploadTask task(seriesId, number);
    task.execute();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // storescp serves one association at a time: the pooled one must go.
    DicomAssociationPool::instance()->closeIdle();
    return database.scalar(QStringLiteral("SELECT UPLOADED FROM SERIES_STATUSES")).toInt() == 1 ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    BenchProgram program(argc, argv);
    const QString driver = program.text(1, QStringLiteral("QPSQL"));
    const int objectCount = program.number(2, 500);
    const int runs = program.number(3, 5);
    qputenv("TCP_NODELAY", "1");
    if (!program.isReady())
        return 1;
    BenchArchive archive(driver, program.folder());

    PeerProcess storescp;
    const int storescpPort = TestSupport::freePort();
    if (!storescp.start(QStringLiteral("storescp"),
                        { "-aet", kRegionalTitle, "--ignore", QString::number(storescpPort) }, storescpPort)) {
        std::fprintf(stderr, "storescp did not start\n");
        return 1;
    }
    if (!archive.start(QLatin1String(kServerTitle),
                       { { "regional_pacs/enabled", "true" },
                         { "regional_pacs/ae_title", kRegionalTitle },
                         { "regional_pacs/address", "127.0.0.1" },
                         { "regional_pacs/port", QString::number(storescpPort) } },
                       { { QLatin1String(kLoaderTitle), AETitle::Store } }))
        return 1;
    const int archivePort = archive.port();
    std::fprintf(stdout, "writing %d objects (64 x 64, 16 bit) in one series...\n", objectCount);
    std::fflush(stdout);
    const QList<SampleObject> objects = TestSupport::writeStudy(program.path(QStringLiteral("originals")), kStudyUid, 1,
                                                                objectCount, EXS_LittleEndianExplicit, 64, 64);
    QStringList paths;
    for (const SampleObject &object : objects)
        paths << object.path;
    if (objects.isEmpty() || !feedArchive(archivePort, paths))
        return 1;
    const int seriesId = archive.database().scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toInt();

    std::vector<double> taskTimes;
    std::vector<double> storescuTimes;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so that both see the same machine load.
        const double taskSeconds = runUploadTask(archive.database(), seriesId, run + 1);
        const double storescuSeconds = sendWithStorescu(storescpPort, paths);
        if (taskSeconds < 0 || storescuSeconds < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        taskTimes.push_back(taskSeconds);
        storescuTimes.push_back(storescuSeconds);
    }
    const double taskRate = objects.size() / BenchProgram::median(taskTimes);
    const double storescuRate = objects.size() / BenchProgram::median(storescuTimes);
    std::fprintf(stdout, "Upload of one series of %d objects to storescp, median of %d runs (%s, TCP_NODELAY=1)\n",
                 int(objects.size()), runs, qPrintable(driver));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "upload task", taskRate,
                 BenchProgram::median(taskTimes));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "storescu (reference)", storescuRate,
                 BenchProgram::median(storescuTimes));
    std::fprintf(stdout, "  %-28s %10.2f  (target: at least 0.80)\n", "ratio task / storescu", taskRate / storescuRate);

    // Storage commitment of the same series against the commitment peer,
    // which reports to the archive's Store service.
    CommitmentPeer::CommitmentProvider peer(QLatin1String(kRegionalTitle), archivePort, QLatin1String(kServerTitle),
                                            CommitmentPeer::CommitmentProvider::CommitAll, QString());
    if (!peer.start())
        return 1;
    if (!archive.changeSetting(QStringLiteral("regional_pacs/port"), QString::number(peer.port())))
        return 1;
    const AETitle regional = Config::regionalPacs.value();
    QList<StorageCommitmentSCU::Instance> instances;
    for (const SampleObject &object : objects)
        instances.append({ QStringLiteral("1.2.840.10008.5.1.4.1.1.2"), object.sopInstanceUid });
    std::vector<double> commitTimes;
    for (int run = 0; run < runs; ++run) {
        StorageCommitmentSCU requester;
        StorageCommitmentSCU::Outcome outcome;
        QElapsedTimer timer;
        timer.start();
        if (!requester.commit(regional, instances, 60000, &outcome) || !outcome.allCommitted) {
            std::fprintf(stderr, "the commitment failed\n");
            return 1;
        }
        commitTimes.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::fprintf(stdout, "Storage commitment of a series of %d objects (commitment peer), median of %d runs\n",
                 int(objects.size()), runs);
    std::fprintf(stdout, "  %-28s %10.1f ms per series\n", "added by the commitment",
                 BenchProgram::median(commitTimes) * 1000);

    return 0;
}
