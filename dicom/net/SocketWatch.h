#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace Dicom {

// Cuts off sockets that are late: shutting a socket down makes the toolkit's
// blocking reads and writes on it return at once. One thread for the process,
// started on first use; it looks at its list every quarter second.
class SocketWatch
{
public:
    using Clock = std::chrono::steady_clock;

    // Watches the socket until the returned handle goes: it is shut down at
    // the deadline, or once the grace has passed since the watch first saw
    // the stop flag raised (at once with no grace). The handle must go before
    // the socket is closed (a closed descriptor's number is reused); once it
    // has gone the socket is no longer touched.
    static std::shared_ptr<void> watch(int socket, Clock::time_point deadline,
                                       std::shared_ptr<const std::atomic<bool>> stopFlag,
                                       std::chrono::milliseconds grace = std::chrono::milliseconds(0));
};

} // namespace Dicom
