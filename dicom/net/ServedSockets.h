#pragma once

#include <memory>

namespace Dicom {

// The sockets of the associations a listener serves, so that a stop can cut
// off those that outlast it: a peer that stalls in the middle of a data set
// would otherwise hold its worker (and the process) for the whole DIMSE
// time-out. Shared with the connections, which may outlive the listener.
class ServedSockets
{
public:
    ServedSockets();

    // Registers the socket until the returned handle goes; the handle must go
    // before the socket is closed (a closed descriptor's number is reused).
    std::shared_ptr<void> add(int socket);
    // Shuts every registered socket down: reads and writes blocked on them
    // fail at once. Returns how many there were.
    int shutDownAll();

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace Dicom
