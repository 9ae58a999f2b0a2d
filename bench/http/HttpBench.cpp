// Drives the HTTP framework (production chain, access log to a file) and
// nginx (sendfile, access log to a file) with wrk, case by case, and prints
// both figures, their ratio and the framework's memory growth.
//   http_bench [seconds per case, default 8] [part of a case name]
#include "core/Logger.h"
#include "http/Builders.h"
#include "http/Middleware.h"
#include "http/ResourceHandler.h"
#include "http/Server.h"
#include "bench/support/BenchHttp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

// Both servers answer with these bytes: the framework's /json route sends them and nginx's config
// gets them between single quotes in a return directive. A single quote in the body would end that
// string, and nginx would expand a dollar sign as a variable.
const QByteArray JsonBody = "{\"status\":\"ok\"}";
// 256 parts of 2 MiB make 512 MiB, the size of the single file nginx serves for the multipart
// case. Change either constant and both sides follow, since multipart.bin is sized from the
// product.
constexpr int PartCount = 256;
constexpr qint64 PartSize = 2 * 1024 * 1024;

bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, 'p');
    // Writes blocks of 1 MiB and cuts the last one to what remains: for a size of 1024, qMin gives
    // 1024 and the single write ends the loop. A size of 0 leaves an empty file.
    for (qint64 done = 0; done < size; done += block.size())
        file.write(block.constData(), qMin<qint64>(block.size(), size - done));
    return true;
}

// The framework with the chain of a production service.
class FrameworkThread
{
public:
    FrameworkThread(const QString &root, const QString &partPath, quint16 port)
    {
        // Created without a parent, because Qt refuses to move an object that has one to another
        // thread. The destructor deletes it.
        server = new Http::Server;
        server->addHeadersMiddleware(std::make_unique<Http::PayloadTooLargeMiddleware>(512LL * 1024 * 1024));
        // Setting the variable to any value, even an empty one, leaves request logging out of the
        // chain, so two runs show what logging costs.
        if (!qEnvironmentVariableIsSet("BENCH_NO_LOG")) server->addRequestMiddleware(std::make_unique<Http::LogMiddleware>(false, false));
        server->addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/json"))
                                         .get([](const Http::Request &, const Http::PathParameters &) {
                                             Http::ResponseData response(200);
                                             Http::addHeader(response.headers, QStringLiteral("content-type"),
                                                             QStringLiteral("application/json"));
                                             Http::ByteArrayBodyWriter::create(response, JsonBody);
                                             return response;
                                         })
                                         .toMiddleware());
        // The handler captures the path by value because it runs long after the constructor's
        // reference argument may be gone.
        server->addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/multipart"))
                                         .get([partPath](const Http::Request &, const Http::PathParameters &) {
                                             QList<Http::MultipartPart> parts;
                                             // Every part names the same 2 MiB file, so one file
                                             // on disk yields a 512 MiB body, plus a boundary and
                                             // headers for each part that nginx's plain file does
                                             // not carry.
                                             for (int i = 0; i < PartCount; ++i) {
                                                 Http::MultipartPart part;
                                                 part.boundary = QStringLiteral("benchboundary");
                                                 Http::addHeader(part.headers, QStringLiteral("content-type"),
                                                                 QStringLiteral("application/dicom"));
                                                 part.filePath = partPath;
                                                 parts << part;
                                             }
                                             Http::ResponseData response(200);
                                             Http::MultipartBodyWriter::create(response, parts);
                                             return response;
                                         })
                                         .toMiddleware());
        server->addRequestMiddleware(std::make_unique<Http::StaticResourcesMiddleware>(root));
        server->addRequestMiddleware(std::make_unique<Http::NotFoundMiddleware>());
        // The chain is complete before the move. From here on the server belongs to the worker
        // thread, and calls to it go through invokeMethod.
        server->moveToThread(&thread);
        thread.start();
        // Runs start() in the worker's event loop and blocks until it returns, so listening is set
        // before the constructor ends and main can read it without a lock. A blocking call needs
        // the receiver in another, running thread; within one thread it would deadlock.
        QMetaObject::invokeMethod(
            server, [this, port] { listening = server->start(QHostAddress::LocalHost, port); },
            Qt::BlockingQueuedConnection);
    }
    ~FrameworkThread()
    {
        // The server is deleted in its own thread while the event loop still runs; after quit()
        // the blocking call would never return. wait() then lets the thread finish, since
        // destroying a running QThread aborts the program.
        QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    bool listening = false;

private:
    QThread thread;
    Http::Server *server = nullptr;
};

