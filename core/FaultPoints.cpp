/*
 * Kills the process at a chosen reach of one named step. The environment is read once, at the
 * first reach(), and the counter is shared by all threads.
 */
#include "core/FaultPoints.h"

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace FaultPoints {

namespace {

struct Armed
{
    QByteArray name; // empty: no point is armed
    int reachesBeforeKill = 1;
    std::atomic<int> reaches { 0 };
};

Armed &armed()
{
    static Armed *const point = [] {
        auto *read = new Armed;
        const QByteArray value = qgetenv("PACS_FAULT_POINT").trimmed();
        const int colon = value.lastIndexOf(':');
        read->name = colon < 0 ? value : value.left(colon);
        // "name:3" kills at the third reach; a count that is missing, unreadable or below 1
        // becomes 1.
        if (colon >= 0)
            read->reachesBeforeKill = qMax(1, value.mid(colon + 1).toInt());
        return read;
    }();
    return *point;
}

} // namespace

void reach(const char *name)
{
    Armed &point = armed();
    if (point.name.isEmpty() || point.name != name)
        return;
    // fetch_add returns the count before this reach, hence the + 1.
    if (point.reaches.fetch_add(1) + 1 < point.reachesBeforeKill)
        return;
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137); // never reached: SIGKILL cannot be caught
}

} // namespace FaultPoints
