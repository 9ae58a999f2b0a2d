/*
 * Checks the clock against the schedule rows and emits the task types whose window is open. The
 * check has updateSchedules refill the rows when the weekday changes or the list is empty. The
 * first check runs on the new thread, later ones on the thread this object lives in, so the mutex
 * guards the shared state.
 */
#include "maintenance/MaintenanceScheduler.h"

#include "database/ScheduleItemDAO.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>

MaintenanceScheduler::MaintenanceScheduler(Clock clock, int checkIntervalMs, QObject *parent)
    : QThread(parent), clock(std::move(clock)), checkIntervalMs(checkIntervalMs),
      dayIndex(qint16(this->clock().date().dayOfWeek() - 1))
{
    qRegisterMetaType<QSet<char>>("QSet<char>");
}

void MaintenanceScheduler::updateSchedules()
{
    QMutexLocker locker(&mutex);
    schedule.clear();
    ScheduleItemDAO::selectAll(&schedule);
    QSet<char> types;
    for (const ScheduleItemPtr &item : qAsConst(schedule))
        types.insert(char(item->taskType));
    emit sendExistedTaskTypes(types);
}

void MaintenanceScheduler::checkIsTimeToStartTasks()
{
    QMutexLocker locker(&mutex);
    const int today = clock().date().dayOfWeek();
    if (today != dayIndex + 1) {
        dayIndex = qint16(today - 1);
        // updateSchedules locks the same non-recursive mutex, so holding it here would deadlock.
        locker.unlock();
        updateSchedules();
        locker.relock();
    }
    if (schedule.isEmpty()) {
        locker.unlock();
        updateSchedules();
        locker.relock();
    }
    QList<int> open;
    for (const ScheduleItemPtr &item : qAsConst(schedule)) {
        const QTime now = clock().time();
        // Qt counts Monday as 1 and the rows count it as 0; both window ends are inclusive.
        if (item->dayOfWeek + 1 == today && item->startTime <= now && now <= item->endTime
            && !open.contains(item->taskType))
            open.append(item->taskType);
    }
    if (open.isEmpty())
        return;
    std::sort(open.begin(), open.end());
    // With types 1, 3, 5 and rotation 4, first is 1 and the order is 3, 5, 1.
    const int first = rotation++ % open.size();
    for (int i = 0; i < open.size(); ++i)
        emit timeToStartTasks(open.at((first + i) % open.size()));
}

void MaintenanceScheduler::run()
{
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, &MaintenanceScheduler::checkIsTimeToStartTasks);
    timer.start(checkIntervalMs);
    checkIsTimeToStartTasks();
    exec();
}
