#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <atomic>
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
    // included), or 0 when this event is only counted. endsInMs, when
    // given, receives the time left in the interval when this event is the
    // first one of it only counted (the moment its count is due), else -1.
    int note(const QString &key, qint64 *endsInMs = nullptr);

    // The counts of the intervals that are over (keys with their events only
    // counted), each taken once: the next event of such a key starts afresh.
    // nextEndInMs receives the time until the next interval with counted
    // events ends, -1 when there is none.
    QList<QPair<QString, int>> takeEnded(qint64 *nextEndInMs);
    // Every count still held, whether its interval is over or not.
    QList<QPair<QString, int>> takeAll();

private:
    struct Entry
    {
        qint64 intervalStartMs = 0;
        int logged = 0;   // lines of the current interval
        int unlogged = 0; // events of the current interval only counted
    };

    QList<QPair<QString, int>> take(bool endedOnly, qint64 *nextEndInMs);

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
// interval is over, when the line "<source>: N more <what> from <address>
// not logged" follows, written by a process-wide thread of its own whether
// or not more events come (an administrator learns how many were left out
// also when a flood stops). At most burst + 1 lines per address and interval
// for one-line events. Any thread.
//
// The counts still pending when the log file closes are written just before
// it closes (Logger::closeLogFile); those that come up while no file is
// open are dropped.
class RateLimitedLog
{
public:
    static constexpr int kIntervalMs = 5000;
    static constexpr int kBurst = 5;

    // source: what writes the lines, the start of the summary line
    // ("LoginLockMiddleware"); what: the events counted ("refusals").
    RateLimitedLog(const char *category, const QString &source, const char *what = "refusals",
                   int intervalMs = kIntervalMs, int burst = kBurst);
    // Writes the counts still pending.
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog &) = delete;
    RateLimitedLog &operator=(const RateLimitedLog &) = delete;

    // Logs the event's line (made only when it is written) at the level.
    void log(int level, const QString &address, const std::function<QString()> &line);
    // For an event of several lines: true when they are to be written (the
    // summary line of those left out is written here first). False when
    // the level is not logged: such events are not counted either.
    bool admit(int level, const QString &address);

    // Writes the summary lines of every log's pending counts now (the log
    // file is about to close), and drops later ones until a file is open
    // again. Called by the logger.
    static void flushAllPending();
    static void resumeAfterReopen();

private:
    friend class PendingCountWriter;

    // Writes the summary lines of the intervals that are over; the time
    // until the next one is due (ms), -1 when none is pending.
    qint64 writeEnded();
    void writeAll();
    void writeSummary(const QString &address, int count);
    void writeSummaryLine(int lineLevel, const QString &address, int count);

    const char *category;
    const QString source;
    const char *what;
    std::atomic<int> level { -1 }; // of the events counted, for their summary lines
    LogThrottle throttle;
};
