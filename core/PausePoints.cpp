/*
 * Holds threads at named points until a test lets them go, or kills the process at a point the
 * environment names. A test's PausePoint puts an entry into a shared registry; pass finds it,
 * counts the arrival and sleeps on the registry's one condition, which waitForArrivals sleeps on
 * too. The mutex guards the entries, while the armed count lets pass return before taking it when
 * nothing is armed.
 */
#include "core/PausePoints.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

struct Point
{
    int arrivals = 0;
    bool released = false;
};

// The point at which the process ends itself (PACS_FAULT_POINT); empty for none.
struct KillPoint
{
    QByteArray name;
    int passesBeforeKill = 1;
    std::atomic<int> passes { 0 };
};

struct Registry
{
    Registry()
    {
        // "name" or "name:N"; a name may hold colons itself.
        const QByteArray value = qgetenv("PACS_FAULT_POINT").trimmed();
        // The last colon splits only when a number follows: "a:b:3" gives the name "a:b" and 3
        // passes, "a:b" stays whole, and "a:0" counts as 1.
        const int colon = value.lastIndexOf(':');
        bool counted = false;
        const int passes = colon < 0 ? 0 : value.mid(colon + 1).toInt(&counted);
        killPoint.name = counted ? value.left(colon) : value;
        killPoint.passesBeforeKill = counted ? qMax(1, passes) : 1;
        if (!killPoint.name.isEmpty())
            armed = 1;
    }

    // Live PausePoint objects, plus one for the whole process when a kill point is set.
    std::atomic<int> armed { 0 };
    KillPoint killPoint;
    QMutex mutex;
    QWaitCondition changed;
    QHash<QByteArray, Point> points;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

void endHereWhenNamed(KillPoint &point, const char *name)
{
    // With "name:3" the counter gives 1 and 2, which return, then 3, which does not; passes of
    // other names leave it alone.
    if (point.name.isEmpty() || point.name != name || point.passes.fetch_add(1) + 1 < point.passesBeforeKill)
        return;
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137); // not reached: SIGKILL is not caught
}

constexpr int kLongestHoldMs = 120000;

} // namespace

namespace PausePoints {

void pass(const char *name)
{
    Registry &points = registry();
    if (points.armed.load(std::memory_order_acquire) == 0)
        return;
    endHereWhenNamed(points.killPoint, name);
    const QByteArray key(name);
    QMutexLocker locker(&points.mutex);
    auto point = points.points.find(key);
    if (point == points.points.end() || point->released)
        return;
    ++point->arrivals;
    points.changed.wakeAll();
    const QDeadlineTimer deadline(kLongestHoldMs);
    while (!deadline.hasExpired()) {
        // The wait gives up the mutex, so the entry may have gone or moved meanwhile: it is looked
        // up afresh on each turn.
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
    // Held threads find no entry when they wake, and go on.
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
