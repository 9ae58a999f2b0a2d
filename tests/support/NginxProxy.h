#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace TestSupport {

// nginx (Debian's nginx-light) serving an upstream port (the DICOMweb port,
// another server's administration port) under /dicom-web/ as a
// TLS-terminating proxy would, for as long as the object lives: it connects
// from fromAddress and passes the client, scheme, host and path prefix in
// X-Forwarded- headers. httpLines go into its http block (limits, logs).
class NginxProxy
{
public:
    NginxProxy(const QString &folder, int upstreamPort, const QString &fromAddress, const QString &httpLines = {})
        : port(freePort())
    {
        QDir().mkpath(folder + QStringLiteral("/logs"));
        // One process of the test's own user: no workers switching users.
        const QString config
            = QStringLiteral("master_process off;\n"
                             "error_log %1/logs/error.log;\npid %1/nginx.pid;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "  access_log %1/logs/access.log;\n"
                             "  client_body_temp_path %1/body;\n  proxy_temp_path %1/proxy;\n"
                             "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path %1/scgi;\n"
                             "%5\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2;\n"
                             "    location /dicom-web/ {\n"
                             "      proxy_pass http://127.0.0.1:%3/;\n"
                             "      proxy_bind %4;\n"
                             "      proxy_http_version 1.1;\n"
                             "      proxy_set_header Connection \"\";\n"
                             "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                             "      proxy_set_header X-Forwarded-Proto $scheme;\n"
                             "      proxy_set_header X-Forwarded-Host $http_host;\n"
                             "      proxy_set_header X-Forwarded-Prefix /dicom-web;\n"
                             "    }\n"
                             "  }\n"
                             "}\n")
                  .arg(folder)
                  .arg(port)
                  .arg(upstreamPort)
                  .arg(fromAddress)
                  .arg(httpLines);
        QFile file(folder + QStringLiteral("/nginx.conf"));
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
            return;
        file.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(executable(), { "-p", folder, "-c", folder + "/nginx.conf", "-g", "daemon off;" });
        running = process.waitForStarted(10000) && waitUntilListening(port, 10000);
    }

    ~NginxProxy()
    {
        // Stopped by its own process, never by name.
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished();
    }

    static QString executable() { return QStandardPaths::findExecutable("nginx", { "/usr/sbin", "/usr/bin" }); }
    static bool installed() { return !executable().isEmpty(); }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1/dicom-web").arg(port); }
    QString output() { return QString::fromUtf8(process.readAll()); }

    int port;
    bool running = false;

private:
    QProcess process;
};

} // namespace TestSupport
