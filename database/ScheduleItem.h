#pragma once

#include <QTime>

#include <memory>

// One row of TASKS_SCHEDULE: a window in which one kind of maintenance task
// may run on one day of the week. Always handled through a shared pointer.
struct ScheduleItem
{
    // Kinds of maintenance task (TASK_TYPE).
    enum TaskType : qint8 { NoTask = -1, Upload = 0, Compression = 1, Removal = 2, IndexRefresh = 3 };

    int id = -1;
    qint8 taskType = NoTask;
    qint16 dayOfWeek = 0; // 0 = Monday
    QTime startTime; // null until set
    QTime endTime; // null until set
};

using ScheduleItemPtr = std::shared_ptr<ScheduleItem>;
