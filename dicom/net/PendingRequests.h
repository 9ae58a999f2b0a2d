#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace Dicom {

// The connections of one listener whose association request has not come in
// whole yet, each with the slot it holds (of the served or of the refused
// ones). A listener that has no slot left for a newcomer cuts off the one
// that has waited longest: a peer that connects and says nothing holds its
// slot only until another peer needs it. Shared by the listener thread,
// which registers and cuts, and the worker threads, which leave as their
// request comes in; any of them may outlive the listener.
class PendingRequests
{
public:
    using Clock = std::chrono::steady_clock;
    struct State;
    struct Entry;

    // A connection's place: it holds the slot until the request is in.
    class Ticket
    {
    public:
        ~Ticket();
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;

        // Takes the slot back once the request is in; null when the
        // connection was cut off meanwhile (its slot is gone already).
        std::shared_ptr<void> leave();
        // Whether the connection was cut off; its socket was shut down then.
        bool wasCut() const;

    private:
        friend class PendingRequests;
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
        std::shared_ptr<State> state;
        std::shared_ptr<Entry> entry;
    };

    PendingRequests();

    // Registers an accepted socket (the caller keeps it) with the slot it
    // holds, among the refused ones or the served ones.
    std::shared_ptr<Ticket> enter(int socket, const QString &address, std::shared_ptr<void> slot, bool refused);
    // Cuts off the connection of the kind that has waited longest, when it
    // has waited at least minimumWait: its socket is shut down and its slot
    // given back before this returns. True when one was cut off.
    bool cutLongestWaiting(bool refused, std::chrono::milliseconds minimumWait);
    // Refused connections of the address still waiting for their request.
    int refusedWaitingFrom(const QString &address) const;
    int waiting() const;

private:
    std::shared_ptr<State> state;
};

} // namespace Dicom
