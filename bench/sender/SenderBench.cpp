// A sender session of server A pushing N small CT objects (64 x 64, 16 bit,
// one study) into a receiver session of server B, from POST to "finished",
// beside one curl process posting the same stored files over one connection
// into another receiver session of B; the time of each, per object, and
// their ratio (target: the session takes at most twice curl's time). Each
// server has its own private PostgreSQL that flushes its commits as in
// production. Prints the figures; asserts nothing.
//
//   sender_bench [objects, default 300]

#include "bench/support/BenchProgram.h"
#include "bench/support/BenchServer.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>

namespace {

// Moves one study from server A to server B by two routes and compares their times: A's own sender
// session, then curl posting the files A has stored. writeObjects() makes the study, storescu
// loads it into A, and openReceiver() opens one session on B for each route. Those sessions and
// B's master cookie, which both routes send, are obtained before the clock starts, so preparation
// is not measured. Each route must account for all objects before its time is used. A failed step
// ends with exit code 1, while a missed target only changes the printed word.
const char *const kStudyUid = "1.2.826.0.1.3680043.10.543.944.1";

// The objects as dump2dcm writes them from one text per object.
bool writeObjects(const QString &folder, int count)
{
    QDir().mkpath(folder);
    // The pixel text is built once and reused for every object. 64 x 64 gives 4096 values, so i
    // runs from 0 to fff in hexadecimal, the full range of the 12 bits stored that the header
    // declares.
    QByteArray pixels;
    for (int i = 0; i < 64 * 64; ++i)
        pixels += QByteArray::number(i % 4096, 16) + '\\';
    // Drops the separator after the last value, which would otherwise announce one more, empty
    // value.
    pixels.chop(1);
    for (int i = 0; i < count; ++i) {
        const QString dump = QStringLiteral("%1/%2.txt").arg(folder).arg(i, 5, 10, QLatin1Char('0'));
        QFile text(dump);
        if (!text.open(QIODevice::WriteOnly))
            return false;
        // The UIDs are derived from the study UID and the index, so they are unique within the
        // study and the same in each run. Object 250 gets the study UID plus .3.250, the series
        // UID ending in .2.2 (100 objects per series) and Instance Number 251.
        text.write(QStringLiteral("(0008,0016) UI =CTImageStorage\n(0008,0018) UI [%1.3.%2]\n(0008,0060) CS [CT]\n"
                                  "(0010,0010) PN [Sender^Bench]\n(0010,0020) LO [BENCH]\n(0020,000d) UI [%1]\n"
                                  "(0020,000e) UI [%1.2.%3]\n(0020,0013) IS [%4]\n(0028,0002) US 1\n"
                                  "(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 64\n(0028,0011) US 64\n"
                                  "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n")
                       .arg(QLatin1String(kStudyUid))
                       .arg(i)
                       .arg(i / 100)
                       .arg(i + 1)
                       .toLatin1());
        text.write("(7fe0,0010) OW " + pixels + "\n");
        text.close();
        // The pixel line has over 16,000 characters (12,016 hex digits and 4,095 separators), more
        // than dump2dcm accepts by default, hence the raised line length. The output name swaps
        // the last four characters: 00007.txt becomes 00007.dcm.
        const TestSupport::ProcessResult written = TestSupport::runTool(
            QStringLiteral("dump2dcm"), { QStringLiteral("--write-file"), QStringLiteral("+l"), QStringLiteral("100000"),
                                          dump, dump.left(dump.size() - 4) + QStringLiteral(".dcm") });
        // The text must go, because storescu is later given the whole folder and would come across
        // it among the DICOM files.
        if (!written.succeeded() || !QFile::remove(dump))
            return false;
    }
    return true;
}

// Opens a receiver session and returns its id. 0 stands for failure, both when the status is not
// 201 and when the answer carries no id, since a missing JSON value converts to 0.
qint64 openReceiver(const BenchServer &server)
{
    const QString answer = server.curl(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                                       { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                         QStringLiteral("--data-binary"), QStringLiteral(R"({"expectedSize": 100000000})") });
    if (BenchServer::statusOf(answer) != 201)
        return 0;
    return qint64(BenchServer::bodyOf(answer).value(QStringLiteral("id")).toDouble());
}

} // namespace

