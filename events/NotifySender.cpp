#include "events/NotifySender.h"

#include <QMap>
#include <QReadWriteLock>
#include <QRegularExpression>

namespace {

const QString kSchemeSeparator = QStringLiteral("://");

struct Registry
{
    QReadWriteLock lock;
    QMap<QString, NotifySenderPtr> senders; // ordered by scheme
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

void registerNotifySender(const QString &scheme, const NotifySenderPtr &sender)
{
    QWriteLocker locker(&registry().lock);
    registry().senders.insert(scheme, sender);
}

void unregisterNotifySender(const QString &scheme)
{
    QWriteLocker locker(&registry().lock);
    registry().senders.remove(scheme);
}

bool isNotifySenderRegistered(const QString &scheme)
{
    QReadLocker locker(&registry().lock);
    return registry().senders.contains(scheme);
}

NotifySenderPtr findNotifySender(const QString &address, QString &target)
{
    const int separator = address.indexOf(kSchemeSeparator);
    if (separator < 0)
        return {};
    target = address.mid(separator + kSchemeSeparator.size());
    QReadLocker locker(&registry().lock);
    return registry().senders.value(address.left(separator));
}

QStringList registeredSenderSchemes()
{
    QReadLocker locker(&registry().lock);
    return registry().senders.keys();
}

bool isValidSubscriberAddress(const QString &address)
{
    QStringList schemes;
    for (const QString &scheme : registeredSenderSchemes())
        schemes << QRegularExpression::escape(scheme);
    // With no schemes the pattern's group would be empty and "://x" would match.
    if (schemes.isEmpty())
        return false;
    const QRegularExpression pattern(QStringLiteral("^(?:%1):\\/\\/.+").arg(schemes.join(QLatin1Char('|'))));
    return pattern.match(address).hasMatch();
}
