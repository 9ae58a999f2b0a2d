#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

// One exchange session (sender, receiver or archiver): an id from the one
// process-wide counter and the time of its last use. Sessions outlive the
// requests that name them; a session's destructor does its clean-up.
class Context
{
public:
    Context();
    virtual ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Milliseconds of idleness after which the session goes; -1: never.
    virtual qint64 lifetime() const { return -1; }

    qint64 id() const { return sessionId; }
    qint64 lastAccess() const { return lastAccessMs.load(); }
    void touch() { lastAccessMs.store(QDateTime::currentMSecsSinceEpoch()); }

private:
    const qint64 sessionId;
    std::atomic<qint64> lastAccessMs;
};

class ContextManagerInternal
{
public:
    virtual ~ContextManagerInternal() = default;
    // Takes the session out of the registry; an unknown id changes nothing.
    virtual void remove(qint64 id) = 0;
};

// The registry of one session kind. The registry's mutex is held only while
// the hash is read or changed, never while a session works or is destroyed.
// Sessions whose lifetime has run out are removed by a sweep every second on
// a thread of the registry's own with an event loop.
template<typename T>
class ContextManager : public ContextManagerInternal
{
public:
    static std::shared_ptr<ContextManager<T>> instance()
    {
        // Alive until the process ends: sessions left at exit lose their
        // files with the temporary folder at the next start.
        static QMutex creation;
        QMutexLocker lock(&creation);
        static std::shared_ptr<ContextManager<T>> *registry = nullptr;
        if (!registry) {
            registry = new std::shared_ptr<ContextManager<T>>(new ContextManager<T>);
            // Statics go in reverse order of construction: the sweep stops
            // before the settings and the log it uses are destroyed at exit.
            static const SweepStop stop { registry->get() };
        }
        return *registry;
    }

    std::shared_ptr<T> create()
    {
        auto session = std::make_shared<T>();
        QMutexLocker lock(&mutex);
        sessions.insert(session->id(), session);
        return session;
    }

    // Refreshes the session's last access.
    std::shared_ptr<T> find(qint64 id)
    {
        QMutexLocker lock(&mutex);
        const auto found = sessions.constFind(id);
        if (found == sessions.cend())
            return {};
        found.value()->touch();
        return found.value();
    }

    QList<std::shared_ptr<T>> all()
    {
        QMutexLocker lock(&mutex);
        return sessions.values();
    }

    void remove(qint64 id) override
    {
        std::shared_ptr<T> dropped; // destroyed after the lock is released
        QMutexLocker lock(&mutex);
        dropped = sessions.take(id);
        lock.unlock();
    }

    // Removes every session idle for longer than its lifetime.
    void removeExpired()
    {
        struct Candidate
        {
            qint64 id;
            qint64 lifetime;
        };
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::vector<Candidate> candidates;
        for (const std::shared_ptr<T> &session : all()) {
            const qint64 lifetime = session->lifetime(); // may take the session's lock
            if (lifetime >= 0 && session->lastAccess() + lifetime < now)
                candidates.push_back({ session->id(), lifetime });
        }
        QList<std::shared_ptr<T>> dropped;
        QMutexLocker lock(&mutex);
        for (const Candidate &candidate : candidates) {
            // A request may have found the session since it was looked at.
            const auto found = sessions.constFind(candidate.id);
            if (found != sessions.cend() && found.value()->lastAccess() + candidate.lifetime < now)
                dropped.append(sessions.take(candidate.id));
        }
        lock.unlock();
        dropped.clear();
    }

private:
    struct SweepStop
    {
        ContextManager<T> *manager;
        ~SweepStop()
        {
            manager->sweepThread.quit();
            manager->sweepThread.wait();
        }
    };

    ContextManager()
    {
        sweepTimer.setInterval(1000);
        sweepTimer.moveToThread(&sweepThread);
        QObject::connect(&sweepTimer, &QTimer::timeout, &sweepTimer, [this] { removeExpired(); });
        // Started from inside the thread's event loop, and waited for: a
        // thread still on its way into its loop when a short-lived process
        // ends would use Qt's statics as they go.
        QSemaphore looping;
        QMetaObject::invokeMethod(
            &sweepTimer, [this, &looping] {
                sweepTimer.start();
                looping.release();
            },
            Qt::QueuedConnection);
        sweepThread.setObjectName(QStringLiteral("Exchange session sweep"));
        sweepThread.start();
        looping.acquire();
    }

    QMutex mutex;
    QHash<qint64, std::shared_ptr<T>> sessions;
    QThread sweepThread;
    QTimer sweepTimer;
};
