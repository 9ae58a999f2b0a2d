#pragma once

#include <QMutex>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

class MaintenanceTask;

// Turns the scheduler's signals and the free-space watcher's requests into
// one batch of maintenance tasks at a time on its own pool. Its slots run on
// the application thread only.
class MaintenanceWorker : public QThread
{
    Q_OBJECT
public:
    explicit MaintenanceWorker(QObject *parent = nullptr);

    // Ignores every later signal, drops the queued tasks, tells the running
    // ones to stop between two objects and ends the thread; returns at once.
    void beginStopping();
    // beginStopping, then waits for the running tasks; the pool's threads end
    // with them, and close their database connections.
    void stopWorking();

    // Number given to the next task of any kind (1 after start).
    static qint64 nextTaskNumber();

    QThreadPool *taskPool() { return &pool; }

public slots:
    void collectTasks(int taskType);
    void collectRemoveByStorageTasks(int storageId);

protected:
    void run() override;

private:
    bool isStopping();
    bool isBusy(const char *what);
    void collectUploadTasks();
    void collectCompressionTasks();
    void collectRemoveTasks();
    void collectUpdateDatabaseTasks();
    void startTask(MaintenanceTask *task, int priority);

    QThreadPool pool;
    QMutex mutex; // guards stopping
    bool stopping = false;
    // Read by the running tasks.
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
};
