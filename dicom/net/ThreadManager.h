#pragma once

#include <QList>
#include <QMutex>
#include <QObject>

#include <deque>

class QThread;

namespace Dicom {

class Connection;

// The worker threads of one server's connections: one thread per open
// association, reused once its association is over. It starts with one idle
// thread per logical processor and creates a new one whenever an association
// arrives and none is idle; threads live as long as the manager.
class ThreadManager : public QObject
{
    Q_OBJECT

public:
    explicit ThreadManager(QObject *parent = nullptr);
    // Quits and waits for every thread, idle ones first.
    ~ThreadManager() override;

    // Moves the connection to a worker thread of its own and starts it there.
    void addConnection(Connection *connection);
    // Takes an idle thread, else creates one; the thread is then busy.
    QThread *getThread();

    int idleCount() const;
    int busyCount() const;

signals:
    void startProcessAssociation();

public slots:
    // Puts the thread of the connection, whose association is over, back to idle.
    void deleteConnection(Connection *connection);

private:
    std::deque<QThread *> idle; // owned
    QList<QThread *> busy; // owned
    mutable QMutex mutex;
};

} // namespace Dicom
