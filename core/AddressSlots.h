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
    // when the address holds its cap already. Given the connection's socket
    // (the caller's descriptor, which its owner may close at any time), the
    // slot counts no more once that connection is gone both ways (reset, or
    // its descriptor closed), even before its owner has seen it and given the
    // slot back. A connection whose client only ended its input (shut down
    // its sending side, or closed without a reset) still counts until its
    // owner closes it: the server may still be answering it.
    std::shared_ptr<void> take(const QString &address, int socket = -1);
    // Slots of the address still held, ended connections included until
    // they are found out.
    int heldBy(const QString &address) const;

    struct State;

private:
    std::shared_ptr<State> state;
};

// The numeric address of the peer of a connected socket; empty when the
// socket has none.
QString socketPeerAddress(int socket);
