#include "events/SubscriptionManager.h"

#include "core/Logger.h"
#include "database/DatabaseErrors.h"
#include "events/EventDAO.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Tries of a copy the database failed to take for a cause that passes (a
// lock, a deadlock, a lost connection, a read-only moment), and the pause
// between them.
constexpr int kStoreAttempts = 3;
constexpr unsigned long kStoreRetryPauseMs = 1000;

// Stores one subscriber's copy of an event. A copy that cannot be stored
// would never be delivered: the whole event goes into the log, so that it is
// not lost without a trace.
void storeEvent(EventDataPtr copy)
{
    for (int attempt = 1;; ++attempt) {
        const DatabaseErrors::FailureWatch watch;
        if (EventDAO::addEvent(*copy, false, false))
            return;
        const DatabaseErrors::Failure failure = watch.failure();
        if (attempt == kStoreAttempts || !DatabaseErrors::isPassing(failure.cause))
            break;
        LogRecord(LogLevel::Warn, LogCategory::Notifications)
            << "SubscriptionManager: the event for " << copy->subscriber
            << " could not be stored: " << DatabaseErrors::describe(failure.cause) << "; tried again";
        QThread::msleep(kStoreRetryPauseMs);
    }
    LogRecord(LogLevel::Error, LogCategory::Notifications)
        << "SubscriptionManager: Failed to store the event for delivery: type " << QString::number(copy->type) << " ("
        << eventTypeName(copy->type) << "), subscriber " << copy->subscriber << ", event time "
        << copy->eventTime.toString(QLatin1String(EventDAO::kTimeFormat)) << ", context "
        << QJsonDocument(copy->context).toJson(QJsonDocument::Compact);
}

} // namespace

SubscriptionManager *SubscriptionManager::instance()
{
    static SubscriptionManager *const manager = [] {
        auto *created = new SubscriptionManager();
        // Queued events must reach it on the main thread, whoever asked first.
        if (QCoreApplication *application = QCoreApplication::instance())
            created->moveToThread(application->thread());
        return created;
    }();
    return manager;
}

SubscriptionManager::SubscriptionManager()
{
    if (!SubscriptionDAO::getSubscriptions(m_subscriptions)) {
        m_subscriptions.clear();
        LogRecord(LogLevel::Error, LogCategory::Notifications)
            << "Failed to get the list of subscriptions for the notification system.";
    }
}

QStringList SubscriptionManager::subscribersOf(quint8 type) const
{
    QMutexLocker locker(&m_mutex);
    return m_subscriptions.values(type);
}

SubscriptionMap SubscriptionManager::subscriptions() const
{
    QMutexLocker locker(&m_mutex);
    return m_subscriptions;
}

bool SubscriptionManager::hasSubscription(quint8 type, const QString &address) const
{
    QMutexLocker locker(&m_mutex);
    return m_subscriptions.contains(type, address);
}

void SubscriptionManager::addSubscription(quint8 type, const QString &address)
{
    QMutexLocker locker(&m_mutex);
    m_subscriptions.insert(type, address);
}

SubscriptionManager::AddResult SubscriptionManager::storeSubscription(quint8 type, const QString &address)
{
    QMutexLocker change(&m_changeMutex);
    if (hasSubscription(type, address))
        return AddResult::AlreadyPresent;
    if (!SubscriptionDAO::addSubscription(type, address)) {
        // Refused for its key when another process stored the pair meanwhile.
        bool stored = false;
        if (!SubscriptionDAO::isStored(type, address, &stored) || !stored)
            return AddResult::StoreFailed;
        addSubscription(type, address);
        return AddResult::AlreadyPresent;
    }
    addSubscription(type, address);
    return AddResult::Added;
}

bool SubscriptionManager::reload()
{
    QMutexLocker change(&m_changeMutex);
    return reloadLocked();
}

bool SubscriptionManager::reloadLocked()
{
    SubscriptionMap fresh;
    if (!SubscriptionDAO::getSubscriptions(fresh))
        return false;
    QMutexLocker locker(&m_mutex);
    m_subscriptions.swap(fresh);
    return true;
}

bool SubscriptionManager::replaceSubscriber(const QString &newAddress, const QString &oldAddress)
{
    QMutexLocker change(&m_changeMutex);
    // Read again even when the update failed: it may have committed before its answer was lost.
    const bool updated = SubscriptionDAO::updateSubscriptions(newAddress, oldAddress);
    return reloadLocked() && updated;
}

int SubscriptionManager::removeSubscriptions(quint8 type, const QString &address)
{
    QMutexLocker change(&m_changeMutex);
    int removedRows = 0;
    if (!SubscriptionDAO::removeSubscriptions(type, address, &removedRows))
        return -1;
    QMutexLocker locker(&m_mutex);
    int removed = 0;
    if (type != EventType::None && !address.isEmpty()) {
        removed = m_subscriptions.remove(type, address);
    } else if (!address.isEmpty()) {
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            if (it.value() == address) {
                it = m_subscriptions.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    } else {
        removed = m_subscriptions.remove(type);
    }
    return qMax(removed, removedRows);
}

void SubscriptionManager::onEvent(const Event &event)
{
    const EventDataPtr source = event.data();
    const QStringList addresses = subscribersOf(source->type);
    for (const QString &address : addresses) {
        // Every subscriber gets its own copy; the raiser's payload stays as it is.
        const EventDataPtr copy = EventDataPtr::create(source->type, source->context, address, EventStatus::Pending, -1,
                                                       source->eventTime, QDateTime());
        QtConcurrent::run(storeEvent, copy);
    }
}
