#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// True when smtp/host, smtp/port (1 or more), smtp/user and the deciphered
// smtp/password are all set.
bool isSmtpConfigured();

// Megabytes available to the calling user on the volume holding path; 0 when
// the query fails (a missing path, for example).
quint32 freeDiskSpaceMb(const QString &path);

// Whether a new file can be made in the folder, found by making and removing
// one (permission bits alone say nothing for root, nor of a read-only
// volume or an immutable folder); *problem says why not.
bool folderTakesNewFiles(const QString &folder, QString *problem = nullptr);

// Removes the file; a file that does not exist counts as removed.
bool removeFile(const QString &path);

// Removes the folder holding path and each parent that this empties, going
// no higher than root (which stays); stops at the first folder that is not
// empty. Nothing happens when path is not below root.
void removeEmptyParents(const QString &path, const QString &root);

// The *.cer and *.crt regular files directly inside dicom/tls/trusted_certs_path.
QStringList trustedCertificateFiles();

// Whether a connection from peerAddress (a literal IP address) comes from
// host: an address equal to it (IPv4-mapped forms included), or, for a host
// name, one of the addresses it resolves to. A name found by a reverse
// look-up of the peer never counts.
bool hostHasAddress(const QString &host, const QString &peerAddress);

// How hostHasAddress turns a host name into addresses: the system's resolver
// unless replaced (tests put a slow one in). Setting it forgets the answers
// kept so far; an empty function brings the system's back.
using HostNameResolver = std::function<QList<QHostAddress>(const QString &host)>;
void setHostNameResolver(HostNameResolver resolver);
