#pragma once

#include <QMultiMap>
#include <QString>

// Event type -> subscriber address ("scheme://target"); one type may have
// several addresses, one address several types.
using SubscriptionMap = QMultiMap<quint8, QString>;

// The table NOTIFICATION_SUBSCRIPTIONS: who hears of which event type.
class SubscriptionDAO
{
public:
    // Stores one (type, address) pair. Type 255 with an empty address is refused.
    static bool addSubscription(quint8 type, const QString &address);
    // Deletes the rows of a type (255: of every type) and/or of an address
    // (empty: of every address). Type 255 with an empty address is refused.
    // *removedRows, when given: how many rows went.
    static bool removeSubscriptions(quint8 type, const QString &address, int *removedRows = nullptr);
    // Whether the table holds the pair (*stored).
    static bool isStored(quint8 type, const QString &address, bool *stored);
    // Adds every row to map (which is not emptied first).
    static bool getSubscriptions(SubscriptionMap &map);
    // Every row of oldAddress, whatever its type, takes newAddress. Empty
    // addresses are refused.
    static bool updateSubscriptions(const QString &newAddress, const QString &oldAddress);
};
