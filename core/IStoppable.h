#pragma once

#include <QReadWriteLock>
#include <QThread>

// A thread asked to stop through a flag; the derived thread polls isStopped().
class IStoppable : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;

    void requestStop()
    {
        QWriteLocker locker(&lock);
        stopped = true;
        // Emitted under the write lock: direct receivers must not lock for writing.
        emit stopRequested();
    }

    bool isStopped() const
    {
        QReadLocker locker(&lock);
        return stopped;
    }

signals:
    void stopRequested();

protected:
    mutable QReadWriteLock lock;
    bool stopped = false;
};
