// Downloads of the objects resource beside nginx serving the same bytes from
// disk: a video object of about 200 MB and one of 256 MiB in three fragments
// are sent to the server binary with storescu (PostgreSQL run as in
// production: a private server, commits flushed); then the whole stored file
// (GET /v2/objects/{uid}, Accept: application/dicom) and 1 MiB byte ranges of
// the 256 MiB payload across a fragment border (GET .../payload) are measured
// with wrk and curl, beside nginx serving the stored file and a file holding
// the extracted payload, in the same run. Prints MB/s and requests per
// second with the ratios; asserts nothing.
//
//   objects_bench [seconds per figure, default 10]
//
// Targets: the whole file at least 0.8 of nginx's rate; ranges at least 0.3
// of nginx's requests per second.

#include "bench/support/BenchHttp.h"
#include "bench/support/BenchServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const qint64 kRangeSize = 1024 * 1024;

struct Figure
{
    const char *name;
    double server = 0;
    double nginx = 0;
    double target = 0; // the least ratio
};

void print(const Figure &figure)
{
    const double ratio = figure.nginx > 0 ? figure.server / figure.nginx : 0;
    std::printf("%-40s %12.1f %12.1f %7.2f  target %.1f: %s\n", figure.name, figure.server, figure.nginx, ratio,
                figure.target, ratio >= figure.target ? "met" : "MISSED");
    std::fflush(stdout);
}

// curl of one download: bytes per second, or seconds of the whole transfer.
struct CurlFigure
{
    double bytesPerSecond = 0;
    double seconds = 0;
};

CurlFigure curlDownload(const QString &url, const QStringList &headers)
{
    QStringList arguments { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                            QStringLiteral("%{http_code} %{speed_download} %{time_total}") };
    for (const QString &header : headers)
        arguments << QStringLiteral("-H") << header;
    const QStringList values = TestSupport::runTool(QStringLiteral("curl"), arguments + QStringList { url }, 600000)
                                   .output.trimmed()
                                   .split(QLatin1Char(' '));
    if (values.value(0) != QLatin1String("200") && values.value(0) != QLatin1String("206")) {
        std::fprintf(stderr, "curl %s answers %s\n", qPrintable(url), qPrintable(values.value(0)));
        return {};
    }
    return { values.value(1).toDouble(), values.value(2).toDouble() };
}