using namespace BenchHttp;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 8;
    const QString only = argc > 2 ? QString::fromLatin1(argv[2]) : QString(); // run the cases named so
    // Declared before both servers, so it is destroyed after them and its files outlast their use.
    QTemporaryDir work;
    // nginx's workers run as another user when started by root.
    QFile::setPermissions(work.path(), QFile::permissions(work.path()) | QFileDevice::ReadOther | QFileDevice::ExeOther
                                           | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    const QString root = work.filePath(QStringLiteral("www"));
    QDir().mkpath(root);
    std::printf("preparing files...\n");
    // These take a little over 1 GiB of disk: 512 MiB each for big.bin and multipart.bin, plus 2
    // MiB and 1 KiB.
    if (!writeFile(root + "/small.bin", 1024) || !writeFile(root + "/big.bin", 512LL * 1024 * 1024)
        || !writeFile(root + "/part.bin", PartSize) || !writeFile(root + "/multipart.bin", PartCount * PartSize)) {
        std::printf("cannot write the files under %s\n", qPrintable(work.path()));
        return 1;
    }

    // The access log goes to a file through the system's logger, as in
    // production; its console copy is thrown away.
    if (!Logger::openLogFile(work.filePath(QStringLiteral("logs/access.log")), QStringLiteral("yyyyMMdd"))) {
        std::printf("cannot open the log file\n");
        return 1;
    }
    // 1 TiB, far above what a run logs. The LL suffix matters: shifting a 32-bit int by 40 is
    // undefined.
    Logger::setMaxFileSize(1LL << 40);
    // Once stderr goes to /dev/null, failures can only be seen on stdout, which is why the
    // messages below use printf.
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;

    const quint16 ownPort = freePort();
    const quint16 nginxPort = freePort();
    // Taken before the framework exists, so its threads and buffers count as growth.
    const qint64 before = statusField("VmRSS:");
    FrameworkThread framework(root, root + "/part.bin", ownPort);
    // The exact-match locations give nginx the two paths the framework builds in code; the plain
    // files come from the same root for both.
    Nginx nginx(work.filePath(QStringLiteral("nginx")), root, nginxPort,
                QStringLiteral("    location = /json { default_type application/json; return 200 '%1'; }\n"
                               "    location = /multipart { alias %2/multipart.bin; }\n")
                    .arg(QString::fromLatin1(JsonBody), root));
    if (!framework.listening || !nginx.started) {
        std::printf("framework listening: %d, nginx started: %d\n", framework.listening, nginx.started);
        return 1;
    }

    struct Case
    {
        const char *name;
        QString path, nginxPath;
        int threads, connections;
        bool bytes; // compare bytes per second instead of requests
    };
    const QList<Case> cases = {
        {"static 1 KiB file (-t4 -c64)", "/small.bin", "/small.bin", 4, 64, false},
        {"JSON route / nginx return (-t4 -c64)", "/json", "/json", 4, 64, false},
        {"512 MiB file (-t4 -c4)", "/big.bin", "/big.bin", 4, 4, true},
        {"multipart 256 x 2 MiB / one file (-t4 -c4)", "/multipart", "/multipart", 4, 4, true},
    };
    std::printf("%-46s %16s %16s %7s %8s\n", "case", "framework", "nginx", "ratio", "target");
    for (const Case &item : cases) {
        // The match is a case-sensitive substring: "MiB" runs the last two cases, "JSON" only the
        // second.
        if (!only.isEmpty() && !QString::fromLatin1(item.name).contains(only))
            continue;
        // The two servers are loaded one after the other, never together, so they do not compete
        // for the processor.
        const WrkResult own = runWrk(QStringLiteral("http://127.0.0.1:%1%2").arg(ownPort).arg(item.path),
                                     item.threads, item.connections, seconds);
        const WrkResult reference = runWrk(QStringLiteral("http://127.0.0.1:%1%2").arg(nginxPort).arg(item.nginxPath),
                                           item.threads, item.connections, seconds);
        const double ownFigure = item.bytes ? own.bytesPerSecond / 1048576 : own.requestsPerSecond;
        const double referenceFigure = item.bytes ? reference.bytesPerSecond / 1048576 : reference.requestsPerSecond;
        const char *unit = item.bytes ? "MiB/s" : "req/s";
        // A zero nginx figure prints a ratio of 0.00 instead of dividing by zero. The targets are
        // only printed; missing one does not change the exit code.
        std::printf("%-46s %10.0f %5s %10.0f %5s %7.2f %8s\n", item.name, ownFigure, unit, referenceFigure, unit,
                    referenceFigure > 0 ? ownFigure / referenceFigure : 0.0, item.bytes ? ">= 0.7" : ">= 0.6");
        std::fflush(stdout);
    }
    // The kernel's high-water mark covers the whole life of this process, so one reading after the
    // loop catches the peak of whichever case used most: 20 MiB before and a 50 MiB peak print as
    // 30.0 MiB growth.
    const qint64 peak = statusField("VmHWM:");
    std::printf("framework memory: %.1f MiB resident before, peak growth %.1f MiB (target < 64 MiB)\n",
                before / 1048576.0, (peak - before) / 1048576.0);
    return 0;
}
