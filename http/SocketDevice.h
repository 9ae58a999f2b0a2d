#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>

#include <deque>

class QSocketNotifier;

namespace Http {

// Bytes of a connection's input read ahead of what its parser has taken;
// the rest waits in the kernel (whose window then holds the client back).
constexpr qint64 ReadAheadBytes = 64 * 1024;

// An accepted TCP connection as a sequential device, on the thread of its
// HTTP connection. Unlike QTcpSocket it tells the end of the client's input
// (a half-close: shutdown of its sending side) apart from the end of the
// connection: reading stops and inputEnded is emitted, and writing goes on
// until the owner closes. It reads ahead at most ReadAheadBytes, so a client
// whose requests wait behind an answer holds no more of the server's memory.
// Writes are queued and leave as the kernel takes them (bytesWritten).
class SocketDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit SocketDevice(QObject *parent = nullptr);
    ~SocketDevice() override;

    // Takes the connected descriptor over (made non-blocking); false when it
    // is no connected socket. Nothing is read before startReading.
    bool setDescriptor(qintptr descriptor);
    qintptr descriptor() const { return socket; }
    QHostAddress peerAddress() const { return peer; }
    // Reading begins, on the thread the device lives on.
    void startReading();

    // Open, and neither failed nor closed.
    bool isConnected() const { return socket >= 0; }
    // The client shut its sending side down; what came before it is read.
    bool isInputEnded() const { return inputEnd; }
    // Whether the last failure was the peer going (a reset, a broken pipe).
    bool failedByPeer() const { return peerGone; }

    // Closes once the queued bytes are out (at once when none are):
    // disconnected follows.
    void closeWhenSent();
    // Closes at once; queued bytes are dropped.
    void abort();
    // Ends the sending side (the queued bytes are dropped: call it once
    // they are out).
    void shutDownSending();

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void close() override;

signals:
    // The client's input ended (after readyRead for its last bytes).
    void inputEnded();
    // A read or write failed (a reset, for one): the connection is gone.
    void failed();
    // The descriptor is closed.
    void disconnected();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private slots:
    void readSome();
    void writeSome();

private:
    void ensureNotifiers();
    void updateReading();
    void fail(int error);
    void closeDescriptor();

    int socket = -1;
    QHostAddress peer;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QByteArray input;              // read ahead, not taken yet
    std::deque<QByteArray> output; // queued, the first one sent from outputOffset
    qint64 outputOffset = 0;
    qint64 queued = 0;
    bool reading = false;
    bool inputEnd = false;
    bool closeWhenDrained = false;
    bool sendingShutDown = false;
    bool peerGone = false;
};

} // namespace Http