// The file of that size below the folder (the stored objects differ in size).
QString fileOfSize(const QString &folder, qint64 size)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (qAbs(QFileInfo(path).size() - size) < 65536)
            return path;
    }
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    QTemporaryDir dir;
    ProductionDatabase postgres(QStringLiteral("QPSQL"));
    if (!dir.isValid() || !postgres.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(postgres.error()));
        return 1;
    }
    const QString sent = dir.filePath(QStringLiteral("sent"));
    const TestSupport::ProcessResult made = TestSupport::runTool(
        // The system's Python, which has python3-pydicom.
        QStringLiteral("/usr/bin/python3"),
        { TestSupport::sourceDir() + QStringLiteral("/bench/objects/make_bench_objects.py"), sent }, 600000);
    const QJsonObject uids = QJsonDocument::fromJson(made.output.trimmed().section(QLatin1Char('\n'), -1).toUtf8()).object();
    if (!made.succeeded() || uids.isEmpty()) {
        std::fprintf(stderr, "cannot write the objects: %s\n", qPrintable(made.output.right(400)));
        return 1;
    }

    BenchServer server(dir.path(), postgres.scratch().configurationSection(10), true);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    const QString device = dir.filePath(QStringLiteral("device"));
    if (server.addDeviceAndStorer(device) <= 0) {
        std::fprintf(stderr, "cannot set up the device or the AE title\n");
        return 1;
    }
    for (const QString &name : { QStringLiteral("whole.dcm"), QStringLiteral("video.dcm") }) {
        const TestSupport::ProcessResult stored = TestSupport::runTool(
            QStringLiteral("storescu"),
            { QStringLiteral("-R"), QStringLiteral("-xn"), QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"),
              QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(server.storePort()),
              sent + QLatin1Char('/') + name },
            600000);
        if (!stored.succeeded()) {
            std::fprintf(stderr, "storescu %s: %s\n", qPrintable(name), qPrintable(stored.output.right(400)));
            return 1;
        }
    }
    const QString storedWhole = fileOfSize(device, QFileInfo(sent + QStringLiteral("/whole.dcm")).size());
    if (storedWhole.isEmpty()) {
        std::fprintf(stderr, "the stored 200 MB object is not under %s\n", qPrintable(device));
        return 1;
    }

    // nginx serves the stored file and the extracted payload from a folder of its own.
    const QString root = dir.filePath(QStringLiteral("nginx-root"));
    QDir().mkpath(root);
    QFile::link(storedWhole, root + QStringLiteral("/whole.dcm"));
    QFile::link(sent + QStringLiteral("/video.payload"), root + QStringLiteral("/video.payload"));
    const quint16 nginxPort = BenchHttp::freePort();
    BenchHttp::Nginx nginx(dir.filePath(QStringLiteral("nginx")), root, nginxPort);
    if (!nginx.started) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const QString nginxBase = QStringLiteral("http://127.0.0.1:%1").arg(nginxPort);

    // A window that starts half a MiB before the first fragment border.
    const qint64 first = uids.value(QStringLiteral("border")).toVariant().toLongLong() - kRangeSize / 2;
    const QString range = QStringLiteral("Range: bytes=%1-%2").arg(first).arg(first + kRangeSize - 1);
    const QString wholeUrl = server.url(QStringLiteral("/v2/objects/") + uids.value(QStringLiteral("whole")).toString());
    const QString payloadUrl
        = server.url(QStringLiteral("/v2/objects/") + uids.value(QStringLiteral("video")).toString() + QStringLiteral("/payload"));
    const QStringList wholeHeaders { server.cookieHeader(), QStringLiteral("Accept: application/dicom") };
    const QStringList rangeHeaders { server.cookieHeader(), range };

    std::printf("objects: %s (%.0f MB), payload of %s (256 MiB, three fragments); %d s per wrk figure\n",
                qPrintable(uids.value(QStringLiteral("whole")).toString()), QFileInfo(storedWhole).size() / 1e6,
                qPrintable(uids.value(QStringLiteral("video")).toString()), seconds);
    std::printf("%-40s %12s %12s %7s\n", "", "server", "nginx", "ratio");
    const CurlFigure serverWhole = curlDownload(wholeUrl, wholeHeaders);
    const CurlFigure nginxWhole = curlDownload(nginxBase + QStringLiteral("/whole.dcm"), {});
    print({ "whole file, curl (MB/s)", serverWhole.bytesPerSecond / 1e6, nginxWhole.bytesPerSecond / 1e6, 0.8 });
    const BenchHttp::WrkResult serverWholeWrk = BenchHttp::runWrk(wholeUrl, 2, 2, seconds, wholeHeaders);
    const BenchHttp::WrkResult nginxWholeWrk = BenchHttp::runWrk(nginxBase + QStringLiteral("/whole.dcm"), 2, 2, seconds);
    print({ "whole file, wrk -c2 (MB/s)", serverWholeWrk.bytesPerSecond / 1e6, nginxWholeWrk.bytesPerSecond / 1e6, 0.8 });

    const CurlFigure serverRange = curlDownload(payloadUrl, rangeHeaders);
    const CurlFigure nginxRange = curlDownload(nginxBase + QStringLiteral("/video.payload"), { range });
    print({ "1 MiB range, curl (requests/s)", serverRange.seconds > 0 ? 1 / serverRange.seconds : 0,
            nginxRange.seconds > 0 ? 1 / nginxRange.seconds : 0, 0.3 });
    const BenchHttp::WrkResult serverRangeWrk = BenchHttp::runWrk(payloadUrl, 4, 16, seconds, rangeHeaders);
    const BenchHttp::WrkResult nginxRangeWrk
        = BenchHttp::runWrk(nginxBase + QStringLiteral("/video.payload"), 4, 16, seconds, { range });
    print({ "1 MiB range, wrk -c16 (requests/s)", serverRangeWrk.requestsPerSecond, nginxRangeWrk.requestsPerSecond, 0.3 });
    return 0;
}
