#include "dicom/net/ThreadManager.h"

#include "dicom/net/DicomConnection.h"

#include <QThread>

using Dicom::ThreadManager;

ThreadManager::ThreadManager(QObject *parent) : QObject(parent)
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
    {
        QMutexLocker locker(&mutex);
        idleThreads.swap(idle);
        busyThreads.swap(busy);
    }
    for (QThread *thread : idleThreads) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    for (QThread *thread : qAsConst(busyThreads)) {
        thread->quit();
        thread->wait();
        delete thread;
    }
}

QThread *ThreadManager::getThread()
{
    QMutexLocker locker(&mutex);
    if (!idle.empty()) {
        QThread *thread = idle.back();
        idle.pop_back();
        // It was told to quit when its last association ended; a thread
        // still winding down would not start again for the next one.
        thread->wait();
        busy.append(thread);
    } else {
        busy.append(new QThread);
    }
    return busy.last();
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
    connect(connection, &Connection::disconnected, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, connection, &QObject::deleteLater);
    connect(this, &ThreadManager::startProcessAssociation, connection, &Connection::processRequest);
    thread->start(QThread::InheritPriority);
    emit startProcessAssociation();
    disconnect(this, &ThreadManager::startProcessAssociation, connection, &Connection::processRequest);
}

void ThreadManager::deleteConnection(Connection *connection)
{
    QMutexLocker locker(&mutex);
    QThread *thread = connection->thread();
    const int index = busy.indexOf(thread);
    if (index < 0)
        return;
    thread->quit();
    idle.push_front(thread);
    busy.removeAt(index);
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
