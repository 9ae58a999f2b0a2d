/*
 * Holds the configured AE titles in memory, one list for DICOM and one for DICOMweb, with the IPv4
 * addresses found for their hosts. reload refills the lists and starts host look-ups, whose
 * answers come later through hashResolvedAddress; until then effectiveAddress gives the configured
 * text. One mutex guards both lists and the addresses.
 */
#include "dicom/net/AETitlesCache.h"

#include "core/Logger.h"
#include "database/AETitleDAO.h"

#include <QCoreApplication>
#include <QHostAddress>

AETitlesCache &AETitlesCache::instance()
{
    // Never destroyed: connection threads may look entries up while the
    // process ends.
    static AETitlesCache *const cache = [] {
        auto *created = new AETitlesCache;
        // QHostInfo delivers its answers in the thread this object lives in, which needs a running
        // event loop. A worker thread that happened to ask first might have none, so the
        // application's thread takes that role.
        if (QCoreApplication *application = QCoreApplication::instance())
            created->moveToThread(application->thread());
        return created;
    }();
    return *cache;
}

AETitlesCache::AETitlesCache() = default;

void AETitlesCache::reload()
{
    // Held to the end, so that no reader sees half-filled lists. An answer that arrives meanwhile
    // waits for the mutex in hashResolvedAddress.
    QMutexLocker locker(&mutex);
    dicomTitles.clear();
    wadoTitles.clear();
    resolvedAddresses = QHash<QString, QString>();
    loadFromDatabase(AETitle::Dicom, &dicomTitles);
    loadFromDatabase(AETitle::DicomWeb, &wadoTitles);
    resolveHosts();
}

void AETitlesCache::loadFromDatabase(int type, QList<AETitlePtr> *list)
{
    QList<AETitlePtr> loaded;
    if (!AETitleDAO::selectAETitles(&loaded, type)) {
        LogRecord(LogLevel::Error, LogCategory::DicomCore) << "AETitlesCache: Can't get AE Titles from database.";
    }
    list->append(loaded);
}

void AETitlesCache::resolveHosts()
{
    for (const QList<AETitlePtr> *list : { &dicomTitles, &wadoTitles }) {
        for (const AETitlePtr &aeTitle : *list)
            QHostInfo::lookupHost(aeTitle->ip, this, SLOT(hashResolvedAddress(QHostInfo)));
    }
}

void AETitlesCache::hashResolvedAddress(const QHostInfo &answer)
{
    const QList<QHostAddress> addresses = answer.addresses();
    for (const QHostAddress &address : addresses) {
        // The first IPv4 address wins. A failed look-up or a host with IPv6 only stores nothing,
        // so the configured text stays in use.
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            QMutexLocker locker(&mutex);
            resolvedAddresses.insert(answer.hostName(), address.toString());
            return;
        }
    }
}

QList<AETitlePtr> AETitlesCache::dicomTitleList() const
{
    QMutexLocker locker(&mutex);
    return dicomTitles;
}

QList<AETitlePtr> AETitlesCache::wadoTitleList() const
{
    QMutexLocker locker(&mutex);
    return wadoTitles;
}

AETitlePtr AETitlesCache::findByTitle(const QString &aeTitle) const
{
    const QList<AETitlePtr> titles = dicomTitleList();
    for (const AETitlePtr &entry : titles) {
        if (entry->aeTitle == aeTitle)
            return entry;
    }
    return {};
}

AETitlePtr AETitlesCache::findByTitleAndAddress(const QString &aeTitle, const QString &address) const
{
    // Held for the whole search, which needs list and addresses together; hence the Locked
    // variant, as effectiveAddress would lock again. Addresses are compared as text.
    QMutexLocker locker(&mutex);
    for (const AETitlePtr &entry : qAsConst(dicomTitles)) {
        if (entry->aeTitle == aeTitle && effectiveAddressLocked(*entry) == address)
            return entry;
    }
    return {};
}

AETitlePtr AETitlesCache::findIf(const std::function<bool(const AETitlePtr &)> &predicate) const
{
    // The predicate runs on a copy of the list with the mutex released, so it may call the cache
    // itself. Only DICOMweb entries are searched.
    const QList<AETitlePtr> titles = wadoTitleList();
    for (const AETitlePtr &entry : titles) {
        if (predicate(entry))
            return entry;
    }
    return {};
}

AETitlePtr AETitlesCache::findById(int id) const
{
    QMutexLocker locker(&mutex);
    for (const QList<AETitlePtr> *list : { &dicomTitles, &wadoTitles }) {
        for (const AETitlePtr &entry : *list) {
            if (entry->id == id)
                return entry;
        }
    }
    return {};
}

QString AETitlesCache::effectiveAddress(const AETitle &aeTitle) const
{
    QMutexLocker locker(&mutex);
    return effectiveAddressLocked(aeTitle);
}

// The caller must hold the mutex.
QString AETitlesCache::effectiveAddressLocked(const AETitle &aeTitle) const
{
    const QString resolved = resolvedAddresses.value(aeTitle.ip);
    return resolved.isEmpty() ? aeTitle.ip : resolved;
}
