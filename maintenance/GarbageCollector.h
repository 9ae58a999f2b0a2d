#pragma once

#include <QThread>

// Deletes the files and folders whose earlier removal failed (the table of
// paths awaiting removal), with the folders that this empties below their
// storage or temporary folder; a path that still cannot go keeps its row, a
// path outside those folders loses it (logged) and stays.
void collectGarbage();

// Runs collectGarbage every storage/garbage_collector_start_frequency minutes.
class GarbageCollectorThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;

    // The timer interval in milliseconds for a frequency in minutes, kept
    // within what a timer accepts (at least one minute).
    static int intervalMs(int minutes);

protected:
    void run() override;
};
