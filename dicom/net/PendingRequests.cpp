#include "dicom/net/PendingRequests.h"

#include <QMutex>

#include <algorithm>
#include <list>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using Dicom::PendingRequests;

struct PendingRequests::Entry
{
    // A duplicate of the connection's socket: shutting it down ends the
    // socket for its owner too, and it stays valid whatever the owner (or
    // the toolkit reading the request) has closed meanwhile.
    int watchSocket = -1;
    QString address;
    std::shared_ptr<void> slot;
    bool refused = false;
    Clock::time_point since;
    bool cut = false; // guarded by the state's mutex
};

struct PendingRequests::State
{
    mutable QMutex mutex;
    std::list<std::shared_ptr<Entry>> entries; // oldest first
};

namespace {

// Takes the entry out of the list; its slot goes to the caller.
std::shared_ptr<void> removeLocked(std::list<std::shared_ptr<PendingRequests::Entry>> &entries,
                                   const std::shared_ptr<PendingRequests::Entry> &entry)
{
    entries.remove(entry);
    if (entry->watchSocket >= 0)
        ::close(entry->watchSocket);
    entry->watchSocket = -1;
    return std::move(entry->slot);
}

} // namespace

PendingRequests::Ticket::Ticket(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state(std::move(state)), entry(std::move(entry))
{
}

PendingRequests::Ticket::~Ticket()
{
    leave();
}

std::shared_ptr<void> PendingRequests::Ticket::leave()
{
    std::shared_ptr<void> slot;
    {
        QMutexLocker locker(&state->mutex);
        if (entry->cut)
            return nullptr;
        slot = removeLocked(state->entries, entry);
    }
    return slot;
}

bool PendingRequests::Ticket::wasCut() const
{
    QMutexLocker locker(&state->mutex);
    return entry->cut;
}

PendingRequests::PendingRequests() : state(std::make_shared<State>()) { }

std::shared_ptr<PendingRequests::Ticket> PendingRequests::enter(int socket, const QString &address,
                                                                std::shared_ptr<void> slot, bool refused)
{
    auto entry = std::make_shared<Entry>();
    // Without a descriptor to spare the connection cannot be cut off; it
    // still ends at its own deadline.
    entry->watchSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    entry->address = address;
    entry->slot = std::move(slot);
    entry->refused = refused;
    entry->since = Clock::now();
    QMutexLocker locker(&state->mutex);
    state->entries.push_back(entry);
    return std::shared_ptr<Ticket>(new Ticket(state, entry));
}

bool PendingRequests::cutLongestWaiting(bool refused, std::chrono::milliseconds minimumWait)
{
    std::shared_ptr<void> freedSlot; // given back once the lock is released
    {
        QMutexLocker locker(&state->mutex);
        const Clock::time_point waitedSince = Clock::now() - minimumWait;
        const auto oldest = std::find_if(state->entries.begin(), state->entries.end(), [&](const auto &entry) {
            return entry->refused == refused && entry->watchSocket >= 0;
        });
        if (oldest == state->entries.end() || (*oldest)->since > waitedSince)
            return false;
        const std::shared_ptr<Entry> entry = *oldest;
        entry->cut = true;
        // Its worker's wait or read of the request ends at once.
        ::shutdown(entry->watchSocket, SHUT_RDWR);
        freedSlot = removeLocked(state->entries, entry);
    }
    return true;
}

int PendingRequests::refusedWaitingFrom(const QString &address) const
{
    QMutexLocker locker(&state->mutex);
    return int(std::count_if(state->entries.begin(), state->entries.end(),
                             [&](const auto &entry) { return entry->refused && entry->address == address; }));
}

int PendingRequests::waiting() const
{
    QMutexLocker locker(&state->mutex);
    return int(state->entries.size());
}
