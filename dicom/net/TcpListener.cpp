/*
 * Wraps one listening descriptor, with -1 meaning none: open closes an earlier socket before it
 * makes a new one, accept polls before it takes a connection, and the destructor closes what is
 * left.
 */
#include "dicom/net/TcpListener.h"

#include "core/ListeningSocket.h"

#include <QHostAddress>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Dicom::TcpListener;

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::open(int port)
{
    close();
    listening = openListeningSocket(QHostAddress::AnyIPv4, quint16(port), &lastError);
    return listening >= 0;
}

void TcpListener::close()
{
    if (listening >= 0)
        ::close(listening);
    listening = -1;
}

TcpListener::Result TcpListener::accept(int waitMs, int *socket)
{
    // While nothing is open the descriptor is -1, which poll ignores, so the call just waits out
    // its time.
    pollfd waiting { listening, POLLIN, 0 };
    const int ready = ::poll(&waiting, 1, waitMs);
    // A signal counts as nothing waiting, so accept can return before waitMs has passed.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Result::NothingWaiting;
    if (ready < 0) {
        lastError = systemCallError("poll");
        return Result::Failed;
    }
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        // The peer gave up between poll and accept: nothing to report.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            return Result::NothingWaiting;
        lastError = systemCallError("accept");
        return Result::Failed;
    }
    *socket = accepted;
    return Result::Accepted;
}
