#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

// Keeps events that repeat (refused connections, failed logins) from
// flooding the log: per key (a client address) the first event is logged at
// once, later ones at most once per interval, each line standing for the
// events since the previous line. Any thread.
class LogThrottle
{
public:
    explicit LogThrottle(int intervalMs = 5000);

    // The number of events a line logged now stands for (this one
    // included), or 0 when this event is only counted.
    int note(const QString &key);

private:
    struct Entry
    {
        qint64 loggedAtMs = 0;
        int unlogged = 0;
    };

    QMutex mutex;
    QElapsedTimer clock;
    QHash<QString, Entry> entries;
    int intervalMs;
};
