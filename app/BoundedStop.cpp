/*
 * Times the phases of a stop and holds the whole of it to a deadline set when the watch thread
 * starts. That thread sleeps until finish() sets the done flag or the deadline passes; in the
 * second case it reports the phase under way and ends the process.
 */
#include "app/BoundedStop.h"

#include <chrono>

#include <unistd.h>

BoundedStop::BoundedStop(int boundMs, std::function<void(const QString &phase)> onExpiry)
    : boundMs(boundMs), onExpiry(std::move(onExpiry))
{
    clock.start();
    watcher = std::thread([this] { watch(); });
}

BoundedStop::~BoundedStop()
{
    finish();
}

void BoundedStop::begin(const QString &next)
{
    std::lock_guard<std::mutex> locker(mutex);
    const qint64 now = clock.elapsed();
    if (!phase.isEmpty())
        timings << QStringLiteral("%1 %2 ms").arg(phase).arg(now - phaseStart);
    phase = next;
    phaseStart = now;
}

QString BoundedStop::finish()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (!done) {
            const qint64 now = clock.elapsed();
            if (!phase.isEmpty())
                timings << QStringLiteral("%1 %2 ms").arg(phase).arg(now - phaseStart);
            phase.clear();
            done = true;
        }
    }
    finished.notify_all();
    // The lock is released by now: the watch thread needs it to wake, see done and return. A
    // second call, as from the destructor, finds nothing to join.
    if (watcher.joinable())
        watcher.join();
    return QStringLiteral("%1 ms (%2)").arg(clock.elapsed()).arg(timings.join(QStringLiteral(", ")));
}

void BoundedStop::watch()
{
    std::unique_lock<std::mutex> locker(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    if (finished.wait_until(locker, deadline, [this] { return done; }))
        return;
    const QString under = phase;
    locker.unlock();
    if (onExpiry)
        onExpiry(under);
    // No destructor runs: the threads still at work would meet the statics
    // they use already gone.
    ::_exit(0);
}
