#include "maintenance/MaintenanceTask.h"

#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "dicom/objects/OperationHandler.h"
#include "dicom/objects/PipelineContexts.h"

#include <QtConcurrent/QtConcurrentMap>

MaintenanceTaskResult reduceTaskResult(MaintenanceTaskResult accumulated, MaintenanceTaskResult value)
{
    return qMax(accumulated, value);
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
    for (DicomObject *object : read)
        objects->emplace_back(object);
    return ok;
}

MaintenanceTaskResult runObjectPipeline(const OperationHandler &handler, DicomObject *object)
{
    // The commands change the task's record in place; it stays the task's.
    MaintenanceTaskContextData data;
    data.object = object;
    QVariant context;
    writeContext(&context, data);
    return handler.run(&context) ? MaintenanceTaskResult::Success : MaintenanceTaskResult::Failure;
}

namespace {

struct ObjectPipeline
{
    using result_type = MaintenanceTaskResult;
    const OperationHandler *handler;
    const std::atomic<bool> *stop;
    MaintenanceTaskResult operator()(DicomObject *object) const
    {
        if (stop && stop->load())
            return MaintenanceTaskResult::Interrupted;
        return runObjectPipeline(*handler, object);
    }
};

void foldResult(MaintenanceTaskResult &accumulated, const MaintenanceTaskResult &value)
{
    accumulated = reduceTaskResult(accumulated, value);
}

} // namespace

MaintenanceTaskResult runSeriesPipeline(const OperationHandler &handler, SeriesObjects *objects,
                                        const std::atomic<bool> *stop)
{
    QList<DicomObject *> items;
    for (auto &object : *objects)
        items.append(object.get());
    return QtConcurrent::blockingMappedReduced<MaintenanceTaskResult>(items, ObjectPipeline{ &handler, stop }, foldResult);
}
