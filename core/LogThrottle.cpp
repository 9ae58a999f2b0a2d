#include "core/LogThrottle.h"

#include "core/Logger.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Keys kept at most; beyond them those quiet for an interval go.
const int kKeptKeys = 4096;

} // namespace

LogThrottle::LogThrottle(int intervalMs, int burst) : intervalMs(intervalMs), burst(qMax(1, burst))
{
    clock.start();
}

int LogThrottle::note(const QString &key, qint64 *endsInMs)
{
    if (endsInMs)
        *endsInMs = -1;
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
    if (++it->unlogged == 1 && endsInMs)
        *endsInMs = it->intervalStartMs + intervalMs - now;
    return 0;
}

QList<QPair<QString, int>> LogThrottle::takeEnded(qint64 *nextEndInMs)
{
    return take(true, nextEndInMs);
}

QList<QPair<QString, int>> LogThrottle::takeAll()
{
    return take(false, nullptr);
}

QList<QPair<QString, int>> LogThrottle::take(bool endedOnly, qint64 *nextEndInMs)
{
    QList<QPair<QString, int>> taken;
    qint64 nextEnd = -1;
    QMutexLocker locker(&mutex);
    const qint64 now = clock.elapsed();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->unlogged == 0)
            continue;
        const qint64 left = it->intervalStartMs + intervalMs - now;
        if (endedOnly && left > 0) {
            nextEnd = nextEnd < 0 ? left : qMin(nextEnd, left);
            continue;
        }
        taken.append({ it.key(), it->unlogged });
        it->unlogged = 0;
    }
    if (nextEndInMs)
        *nextEndInMs = nextEnd;
    return taken;
}

// Writes the counts of the rate-limited logs when their intervals end, on a
// thread of its own (started on first use), so that the count of a flood
// that stopped is written without waiting for another event or for any
// thread's event loop. Never destroyed, as the logger's own state: threads
// may still log while static objects go away. Its thread only waits between
// writes, so it keeps no process from ending; what is pending then is dropped.
class PendingCountWriter
{
public:
    using Clock = std::chrono::steady_clock;

    static PendingCountWriter &instance()
    {
        static PendingCountWriter *const writer = new PendingCountWriter;
        return *writer;
    }

    void add(RateLimitedLog *log)
    {
        std::lock_guard<std::mutex> lock(mutex);
        logs.insert(log);
    }

    // After this returns the log is no longer touched by the writer.
    void forget(RateLimitedLog *log)
    {
        std::lock_guard<std::mutex> running(runMutex);
        std::lock_guard<std::mutex> lock(mutex);
        logs.erase(log);
        unschedule(log);
    }

    void schedule(RateLimitedLog *log, qint64 inMs)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!worker.joinable())
                worker = std::thread([this] { run(); });
            // A millisecond late rather than early: the interval is then over.
            const Clock::time_point when = Clock::now() + std::chrono::milliseconds(qMax<qint64>(0, inMs) + 1);
            // One wake-up per log, its earliest: each writes what is due and
            // tells when its next interval with counted events ends.
            const auto earlier = scheduled.find(log);
            if (earlier != scheduled.end() && earlier->second <= when)
                return;
            unschedule(log);
            due.emplace(when, log);
            scheduled[log] = when;
        }
        wake.notify_one();
    }

    void writeAllNow()
    {
        std::lock_guard<std::mutex> running(runMutex);
        std::set<RateLimitedLog *> current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = logs;
            due.clear();
            scheduled.clear();
        }
        for (RateLimitedLog *log : current)
            log->writeAll();
    }

    bool writing() const { return writingOn.load(); }
    void setWriting(bool on) { writingOn.store(on); }

private:
    PendingCountWriter() = default;

    // Under mutex.
    void unschedule(RateLimitedLog *log)
    {
        const auto entry = scheduled.find(log);
        if (entry == scheduled.end())
            return;
        for (auto it = due.lower_bound(entry->second); it != due.end() && it->first == entry->second; ++it) {
            if (it->second == log) {
                due.erase(it);
                break;
            }
        }
        scheduled.erase(entry);
    }

    [[noreturn]] void run()
    {
        for (;;) {
            std::vector<RateLimitedLog *> ready;
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (due.empty() || due.begin()->first > Clock::now()) {
                    if (due.empty()) {
                        wake.wait(lock);
                    } else {
                        // A copy: the entry may go while this waits.
                        const Clock::time_point next = due.begin()->first;
                        wake.wait_until(lock, next);
                    }
                }
                while (!due.empty() && due.begin()->first <= Clock::now()) {
                    ready.push_back(due.begin()->second);
                    scheduled.erase(due.begin()->second);
                    due.erase(due.begin());
                }
            }
            // Under runMutex a log cannot go away: forget waits for it.
            std::lock_guard<std::mutex> running(runMutex);
            for (RateLimitedLog *log : ready) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!logs.count(log))
                        continue;
                }
                const qint64 next = log->writeEnded();
                if (next >= 0)
                    schedule(log, next);
            }
        }
    }

    std::mutex runMutex; // held while logs are written to
    std::mutex mutex; // guards what follows
    std::condition_variable wake;
    std::multimap<Clock::time_point, RateLimitedLog *> due;
    std::map<RateLimitedLog *, Clock::time_point> scheduled; // each log's entry in due
    std::set<RateLimitedLog *> logs;
    std::thread worker; // never joined: see above
    std::atomic<bool> writingOn { true };
};

RateLimitedLog::RateLimitedLog(const char *category, const QString &source, const char *what, int intervalMs,
                               int burst)
    : category(category), source(source), what(what), throttle(intervalMs, burst)
{
    PendingCountWriter::instance().add(this);
}

RateLimitedLog::~RateLimitedLog()
{
    PendingCountWriter::instance().forget(this);
    writeAll();
}

bool RateLimitedLog::admit(int level, const QString &address)
{
    if (!Logger::isInitialised() || level < Logger::currentLogLevel())
        return false;
    this->level.store(level);
    qint64 endsInMs = -1;
    const int count = throttle.note(address, &endsInMs);
    if (endsInMs >= 0)
        PendingCountWriter::instance().schedule(this, endsInMs);
    if (count > 1)
        writeSummaryLine(level, address, count - 1);
    return count > 0;
}

void RateLimitedLog::log(int level, const QString &address, const std::function<QString()> &line)
{
    if (admit(level, address))
        LogRecord(level, category) << line();
}

qint64 RateLimitedLog::writeEnded()
{
    qint64 next = -1;
    for (const auto &count : throttle.takeEnded(&next))
        writeSummary(count.first, count.second);
    return next;
}

void RateLimitedLog::writeAll()
{
    for (const auto &count : throttle.takeAll())
        writeSummary(count.first, count.second);
}

void RateLimitedLog::writeSummary(const QString &address, int count)
{
    const int lineLevel = level.load();
    if (lineLevel >= 0 && PendingCountWriter::instance().writing())
        writeSummaryLine(lineLevel, address, count);
}

void RateLimitedLog::writeSummaryLine(int lineLevel, const QString &address, int count)
{
    LogRecord(lineLevel, category) << source << ": " << count << " more " << what << " from " << address
                                   << " not logged";
}

void RateLimitedLog::flushAllPending()
{
    PendingCountWriter &writer = PendingCountWriter::instance();
    writer.writeAllNow();
    writer.setWriting(false);
}

void RateLimitedLog::resumeAfterReopen()
{
    PendingCountWriter::instance().setWriting(true);
}
