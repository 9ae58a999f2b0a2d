#pragma once

#include <QString>

namespace Dicom {

// The listening socket of one DICOM service (IPv4, every interface). It
// only accepts: reading and negotiating an association is the business of
// the accepted connection's own worker thread.
class TcpListener
{
public:
    enum class Result { Accepted, NothingWaiting, Failed };

    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Binds and listens; false with errorText() when the port cannot be had.
    bool open(int port);
    void close();
    // Waits up to the time for a connection and accepts it into socket
    // (close-on-exec, owned by the caller from here on).
    Result accept(int waitMs, int *socket);
    QString errorText() const { return lastError; }

private:
    int listening = -1;
    QString lastError;
};

} // namespace Dicom
