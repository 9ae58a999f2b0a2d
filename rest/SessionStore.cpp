/*
 * Keeps sign-in sessions in a hash from client address to sid and expiry time, under one mutex
 * that adding, checking and removing hold for the whole call. A successful check moves the expiry
 * forward. Expired entries are swept only while a session is being added, so until then they stay
 * in the hash but are refused.
 */
#include "rest/SessionStore.h"

#include "core/ConfigKeys.h"
#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "core/SecretCompare.h"

#include <QElapsedTimer>

namespace {

// A sweep visits every session under the mutex, so sign-ins closer together than this share one.
constexpr qint64 kSweepIntervalMs = 60 * 1000;

// A refused session's line names the address; a client that keeps sending
// a stale cookie would write one per request.
void logRefusal(const char *text, const QString &clientAddress)
{
    static RateLimitedLog refusals(LogCategory::Http, "checkSession");
    refusals.log(LogLevel::Debug, clientAddress, [&] { return QLatin1String(text) + clientAddress; });
}

} // namespace

qint64 monotonicMilliseconds()
{
    // Counts from the first call, which starts the timer; the values are comparable only within
    // this process.
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

SessionStore &SessionStore::instance()
{
    static SessionStore store;
    return store;
}

// An empty function would throw when called, so the default clock replaces it. Inside the
// initializer, clock means the parameter.
SessionStore::SessionStore(Clock clock) : clock(clock ? std::move(clock) : Clock(&monotonicMilliseconds)) { }

qint64 SessionStore::lifetimeMs() const
{
    // Widened before multiplying, as the product in milliseconds could overflow 32 bits.
    return qint64(Config::webAdminSessionTimeout.value()) * 1000;
}

void SessionStore::addSession(const QString &clientAddress, const QString &sid)
{
    QMutexLocker lock(&mutex);
    const qint64 now = clock();
    sweepExpired(now);
    sessions.insert(clientAddress, Session { sid, now + lifetimeMs() });
}

bool SessionStore::checkSession(const QString &clientAddress, const QString &sid)
{
    QMutexLocker lock(&mutex);
    const qint64 now = clock();
    const auto found = sessions.find(clientAddress);
    if (found == sessions.end()) {
        logRefusal("checkSession: there no session for ip ", clientAddress);
        return false;
    }
    // The expiry instant itself is refused. With a lifetime of 1,800,000 ms, a session added at
    // 5,000 is accepted at 1,804,999, which moves its expiry to 3,604,999, but without that
    // request it is refused at 1,805,000.
    if (found->expiresMs <= now) {
        logRefusal("checkSession: session timeout for ip ", clientAddress);
        return false;
    }
    if (!SecretCompare::equalTokens(sid, found->sid)) {
        logRefusal("checkSession: wrong sid for ip ", clientAddress);
        return false;
    }
    found->expiresMs = now + lifetimeMs();
    return true;
}

bool SessionStore::removeSession(const QString &clientAddress, const QString &sid)
{
    QMutexLocker lock(&mutex);
    const auto found = sessions.find(clientAddress);
    // The end test must come first, since the other two dereference the iterator.
    if (found == sessions.end() || found->expiresMs <= clock() || !SecretCompare::equalTokens(sid, found->sid))
        return false;
    sessions.erase(found);
    return true;
}

// Expired sessions are refused either way; dropping them now and then keeps
// a long-running server from holding one per address that ever logged in.
void SessionStore::sweepExpired(qint64 now)
{
    if (now < nextSweepMs)
        return;
    nextSweepMs = now + kSweepIntervalMs;
    for (auto it = sessions.begin(); it != sessions.end();) {
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        if (it->expiresMs <= now)
            it = sessions.erase(it);
        else
            ++it;
    }
}
