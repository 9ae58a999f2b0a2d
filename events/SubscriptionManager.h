#pragma once

#include "events/Event.h"
#include "events/SubscriptionDAO.h"

#include <QMutex>
#include <QObject>
#include <QStringList>

// Knows who subscribed to which event type and, for every raised event, stores
// one pending row per subscriber of its type (in background jobs on the
// global thread pool), for the delivery thread to send.
//
// One per process, living on the main thread. The map is read and changed
// from the main thread and from the administration API's worker threads:
// every access holds the map's mutex, and copies handed out are independent.
// Every change (an addition, a removal, a reload) holds the change mutex
// from its read of the map through its rows' statement to its change of
// the map, so that changes meet one after the other and the map always says
// what the table holds; the event fan-out only waits for the map's mutex.
class SubscriptionManager : public QObject
{
    Q_OBJECT

public:
    // Created on first use (for the main thread), loading the map from the
    // database; when that fails, logs an ERROR and starts with an empty map.
    static SubscriptionManager *instance();

    // The addresses subscribed to a type, the most recently added first.
    QStringList subscribersOf(quint8 type) const;
    // A copy of the whole map.
    SubscriptionMap subscriptions() const;
    bool hasSubscription(quint8 type, const QString &address) const;

    // Inserts the pair into the map; the caller has stored its row and made
    // sure the pair is not there yet.
    void addSubscription(quint8 type, const QString &address);

    enum class AddResult { Added, AlreadyPresent, StoreFailed };
    // Check, store and insert in one change, so that two identical requests
    // store the pair once. A pair that another process stored meanwhile is
    // taken into the map and AlreadyPresent.
    AddResult storeSubscription(quint8 type, const QString &address);

    // Reads every row into a fresh map and, on success, replaces the map.
    bool reload();
    // Every row of oldAddress takes newAddress (SubscriptionDAO::updateSubscriptions),
    // then the map is read again, in one change.
    bool replaceSubscriber(const QString &newAddress, const QString &oldAddress);

    // Deletes the rows (SubscriptionDAO::removeSubscriptions), then the map's
    // pairs, in one change: type 255 with an address: every pair of the
    // address; a type with an address: that pair; a type alone: every pair of
    // the type. Returns the number of pairs removed (from the map, or from
    // the table when it held more: pairs another process added), or -1 when
    // the delete failed or was refused (type 255 with an empty address),
    // leaving the map as it was.
    int removeSubscriptions(quint8 type, const QString &address);

public slots:
    // Stores one pending copy of the event per subscriber of its type.
    void onEvent(const Event &event);

private:
    SubscriptionManager();
    bool reloadLocked();

    QMutex m_changeMutex; // taken before m_mutex, never the other way round
    mutable QMutex m_mutex;
    SubscriptionMap m_subscriptions;
};
