/*
 * Opens a listening TCP socket in steps: build the address, create the socket, set its options,
 * bind, listen. A failure to create, bind or listen puts the system's reason in errorText and
 * returns -1, with no descriptor left open. The results of setsockopt are not looked at, so a
 * refused option does not stop the opening.
 */
#include "core/ListeningSocket.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Call it straight after the failed call, since later calls may overwrite errno.
QString systemCallError(const char *call)
{
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
}

namespace {

// The socket address of the listener: IPv4, or IPv6 (QHostAddress::Any
// takes IPv4 clients too).
socklen_t socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &storage, bool &v6Only)
{
    std::memset(&storage, 0, sizeof(storage));
    // Only AnyIPv6 asks for IPv6 alone; Any gets an IPv6 socket that takes IPv4 clients as well.
    v6Only = address == QHostAddress::AnyIPv6;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    v6->sin6_family = AF_INET6;
    // Any becomes the all-zero IPv6 address, which stands for every local interface.
    const Q_IPV6ADDR bytes = address == QHostAddress::Any ? Q_IPV6ADDR() : address.toIPv6Address();
    std::memcpy(&v6->sin6_addr, bytes.c, sizeof(bytes.c));
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
}

} // namespace

int openListeningSocket(const QHostAddress &address, quint16 port, QString *errorText)
{
    sockaddr_storage storage;
    bool v6Only = false;
    const socklen_t length = socketAddress(address, port, storage, v6Only);
    const int listening = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        *errorText = systemCallError("socket");
        return -1;
    }
    // A restarted server takes its port back while old connections linger.
    const int on = 1;
    ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (storage.ss_family == AF_INET6) {
        // Set either way, because the system's default for this option can be configured.
        const int only = v6Only ? 1 : 0;
        ::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    const char *failed = nullptr;
    if (::bind(listening, reinterpret_cast<sockaddr *>(&storage), length) < 0)
        failed = "bind";
    else if (::listen(listening, SOMAXCONN) < 0)
        failed = "listen";
    // The text is made before the close, which could change errno.
    if (failed) {
        *errorText = systemCallError(failed);
        ::close(listening);
        return -1;
    }
    return listening;
}
