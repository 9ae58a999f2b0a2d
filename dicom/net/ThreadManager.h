#pragma once

#include <QList>
#include <QMutex>
#include <QObject>

#include <deque>

class QThread;

namespace Dicom {

class Connection;

// The worker threads of one server's connections: one thread per open
// association. A thread whose association is over keeps running and waits
// for the next one, so that what it holds (its database connections with
// their prepared statements, the store pipeline's kept rows) serves the next
// association too: a short association costs no new database session. At
// most kMaxIdlePerProcessor idle threads per logical processor are kept;
// beyond them a thread ends with its association. It starts with one idle
// thread per logical processor (started on first use) and creates a new one
// whenever an association arrives and none is idle.
class ThreadManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxIdlePerProcessor = 2;

    explicit ThreadManager(QObject *parent = nullptr);
    // Quits and waits for every thread, idle ones first.
    ~ThreadManager() override;

    // Moves the connection to a worker thread of its own and starts it there.
    void addConnection(Connection *connection);
    // Takes an idle thread, else creates one; the thread is then busy and running.
    QThread *getThread();

    int idleCount() const;
    int busyCount() const;

public slots:
    // Puts the thread of the connection, whose association is over, back to idle.
    void deleteConnection(Connection *connection);

private:
    // Deletes the threads that ended for want of room among the idle ones.
    void reapEndedLocked();

    std::deque<QThread *> idle; // owned; running, or not started yet
    QList<QThread *> busy; // owned
    QList<QThread *> ending; // owned; told to quit
    const int maxIdle;
    mutable QMutex mutex;
};

} // namespace Dicom
