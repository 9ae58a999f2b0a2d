#pragma once

#include "maintenance/MaintenanceTask.h"

#include <QString>

// Sends the objects of a series to the regional PACS, one after the other in
// regional_pacs/preferred_ts, asks it to commit them when storage commitment
// is on, and records the outcome in the series' UPLOADED flag (1 uploaded,
// 2 failed; left at 0 when the objects could not be read or an object of
// the series came, went or was stored again meanwhile, so that it is taken
// again).
class UploadTask : public MaintenanceTask
{
public:
    using MaintenanceTask::MaintenanceTask;
    void execute() override;
};

// Re-encodes the stored objects of a series to the syntax of
// compression/level and records the outcome in its COMPRESSED flag (left
// at 0 when an object came, went or was stored again meanwhile).
class CompressionTask : public MaintenanceTask
{
public:
    using MaintenanceTask::MaintenanceTask;
    void execute() override;
};

// Removes a series (and its study after its last series) from the index and
// then its files. The rows go only when the series still meets the condition
// it was selected by (SQL over SERIES_STATUSES; empty: always).
class RemoveTask : public MaintenanceTask
{
public:
    RemoveTask(int seriesId, qint64 taskNumber, QString stillSelected);
    void execute() override;

private:
    const QString stillSelected;
};

// Rewrites the index rows of an outdated series from its stored files and
// marks it current. Series that failed or had no objects are remembered so
// that the selection skips them until the next start.
class UpdateDatabaseEntitiesTask : public MaintenanceTask
{
public:
    using MaintenanceTask::MaintenanceTask;
    void execute() override;

    // Ids of series to leave out of the selection.
    static QList<int> seriesToSkip();

private:
    static void skipFromNowOn(int seriesId);
};
