/*
 * Runs an operation handler over the objects of one series and folds the outcomes into one. A task
 * loads the rows with loadSeriesObjects, then runSeriesPipeline spreads them over the global pool,
 * where each object gets its own context through runObjectPipeline. Workers share the handler, the
 * stop flag and the map of known states, which a mutex guards.
 */
#include "maintenance/MaintenanceTask.h"

#include "database/DatabaseErrors.h"
#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "dicom/objects/OperationHandler.h"
#include "dicom/objects/PipelineContexts.h"

#include <QMutex>
#include <QtConcurrent/QtConcurrentMap>

// The larger enum value wins, whatever the order: Failure (2) with Deferred (4) gives Deferred, so
// one deferred object leaves the whole series for later.
MaintenanceTaskResult reduceTaskResult(MaintenanceTaskResult accumulated, MaintenanceTaskResult value)
{
    return qMax(accumulated, value);
}

bool leavesSeriesForLater(MaintenanceTaskResult result)
{
    return result == MaintenanceTaskResult::Interrupted || result == MaintenanceTaskResult::Deferred;
}

MaintenanceTask::MaintenanceTask(int seriesId, qint64 taskNumber) : series(seriesId), number(taskNumber)
{
    setAutoDelete(true);
}

MaintenanceTask::~MaintenanceTask() = default;

void MaintenanceTask::run()
{
    execute();
}

bool loadSeriesObjects(int seriesId, SeriesObjects *objects)
{
    QVector<DicomObject *> read;
    const bool ok = DicomObjectsDAO::selectObjectsById(2, seriesId, &read);
    // Ownership is taken even when the read failed, so rows already read are still freed.
    for (DicomObject *object : read)
        objects->emplace_back(object);
    return ok;
}

MaintenanceTaskResult runObjectPipeline(const OperationHandler &handler, DicomObject *object, StoredObjectState *known)
{
    // The commands change the task's record in place; it stays the task's.
    MaintenanceTaskContextData data;
    data.object = object;
    QVariant context;
    writeContext(&context, data);
    // Must exist before the handler runs, as its failure decides between Deferred and Failure
    // below.
    const DatabaseErrors::FailureWatch watch; // the commands run on this thread
    const bool succeeded = handler.run(&context);
    readContext(&context, &data);
    if (known)
        *known = data.known;
    // Left for a later run, which reads the object as the change left it.
    if (data.changedMeanwhile)
        return MaintenanceTaskResult::Deferred;
    if (succeeded)
        return MaintenanceTaskResult::Success;
    // A change the database could not take now is no fault of the object: a
    // series marked failed would not be tried again.
    return DatabaseErrors::isPassing(watch.failure().cause) ? MaintenanceTaskResult::Deferred
                                                            : MaintenanceTaskResult::Failure;
}

namespace {

struct ObjectPipeline
{
    using result_type = MaintenanceTaskResult;
    const OperationHandler *handler;
    const std::atomic<bool> *stop;
    KnownObjects *known;
    QMutex *knownMutex;
    MaintenanceTaskResult operator()(DicomObject *object) const
    {
        // Tested only before an object begins; one under way runs to its end. An interrupted
        // object gets no entry in known.
        if (stop && stop->load())
            return MaintenanceTaskResult::Interrupted;
        StoredObjectState state;
        const MaintenanceTaskResult result = runObjectPipeline(*handler, object, &state);
        if (known) {
            // Pool threads insert into the same hash, which is not thread-safe.
            QMutexLocker locker(knownMutex);
            known->insert(object->id, state);
        }
        return result;
    }
};

void foldResult(MaintenanceTaskResult &accumulated, const MaintenanceTaskResult &value)
{
    accumulated = reduceTaskResult(accumulated, value);
}

} // namespace

MaintenanceTaskResult runSeriesPipeline(const OperationHandler &handler, SeriesObjects *objects,
                                        const std::atomic<bool> *stop, KnownObjects *known)
{
    QList<DicomObject *> items;
    for (auto &object : *objects)
        items.append(object.get());
    QMutex knownMutex;
    // Blocks until every object is done, so the pointers to the local mutex and the caller's
    // handler stay valid. The fold starts from a value-initialized result, so an empty series
    // yields NoObjects (0).
    return QtConcurrent::blockingMappedReduced<MaintenanceTaskResult>(
        items, ObjectPipeline{ &handler, stop, known, &knownMutex }, foldResult);
}
