// wrk -t4 -c64 on GET /v2/system/status with a session cookie against the
// server binary as production runs it (INFO, an access-log line per request
// to its log file, on a private PostgreSQL): the whole administration chain
// (origin check, authorization with the session store, size limit, access
// log, front-end pass, the route walk to row 75), beside nginx-light
// answering the same JSON body with "return 200" (access log on as well).
// Rounds alternate which of the two goes first; prints every round, the
// medians, their ratio (target: at least 0.6) and the load average.
//   rest_bench [seconds per figure, default 10] [rounds, default 5]
#include "bench/support/BenchHttp.h"
#include "bench/support/BenchServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace BenchHttp;

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QTemporaryDir work;
    ProductionDatabase postgres(QStringLiteral("QPSQL"));
    if (!work.isValid() || !postgres.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(postgres.error()));
        return 1;
    }
    BenchServer server(work.path(), postgres.scratch().configurationSection(10), false);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    // nginx answers the very bytes the server does.
    const QString answer = server.curl(QStringLiteral("GET"), QStringLiteral("/v2/system/status"));
    if (BenchServer::statusOf(answer) != 200) {
        std::fprintf(stderr, "GET /v2/system/status: %s\n", qPrintable(answer.left(200)));
        return 1;
    }
    const QString body = answer.section(QStringLiteral("\r\n\r\n"), 1);
    QString escaped = body;
    escaped.replace(QLatin1String("\""), QLatin1String("\\\"")).replace(QLatin1String("\n"), QLatin1String("\\n"));
    const quint16 nginxPort = freePort();
    Nginx nginx(work.filePath(QStringLiteral("nginx")), work.path(), nginxPort,
                QStringLiteral("    location = /v2/system/status { default_type application/json; return 200 \"%1\"; }\n")
                    .arg(escaped));
    if (!nginx.started) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    const QStringList cookie { server.cookieHeader() };
    const QString ownUrl = server.url(QStringLiteral("/v2/system/status"));
    const QString nginxUrl = QStringLiteral("http://127.0.0.1:%1/v2/system/status").arg(nginxPort);
    std::printf("GET /v2/system/status with a session, wrk -t4 -c64, %d s per figure; load before: %s\n", seconds,
                qPrintable(loadAverage()));
    std::printf("%-8s %12s %12s %7s %16s\n", "round", "server", "nginx", "ratio", "load after");
    std::vector<double> own;
    std::vector<double> reference;
    for (int round = 0; round < rounds; ++round) {
        WrkResult serverFigure;
        WrkResult nginxFigure;
        if (round % 2 == 0) {
            serverFigure = runWrk(ownUrl, 4, 64, seconds, cookie);
            nginxFigure = runWrk(nginxUrl, 4, 64, seconds, cookie);
        } else {
            nginxFigure = runWrk(nginxUrl, 4, 64, seconds, cookie);
            serverFigure = runWrk(ownUrl, 4, 64, seconds, cookie);
        }
        own.push_back(serverFigure.requestsPerSecond);
        reference.push_back(nginxFigure.requestsPerSecond);
        std::printf("%-8d %6.0f req/s %6.0f req/s %7.2f %16s\n", round + 1, serverFigure.requestsPerSecond,
                    nginxFigure.requestsPerSecond,
                    nginxFigure.requestsPerSecond > 0 ? serverFigure.requestsPerSecond / nginxFigure.requestsPerSecond : 0.0,
                    qPrintable(loadAverage()));
        std::fflush(stdout);
    }
    const double ownMedian = median(own);
    const double referenceMedian = median(reference);
    std::printf("%-8s %6.0f req/s %6.0f req/s %7.2f   (target >= 0.6)\n", "median", ownMedian, referenceMedian,
                referenceMedian > 0 ? ownMedian / referenceMedian : 0.0);
    return 0;
}
