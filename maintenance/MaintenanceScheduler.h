#pragma once

#include "database/ScheduleItem.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <functional>

// Holds today's maintenance schedule and, at every check, signals each task
// type whose window is open. The clock and the check interval are given so
// that tests can move time instead of waiting.
class MaintenanceScheduler : public QThread
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int kCheckIntervalMs = 300000;

    explicit MaintenanceScheduler(Clock clock = &QDateTime::currentDateTime, int checkIntervalMs = kCheckIntervalMs,
                                  QObject *parent = nullptr);

signals:
    void timeToStartTasks(int taskType);
    void sendExistedTaskTypes(const QSet<char> &taskTypes);

public slots:
    void updateSchedules();
    void checkIsTimeToStartTasks();

protected:
    void run() override;

private:
    const Clock clock;
    const int checkIntervalMs;
    QMutex mutex; // guards dayIndex, schedule and rotation
    qint16 dayIndex;
    QList<ScheduleItemPtr> schedule;
    // Where the signalling order of the open types starts; moves at every
    // check so that no type is always signalled last.
    int rotation = 0;
};
