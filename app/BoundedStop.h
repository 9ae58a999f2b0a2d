#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The waiting part of the process's stop, within a bound: each phase is
// timed for the log (where a slow stop went), and a thread of its own ends
// the process when the phases outlast the bound (a handler, a send or a job
// that does not end), so that a service manager never has to kill it. What
// is cut off then is left as a kill would leave it, which the archive is made
// to survive: every object it acknowledged is committed with its file.
class BoundedStop
{
public:
    // onExpiry runs on the watch thread when the bound passes before
    // finish(), with the phase still under way; the process ends after it.
    BoundedStop(int boundMs, std::function<void(const QString &phase)> onExpiry);
    ~BoundedStop();
    BoundedStop(const BoundedStop &) = delete;
    BoundedStop &operator=(const BoundedStop &) = delete;

    // Ends the phase under way (timed) and starts the next.
    void begin(const QString &phase);
    // Ends the last phase; the watch thread stops. Returns what each took,
    // "909 ms (services 868 ms, event delivery 1 ms, ...)".
    QString finish();

private:
    void watch();

    const int boundMs;
    const std::function<void(const QString &)> onExpiry;
    QElapsedTimer clock;
    qint64 phaseStart = 0;
    QStringList timings;
    std::mutex mutex;
    std::condition_variable finished;
    QString phase; // under mutex
    bool done = false; // under mutex
    std::thread watcher;
};
