#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Keeps events that repeat (refused connections, failed logins) from
// flooding the log: per key (a client address) the first `burst` events of
// an interval are logged one by one, later ones of that interval only
// counted; the first event of the next interval is logged with that count,
// and starts a new interval. Any thread.
class LogThrottle
{
public:
    explicit LogThrottle(int intervalMs = 5000, int burst = 1);

    // The number of events a line logged now stands for (this one
    // included), or 0 when this event is only counted.
    int note(const QString &key);

private:
    struct Entry
    {
        qint64 intervalStartMs = 0;
        int logged = 0;   // lines of the current interval
        int unlogged = 0; // events of the current interval only counted
    };

    QMutex mutex;
    QElapsedTimer clock;
    QHash<QString, Entry> entries;
    int intervalMs;
    int burst;
};

// Lines about client addresses (refusals of unknown callers, of missing
// sessions, of locked sign-ins; connection ends) written at a bounded rate
// per address, so that one address cannot rotate the log's history away:
// the first `burst` events of each interval in full, then none until the
// interval is over, when the next event's lines follow the line
// "<source>: N more <what> from <address> not logged". At most burst + 1
// lines per address and interval for one-line events. Any thread.
class RateLimitedLog
{
public:
    static constexpr int kIntervalMs = 5000;
    static constexpr int kBurst = 5;

    // source: what writes the lines, the start of the summary line
    // ("LoginLockMiddleware"); what: the events counted ("refusals").
    RateLimitedLog(const char *category, const char *source, const char *what = "refusals",
                   int intervalMs = kIntervalMs, int burst = kBurst);

    // Logs the event's line (made only when it is written) at the level.
    void log(int level, const QString &address, const std::function<QString()> &line);
    // For an event of several lines: true when they are to be written (the
    // summary line of those left out is written here first). False when
    // the level is not logged: such events are not counted either.
    bool admit(int level, const QString &address);

private:
    const char *category;
    const char *source;
    const char *what;
    LogThrottle throttle;
};
