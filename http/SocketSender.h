#pragma once

#include <QtGlobal>

class QFile;
class QIODevice;
class QByteArray;

namespace Http {

// Hands one pump's worth of a body to the connection's device. To a plain
// TCP socket with nothing queued on it the bytes go straight to the kernel,
// file contents by sendfile without passing through this process, until the
// kernel takes no more or the budget is spent; the next small piece is then
// queued on the device, whose drain brings the next pump. Other devices (TLS
// sockets, buffers) get ordinary writes of at most the budget.
class SocketSender
{
public:
    SocketSender(QIODevice *device, qint64 budget);

    // The descriptor of a plain TCP socket; -1 for any other device.
    static int directDescriptor(QIODevice *device);

    // The writer stops for now: the budget is spent, or (sending directly)
    // something waits in the device's queue.
    bool full() const;

    // False when the socket failed.
    bool write(const char *data, qint64 size) { return written(data, size) == size; }
    // The bytes taken (sent and queued); -1 when the socket failed.
    qint64 written(const char *data, qint64 size);

    enum class FileResult { Sent, ReadFailed, WriteFailed };
    // Sends the next bytes of the open file from its position, at most
    // left, and lowers left by what was sent. A file that ends before left
    // is a read failure. piece is the buffer for bytes read into the process.
    FileResult sendFile(QFile &file, qint64 &left, QByteArray &piece);

private:
    bool direct() const;
    qint64 queuedPieceSize() const;
    FileResult queueFilePiece(QFile &file, qint64 &left, QByteArray &piece, qint64 count);

    QIODevice *device;
    int descriptor;
    qint64 budget;
    qint64 spent = 0;
    bool blocked = false; // the kernel took no more, or the budget is spent
};

} // namespace Http
