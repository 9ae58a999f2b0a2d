#pragma once

#include <QString>

#include <memory>

// Open connections counted per client address, so that one client cannot
// take every slot of a listener. Shared by the threads that accept and those
// that end connections.
class AddressSlots
{
public:
    explicit AddressSlots(int perAddress);

    void setPerAddress(int value);
    int perAddress() const;
    // A slot of the address, given back when the last copy of it goes; null
    // when the address holds its cap already.
    std::shared_ptr<void> take(const QString &address);
    int heldBy(const QString &address) const;

    struct State;

private:
    std::shared_ptr<State> state;
};

// The numeric address of the peer of a connected socket; empty when the
// socket has none.
QString socketPeerAddress(int socket);
