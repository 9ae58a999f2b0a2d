#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QStringList>

namespace Http {

// The host names under which browser pages may reach this server:
// localhost, the machine's own host name, the machine's addresses and the
// configured names and addresses (http_server/host_names). A page on a name
// that its owner re-points at the server (DNS rebinding) is under none of
// them.
class OwnHostNames
{
public:
    explicit OwnHostNames(const QStringList &configured);

    // host: a Host value such as "pacs", "pacs.example:8010", "10.0.0.5" or
    // "[::1]:8010"; the port plays no part.
    bool contains(const QString &host) const;

private:
    bool isMachineAddress(const QHostAddress &address) const;

    QStringList names;             // lower case, without a trailing dot
    QList<QHostAddress> addresses; // configured addresses
    // The machine's addresses, read again when an address is not among them
    // and the list is older than a few seconds (interfaces come and go).
    mutable QMutex machineMutex;
    mutable QList<QHostAddress> machineAddresses;
    mutable QElapsedTimer machineAddressesAge;
};

} // namespace Http
