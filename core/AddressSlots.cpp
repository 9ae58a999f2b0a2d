#include "core/AddressSlots.h"

#include <QHash>
#include <QHostAddress>
#include <QMultiHash>
#include <QMutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// A connection's socket as it was when its slot was taken: the descriptor
// and the socket it named then, for the descriptor may since have been
// closed and its number given to another file.
struct WatchedSocket
{
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

WatchedSocket watch(int socket)
{
    struct stat status {};
    if (socket < 0 || ::fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode))
        return {};
    return { socket, status.st_dev, status.st_ino };
}

bool stillNamed(const WatchedSocket &socket)
{
    struct stat status {};
    return ::fstat(socket.descriptor, &status) == 0 && status.st_dev == socket.device && status.st_ino == socket.inode;
}

// Whether the watched connection has ended: its owner closed the descriptor,
// or the connection is gone both ways (reset, or shut down in both
// directions). The peer's end of input alone is no end: a client that shuts
// down its sending side still waits for its answer, and the server may still
// be sending it or working on it.
bool connectionEnded(const WatchedSocket &socket)
{
    if (!stillNamed(socket))
        return true;
    pollfd state { socket.descriptor, 0, 0 };
    const bool hungUp = ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
    // The poll looked at this connection only if the descriptor still names
    // it; if it does not, the owner has closed it meanwhile.
    return hungUp || !stillNamed(socket);
}

struct Slot;

} // namespace

struct AddressSlots::State
{
    mutable QMutex mutex;
    QHash<QString, int> held;
    QMultiHash<QString, Slot *> watched; // the slots that know their socket
    int perAddress;

    void giveBackLocked(const QString &address)
    {
        auto it = held.find(address);
        if (it != held.end() && --*it <= 0)
            held.erase(it);
    }

    // Counts the slots of the address whose connections have ended out.
    void releaseEndedLocked(const QString &address);
};

namespace {

// Gives its count back when it goes, unless it was found ended before. It
// keeps the counts alive: connections may outlive their listener.
struct Slot
{
    Slot(std::shared_ptr<AddressSlots::State> state, QString address, WatchedSocket socket)
        : state(std::move(state)), address(std::move(address)), socket(socket)
    {
    }
    ~Slot()
    {
        QMutexLocker locker(&state->mutex);
        if (socket.descriptor >= 0)
            state->watched.remove(address, this);
        if (counted)
            state->giveBackLocked(address);
    }

    std::shared_ptr<AddressSlots::State> state;
    QString address;
    WatchedSocket socket; // guarded by the state's mutex, as is counted
    bool counted = true;
};

} // namespace

void AddressSlots::State::releaseEndedLocked(const QString &address)
{
    for (auto it = watched.find(address); it != watched.end() && it.key() == address;) {
        Slot *slot = it.value();
        if (!connectionEnded(slot->socket)) {
            ++it;
            continue;
        }
        slot->counted = false;
        slot->socket = {};
        giveBackLocked(address);
        it = watched.erase(it);
    }
}

AddressSlots::AddressSlots(int perAddress) : state(std::make_shared<State>())
{
    state->perAddress = perAddress;
}

void AddressSlots::setPerAddress(int value)
{
    QMutexLocker locker(&state->mutex);
    state->perAddress = value;
}

int AddressSlots::perAddress() const
{
    QMutexLocker locker(&state->mutex);
    return state->perAddress;
}

std::shared_ptr<void> AddressSlots::take(const QString &address, int socket)
{
    const WatchedSocket watched = watch(socket);
    QMutexLocker locker(&state->mutex);
    if (state->held.value(address) >= state->perAddress) {
        // Ended connections are looked for only when they would refuse this
        // one: a connection's owner gives its slot back soon after its end.
        state->releaseEndedLocked(address);
        if (state->held.value(address) >= state->perAddress)
            return nullptr;
    }
    ++state->held[address];
    auto slot = std::make_shared<Slot>(state, address, watched);
    if (watched.descriptor >= 0)
        state->watched.insert(address, slot.get());
    return slot;
}

int AddressSlots::heldBy(const QString &address) const
{
    QMutexLocker locker(&state->mutex);
    return state->held.value(address);
}

QString socketPeerAddress(int socket)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof(storage);
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QString();
    QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    // An IPv4 peer of a dual-stack listener reads as the IPv4 text.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}