int main(int argc, char **argv)
{
    BenchProgram program(argc, argv, BenchProgram::Console::Silent);
    const int count = program.number(1, 300, 10);
    if (!program.isReady())
        return 1;
    ProductionDatabase databaseA(QStringLiteral("QPSQL"));
    ProductionDatabase databaseB(QStringLiteral("QPSQL"));
    if (!databaseA.isReady() || !databaseB.isReady()) {
        std::fprintf(stderr, "no databases: %s %s\n", qPrintable(databaseA.error()), qPrintable(databaseB.error()));
        return 1;
    }
    const QString folderA = program.path(QStringLiteral("a"));
    const QString folderB = program.path(QStringLiteral("b"));
    QDir().mkpath(folderA);
    QDir().mkpath(folderB);
    BenchServer serverA(folderA, databaseA.scratch().configurationSection(10), true);
    BenchServer serverB(folderB, databaseB.scratch().configurationSection(10), false);
    if (!serverA.start() || !serverB.start()) {
        std::fprintf(stderr, "%s %s\n", qPrintable(serverA.error()), qPrintable(serverB.error()));
        return 1;
    }
    const QString storageA = folderA + QStringLiteral("/storage");
    // Only A's store port is waited for: A is loaded by C-STORE, while B receives its objects over
    // HTTP.
    if (!serverA.addDeviceAndStorer(storageA) || !serverB.addDeviceAndStorer(folderB + QStringLiteral("/storage"))
        || !TestSupport::waitUntilListening(serverA.storePort())) {
        std::fprintf(stderr, "no storage devices\n");
        return 1;
    }
    const QString objects = program.path(QStringLiteral("objects"));
    if (!writeObjects(objects, count))
        return 1;
    // Loading A is preparation and is not timed; +sd makes storescu take the folder and send the
    // files in it.
    const TestSupport::ProcessResult stored = TestSupport::runTool(
        QStringLiteral("storescu"), { QStringLiteral("+sd"), QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"),
                                      QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                                      QString::number(serverA.storePort()), objects },
        600000);
    if (!stored.succeeded()) {
        std::fprintf(stderr, "storescu failed: %s\n", qPrintable(stored.output));
        return 1;
    }
    const QString cookie = BenchServer::bodyOf(serverB.curl(QStringLiteral("POST"),
                                                            QStringLiteral("/v2/http-access/master-cookie/update")))
                               .value(QStringLiteral("masterCookie"))
                               .toString();
    // Each route gets a session of its own, so the second upload does not meet objects already
    // received in the first one's session.
    const qint64 forSender = openReceiver(serverB);
    const qint64 forCurl = openReceiver(serverB);
    if (cookie.isEmpty() || !forSender || !forCurl) {
        std::fprintf(stderr, "no receiver sessions on B\n");
        return 1;
    }

    // The sender session, from its POST to "finished".
    const QJsonObject request {
        { QStringLiteral("destination"),
          QJsonObject { { QStringLiteral("url"), serverB.url(QStringLiteral("/v2/receiver/%1").arg(forSender)) },
                        { QStringLiteral("headers"), QJsonObject { { QStringLiteral("Cookie"), QStringLiteral("master=") + cookie } } } } },
        { QStringLiteral("studyUid"), QLatin1String(kStudyUid) }
    };
    QElapsedTimer timer;
    // Started before the POST, so creating the session is part of the sender's time.
    timer.start();
    const QString created = serverA.curl(QStringLiteral("POST"), QStringLiteral("/v2/sender"),
                                         { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                           QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)) });
    const qint64 session = qint64(BenchServer::bodyOf(created).value(QStringLiteral("id")).toDouble());
    QJsonObject state;
    // Polls only while the state is "uploading" or "ready". Any other state ends the loop,
    // including the empty one of an answer without a state, so a session that could not be created
    // reaches the check below instead of being polled on.
    for (;;) {
        state = BenchServer::bodyOf(serverA.curl(QStringLiteral("GET"), QStringLiteral("/v2/sender/%1").arg(session)));
        const QString name = state.value(QStringLiteral("state")).toString();
        if (name != QLatin1String("uploading") && name != QLatin1String("ready"))
            break;
        // The pause limits how late the end is noticed: about 2 ms plus one status request, which
        // is under 0.01 ms per object for the pause when 300 are sent.
        QThread::msleep(2);
    }
    const double senderSeconds = timer.nsecsElapsed() / 1e9;
    // "finished" alone is not enough: a session that processed fewer objects would show too short
    // a time.
    if (state.value(QStringLiteral("state")).toString() != QLatin1String("finished")
        || state.value(QStringLiteral("objectsProcessed")).toInt() != count) {
        std::fprintf(stderr, "the sender session did not finish: %s\n", QJsonDocument(state).toJson().constData());
        return 1;
    }

    // curl: A's stored files, one connection, into the other session.
    QFile curlConfig(program.path(QStringLiteral("uploads.curl")));
    if (!curlConfig.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray sessionUrl = serverB.url(QStringLiteral("/v2/receiver/%1").arg(forCurl)).toUtf8();
    // Walks A's storage folder instead of the generated files, so curl posts the bytes as A keeps
    // them.
    QDirIterator it(storageA, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        // "next" begins a fresh set of options for the following transfer, so the headers, data,
        // url and output are written again for each file. It only stands between transfers: three
        // files give two of them. The same expression counts the files for the check after the
        // run.
        if (files++ > 0)
            curlConfig.write("next\n");
        curlConfig.write("header = \"Cookie: master=" + cookie.toUtf8() + "\"\n"
                         "header = \"Content-Type: application/octet-stream\"\n");
        curlConfig.write("data-binary = \"@" + it.next().toUtf8() + "\"\n");
        curlConfig.write("url = \"" + sessionUrl + "\"\noutput = \"/dev/null\"\n");
    }
    curlConfig.close();
    // Restarted once the configuration is complete, so listing the files and writing it are not
    // charged to curl.
    timer.restart();
    const TestSupport::ProcessResult uploads =
        TestSupport::runTool(QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-K"), curlConfig.fileName() }, 600000);
    const double curlSeconds = timer.nsecsElapsed() / 1e9;
    // The file count shows whether the folder held exactly one file per object; with more or
    // fewer, the two routes would not have carried the same load.
    if (!uploads.succeeded() || files != count) {
        std::fprintf(stderr, "curl failed (%d files): %s\n", files, qPrintable(uploads.output));
        return 1;
    }

    // Below 1 the sender session is the faster route. 1.8 s against 1.0 s gives 1.80, which meets
    // the target; 2.1 s would miss it.
    const double ratio = senderSeconds / curlSeconds;
    std::printf("%d objects, A and B on PostgreSQL with commits flushed\n", count);
    std::printf("%-52s %9.3f s %8.2f ms/object\n", "sender session A -> receiver on B, POST to finished", senderSeconds,
                1000 * senderSeconds / count);
    std::printf("%-52s %9.3f s %8.2f ms/object\n", "curl over one connection -> receiver on B", curlSeconds,
                1000 * curlSeconds / count);
    std::printf("time ratio sender/curl %.2f, target at most 2: %s\n", ratio, ratio <= 2 ? "met" : "MISSED");
    return 0;
}
