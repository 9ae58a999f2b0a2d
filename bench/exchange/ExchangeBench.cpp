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
//  3. One chunk of M MiB sent by curl -T into a receiver session: MB/s and
//     how far the server's peak resident size rose over its size before,
//     beside cp of the same file into the bench's folder (the disk's own
//     write speed).
// Prints the figures; asserts nothing.
//
//   exchange_bench [objects, default 1000] [chunk MiB, default 400]

#include "bench/support/BenchProgram.h"
#include "bench/support/BenchServer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

// Generates its own input, drives the running server through curl and storescu as outside
// processes, and times each of them against a reference. The UID root ties the steps together:
// writeObjects puts a run number behind it, so the two sets of objects never share a UID, and main
// later finds the received study's stored files, and names that study to the archiver, by the same
// root and run. The three measurements run in sequence on one server, and the archiver depends on
// what the receiver committed. A step that fails ends the program with 1 before any figure is
// printed.
const char *const kUidRoot = "1.2.826.0.1.3680043.10.543.943";

// Study, series and object UIDs hang under root.run as .1, .2.x and .3.i, with a new series every
// 100 objects: for run 1, object 250 belongs to series root.1.2.2 and is written to 00250.dcm. The
// first failed write ends the loop and leaves the earlier files in place.
bool writeObjects(const QString &folder, int count, int run)
{
    QDir().mkpath(folder);
    const QString prefix = QStringLiteral("%1.%2").arg(QLatin1String(kUidRoot)).arg(run);
    for (int i = 0; i < count; ++i) {
        const TestSupport::SampleObject object { prefix + QStringLiteral(".1"), prefix + QStringLiteral(".2.%1").arg(i / 100),
                                                 prefix + QStringLiteral(".3.%1").arg(i),
                                                 QStringLiteral("%1/%2.dcm").arg(folder).arg(i, 5, 10, QLatin1Char('0')) };
        if (!TestSupport::writeObject(object, EXS_LittleEndianExplicit, i + 1, 64, 64, QStringLiteral("BENCH")))
            return false;
    }
    return true;
}

// A file of size MiB: one MiB of random bytes over and over.
bool writeLargeFile(const QString &path, int mebibytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The block starts uninitialized because fillRange overwrites all of it: 1,048,576 bytes are
    // 262,144 words of four bytes. The fixed seed gives the same content on every run.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(11);
    random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (int i = 0; i < mebibytes; ++i) {
        if (file.write(block) != block.size())
            return false;
    }
    // Empties QFile's own buffer, so that a failure of the last write is reported here and not
    // lost when the file closes. It does not force the data onto the disk.
    return file.flush();
}

} // namespace

