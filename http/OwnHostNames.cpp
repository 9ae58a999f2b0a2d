/*
 * Decides whether a Host value names this server. Names and configured addresses are gathered once
 * in the constructor, while the machine's own addresses are read on demand. Both sides of a
 * comparison pass through hostName, so case, port and trailing dot make no difference.
 */
#include "http/OwnHostNames.h"

#include "http/Forwarding.h"

#include <QHostInfo>
#include <QMutexLocker>
#include <QNetworkInterface>

namespace Http {

namespace {

constexpr qint64 kMachineAddressesLifeMs = 5000;

} // namespace

OwnHostNames::OwnHostNames(const QStringList &configured)
{
    names << QStringLiteral("localhost");
    const QString machine = hostName(QHostInfo::localHostName());
    if (!machine.isEmpty()) {
        names << machine;
        const QString domain = hostName(QHostInfo::localDomainName());
        // Machine "pacs" in domain "example" is also known as "pacs.example"; a machine name that
        // already holds a dot is not extended.
        if (!domain.isEmpty() && !machine.contains(QLatin1Char('.')))
            names << machine + QLatin1Char('.') + domain;
    }
    for (const QString &entry : configured) {
        const QString name = hostName(entry);
        const QHostAddress address(name);
        // Sorted by kind because addresses are compared as values, not as text: one IPv6 address
        // has several spellings.
        if (!address.isNull())
            addresses << address;
        else if (!name.isEmpty())
            names << name;
    }
}

bool OwnHostNames::contains(const QString &host) const
{
    const QString name = hostName(host);
    if (name.isEmpty())
        return false;
    const QHostAddress address(name);
    if (address.isNull())
        return names.contains(name);
    // The check that takes a lock and may query the interfaces comes last.
    return address.isLoopback() || addresses.contains(address) || isMachineAddress(address);
}

bool OwnHostNames::isMachineAddress(const QHostAddress &address) const
{
    // Held through lookup and refresh, so concurrent callers never see a half-replaced list.
    const QMutexLocker locker(&machineMutex);
    if (machineAddresses.contains(address))
        return true;
    // Limits how often unknown addresses make the interfaces be read: after a reading, misses are
    // answered from the list for five seconds.
    if (machineAddressesAge.isValid() && machineAddressesAge.elapsed() < kMachineAddressesLifeMs)
        return false;
    machineAddresses = QNetworkInterface::allAddresses();
    machineAddressesAge.start();
    return machineAddresses.contains(address);
}

} // namespace Http
