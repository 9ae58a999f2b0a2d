#include "http/SocketSender.h"

#include "http/BodyWriter.h"
#include "http/SocketDevice.h"

#include <QByteArray>
#include <QFile>
#include <QTcpSocket>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace Http {

namespace {

// Bytes queued on the device once the kernel takes no more: enough for the
// device to report its drain, small enough to cost little copying.
constexpr qint64 QueuedPieceSize = 64 * 1024;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// sendfile has no MSG_NOSIGNAL: a peer gone raises SIGPIPE, which is held
// back on this thread during the call and taken off again.
ssize_t sendFileQuietly(int socket, int file, off_t *offset, size_t count)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t sent = ::sendfile(socket, file, offset, count);
    const int error = errno;
    if (sent < 0 && error == EPIPE) {
        const timespec none {};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return sent;
}

} // namespace

SocketSender::SocketSender(QIODevice *device, qint64 budget)
    : device(device), descriptor(directDescriptor(device)), budget(qMax<qint64>(budget, 1))
{
}

int SocketSender::directDescriptor(QIODevice *device)
{
    if (auto *connectionSocket = qobject_cast<SocketDevice *>(device))
        return connectionSocket->isConnected() ? int(connectionSocket->descriptor()) : -1;
    auto *socket = qobject_cast<QTcpSocket *>(device);
    // A TLS socket encrypts in the process: its bytes must pass through it.
    if (!socket || socket->inherits("QSslSocket") || socket->state() != QAbstractSocket::ConnectedState)
        return -1;
    return int(socket->socketDescriptor());
}

bool SocketSender::direct() const
{
    // Bytes queued on the device go first: the order on the wire is kept.
    return descriptor >= 0 && !blocked && device->bytesToWrite() == 0;
}

bool SocketSender::full() const
{
    if (descriptor >= 0)
        return device->bytesToWrite() > 0;
    return spent >= budget;
}

qint64 SocketSender::written(const char *data, qint64 size)
{
    qint64 sent = 0;
    if (direct() && size > 0) {
        sent = ::send(descriptor, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && !wouldBlock(errno))
            return -1;
        sent = qMax<qint64>(sent, 0);
        spent += sent;
        blocked = sent < size || spent >= budget;
    }
    if (sent == size)
        return sent;
    const qint64 queued = device->write(data + sent, size - sent);
    if (queued < 0)
        return -1;
    spent += queued;
    return sent + queued;
}

SocketSender::FileResult SocketSender::sendFile(QFile &file, qint64 &left, QByteArray &piece)
{
    if (left <= 0)
        return FileResult::Sent;
    // Qt resources have no descriptor: their bytes pass through the process.
    if (file.handle() < 0)
        return queueFilePiece(file, left, piece, qMax<qint64>(budget - spent, 1));
    if (!direct())
        return queueFilePiece(file, left, piece, queuedPieceSize());
    off_t offset = off_t(file.pos());
    while (left > 0 && spent < budget) {
        const ssize_t sent = sendFileQuietly(descriptor, file.handle(), &offset, size_t(qMin(left, budget - spent)));
        if (sent < 0) {
            if (wouldBlock(errno))
                break;
            // Not a socket sendfile serves: the bytes pass through the process.
            if (errno == EINVAL || errno == ENOSYS) {
                descriptor = -1;
                break;
            }
            return FileResult::WriteFailed;
        }
        if (sent == 0) {
            file.seek(offset);
            return FileResult::ReadFailed; // the file is shorter than it was
        }
        left -= sent;
        spent += sent;
    }
    if (!file.seek(offset))
        return FileResult::ReadFailed;
    if (left == 0)
        return FileResult::Sent;
    blocked = true;
    return queueFilePiece(file, left, piece, queuedPieceSize());
}

qint64 SocketSender::queuedPieceSize() const
{
    // Behind direct sends a small piece only brings the drain report.
    return descriptor >= 0 ? QueuedPieceSize : qMax<qint64>(budget - spent, 1);
}

SocketSender::FileResult SocketSender::queueFilePiece(QFile &file, qint64 &left, QByteArray &piece, qint64 count)
{
    count = qMin(qMin(count, BodyPieceSize), left);
    if (piece.size() < count)
        piece.resize(int(count));
    const qint64 got = file.read(piece.data(), count);
    if (got <= 0)
        return FileResult::ReadFailed;
    left -= got;
    spent += got;
    return device->write(piece.constData(), got) == got ? FileResult::Sent : FileResult::WriteFailed;
}

} // namespace Http
