#include "dicom/net/ThreadManager.h"

#include "dicom/net/DicomConnection.h"

#include <QThread>

using Dicom::ThreadManager;

ThreadManager::ThreadManager(QObject *parent)
    : QObject(parent), maxIdle(kMaxIdlePerProcessor * QThread::idealThreadCount())
{
    const int count = QThread::idealThreadCount();
    for (int i = 0; i < count; ++i)
        idle.push_back(new QThread);
}

ThreadManager::~ThreadManager()
{
    // Taken out under the lock and waited for without it: a worker that ends
    // its association meanwhile calls deleteConnection.
    std::deque<QThread *> idleThreads;
    QList<QThread *> busyThreads;
    QList<QThread *> endingThreads;
    {
        QMutexLocker locker(&mutex);
        idleThreads.swap(idle);
        busyThreads.swap(busy);
        endingThreads.swap(ending);
    }
    for (QThread *thread : idleThreads) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    for (QThread *thread : qAsConst(busyThreads) + endingThreads) {
        thread->quit();
        thread->wait();
        delete thread;
    }
}

QThread *ThreadManager::getThread()
{
    QMutexLocker locker(&mutex);
    reapEndedLocked();
    QThread *thread = nullptr;
    if (!idle.empty()) {
        // The one idle for the shortest time: its database connections are
        // the least likely to need a check before use.
        thread = idle.back();
        idle.pop_back();
    } else {
        thread = new QThread;
    }
    busy.append(thread);
    if (!thread->isRunning())
        thread->start(QThread::InheritPriority);
    return thread;
}

void ThreadManager::addConnection(Connection *connection)
{
    QThread *thread = getThread();
    connection->moveToThread(thread);
    // Direct: the worker hands its thread back itself as its association
    // ends, whether or not the thread that owns the manager runs an event loop.
    // The connection is named here: sender() is not valid for a direct call
    // from another thread.
    connect(
        connection, &Connection::disconnected, this, [this, connection] { deleteConnection(connection); },
        Qt::DirectConnection);
    // Deleted on its thread once its association is over, or when the thread
    // ends before it was served.
    connect(connection, &Connection::disconnected, connection, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, connection, &QObject::deleteLater);
    QMetaObject::invokeMethod(connection, &Connection::processRequest, Qt::QueuedConnection);
}

void ThreadManager::deleteConnection(Connection *connection)
{
    QMutexLocker locker(&mutex);
    QThread *thread = connection->thread();
    const int index = busy.indexOf(thread);
    if (index < 0)
        return;
    busy.removeAt(index);
    if (int(idle.size()) < maxIdle) {
        idle.push_back(thread);
        return;
    }
    thread->quit();
    ending.append(thread);
}

void ThreadManager::reapEndedLocked()
{
    for (int i = ending.size() - 1; i >= 0; --i) {
        if (ending[i]->isFinished()) {
            delete ending[i];
            ending.removeAt(i);
        }
    }
}

int ThreadManager::idleCount() const
{
    QMutexLocker locker(&mutex);
    return int(idle.size());
}

int ThreadManager::busyCount() const
{
    QMutexLocker locker(&mutex);
    return busy.size();
}
