#pragma once

#include "database/AETitle.h"

#include <QHash>
#include <QHostInfo>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

// The configured application entities of AE_TITLES held in memory, by type,
// with the IPv4 addresses their host names resolve to, so that the DICOM
// services and the administration interface find them without a query.
// Records are never changed in place: a writer copies an entry, writes the
// row and reloads the cache, and a record found before a reload stays valid
// for its holder. Every member is safe to call from any thread.
class AETitlesCache : public QObject
{
    Q_OBJECT

public:
    // The process-wide cache, created on first use; it moves to the
    // application's thread, where host look-ups are answered.
    static AETitlesCache &instance();

    // Refills both lists from the database and starts resolving the host
    // names anew (the answers arrive later, on the application's thread).
    void reload();

    QList<AETitlePtr> dicomTitleList() const;
    QList<AETitlePtr> wadoTitleList() const;

    // The first DICOM entry with the AE title (exact comparison).
    AETitlePtr findByTitle(const QString &aeTitle) const;
    // The first DICOM entry with the AE title whose address, resolved when
    // its host name has resolved, equals the address (exact comparisons).
    AETitlePtr findByTitleAndAddress(const QString &aeTitle, const QString &address) const;
    // The first DICOMweb entry for which the predicate holds.
    AETitlePtr findIf(const std::function<bool(const AETitlePtr &)> &predicate) const;
    // The entry with the database id, DICOM entries first.
    AETitlePtr findById(int id) const;

    // The address an entry is matched by: its resolved IPv4 address, else
    // its configured text.
    QString effectiveAddress(const AETitle &aeTitle) const;

public slots:
    // Receives the answer of one host look-up.
    void hashResolvedAddress(const QHostInfo &answer);

private:
    AETitlesCache();
    static void loadFromDatabase(int type, QList<AETitlePtr> *list);
    void resolveHosts();
    QString effectiveAddressLocked(const AETitle &aeTitle) const;

    QList<AETitlePtr> dicomTitles;
    QList<AETitlePtr> wadoTitles;
    QHash<QString, QString> resolvedAddresses;
    mutable QMutex mutex;
};
