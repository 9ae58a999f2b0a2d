/*
 * Keeps a locked list of open sockets that one call can shut down together; each handle from add
 * takes its own entry off again.
 */
#include "dicom/net/ServedSockets.h"

#include <QMutex>

#include <set>

#include <sys/socket.h>

using Dicom::ServedSockets;

struct ServedSockets::State
{
    QMutex mutex;
    std::multiset<int> sockets;
};

ServedSockets::ServedSockets() : state(std::make_shared<State>()) { }

std::shared_ptr<void> ServedSockets::add(int socket)
{
    if (socket < 0)
        return nullptr;
    {
        QMutexLocker locker(&state->mutex);
        state->sockets.insert(socket);
    }
    // The shared_ptr runs its deleter although it holds a null pointer. The captured state keeps
    // the list alive after the ServedSockets object is gone.
    return std::shared_ptr<void>(nullptr, [state = state, socket](void *) {
        QMutexLocker locker(&state->mutex);
        const auto found = state->sockets.find(socket);
        if (found != state->sockets.end())
            state->sockets.erase(found);
    });
}

int ServedSockets::shutDownAll()
{
    // Under the lock: no socket is closed (and its number reused) meanwhile.
    QMutexLocker locker(&state->mutex);
    for (int socket : state->sockets)
        ::shutdown(socket, SHUT_RDWR);
    return int(state->sockets.size());
}
