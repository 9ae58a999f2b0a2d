/*
 * Gathers small checks on mail settings, disk space, files, certificates and peer addresses. Most
 * are independent and keep nothing between calls; host name look-ups share a map of answers and a
 * replaceable resolver under resolverMutex. hostHasAddress compares literal addresses directly and
 * sends only names through that map.
 */
#include "core/SystemHelpers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutex>
#include <QTemporaryFile>

#include <limits>
#include <sys/statvfs.h>

bool isSmtpConfigured()
{
    return !Config::smtpHost.value().isEmpty() && Config::smtpPort.value() >= 1 && !Config::smtpUser.value().isEmpty()
        && !Config::smtpPassword.value().isEmpty();
}

quint32 freeDiskSpaceMb(const QString &path)
{
    struct statvfs info;
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // f_bavail: blocks available to unprivileged users, as the calling user sees it.
    const unsigned long long megabytes = (static_cast<unsigned long long>(info.f_bavail) * info.f_frsize) >> 20;
    // Clamped because a plain cast wraps: 2^32 megabytes would turn into 0 and look like a full
    // volume.
    return megabytes > std::numeric_limits<quint32>::max() ? std::numeric_limits<quint32>::max() : quint32(megabytes);
}

bool folderTakesNewFiles(const QString &folder, QString *problem)
{
    // The X characters are replaced to form an unused name, so probes running at the same time do
    // not collide.
    QTemporaryFile probe(folder + QStringLiteral("/.write-probe-XXXXXX"));
    if (probe.open())
        return true; // removed with the object
    if (problem)
        *problem = probe.errorString();
    return false;
}

bool removeFile(const QString &path)
{
    if (QFile::exists(path))
        return QFile::remove(path);
    LogRecord(LogLevel::Debug, LogCategory::Main) << "Remove file: File " << path << " doesn't exist";
    return true;
}

void removeEmptyParents(const QString &path, const QString &root)
{
    const QString top = QDir::cleanPath(root);
    // An empty root would give the prefix "/", which matches every absolute path, and the loop
    // could climb out of the intended tree.
    if (top.isEmpty() || top == QLatin1String("/"))
        return;
    // The trailing slash keeps /database from counting as below /data and ends the loop at the
    // root itself. With root /data, the path /data/a/b/f removes /data/a/b, then /data/a if that
    // is now empty, and stops at /data.
    const QString prefix = top + QLatin1Char('/');
    for (QString folder = QFileInfo(QDir::cleanPath(path)).path(); folder.startsWith(prefix);
         folder = QFileInfo(folder).path()) {
        if (!QDir().rmdir(folder))
            break; // not empty: it stays, and so does everything above it
    }
}

QStringList trustedCertificateFiles()
{
    const QDir folder(Config::dicomTlsTrustedCertsPath.value());
    // QDir matches name filters without regard to case by default, so CA.CRT is found too.
    // Symbolic links are left out.
    const QFileInfoList entries = folder.entryInfoList({ QStringLiteral("*.cer"), QStringLiteral("*.crt") },
                                                       QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    QStringList files;
    for (const QFileInfo &entry : entries)
        files.append(entry.filePath());
    return files;
}

namespace {

struct ResolvedAnswer
{
    QList<QHostAddress> addresses;
    QDeadlineTimer freshUntil;
};

// The answers kept and the resolver, under one mutex.
QMutex resolverMutex;
// An expired answer stays until the same name is looked up again or the resolver is replaced.
QHash<QString, ResolvedAnswer> resolvedAnswers;
HostNameResolver replacedResolver;

// The addresses of a host name, looked up at most once a minute per name:
// the check runs for every association and stored object. The look-up runs
// without the lock, so a slow one holds up no other name.
QList<QHostAddress> resolvedAddresses(const QString &host)
{
    HostNameResolver resolver;
    {
        QMutexLocker locker(&resolverMutex);
        const auto it = resolvedAnswers.constFind(host);
        if (it != resolvedAnswers.cend() && !it->freshUntil.hasExpired())
            return it->addresses;
        // Copied under the lock, so setHostNameResolver can replace the function while this call
        // still uses its own copy.
        resolver = replacedResolver;
    }
    const QList<QHostAddress> addresses = resolver ? resolver(host) : QHostInfo::fromName(host).addresses();
    // Two threads that miss the same name may both look it up; the later insert wins. A failed
    // look-up is kept as an empty list, so that name matches no peer for the next minute.
    QMutexLocker locker(&resolverMutex);
    resolvedAnswers.insert(host, ResolvedAnswer { addresses, QDeadlineTimer(60000) });
    return addresses;
}

} // namespace

void setHostNameResolver(HostNameResolver resolver)
{
    QMutexLocker locker(&resolverMutex);
    replacedResolver = std::move(resolver);
    resolvedAnswers.clear();
}

bool hostHasAddress(const QString &host, const QString &peerAddress)
{
    const QString configured = host.trimmed();
    const QHostAddress peer(peerAddress.trimmed());
    if (configured.isEmpty() || peer.isNull())
        return false;
    // The address is null when the text is not a literal IP address, which is how host names are
    // told apart.
    const QHostAddress literal(configured);
    if (!literal.isNull())
        return literal.isEqual(peer, QHostAddress::TolerantConversion);
    const QList<QHostAddress> addresses = resolvedAddresses(configured);
    for (const QHostAddress &candidate : addresses) {
        if (candidate.isEqual(peer, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}
