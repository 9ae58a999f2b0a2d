#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Milliseconds of a monotonic clock (wall-clock changes do not move it): the
// default clock of the sign-in bookkeeping.
qint64 monotonicMilliseconds();

// Login sessions of the administration API: one per client address, each
// extended by every request it authorizes and refused once its time is up.
// Expiry runs on a monotonic clock (wall-clock changes do not end or prolong
// sessions). Sessions live in memory only.
class SessionStore
{
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    static SessionStore &instance();

    explicit SessionStore(Clock clock = Clock());

    // Stores sid as the address's one session, replacing an earlier one.
    void addSession(const QString &clientAddress, const QString &sid);
    // True when the address holds this sid and it has not expired; extends it.
    bool checkSession(const QString &clientAddress, const QString &sid);
    // Drops the address's session when it holds this sid (and has not expired).
    bool removeSession(const QString &clientAddress, const QString &sid);

private:
    struct Session
    {
        QString sid;
        qint64 expiresMs = 0;
    };

    qint64 lifetimeMs() const;
    void sweepExpired(qint64 now);

    Clock clock;
    QMutex mutex;
    QHash<QString, Session> sessions;
    qint64 nextSweepMs = 0;
};
