// GET of a generated study (about 1 GiB of 16-bit image-like files) as a
// streamed application/zip answer, curl discarding the output, beside
// `zip -1 -j -` of the same files and `cat` of the files (the raw read), all
// outputs discarded, in the same run. Prints MB/s of each, the download's
// time to the first byte and this process's peak memory growth during it.
// Targets: at least 0.8 times the rate of zip -1, first byte within 1 s,
// growth under 64 MiB. The object-path query of the real handler is left
// out: it is one statement whatever the study's size.
//   zip_bench [MiB, default 1024]
#include "bench/support/BenchProgram.h"
#include "bench/support/BenchHttp.h"
#include "http/ResourceHandler.h"
#include "http/Server.h"
#include "rest/StoredObjectsResponses.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace BenchHttp;

namespace {

constexpr int kFileMiB = 8;

// Smooth 12-bit values with noise in the low bits: compresses like CT pixels.
QByteArray imageLike(int seed)
{
    QByteArray bytes(kFileMiB * 1024 * 1024, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    auto *values = reinterpret_cast<quint16 *>(bytes.data());
    for (int i = 0; i < bytes.size() / 2; ++i) {
        state = state * 1103515245u + 12345u;
        values[i] = quint16((((i % 512) * 3 + (i / 512) % 700) & 0x0FFF) ^ ((state >> 16) & 0x1F));
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int mib = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1024;
    QTemporaryDir work;
    QStringList paths;
    for (int i = 0; i < mib / kFileMiB; ++i) {
        const QString path = work.filePath(QStringLiteral("IM%1.dcm").arg(i, 5, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(imageLike(i)) != kFileMiB * 1024 * 1024)
            return 1;
        paths.append(path);
    }
    const double megabytes = double(paths.size()) * kFileMiB * 1048576.0 / 1e6;
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;

    QThread serviceThread;
    serviceThread.start();
    Http::Server *server = nullptr;
    const quint16 port = freePort();
    bool listening = false;
    QMetaObject::invokeMethod(
        &app,
        [&] {
            server = new Http::Server;
            server->addRequestMiddleware(
                Http::ResourceHandler(QStringLiteral("/zip"))
                    .get([&paths](const Http::Request &, const Http::PathParameters &) {
                        return StoredObjectsResponses::zipDownload(paths, QStringLiteral("bench.zip"));
                    })
                    .toMiddleware());
            server->moveToThread(&serviceThread);
        },
        Qt::DirectConnection);
    QMetaObject::invokeMethod(server, [&] { listening = server->start(QHostAddress::LocalHost, port); },
                              Qt::BlockingQueuedConnection);
    if (!listening)
        return 1;

    const QString files = paths.join(QLatin1Char(' '));
    const double catSeconds = BenchProgram::shellSeconds(QStringLiteral("cat %1 > /dev/null").arg(files));
    const double zipSeconds = BenchProgram::shellSeconds(QStringLiteral("zip -q -1 -j - %1 > /dev/null").arg(files));

    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5"); // peak RSS starts again from the current RSS
    clearRefs.close();
    const qint64 before = statusField("VmRSS:");
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                 QStringLiteral("%{time_starttransfer} %{time_total} %{size_download}"),
                 QStringLiteral("http://127.0.0.1:%1/zip").arg(port) });
    curl.waitForFinished(-1);
    const qint64 peak = statusField("VmHWM:");
    const QStringList figures = QString::fromLatin1(curl.readAllStandardOutput()).split(QLatin1Char(' '));
    const double firstByte = figures.value(0).toDouble();
    const double downloadSeconds = figures.value(1).toDouble();

    std::printf("files: %d of %d MiB (%.0f MB)\n", int(paths.size()), kFileMiB, megabytes);
    std::printf("cat (raw read):   %8.1f MB/s\n", megabytes / catSeconds);
    std::printf("zip -1 -j -:      %8.1f MB/s\n", megabytes / zipSeconds);
    std::printf("GET application/zip: %5.1f MB/s (%.2f of zip -1; target >= 0.8), archive %s bytes\n",
                megabytes / downloadSeconds, zipSeconds / downloadSeconds, qPrintable(figures.value(2)));
    std::printf("first byte after %.3f s (target < 1 s)\n", firstByte);
    std::printf("peak memory growth %.1f MiB (target < 64 MiB)\n", double(peak - before) / 1048576.0);
    QMetaObject::invokeMethod(server, [&] { server->stop(); delete server; }, Qt::BlockingQueuedConnection);
    serviceThread.quit();
    serviceThread.wait();
    return 0;
}
