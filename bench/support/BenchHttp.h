#pragma once

#include <QProcess>
#include <QString>

// Shared by the HTTP benches: free ports, this process's memory, an nginx
// started on its own configuration, and wrk's figures.
namespace BenchHttp {

quint16 freePort();
// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); -1 when absent.
qint64 statusField(const char *field);

// nginx-light on 127.0.0.1:port serving root with sendfile and an access log
// to a file; extraLocations are added to its server block. Stopped by pid.
class Nginx
{
public:
    Nginx(const QString &folder, const QString &root, quint16 port, const QString &extraLocations = {});
    ~Nginx();
    bool started = false;

private:
    QProcess process;
};

struct WrkResult
{
    double requestsPerSecond = 0;
    double bytesPerSecond = 0;
};

// wrk -tN -cN -dNs against url, with extra headers ("Cookie: ...").
WrkResult runWrk(const QString &url, int threads, int connections, int seconds, const QStringList &headers = {});

} // namespace BenchHttp
