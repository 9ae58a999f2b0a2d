/*
 * Counts running pipelines so that the handler can be swapped between them. process() signs in,
 * runs without the mutex and signs off; reinitializePipeline() holds new runs back, waits for the
 * count to reach zero, builds the new handler, publishes it and wakes the waiting runs.
 */
#include "dicom/objects/OperationHandlerManager.h"

#include "core/Logger.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"

OperationHandlerManager::OperationHandlerManager(QObject *parent) : QObject(parent) { }

OperationHandlerManager::~OperationHandlerManager() = default;

OperationHandlerManager *OperationHandlerManager::instance()
{
    // Never destroyed: association threads may still run a pipeline while the
    // process ends.
    static OperationHandlerManager *const manager = [] {
        auto *created = new StoreDicomFileOperationManager;
        // A separate step because createHandler() is virtual: called from the base constructor, it
        // would not reach the derived class.
        created->initialize();
        return created;
    }();
    return manager;
}

void OperationHandlerManager::initialize()
{
    std::shared_ptr<OperationHandler> first = createHandler();
    QMutexLocker locker(&mutex);
    handler = std::move(first);
}

bool OperationHandlerManager::process(QVariant *context)
{
    std::shared_ptr<OperationHandler> current;
    {
        QMutexLocker locker(&mutex);
        // A loop, since a wait may wake spuriously or another replacement may have begun before
        // the mutex is regained.
        while (reinitializing)
            reinitialized.wait(&mutex);
        ++activeCalls;
        current = handler;
    }

    // Without a handler, as before initialize(), the run counts as failed.
    const bool result = current ? current->run(context) : false;

    QMutexLocker locker(&mutex);
    if (--activeCalls == 0)
        idle.wakeAll();
    return result;
}

void OperationHandlerManager::reinitializePipeline()
{
    {
        QMutexLocker locker(&mutex);
        // One replacement at a time.
        while (reinitializing)
            reinitialized.wait(&mutex);
        // Raised before the runs are waited for; otherwise newly arriving runs could keep the
        // count above zero. A pipeline run must not call this method itself: its own count would
        // never drop.
        reinitializing = true;
        while (activeCalls > 0)
            idle.wait(&mutex);
    }

    LogRecord(LogLevel::Info, LogCategory::ServerCore) << "OperationHandlerManager: Reinitialize pipeline";
    std::shared_ptr<OperationHandler> replacement = createHandler();

    QMutexLocker locker(&mutex);
    handler = std::move(replacement);
    reinitializing = false;
    reinitialized.wakeAll();
}
