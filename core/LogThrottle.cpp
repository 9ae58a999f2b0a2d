#include "core/LogThrottle.h"

namespace {

// Keys kept at most; beyond them those quiet for an interval go.
const int kKeptKeys = 4096;

} // namespace

LogThrottle::LogThrottle(int intervalMs) : intervalMs(intervalMs)
{
    clock.start();
}

int LogThrottle::note(const QString &key)
{
    QMutexLocker locker(&mutex);
    const qint64 now = clock.elapsed();
    auto it = entries.find(key);
    if (it == entries.end()) {
        if (entries.size() >= kKeptKeys) {
            for (auto old = entries.begin(); old != entries.end();) {
                if (now - old->loggedAtMs >= intervalMs)
                    old = entries.erase(old);
                else
                    ++old;
            }
        }
        entries.insert(key, Entry { now, 0 });
        return 1;
    }
    ++it->unlogged;
    if (now - it->loggedAtMs < intervalMs)
        return 0;
    const int count = it->unlogged;
    it->loggedAtMs = now;
    it->unlogged = 0;
    return count;
}
