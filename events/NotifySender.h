#pragma once

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class Event;

// Delivers one event to one target. A subscriber address is "scheme://target":
// its scheme picks the sender registered for it, the rest is the target the
// sender is given (an e-mail address, an exchange name).
class INotifySender
{
public:
    virtual ~INotifySender() = default;
    // True when the event was delivered.
    virtual bool send(const Event &event, const QString &target) = 0;
};
using NotifySenderPtr = QSharedPointer<INotifySender>;

// The process-wide registry of senders by scheme. Start-up fills it before any
// event is delivered ("email", "amqp"); registering a scheme again replaces its
// sender. Lookups may come from any thread.
void registerNotifySender(const QString &scheme, const NotifySenderPtr &sender);
void unregisterNotifySender(const QString &scheme);
bool isNotifySenderRegistered(const QString &scheme);

// The sender of an address's scheme (split at the first "://", letter case
// significant), with target set to everything after that "://". Null when the
// address has no "://" (target is then left as it was) or no sender is
// registered for the scheme.
NotifySenderPtr findNotifySender(const QString &address, QString &target);

// The registered schemes in registry order (sorted: "amqp", "email").
QStringList registeredSenderSchemes();

// Whether an address from outside is a registered scheme, "://" and at least
// one character.
bool isValidSubscriberAddress(const QString &address);
