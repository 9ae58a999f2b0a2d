#include "core/AddressSlots.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>

#include <sys/socket.h>

struct AddressSlots::State
{
    mutable QMutex mutex;
    QHash<QString, int> held;
    int perAddress;
};

namespace {

// Gives its count back when it goes. It keeps the counts alive:
// connections may outlive their listener.
struct Slot
{
    Slot(std::shared_ptr<AddressSlots::State> state, QString address)
        : state(std::move(state)), address(std::move(address))
    {
    }
    ~Slot()
    {
        QMutexLocker locker(&state->mutex);
        auto it = state->held.find(address);
        if (it != state->held.end() && --*it <= 0)
            state->held.erase(it);
    }

    std::shared_ptr<AddressSlots::State> state;
    QString address;
};

} // namespace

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

std::shared_ptr<void> AddressSlots::take(const QString &address)
{
    QMutexLocker locker(&state->mutex);
    int &count = state->held[address];
    if (count >= state->perAddress) {
        if (count == 0)
            state->held.remove(address);
        return nullptr;
    }
    ++count;
    return std::make_shared<Slot>(state, address);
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
