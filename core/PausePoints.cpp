#include "core/PausePoints.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>

namespace {

struct Point
{
    int arrivals = 0;
    bool released = false;
};

struct Registry
{
    std::atomic<int> armed { 0 };
    QMutex mutex;
    QWaitCondition changed;
    QHash<QByteArray, Point> points;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

constexpr int kLongestHoldMs = 120000;

} // namespace

namespace PausePoints {

void pass(const char *name)
{
    Registry &points = registry();
    if (points.armed.load(std::memory_order_acquire) == 0)
        return;
    const QByteArray key(name);
    QMutexLocker locker(&points.mutex);
    auto point = points.points.find(key);
    if (point == points.points.end() || point->released)
        return;
    ++point->arrivals;
    points.changed.wakeAll();
    const QDeadlineTimer deadline(kLongestHoldMs);
    while (!deadline.hasExpired()) {
        point = points.points.find(key);
        if (point == points.points.end() || point->released)
            return;
        points.changed.wait(&points.mutex, deadline);
    }
}

} // namespace PausePoints

PausePoint::PausePoint(const char *name) : name(name)
{
    Registry &points = registry();
    QMutexLocker locker(&points.mutex);
    points.points.insert(this->name, Point());
    points.armed.fetch_add(1, std::memory_order_release);
}

PausePoint::~PausePoint()
{
    Registry &points = registry();
    QMutexLocker locker(&points.mutex);
    points.points.remove(name);
    points.armed.fetch_sub(1, std::memory_order_release);
    points.changed.wakeAll();
}

bool PausePoint::waitForArrivals(int count, int timeoutMs)
{
    Registry &points = registry();
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&points.mutex);
    while (points.points.value(name).arrivals < count) {
        if (deadline.hasExpired())
            return false;
        points.changed.wait(&points.mutex, deadline);
    }
    return true;
}

int PausePoint::arrivals() const
{
    Registry &points = registry();
    QMutexLocker locker(&points.mutex);
    return points.points.value(name).arrivals;
}

void PausePoint::release()
{
    Registry &points = registry();
    QMutexLocker locker(&points.mutex);
    auto point = points.points.find(name);
    if (point != points.points.end())
        point->released = true;
    points.changed.wakeAll();
}
