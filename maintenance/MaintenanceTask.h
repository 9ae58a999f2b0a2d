#pragma once

#include "database/StoredObjectState.h"

#include <QHash>
#include <QRunnable>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <vector>

class DicomObject;
class OperationHandler;

// The outcome of maintenance over one object, and over a series as the
// largest outcome of its objects. Interrupted: the process stopped before the
// object was begun; Deferred: a step failed for a cause of the database that
// passes (a lock, a deadlock, a lost connection, a read-only database), or
// found the object changed since it was read (stored again) and dropped its
// result; with either the series is left as it was, for a later run.
enum class MaintenanceTaskResult : quint8 { NoObjects = 0, Success = 1, Failure = 2, Interrupted = 3, Deferred = 4 };

// Interrupted or Deferred: the series is left for a later run.
bool leavesSeriesForLater(MaintenanceTaskResult result);

MaintenanceTaskResult reduceTaskResult(MaintenanceTaskResult accumulated, MaintenanceTaskResult value);

// One piece of scheduled maintenance over one series, run once on the
// worker's pool and deleted by it. Every log line carries the task number.
class MaintenanceTask : public QRunnable
{
public:
    MaintenanceTask(int seriesId, qint64 taskNumber);
    ~MaintenanceTask() override;

    void run() final;
    virtual void execute() = 0;

    int seriesId() const { return series; }
    qint64 taskNumber() const { return number; }

    // The worker's flag: once it is set, the task leaves the objects it has
    // not begun, so that the process stops within its bound.
    void setStopFlag(std::shared_ptr<const std::atomic<bool>> flag) { stop = std::move(flag); }
    const std::atomic<bool> *stopFlag() const { return stop.get(); }
    bool isStopRequested() const { return stop && stop->load(); }

private:
    const int series;
    const qint64 number;
    std::shared_ptr<const std::atomic<bool>> stop;
};

using SeriesObjects = std::vector<std::unique_ptr<DicomObject>>;

// The object rows of the series; the pooled connection is held only while
// they are read. False when they could not be read.
bool loadSeriesObjects(int seriesId, SeriesObjects *objects);

// Runs the handler's commands over one object (the context starts with only
// the object set): Success, Failure, or Deferred when the database failed a
// step for a cause that passes or a step found the object changed meanwhile.
// *known: what the pipeline knew of the object at its end (its row and
// stored file as read, or as a step wrote them).
MaintenanceTaskResult runObjectPipeline(const OperationHandler &handler, DicomObject *object,
                                        StoredObjectState *known = nullptr);

// What a series pipeline knew of each object at its end, by object row id.
using KnownObjects = QHash<int, StoredObjectState>;

// Runs the pipeline over every object on the process-wide pool (this thread
// helps) and folds the outcomes; once the stop flag (if any) is set, the
// objects not begun yet are Interrupted. *known: what it knew of each object
// it ran over.
MaintenanceTaskResult runSeriesPipeline(const OperationHandler &handler, SeriesObjects *objects,
                                        const std::atomic<bool> *stop = nullptr, KnownObjects *known = nullptr);
