#include "rest/LoginThrottle.h"

#include "core/Logger.h"
#include "rest/SessionStore.h"

#include <algorithm>

namespace {

constexpr qint64 kSweepIntervalMs = 60 * 1000;

} // namespace

bool LoginThrottle::isForgotten(const Address &address, qint64 now)
{
    return std::max(address.lockedUntilMs, address.lastFailureMs) <= now - kLongestLockMs;
}

LoginThrottle &LoginThrottle::instance()
{
    static LoginThrottle throttle;
    return throttle;
}

LoginThrottle::LoginThrottle(Clock clock) : clock(clock ? std::move(clock) : Clock(&monotonicMilliseconds)) { }

int LoginThrottle::secondsLocked(const QString &clientAddress)
{
    QMutexLocker lock(&mutex);
    const auto found = addresses.constFind(clientAddress);
    if (found == addresses.constEnd())
        return 0;
    const qint64 left = found->lockedUntilMs - clock();
    return left > 0 ? int((left + 999) / 1000) : 0;
}

void LoginThrottle::recordFailure(const QString &clientAddress)
{
    QMutexLocker lock(&mutex);
    const qint64 now = clock();
    sweepForgotten(now);
    Address &address = addresses[clientAddress];
    if (isForgotten(address, now))
        address = Address();
    if (address.lockedUntilMs > now)
        return; // refused attempts do not lengthen the lock
    address.lastFailureMs = now;
    address.failures.append(now);
    while (!address.failures.isEmpty() && address.failures.first() <= now - kFailureWindowMs)
        address.failures.removeFirst();
    // Once locked, the address gets no new five tries: each failure until
    // it is forgotten locks it again, for twice as long.
    const bool lockedBefore = address.nextLockMs > kFirstLockMs;
    if (!lockedBefore && address.failures.size() < kFailuresBeforeLock)
        return;
    const qint64 lockMs = address.nextLockMs;
    address.lockedUntilMs = now + lockMs;
    address.nextLockMs = std::min(lockMs * 2, kLongestLockMs);
    address.failures.clear();
    LogRecord(LogLevel::Warn, LogCategory::Http) << "login: too many failed logins from " << clientAddress
                                                 << "; logins from it are refused for " << int(lockMs / 1000)
                                                 << " seconds";
}

void LoginThrottle::recordSuccess(const QString &clientAddress)
{
    QMutexLocker lock(&mutex);
    addresses.remove(clientAddress);
}

// An address that failed no login for the longest lock's time after its
// last lock ended starts afresh; dropping it keeps the table small.
void LoginThrottle::sweepForgotten(qint64 now)
{
    if (now < nextSweepMs)
        return;
    nextSweepMs = now + kSweepIntervalMs;
    for (auto it = addresses.begin(); it != addresses.end();) {
        if (isForgotten(*it, now))
            it = addresses.erase(it);
        else
            ++it;
    }
}