int main(int argc, char **argv)
{
    BenchProgram program(argc, argv, BenchProgram::Console::Silent);
    const int count = program.number(1, 1000, 10);
    const int chunkMebibytes = program.number(2, 400, 1);
    if (!program.isReady())
        return 1;
    ProductionDatabase postgres(QStringLiteral("QPSQL"));
    if (!postgres.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(postgres.error()));
        return 1;
    }
    const QString received = program.path(QStringLiteral("received"));
    const QString stored = program.path(QStringLiteral("stored"));
    // Run 1 goes through the receiver and run 2 through storescu. Both sets exist before any timer
    // starts, so generating them is in neither figure.
    if (!writeObjects(received, count, 1) || !writeObjects(stored, count, 2))
        return 1;

    // As in production: INFO lines; the Store service for storescu.
    BenchServer server(program.folder(), postgres.scratch().configurationSection(10), true);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    const QString storage = program.path(QStringLiteral("storage"));
    // storescu connects only once, so the Store port has to be listening before the measurements
    // begin.
    if (!server.addDeviceAndStorer(storage) || !TestSupport::waitUntilListening(server.storePort())) {
        std::fprintf(stderr, "no storage device\n");
        return 1;
    }

    // 1. Receiver: every upload and the commit from one curl process, one connection.
    const QString opened =
        server.curl(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                    { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                      QStringLiteral("--data-binary"), QStringLiteral(R"({"expectedSize": 100000000})") });
    if (BenchServer::statusOf(opened) != 201)
        return 1;
    const int session = BenchServer::bodyOf(opened).value(QStringLiteral("id")).toInt();
    const QString sessionUrl = server.url(QStringLiteral("/v2/receiver/%1").arg(session));
    // The curl configuration has one section per upload, each closed by "next", which resets the
    // options; that is why the cookie and the content type are written again for every file.
    // Sections of one curl process can share its open connection, which separate processes could
    // not.
    QFile curlConfig(program.path(QStringLiteral("uploads.curl")));
    if (!curlConfig.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray cookie = "header = \"" + server.cookieHeader().toUtf8() + "\"\n";
    for (const QString &name : QDir(received).entryList(QDir::Files, QDir::Name)) {
        curlConfig.write(cookie + "header = \"Content-Type: application/octet-stream\"\n");
        curlConfig.write("data-binary = \"@" + (received + QLatin1Char('/') + name).toUtf8() + "\"\n");
        curlConfig.write("url = \"" + sessionUrl.toUtf8() + "\"\noutput = \"/dev/null\"\nnext\n");
    }
    // The commit has no body to send, so POST has to be requested explicitly, while data-binary
    // already implies it for the uploads. This last section alone has a write-out, and its body is
    // discarded too, so curl prints just the commit's status and the number of new connections it
    // needed: "204 0" when the connection was reused.
    curlConfig.write(cookie + "request = \"POST\"\nurl = \"" + sessionUrl.toUtf8() + "/commit\"\n");
    curlConfig.write("output = \"/dev/null\"\nwrite-out = \"%{http_code} %{num_connects}\\n\"\n");
    curlConfig.close();
    QElapsedTimer timer;
    // The timer covers curl's start, every upload and the commit; storescu below is timed from its
    // start in the same way, so both rates carry the cost of a process.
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
    // +sd lets storescu take the whole folder as its argument.
    const TestSupport::ProcessResult storescu = TestSupport::runTool(
        QStringLiteral("storescu"),
        { QStringLiteral("+sd"), QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"),
          QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(server.storePort()), stored },
        600000);
    const double storeSeconds = timer.nsecsElapsed() / 1e9;
    if (!storescu.succeeded()) {
        std::fprintf(stderr, "storescu failed: %s\n", qPrintable(storescu.output));
        return 1;
    }

    // 2. Archiver of the received study, beside zip -1 of its stored files.
    QStringList storedFiles;
    // The storage now holds both sets. Run 1's UIDs begin with root.1. and run 2's with root.2.,
    // so searching the path for the former, with its closing dot, picks the received study alone.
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
    // This timer is not restarted until the download is over, so createdAt, finishedAt and
    // archiverSeconds are all counted from here. With 0.01, 0.40 and 0.45 s, packing took 0.39 s
    // and the download 0.05 s.
    timer.restart();
    const QString created = server.curl(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                                        { QStringLiteral("--data-binary"),
                                          QStringLiteral(R"({"studyUid": "%1.1.1"})").arg(QLatin1String(kUidRoot)) });
    if (BenchServer::statusOf(created) != 201)
        return 1;
    const int archive = BenchServer::bodyOf(created).value(QStringLiteral("id")).toInt();
    const double createdAt = timer.nsecsElapsed() / 1e9;
    QString state;
    // The empty state lets the loop run a first time, and an answer without a state is asked for
    // again. Every state other than "processing" ends the loop, a failure included; it is told
    // apart from "finished" only after the download and the zip run.
    while (state.isEmpty() || state == QLatin1String("processing")) {
        state = BenchServer::bodyOf(server.curl(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1").arg(archive)))
                    .value(QStringLiteral("state"))
                    .toString();
        if (state == QLatin1String("processing"))
            QThread::msleep(2);
    }
    const double finishedAt = timer.nsecsElapsed() / 1e9;
    const QString zipPath = program.path(QStringLiteral("download.zip"));
    // The archive goes to the file and the status code to standard output, so the output converts
    // directly to a number.
    const int downloaded =
        TestSupport::runTool(QStringLiteral("curl"),
                             { QStringLiteral("-s"), QStringLiteral("-o"), zipPath, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                               QStringLiteral("-H"), server.cookieHeader(),
                               server.url(QStringLiteral("/v2/archiver/%1/result").arg(archive)) })
            .output.toInt();
    const double archiverSeconds = timer.nsecsElapsed() / 1e9;
    const double zipSeconds = BenchProgram::shellSeconds(QStringLiteral("zip -1 -q %1 %2")
                                            .arg(program.path(QStringLiteral("reference.zip")),
                                                 storedFiles.join(QLatin1Char(' '))));
    if (state != QLatin1String("finished") || downloaded != 200) {
        std::fprintf(stderr, "the archive did not finish: %s\n", qPrintable(state));
        return 1;
    }

    // 3. One large chunk into a new receiver session, beside cp of the file.
    const QString large = program.path(QStringLiteral("large.bin"));
    if (!writeLargeFile(large, chunkMebibytes))
        return 1;
    // Widened to 64 bits before multiplying: 2048 MiB would already overflow an int. The default
    // of 400 MiB gives 419,430,400 bytes.
    const qint64 largeBytes = qint64(chunkMebibytes) * 1024 * 1024;
    const QString largeSession =
        server.curl(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                    { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                      QStringLiteral(R"({"expectedSize": %1})").arg(largeBytes) });
    if (BenchServer::statusOf(largeSession) != 201)
        return 1;
    const int largeId = BenchServer::bodyOf(largeSession).value(QStringLiteral("id")).toInt();
    // The order matters: the resident size is read first, then the peak is reset, because VmHWM
    // would otherwise still hold the highest value of the earlier measurements and hide what this
    // chunk adds.
    const qint64 residentBefore = TestSupport::processMemoryBytes(server.processId(), "VmRSS");
    TestSupport::resetPeakMemory(server.processId());
    timer.restart();
    // -T streams the file from disk, where --data-binary would load it into curl's memory first.
    // It implies PUT, hence the explicit POST. The range's end is inclusive, so 400 MiB are sent
    // as bytes 0-419430399/419430400, the whole file in one chunk.
    const TestSupport::ProcessResult chunk = TestSupport::runTool(
        QStringLiteral("curl"),
        { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
          QStringLiteral("-H"), server.cookieHeader(), QStringLiteral("-H"), QStringLiteral("File-Id: large"), QStringLiteral("-H"),
          QStringLiteral("Content-Range: bytes 0-%1/%2").arg(largeBytes - 1).arg(largeBytes), QStringLiteral("-X"),
          QStringLiteral("POST"), QStringLiteral("-T"), large, server.url(QStringLiteral("/v2/receiver/%1").arg(largeId)) },
        600000);
    const double chunkSeconds = timer.nsecsElapsed() / 1e9;
    // Read before the session is deleted, so that the deletion cannot add to the peak.
    const qint64 residentPeak = TestSupport::processMemoryBytes(server.processId(), "VmHWM");
    if (chunk.output.trimmed() != QLatin1String("200")) {
        std::fprintf(stderr, "the large chunk failed: %s\n", qPrintable(chunk.output));
        return 1;
    }
    server.curl(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(largeId));
    const double copySeconds =
        BenchProgram::shellSeconds(QStringLiteral("cp %1 %2").arg(large, program.path(QStringLiteral("large-copy.bin"))));

    const double receiverRate = count / receiverSeconds;
    const double storeRate = count / storeSeconds;
    // The size is that of the first generated file; the others hold the same amount of pixel data
    // and can differ by a few bytes through the length of their UIDs.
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
    // Both rates divide the same megabytes, so their ratio reduces to zip's time over the
    // archiver's: 0.4 s against 0.5 s gives 0.8, which just meets the target.
    std::printf("ratio %.3f, target at least 0.8: %s\n", zipSeconds / archiverSeconds, zipSeconds / archiverSeconds >= 0.8 ? "met" : "MISSED");
    const double largeMegabytes = largeBytes / 1e6;
    std::printf("%-52s %12.1f MB/s (%d MiB in %.2f s)\n", "receiver: one chunk by curl -T", largeMegabytes / chunkSeconds,
                chunkMebibytes, chunkSeconds);
    std::printf("%-52s %12.1f MB/s\n", "cp of the same file", largeMegabytes / copySeconds);
    // The sizes are printed in units of 1,000,000 bytes, but the limit is 32 MiB, or 33,554,432
    // bytes, so a printed growth of 33.5 MB still counts as met.
    std::printf("server resident %.1f MB before the chunk, peak %.1f MB while receiving: grew %.1f MB, target under 32 MiB: %s\n",
                residentBefore / 1e6, residentPeak / 1e6, (residentPeak - residentBefore) / 1e6,
                residentPeak - residentBefore < 32LL * 1024 * 1024 ? "met" : "MISSED");
    // A missed target does not change the exit code; only a failed setup or step returns 1.
    return 0;
}
