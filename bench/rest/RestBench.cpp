// wrk -t4 -c64 on GET /v2/system/status with a session cookie: the whole
// administration chain (authorization with the session mutex, size limit,
// access log to a file, front-end pass, the route walk to row 75), beside
// nginx-light answering the same JSON body with "return 200". Prints both
// figures and the ratio (target: at least 0.4).
//   rest_bench [seconds, default 10]
#include "bench/support/BenchHttp.h"
#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SecretCompare.h"
#include "rest/HttpService.h"
#include "rest/SessionStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace BenchHttp;

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(webadmin);
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 10;
    QTemporaryDir work;
    if (!Logger::openLogFile(work.filePath(QStringLiteral("logs/access.log")), QStringLiteral("yyyyMMdd"))) {
        std::printf("cannot open the log file\n");
        return 1;
    }
    Logger::setMaxFileSize(1LL << 40);
    if (qEnvironmentVariableIsSet("BENCH_NO_ACCESS_LOG"))
        Logger::setCurrentLogLevel(LogLevel::Warn);
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;

    Config::webAdminSessionTimeout.setValue(3600);
    const QString sid = SecretCompare::randomUuid();
    SessionStore::instance().addSession(QStringLiteral("127.0.0.1"), sid);

    const quint16 ownPort = freePort();
    const quint16 nginxPort = freePort();
    QThread serviceThread;
    HttpService *service = nullptr;
    bool listening = false;
    serviceThread.start();
    QMetaObject::invokeMethod(
        &app,
        [&] {
            service = new HttpService;
            service->moveToThread(&serviceThread);
        },
        Qt::DirectConnection);
    QMetaObject::invokeMethod(service, [&] { listening = service->start(ownPort); }, Qt::BlockingQueuedConnection);

    const QString body = QStringLiteral("{\n    \"needRestart\": false\n}\n");
    QString escaped = body;
    escaped.replace(QLatin1String("\""), QLatin1String("\\\"")).replace(QLatin1String("\n"), QLatin1String("\\n"));
    Nginx nginx(work.filePath(QStringLiteral("nginx")), work.path(), nginxPort,
                QStringLiteral("    location = /v2/system/status { default_type application/json; return 200 \"%1\"; }\n")
                    .arg(escaped));
    if (!listening || !nginx.started) {
        std::printf("service listening: %d, nginx started: %d\n", listening, nginx.started);
        return 1;
    }

    const QStringList cookie { QStringLiteral("Cookie: sid=") + sid };
    const WrkResult own = runWrk(QStringLiteral("http://127.0.0.1:%1/v2/system/status").arg(ownPort), 4, 64, seconds,
                                 cookie);
    const WrkResult reference
        = runWrk(QStringLiteral("http://127.0.0.1:%1/v2/system/status").arg(nginxPort), 4, 64, seconds, cookie);
    std::printf("%-48s %12s %12s %7s %8s\n", "case", "server", "nginx", "ratio", "target");
    std::printf("%-48s %6.0f req/s %6.0f req/s %7.2f %8s\n", "GET /v2/system/status with a session (-t4 -c64)",
                own.requestsPerSecond, reference.requestsPerSecond,
                reference.requestsPerSecond > 0 ? own.requestsPerSecond / reference.requestsPerSecond : 0.0, ">= 0.4");

    QMetaObject::invokeMethod(service, [&] {
        service->stop();
        delete service;
    }, Qt::BlockingQueuedConnection);
    serviceThread.quit();
    serviceThread.wait();
    return 0;
}
