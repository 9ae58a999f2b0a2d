#include "core/LogThrottle.h"

#include "core/Logger.h"

namespace {

// Keys kept at most; beyond them those quiet for an interval go.
const int kKeptKeys = 4096;

} // namespace

LogThrottle::LogThrottle(int intervalMs, int burst) : intervalMs(intervalMs), burst(qMax(1, burst))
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
                if (now - old->intervalStartMs >= intervalMs)
                    old = entries.erase(old);
                else
                    ++old;
            }
        }
        entries.insert(key, Entry { now, 1, 0 });
        return 1;
    }
    if (now - it->intervalStartMs >= intervalMs) {
        const int count = it->unlogged + 1;
        *it = Entry { now, 1, 0 };
        return count;
    }
    if (it->logged < burst) {
        ++it->logged;
        return 1;
    }
    ++it->unlogged;
    return 0;
}

RateLimitedLog::RateLimitedLog(const char *category, const char *source, const char *what, int intervalMs, int burst)
    : category(category), source(source), what(what), throttle(intervalMs, burst)
{
}

bool RateLimitedLog::admit(int level, const QString &address)
{
    if (!Logger::isInitialised() || level < Logger::currentLogLevel())
        return false;
    const int count = throttle.note(address);
    if (count > 1)
        LogRecord(level, category) << source << ": " << (count - 1) << " more " << what << " from " << address << " not logged";
    return count > 0;
}

void RateLimitedLog::log(int level, const QString &address, const std::function<QString()> &line)
{
    if (admit(level, address))
        LogRecord(level, category) << line();
}
