/*
 * Supplies the HTTP benches with a port, memory figures, an nginx on a generated configuration and
 * the rates of a wrk run. The functions keep no state between calls, while an Nginx object owns
 * its child process until it is destroyed. Figures are cut out of text, so a wrk line that is not
 * found shows up as 0 and a missing status field as -1.
 */
#include "bench/support/BenchHttp.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace BenchHttp {

quint16 freePort()
{
    // A negative result would wrap in quint16, -1 becoming 65535, so it is turned into 0 first.
    return quint16(qMax(0, TestSupport::freePort()));
}

qint64 statusField(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // "VmRSS:  1234 kB" leaves "1234 kB", whose first word times 1024 gives 1263616. This
        // holds only for fields that the kernel reports in kB.
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

Nginx::Nginx(const QString &folder, const QString &root, quint16 port, const QString &extraLocations)
{
    // nginx does not create the folder of its log files; this call also creates the parent that
    // takes nginx.conf below.
    QDir().mkpath(folder + QStringLiteral("/logs"));
    // Started by root, the workers would run as nobody and could not read
    // files a bench keeps private (the server stores objects with mode 0600).
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
    // The pid file, the logs and the temporary paths all lie under folder, so nginx needs no write
    // access to its built-in directories.
    const QString config = user + QStringLiteral(
        "worker_processes 4;\n"
        "error_log %1/logs/error.log;\npid %1/nginx.pid;\n"
        "events { worker_connections 1024; }\n"
        "http {\n"
        "  access_log %1/logs/access.log;\n  sendfile on;\n  tcp_nopush on;\n"
        "  client_body_temp_path %1/body;\n  proxy_temp_path %1/proxy;\n"
        "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path %1/scgi;\n"
        "  server {\n    listen 127.0.0.1:%2;\n    root %3;\n%4"
        "  }\n}\n")
                               .arg(folder)
                               .arg(port)
                               .arg(root)
                               .arg(extraLocations);
    QFile file(folder + QStringLiteral("/nginx.conf"));
    file.open(QIODevice::WriteOnly);
    file.write(config.toUtf8());
    file.close();
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With "daemon off;" the nginx master stays the direct child, so the destructor's terminate
    // reaches it. As a daemon it would fork away and QProcess would hold a finished parent.
    process.start(QStringLiteral("nginx"), { "-p", folder, "-c", folder + "/nginx.conf", "-g", "daemon off;" });
    // This reports that the program was launched, not that it listens yet; the pause below gives
    // it time to open the port.
    started = process.waitForStarted(10000);
    QThread::msleep(500);
}

Nginx::~Nginx()
{
    // Stopped by its own pid, never by name.
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
}

namespace {

double bytesOf(const QString &number, const QString &unit)
{
    // Units count in steps of 1024: "1.50" with "MB" gives 1572864. Plain bytes pass through
    // unchanged, and an empty number gives 0.
    const double value = number.toDouble();
    if (unit == QLatin1String("GB"))
        return value * 1024 * 1024 * 1024;
    if (unit == QLatin1String("MB"))
        return value * 1024 * 1024;
    if (unit == QLatin1String("KB"))
        return value * 1024;
    return value;
}

} // namespace

WrkResult runWrk(const QString &url, int threads, int connections, int seconds, const QStringList &headers)
{
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments { "-t" + QString::number(threads), "-c" + QString::number(connections),
                            "-d" + QString::number(seconds) + "s", "--timeout", "30s" };
    for (const QString &header : headers)
        arguments << QStringLiteral("-H") << header;
    wrk.start(QStringLiteral("wrk"), arguments + QStringList { url });
    // The extra minute leaves room for the 30 s request timeout after the measured time has
    // passed.
    wrk.waitForFinished((seconds + 60) * 1000);
    const QString output = QString::fromUtf8(wrk.readAll());
    WrkResult result;
    const QRegularExpressionMatch requests = QRegularExpression("Requests/sec:\\s+([\\d.]+)").match(output);
    const QRegularExpressionMatch transfer = QRegularExpression("Transfer/sec:\\s+([\\d.]+)(\\w+)").match(output);
    result.requestsPerSecond = requests.captured(1).toDouble();
    result.bytesPerSecond = bytesOf(transfer.captured(1), transfer.captured(2));
    // wrk prints these words only when requests failed. The rates are still returned, so the end
    // of its output goes to the console as one line.
    if (output.contains(QLatin1String("Non-2xx")) || output.contains(QLatin1String("Socket errors")))
        std::printf("  wrk reported: %s\n", qPrintable(output.section('\n', -4).simplified()));
    return result;
}

} // namespace BenchHttp
