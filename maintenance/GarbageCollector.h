#pragma once

#include <QThread>

// Deletes the files and folders whose earlier removal failed (the table of
// paths awaiting removal), with the folders that this empties below their
// storage or temporary folder; a path that still cannot go keeps its row, a
// path outside those folders loses it (logged) and stays. A record whose
// object's series is busy (a removal or an index refresh holds it) or whose
// object the index cannot look up now is left for retryLeftForLater, as is
// what a removal that failed left (database/RecordsLeftForLater).
void collectGarbage();

// Before any service takes objects (at start-up): puts the objects of
// overwrites that a crash cut off before their rows committed back as their
// rows describe them (ReplacedFileRecovery), so that no store of the same
// object can come before.
void resolveInterruptedReplacements();

// Looks through each storage device, once (a mark on its folder says it was
// done), for the copies that earlier versions' overwrites left without a
// record, and resolves them (ReplacedFileRecovery::resolveUnrecorded).
void resolveUnrecordedReplacedFiles();
// Ends that look between two files (the server stops).
void stopResolvingUnrecordedReplacedFiles();

// Deals once more with the records the passes left for later; true when
// some are still left (or a pass under way has them).
bool retryLeftForLater();

// Runs collectGarbage every storage/garbage_collector_start_frequency
// minutes, and retryLeftForLater every retry interval.
class GarbageCollectorThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int kRetryIntervalMs = 20000;
    static constexpr int kGoneFileRecordsIntervalMs = 1000;

    explicit GarbageCollectorThread(int retryIntervalMs = kRetryIntervalMs) : retryIntervalMs(retryIntervalMs) { }

    // The timer interval in milliseconds for a frequency in minutes, kept
    // within what a timer accepts (at least one minute).
    static int intervalMs(int minutes);

protected:
    void run() override;

private:
    const int retryIntervalMs;
};
