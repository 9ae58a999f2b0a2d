#include "dicom/net/TcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Dicom::TcpListener;

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::open(int port)
{
    close();
    listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        lastError = systemError("socket");
        return false;
    }
    // A restarted server takes its port back while old connections linger.
    const int reuse = 1;
    ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(quint16(port));
    if (::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        lastError = systemError("bind");
        close();
        return false;
    }
    if (::listen(listening, SOMAXCONN) < 0) {
        lastError = systemError("listen");
        close();
        return false;
    }
    return true;
}

void TcpListener::close()
{
    if (listening >= 0)
        ::close(listening);
    listening = -1;
}

TcpListener::Result TcpListener::accept(int waitMs, int *socket)
{
    pollfd waiting { listening, POLLIN, 0 };
    const int ready = ::poll(&waiting, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Result::NothingWaiting;
    if (ready < 0) {
        lastError = systemError("poll");
        return Result::Failed;
    }
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        // The peer gave up between poll and accept: nothing to report.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            return Result::NothingWaiting;
        lastError = systemError("accept");
        return Result::Failed;
    }
    *socket = accepted;
    return Result::Accepted;
}
