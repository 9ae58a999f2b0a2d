#pragma once

#include "core/IStoppable.h"
#include "events/Event.h"

#include <QObject>
#include <QReadWriteLock>
#include <QTimer>

#include <climits>

// Delivers the stored events and purges the delivered ones. One per process,
// living on the main thread: its check timer asks for a delivery pass every
// events/check_interval seconds, its purge timer removes old sent rows every
// hour. A pass runs on the delivery thread; requests made while one runs
// collapse into one re-read of the pending rows.
class EventManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPurgeIntervalMs = 3600000;

    // One delivery pass per run: reads the pending rows, newest first, and
    // sends each through the sender of its address's scheme, marking it sent
    // or failed.
    class ProcessEventsThread : public IStoppable
    {
    public:
        explicit ProcessEventsThread(int attempts);

        // Asks a running pass to read the pending rows again before its next row.
        void requestAgain();
        void clearAgain();
        bool isAgainRequested() const;
        // Ends the pass when no request came in meanwhile; otherwise takes
        // the request (clears the flag) and returns false. Atomic against
        // requestAgain, so no request made during a pass is lost.
        bool finishUnlessAgain();
        int attempts() const { return m_attempts; }

    protected:
        void run() override;

    private:
        // Sends one row (with up to attempts tries) and marks it.
        void deliver(const EventDataPtr &row);
        void clearStop();

        const int m_attempts;
        mutable QReadWriteLock m_againLock;
        bool m_again = false;
    };

    // Created on first use (for the main thread) with the check interval and
    // the attempts as configured now; neither timer runs yet.
    static EventManager *instance();
    // Stops delivery (waiting for a send in progress) and destroys the
    // manager; a later instance() creates a new one.
    static void destroyInstance();

    ~EventManager() override;

    // Start-up: the hourly purge, and the delivery tick at the check interval.
    void startPurgeTimer();
    void startCheckTimer();

    int checkIntervalMs() const { return m_checkIntervalMs; }
    const QTimer &checkTimer() const { return m_checkTimer; }
    const QTimer &purgeTimer() const { return m_purgeTimer; }
    bool isDelivering() const { return m_thread.isRunning(); }
    ProcessEventsThread &deliveryThread() { return m_thread; }
    // Waits until no pass runs (or the time is up); for shutdown and tests.
    bool waitForDelivery(unsigned long timeoutMs = ULONG_MAX);

public slots:
    // Starts a pass, or asks the running one to read the pending rows again.
    // Never blocks.
    void processEvents();
    // Purges old sent rows in a background job nobody waits for.
    void removeOutdatedEvents();

private slots:
    void onPassFinished();

private:
    EventManager();
    void stop();

    int m_checkIntervalMs;
    QTimer m_checkTimer;
    QTimer m_purgeTimer;
    ProcessEventsThread m_thread;
    bool m_stopping = false;
};
