/*
 * Keeps the path of each awaited object's received file by UID, in one process-wide multi-map. An
 * entry starts with an empty path, the mark setFilePath looks for, and takeFilePath removes one
 * entry per call, so each expect needs a take of its own. Every access to the entries locks for
 * that single call only: two calls in a row are not atomic.
 */
#include "dicom/objects/RegionalRetrieveRegistry.h"

RegionalRetrieveRegistry &RegionalRetrieveRegistry::instance()
{
    // Built on the first call; C++ guarantees that concurrent first calls construct it once.
    static RegionalRetrieveRegistry registry;
    return registry;
}

void RegionalRetrieveRegistry::expect(const QString &sopInstanceUid)
{
    QWriteLocker locker(&lock);
    // A multi-hash insert adds and does not replace: two expects of one UID make count return 2.
    entries.insert(sopInstanceUid, QString());
}

bool RegionalRetrieveRegistry::contains(const QString &sopInstanceUid) const
{
    QReadLocker locker(&lock);
    return entries.contains(sopInstanceUid);
}

QString RegionalRetrieveRegistry::filePath(const QString &sopInstanceUid) const
{
    QReadLocker locker(&lock);
    return entries.value(sopInstanceUid);
}

int RegionalRetrieveRegistry::setFilePath(const QString &sopInstanceUid, const QString &filePath)
{
    QWriteLocker locker(&lock);
    int set = 0;
    for (auto it = entries.find(sopInstanceUid); it != entries.end() && it.key() == sopInstanceUid; ++it) {
        if (it.value().isEmpty()) {
            it.value() = filePath;
            ++set;
        }
    }
    return set;
}

QString RegionalRetrieveRegistry::takeFilePath(const QString &sopInstanceUid, bool *stillNamed)
{
    QWriteLocker locker(&lock);
    QString path;
    auto it = entries.find(sopInstanceUid);
    if (it != entries.end()) {
        path = it.value();
        entries.erase(it);
    }
    // With two entries holding the same path, the first take reports true and the second false. An
    // empty path names no file, so it skips the search.
    bool named = false;
    for (it = entries.find(sopInstanceUid); !path.isEmpty() && it != entries.end() && it.key() == sopInstanceUid; ++it)
        named = named || it.value() == path;
    if (stillNamed)
        *stillNamed = named;
    return path;
}

int RegionalRetrieveRegistry::count(const QString &sopInstanceUid) const
{
    QReadLocker locker(&lock);
    return entries.count(sopInstanceUid);
}
