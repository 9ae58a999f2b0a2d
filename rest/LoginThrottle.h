#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Slows password guessing at the sign-in: per client address, the fifth
// failed login within a minute locks the address for a minute; after a lock,
// each further failure locks it again for twice as long, up to 15 minutes.
// While locked every attempt, the right password included, is refused. A
// successful login, or 15 quiet minutes after the last lock, forgets the
// address. One WARN line per lock.
class LoginThrottle
{
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    static constexpr int kFailuresBeforeLock = 5;
    static constexpr qint64 kFailureWindowMs = 60 * 1000;
    static constexpr qint64 kFirstLockMs = 60 * 1000;
    static constexpr qint64 kLongestLockMs = 15 * 60 * 1000;

    static LoginThrottle &instance();

    explicit LoginThrottle(Clock clock = Clock());

    // Whole seconds the address must still wait before it may try again; 0
    // when it may try now.
    int secondsLocked(const QString &clientAddress);
    void recordFailure(const QString &clientAddress);
    void recordSuccess(const QString &clientAddress);

private:
    struct Address
    {
        QList<qint64> failures; // times of the failures since the last lock
        qint64 lockedUntilMs = 0;
        qint64 nextLockMs = kFirstLockMs;
        qint64 lastFailureMs = 0;
    };

    static bool isForgotten(const Address &address, qint64 now);
    void sweepForgotten(qint64 now);

    Clock clock;
    QMutex mutex;
    QHash<QString, Address> addresses;
    qint64 nextSweepMs = 0;
};
