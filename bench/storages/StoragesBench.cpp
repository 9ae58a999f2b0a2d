// Removal of a storage device with its files: 20,000 objects sent to the
// server binary with storescu onto one device, on PostgreSQL run as in
// production (a private server, commits flushed); then DELETE
// /v2/storages/{id}?remove-files=true, timed to the answer, to the object rows
// gone and to the device folder emptied; beside `rm -rf` of an identical
// copy of the device's folder tree in the same run. Asserts nothing.
//
//   storages_bench [objects, default 20000]
//
// Targets: the answer within 2 s; the files gone within 1.5 times rm -rf.

#include "bench/support/BenchServer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Fills one storage device, deletes it over HTTP and sets the time its files take to vanish
// against rm -rf on a copy. storeObjects() generates and sends the studies, and main() goes on
// only when the object rows and the files on disk both equal the number sent. The copy has to be
// made before the DELETE, while the tree is still whole. The answer, the rows gone and the files
// gone are read from one running clock, so each figure includes the ones before it. A missed
// target changes the printed word, not the exit code.
const int kSenders = 4;
const int kObjectsPerSeries = 100;

// Counts regular files at any depth. Hidden files are left out, as the filter does not ask for
// them, and a missing folder counts as 0.
int filesUnder(const QString &folder)
{
    int files = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

// One study per sender, its series of kObjectsPerSeries objects, sent by
// kSenders storescu processes at once; true when every one was stored.
bool storeObjects(const QString &folder, int objects, int storePort)
{
    // 20,000 objects make 50 series in each of the 4 studies. main() passes a multiple of 400, so
    // these divisions lose nothing.
    const int seriesPerStudy = std::max(1, objects / kSenders / kObjectsPerSeries);
    std::vector<std::unique_ptr<QProcess>> senders;
    for (int study = 1; study <= kSenders; ++study) {
        const QString studyFolder = folder + QStringLiteral("/study%1").arg(study);
        TestSupport::writeStudy(studyFolder, QStringLiteral("1.2.826.0.1.3680043.10.7039.%1").arg(study), seriesPerStudy,
                                 kObjectsPerSeries, EXS_LittleEndianExplicit, 16, 16);
        // A sender starts as soon as its study is written, while the next study is still being
        // generated. The storing time main() prints therefore includes the generation.
        senders.push_back(TestSupport::startTool(
            QStringLiteral("storescu"),
            { QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"),
              QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(storePort), studyFolder }));
    }
    bool stored = true;
    for (const auto &sender : senders) {
        // The loop goes on after a failure, so each sender is waited for and each failed one
        // prints its output.
        const TestSupport::ProcessResult result = TestSupport::finishTool(*sender, 1800000);
        if (!result.succeeded()) {
            std::fprintf(stderr, "storescu: %s\n", qPrintable(result.output.right(400)));
            stored = false;
        }
    }
    return stored;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Discards the Qt log messages of this process; figures and errors are printed through stdio
    // and still appear.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int requested = argc > 1 ? std::max(kSenders * kObjectsPerSeries, atoi(argv[1])) : 20000;
    // Rounds down to whole series for all senders: 1000 becomes 1000 / 400 = 2, times 400 = 800.
    // Text that is not a number reads as 0 and is raised to 400 above.
    const int objects = requested / (kSenders * kObjectsPerSeries) * kSenders * kObjectsPerSeries;

    QTemporaryDir dir;
    ProductionDatabase postgres(QStringLiteral("QPSQL"));
    if (!dir.isValid() || !postgres.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(postgres.error()));
        return 1;
    }
    DatabaseTest::ScratchDatabase &database = postgres.scratch();
    BenchServer server(dir.path(), database.configurationSection(10), true);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    const QString device = dir.filePath(QStringLiteral("volume/device"));
    const int deviceId = server.addDeviceAndStorer(device);
    if (deviceId <= 0) {
        std::fprintf(stderr, "cannot set up the device or the AE title\n");
        return 1;
    }
    QElapsedTimer storing;
    storing.start();
    if (!storeObjects(dir.filePath(QStringLiteral("sent")), objects, server.storePort()))
        return 1;
    const int rows = database.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt();
    const int files = filesUnder(device);
    std::printf("%d objects stored in %.1f s: %d rows, %d files under the device folder\n", objects,
                storing.elapsed() / 1000.0, rows, files);
    // With rows or files missing, the DELETE would have less to remove than the figures claim.
    if (rows != objects || files != objects)
        return 1;
    // The copy sits beside the device under the same parent folder, and -a keeps the tree and its
    // attributes, so both removals face alike work.
    const QString copy = dir.filePath(QStringLiteral("volume/copy"));
    if (!TestSupport::runTool(QStringLiteral("cp"), { QStringLiteral("-a"), device, copy }).succeeded())
        return 1;
    // Writes out what storing and copying left in memory, so that this write-back does not fall
    // into either removal.
    QProcess::execute(QStringLiteral("sync"), {});

    QElapsedTimer timer;
    timer.start();
    const QString answer = server.curl(QStringLiteral("DELETE"),
                                       QStringLiteral("/v2/storages/%1?remove-files=true").arg(deviceId));
    const double answered = timer.nsecsElapsed() / 1e6;
    if (BenchServer::statusOf(answer) != 204) {
        std::fprintf(stderr, "DELETE answers: %s\n", qPrintable(answer.left(300)));
        return 1;
    }
    // The clock keeps running from the DELETE, so the queries and the 5 ms pauses are part of the
    // figure.
    while (database.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt() > 0)
        QThread::msleep(5);
    const double rowsGone = timer.nsecsElapsed() / 1e6;
    // Left-over subfolders count as content too, so the folder tree must be gone, not just the
    // files. A device folder that was itself removed also reads as empty. The wait is capped at 30
    // minutes from the DELETE.
    while (!QDir(device).isEmpty() && timer.elapsed() < 1800000)
        QThread::msleep(5);
    const double filesGone = timer.nsecsElapsed() / 1e6;

    // rm starts only after the wait for the server's removal, so that the two do not compete for
    // the disk.
    timer.restart();
    const bool removed = TestSupport::runTool(QStringLiteral("rm"), { QStringLiteral("-rf"), copy }).succeeded();
    const double reference = timer.nsecsElapsed() / 1e6;
    if (!removed)
        return 1;

    std::printf("%-48s %10s\n", "DELETE /v2/storages/{id}?remove-files=true", "ms");
    std::printf("%-48s %10.0f  target 2000: %s\n", "answer", answered, answered <= 2000 ? "met" : "MISSED");
    std::printf("%-48s %10.0f\n", "object rows gone", rowsGone);
    std::printf("%-48s %10.0f\n", "files gone", filesGone);
    std::printf("%-48s %10.0f\n", "rm -rf of a copy of the device folder", reference);
    // 3000 ms against 2500 ms gives 1.20 and meets the target; the guard avoids dividing by zero.
    const double ratio = reference > 0 ? filesGone / reference : 0;
    std::printf("files gone / rm -rf %.2f, target at most 1.5: %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    return 0;
}
