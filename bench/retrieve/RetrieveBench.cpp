// C-GET throughput: getscu retrieves one study of N objects (500 by default)
// from this server's Store service (archive pipeline, index on a private
// PostgreSQL or MariaDB that flushes its commits as in production) and, in
// the same run, the same study from DCMTK's
// dcmqrscp. Both are checked once to deliver every object, then timed over
// several runs with getscu receiving without writing. Prints objects per
// second of both and their ratio; asserts nothing.
//
//   retrieve_bench [QPSQL|QMYSQL] [objects] [runs]

#include "bench/support/BenchArchive.h"
#include "bench/support/BenchProgram.h"
#include "database/AETitle.h"
#include "tests/retrieve/RetrieveTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <vector>

using namespace RetrieveTest;

namespace {

// Loads two archives with the same generated files through feed(), then compares how long
// getStudy() takes against each. main() keeps a fixed order: both peers are started before the
// study is written and sent, and one retrieval from each, counted on disk, must be complete before
// any time is kept. The titles tie the steps together: the server grants the loader title only
// Store and the requester title only Find and GetMove, so feed() and getStudy() call under
// different names. The helpers report failure through their return values, and main() then ends
// with exit code 1.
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
    // Without a folder getscu discards what it receives, which keeps disk writes on the receiving
    // side out of the timed runs.
    if (folder.isEmpty())
        arguments << "--ignore";
    else if (QDir().mkpath(folder))
        arguments << "-od" << folder;
    arguments << "-k"
              << "QueryRetrieveLevel=STUDY"
              << "-k"
              << "StudyInstanceUID=" + kStudyUid;
    arguments << "127.0.0.1" << QString::number(port);
    // The clock spans the whole getscu process, so its start, the association and its exit count
    // along with the transfer.
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = runTool(QStringLiteral("getscu"), arguments, 600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // A measured time cannot be negative, so callers test for < 0 to tell a failure from a result.
    if (!result.succeeded()) {
        std::fprintf(stderr, "getscu against %s failed:\n%s\n", calledTitle, qPrintable(result.output.right(2000)));
        return -1;
    }
    // Counting happens after the time is taken and does not lengthen it. The timed runs pass a
    // null pointer here, since they leave no files to count.
    if (files)
        *files = filesUnder(folder).size();
    return seconds;
}

// Sends every object with one storescu process, the paths in list order, so both archives get the
// same files in the same sequence. 500 objects make 506 arguments, the first six being titles,
// host and port.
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
    // The AETable line gives the title, its folder, read and write access, the quota (10 studies
    // of up to 4096 mb each) and the peers let in. ANY admits both the loader and the requester,
    // which is why HostTable can stay empty. The default 500 objects hold about 65 MB of pixels
    // (500 x 131,072 bytes), well inside the quota.
    out << "NetworkTCPPort = " << port << "\nMaxPDUSize = 131072\nMaxAssociations = 16\n"
        << "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
        << "AETable BEGIN\n"
        << kRegionalTitle << " " << storage << " RW (10, 4096mb) ANY\n"
        << "AETable END\n";
    // Closing flushes the text the stream still holds; dcmqrscp reads the file as it starts, so
    // this must come first.
    file.close();
    return peer.start(QStringLiteral("dcmqrscp"), { "-c", configuration, QString::number(port) }, port, folder);
}

} // namespace

int main(int argc, char **argv)
{
    BenchProgram program(argc, argv);
    const QString driver = program.text(1, QStringLiteral("QPSQL"));
    const int objectCount = program.number(2, 500);
    const int runs = program.number(3, 5);
    // DCMTK reads this from the environment. It is set before the archive and the tools start,
    // because a child process gets its environment at its start.
    qputenv("TCP_NODELAY", "1");
    if (!program.isReady())
        return 1;
    BenchArchive archive(driver, program.folder());
    if (!archive.start(QLatin1String(kServerTitle), { { "dicom/accept_unknown", "false" } },
                       { { QLatin1String(kRequesterTitle), AETitle::Find | AETitle::GetMove },
                         { QLatin1String(kLoaderTitle), AETitle::Store } }))
        return 1;
    const int serverPort = archive.port();
    PeerProcess dcmqrscp;
    const int qrPort = TestSupport::freePort();
    if (!startDcmqrscp(dcmqrscp, program.folder(), qrPort)) {
        std::fprintf(stderr, "dcmqrscp did not start\n%s\n", qPrintable(dcmqrscp.output()));
        return 1;
    }

    // One series per 100 objects, at least one, and the objects per series rounded up. Asking for
    // 501 gives 5 series of 101, so 505 are written; the checks and rates below therefore use
    // objects.size(), not objectCount.
    const int seriesCount = std::max(1, objectCount / 100);
    const int perSeries = (objectCount + seriesCount - 1) / seriesCount;
    std::fprintf(stdout, "writing %d objects (256 x 256, 16 bit) in %d series...\n", seriesCount * perSeries,
                 seriesCount);
    std::fflush(stdout);
    const QList<SampleObject> objects = writeStudy(program.path(QStringLiteral("originals")), kStudyUid, seriesCount,
                                                   perSeries, EXS_LittleEndianExplicit, 256, 256);
    if (objects.isEmpty() || !feed(serverPort, kServerTitle, objects) || !feed(qrPort, kRegionalTitle, objects))
        return 1;

    // Every object arrives from both.
    int serverFiles = 0;
    int qrFiles = 0;
    if (getStudy(serverPort, kServerTitle, program.path(QStringLiteral("check-server")), &serverFiles) < 0
        || getStudy(qrPort, kRegionalTitle, program.path(QStringLiteral("check-qr")), &qrFiles) < 0)
        return 1;
    // An incomplete delivery would finish sooner and look faster, so no run is timed until both
    // counts match.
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
        // One failed run ends the bench, so both lists hold times from the same runs.
        if (serverSeconds < 0 || qrSeconds < 0)
            return 1;
        serverTimes.push_back(serverSeconds);
        qrTimes.push_back(qrSeconds);
    }

    // The median keeps one slow run from moving the rate: times of 2.0, 2.0, 2.1, 2.2 and 5.0 s
    // give 500 / 2.1 = 238.1 objects/s.
    const double serverRate = objects.size() / BenchProgram::median(serverTimes);
    const double qrRate = objects.size() / BenchProgram::median(qrTimes);
    std::fprintf(stdout, "C-GET of one study of %d objects, getscu receiving without writing, median of %d runs (%s)\n",
                 int(objects.size()), runs, qPrintable(driver));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "this server", serverRate,
                 BenchProgram::median(serverTimes));
    std::fprintf(stdout, "  %-28s %10.1f objects/s  (%.3f s)\n", "dcmqrscp (reference)", qrRate,
                 BenchProgram::median(qrTimes));
    // Above 1 the server is the faster one: 400 against 500 objects/s prints 0.80.
    std::fprintf(stdout, "  %-28s %10.2f\n", "ratio server / dcmqrscp", serverRate / qrRate);

    return 0;
}
