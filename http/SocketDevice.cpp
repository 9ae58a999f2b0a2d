/*
 * Moves bytes between one connected TCP socket and its owner by way of two socket notifiers on the
 * event loop. Incoming bytes gather in a bounded buffer that the owner's reads empty, and its room
 * decides whether the read notifier stays on. Writes only join a queue, which the write notifier
 * drains as the kernel takes bytes. A descriptor must be set first, and reading must be started
 * separately. Failures and closing requests meet in one closing step, which drops both buffers and
 * announces the disconnection.
 */
#include "http/SocketDevice.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Http {

namespace {

bool wouldBlock(int error)
{
    // EINTR counts too: the notifier stays enabled and fires again while the socket is ready, so
    // the call is simply repeated then.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Errors by which the peer is known to have gone, as opposed to a fault here.
bool peerWent(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ECONNABORTED;
}

} // namespace

SocketDevice::SocketDevice(QObject *parent) : QIODevice(parent) {}

SocketDevice::~SocketDevice()
{
    // Closed directly instead of through closeDescriptor, so destruction emits no disconnected.
    if (socket >= 0)
        ::close(socket);
}

bool SocketDevice::setDescriptor(qintptr descriptor)
{
    struct stat status {};
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    const int fd = int(descriptor);
    // On any false return the descriptor is not kept, and closing it remains the caller's task;
    // after success this object closes it.
    if (socket >= 0 || fd < 0 || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // Every answer ends in a small segment: it leaves at once instead of
    // waiting for the acknowledgement of the segment before it.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    socket = fd;
    peer = QHostAddress(reinterpret_cast<const sockaddr *>(&address));
    // Unbuffered, so that QIODevice keeps no second read buffer beside input and the read-ahead
    // limit holds.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    return true;
}

void SocketDevice::ensureNotifiers()
{
    // Both notifiers are made and dropped together, so testing one is enough, and writeData may
    // use writeNotifier right after this call.
    if (readNotifier || socket < 0)
        return;
    // Made on the device's own thread, where they are watched.
    readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    // A new notifier starts enabled; this one waits until updateReading allows it.
    readNotifier->setEnabled(false);
    connect(readNotifier, SIGNAL(activated(int)), this, SLOT(readSome()));
    writeNotifier = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(!output.empty());
    connect(writeNotifier, SIGNAL(activated(int)), this, SLOT(writeSome()));
}

void SocketDevice::startReading()
{
    ensureNotifiers();
    reading = true;
    updateReading();
}

void SocketDevice::updateReading()
{
    // With 65536 bytes held the notifier goes off; once the owner takes 1000 it goes on again, and
    // the next recv asks for at most 1000. After the input's end it must stay off, as the socket
    // would remain readable and fire endlessly.
    if (readNotifier)
        readNotifier->setEnabled(socket >= 0 && reading && !inputEnd && input.size() < ReadAheadBytes);
}

qint64 SocketDevice::bytesAvailable() const
{
    return input.size() + QIODevice::bytesAvailable();
}

qint64 SocketDevice::bytesToWrite() const
{
    return queued;
}

void SocketDevice::readSome()
{
    const int held = input.size();
    const int room = int(ReadAheadBytes) - held;
    if (socket < 0 || room <= 0) {
        updateReading();
        return;
    }
    input.resize(held + room);
    const ssize_t got = ::recv(socket, input.data() + held, size_t(room), 0);
    // Saved before the resize, which may change errno.
    const int error = errno;
    input.resize(held + int(qMax<ssize_t>(got, 0)));
    if (got > 0) {
        updateReading();
        emit readyRead();
        return;
    }
    if (got == 0) {
        // The client shut its sending side down (or closed): what it sent is
        // all read; the connection is not over while an answer may go back.
        inputEnd = true;
        updateReading();
        emit inputEnded();
        return;
    }
    if (!wouldBlock(error))
        fail(error);
}

qint64 SocketDevice::readData(char *data, qint64 maxSize)
{
    // An empty buffer gives 0, not -1, even after the client's end, which inputEnded tells
    // instead.
    const int count = int(qMin<qint64>(maxSize, input.size()));
    if (count <= 0)
        return 0;
    std::memcpy(data, input.constData(), size_t(count));
    if (count == input.size())
        input.clear(); // an idle connection holds no buffer
    else
        input.remove(0, count);
    updateReading();
    return count;
}

qint64 SocketDevice::writeData(const char *data, qint64 size)
{
    if (socket < 0 || sendingShutDown) {
        setErrorString(QStringLiteral("the connection is closed"));
        return -1;
    }
    if (size <= 0)
        return 0;
    // The bytes are copied, so the caller may reuse its buffer. Nothing is sent here: bytesWritten
    // comes later, from the event loop.
    output.emplace_back(data, int(size));
    queued += size;
    ensureNotifiers();
    writeNotifier->setEnabled(true);
    return size;
}

void SocketDevice::writeSome()
{
    qint64 sent = 0;
    while (socket >= 0 && !output.empty()) {
        const QByteArray &front = output.front();
        const ssize_t count = ::send(socket, front.constData() + outputOffset, size_t(front.size() - outputOffset),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0) {
            const int error = errno;
            if (wouldBlock(error))
                break;
            fail(error);
            return;
        }
        sent += count;
        // If the kernel takes 4 bytes of a 10-byte front, the offset becomes 4 and the next call
        // sends the other 6.
        outputOffset += count;
        if (outputOffset < front.size())
            break; // the kernel takes no more for now
        output.pop_front();
        outputOffset = 0;
    }
    // Lowered before bytesWritten, whose receivers may ask bytesToWrite whether the queue has
    // drained.
    queued -= sent;
    if (writeNotifier)
        writeNotifier->setEnabled(!output.empty());
    if (sent > 0)
        emit bytesWritten(sent); // may queue more, or close
    // Tested afresh, since a receiver of bytesWritten may have queued more or closed the socket.
    if (socket >= 0 && output.empty() && closeWhenDrained)
        closeDescriptor();
}

void SocketDevice::fail(int error)
{
    peerGone = peerWent(error);
    setErrorString(peerGone ? QStringLiteral("The remote host closed the connection")
                            : QString::fromLocal8Bit(std::strerror(error)));
    // Emitted before closing, because QIODevice::close resets the error string; a receiver that
    // closes the device itself makes the next call do nothing.
    emit failed();
    closeDescriptor();
}

void SocketDevice::closeWhenSent()
{
    reading = false;
    updateReading();
    if (output.empty())
        closeDescriptor();
    else
        closeWhenDrained = true;
}

void SocketDevice::abort()
{
    closeDescriptor();
}

void SocketDevice::close()
{
    closeDescriptor();
}

void SocketDevice::shutDownSending()
{
    if (socket < 0 || sendingShutDown)
        return;
    // From here writeData refuses, while reading goes on; a later closeWhenSent finds the queue
    // empty and closes at once.
    sendingShutDown = true;
    output.clear();
    outputOffset = 0;
    queued = 0;
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    ::shutdown(socket, SHUT_WR);
}

void SocketDevice::closeDescriptor()
{
    if (socket < 0)
        return;
    // Possibly closed from within a notifier's own signal: they go later.
    for (QSocketNotifier *notifier : { readNotifier, writeNotifier }) {
        if (notifier) {
            // Disabled at once, as deletion is deferred and the descriptor's number may soon
            // belong to another file.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    readNotifier = nullptr;
    writeNotifier = nullptr;
    ::close(socket);
    // Reset before the signals below, so a receiver that calls close again returns early.
    socket = -1;
    output.clear();
    outputOffset = 0;
    queued = 0;
    input.clear();
    QIODevice::close();
    emit disconnected();
}

} // namespace Http
