/*
 * Turns a task type or a storage ID into a batch of runnables on a private thread pool. Both
 * collect slots return early while the worker is stopping or a pool thread is still active;
 * otherwise a DAO query selects series IDs and startTask queues one numbered task for each.
 * Stopping first shuts out new batches, then signals the running tasks and drops the queued ones.
 */
#include "maintenance/MaintenanceWorker.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/ServerState.h"
#include "database/SeriesStatusFlags.h"
#include "maintenance/MaintenanceTasks.h"

#include <QMutexLocker>

#include <functional>

namespace {

qint64 taskCounter = 0; // changed on the application thread only

// QThreadPool takes the queued task with the highest value first, and tasks of equal value in the
// order they were queued.
enum Priority {
    CompressionPriority = 0,
    UpdatePriority = 0,
    RemovalPriority = 1,
    UploadPriority = 2,
    StoragePriority = 4
};

const QString kUploaded = QStringLiteral("UPLOADED = 1");

// The condition a series selected for removal must still meet when it is removed.
QString removalCondition(bool onlyUploaded)
{
    return onlyUploaded ? kUploaded : QString();
}

void logCollected(int count, const QString &kind)
{
    LogRecord(LogLevel::Trace, LogCategory::ServerCore)
        << "MaintenanceWorker: collect " + QString::number(count) + " number " + kind;
}

} // namespace

MaintenanceWorker::MaintenanceWorker(QObject *parent) : QThread(parent)
{
    const int configured = Config::workersThreadCount.value();
    // Zero or a negative setting falls back to Qt's ideal count: 0 becomes 8 where
    // idealThreadCount() is 8, while 3 stays 3.
    pool.setMaxThreadCount(configured < 1 ? QThread::idealThreadCount() : configured);
    LogRecord(LogLevel::Debug, LogCategory::ServerCore)
        << "MaintenanceWorker: threads for processing tasks: " + QString::number(pool.maxThreadCount());
}

qint64 MaintenanceWorker::nextTaskNumber()
{
    return ++taskCounter;
}

void MaintenanceWorker::beginStopping()
{
    {
        // Set before the pool is cleared, so that a later collect request returns early instead of
        // filling the emptied queue again.
        QMutexLocker locker(&mutex);
        stopping = true;
    }
    stopFlag->store(true);
    pool.clear();
    quit();
}

void MaintenanceWorker::stopWorking()
{
    beginStopping();
    pool.waitForDone();
}

void MaintenanceWorker::startTask(MaintenanceTask *task, int priority)
{
    // The flag must be set before start(): the pool may run the task at once and, with autoDelete
    // on, delete it, so the task is not touched afterwards.
    task->setStopFlag(stopFlag);
    pool.start(task, priority);
}

void MaintenanceWorker::run()
{
    // Only an event loop, ended by quit() in beginStopping; the tasks run on the pool's threads.
    exec();
}

bool MaintenanceWorker::isStopping()
{
    QMutexLocker locker(&mutex);
    return stopping;
}

// A request that meets a running task is dropped, not queued: while one long task of a batch is
// left, nothing new is selected until a later request finds the pool idle.
bool MaintenanceWorker::isBusy(const char *what)
{
    if (pool.activeThreadCount() == 0)
        return false;
    LogRecord(LogLevel::Debug, LogCategory::ServerCore)
        << QStringLiteral("MaintenanceWorker: %1wan't be collected sinse task queue is not empty")
               .arg(QLatin1String(what));
    return true;
}

void MaintenanceWorker::collectTasks(int taskType)
{
    if (isStopping() || isBusy("tasks "))
        return;
    switch (taskType) {
    case ServerState::Upload:
        collectUploadTasks();
        break;
    case ServerState::Compression:
        collectCompressionTasks();
        break;
    case ServerState::Removal:
        collectRemoveTasks();
        break;
    case ServerState::IndexRefresh:
        collectUpdateDatabaseTasks();
        break;
    default:
        break;
    }
}

void MaintenanceWorker::collectUploadTasks()
{
    if (!ServerState::instance()->isTaskKindActive(ServerState::UploadTask))
        return;
    QList<int> ids;
    SeriesDAO::selectSeriesForUpload(&ids);
    for (int id : qAsConst(ids))
        startTask(new UploadTask(id, nextTaskNumber()), UploadPriority);
    logCollected(ids.size(), QStringLiteral("of upload tasks"));
}

void MaintenanceWorker::collectCompressionTasks()
{
    if (!ServerState::instance()->isTaskKindActive(ServerState::CompressionTask))
        return;
    QList<int> ids;
    SeriesDAO::selectSeriesForCompression(&ids);
    for (int id : qAsConst(ids))
        startTask(new CompressionTask(id, nextTaskNumber()), CompressionPriority);
    logCollected(ids.size(), QStringLiteral("of compression tasks"));
}

void MaintenanceWorker::collectRemoveTasks()
{
    if (!ServerState::instance()->isTaskKindActive(ServerState::RemovalTask))
        return;
    const QString condition = removalCondition(Config::regionalPacsEnabled.value());
    QList<int> ids;
    SeriesDAO::selectSeriesForRemoval(&ids);
    for (int id : qAsConst(ids))
        startTask(new RemoveTask(id, nextTaskNumber(), condition), RemovalPriority);
    logCollected(ids.size(), QStringLiteral("of remove tasks"));
}

void MaintenanceWorker::collectUpdateDatabaseTasks()
{
    // Unlike the upload, compression and removal collectors, this one does not depend on an active
    // task kind.
    QList<int> ids;
    SeriesDAO::selectDeprecatedSeries(&ids, UpdateDatabaseEntitiesTask::seriesToSkip());
    for (int id : qAsConst(ids))
        startTask(new UpdateDatabaseEntitiesTask(id, nextTaskNumber()), UpdatePriority);
    logCollected(ids.size(), QStringLiteral("of update database tasks"));
}

void MaintenanceWorker::collectRemoveByStorageTasks(int storageId)
{
    if (isStopping() || isBusy("remove by storage tasks "))
        return;
    // The upload condition applies only with the regional PACS enabled and removal of not uploaded
    // series disabled. With both settings on, this path sets no condition, while
    // collectRemoveTasks still would.
    const QString condition = removalCondition(Config::regionalPacsEnabled.value()
                                               && !Config::autoremoveRemoveNotUploadedEnabled.value());
    QList<int> ids;
    SeriesDAO::selectSeriesForRemovalByStorage(storageId, &ids);
    for (int id : qAsConst(ids))
        startTask(new RemoveTask(id, nextTaskNumber(), condition), StoragePriority);
    logCollected(ids.size(), QStringLiteral("of remove by storage ") + QString::number(storageId) + " tasks");
}
