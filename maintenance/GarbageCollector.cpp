#include "maintenance/GarbageCollector.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/GoneFileRecords.h"
#include "database/IndexRemoval.h"
#include "database/PathsInFlight.h"
#include "database/RecordsLeftForLater.h"
#include "database/StoragePaths.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/ReencodingRecovery.h"
#include "dicom/objects/ReplacedFileRecovery.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <limits>

#include <sys/xattr.h>

namespace {

// The folders under which the collector may delete: every storage device's
// path and the temporary folder, resolved through links.
// False when the storage devices could not be read.
bool readGarbageRoots(QStringList *roots)
{
    QList<DicomStorageDevicePtr> devices;
    if (!DicomStorageDevicesDAO::selectAll(&devices))
        return false;
    QStringList paths { Config::storageDcmTemporaryFolder.value() };
    for (const DicomStorageDevicePtr &device : qAsConst(devices))
        paths.append(device->path);
    for (const QString &path : qAsConst(paths)) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && canonical != QLatin1String("/"))
            roots->append(canonical);
    }
    return true;
}

// The root the path lies strictly below (its parent folder resolved through
// links, so that no link leads out of it); empty when it is under none.
QString rootOf(const QString &path, const QStringList &roots)
{
    const QFileInfo info(path);
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty() || info.fileName().isEmpty() || info.fileName() == QLatin1String("..")
        || info.fileName() == QLatin1String("."))
        return QString();
    for (const QString &root : roots) {
        if (parent == root || parent.startsWith(root + QLatin1Char('/')))
            return root;
    }
    return QString();
}

// Removes the empty folder and then each parent it leaves empty, never the root.
bool removeFolderBelow(const QString &folder, const QString &root)
{
    QString current = QFileInfo(QFileInfo(folder).absolutePath()).canonicalFilePath() + QLatin1Char('/')
        + QFileInfo(folder).fileName();
    if (!QDir().rmdir(current))
        return false;
    removeEmptyParents(current, root);
    return true;
}

// A file whose object the index cannot tell (StoredFileOwner) is never
// deleted; its record goes, so that it is neither tried nor logged again at
// every pass.
void keepUnmatchedFile(int id, const QString &path)
{
    LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "Garbage Collector: " + path
            + " cannot be matched to an object through the index; left in place, its record dropped";
    UnremovedPathsDAO::remove(id);
}

// A copy that the placement of the record made beside its place, from a
// file system other than the storage's, and that a crash left before it
// was renamed to the place: the record's store is over, so it is never
// needed (unless an object row leads to it: a UID may be anything).
void removeStagedCopy(int id, const QString &path, const QStringList &roots, const PathsInFlight::CollectorLock &lock)
{
    const QString staged = StoragePaths::incomingCopy(path, id);
    if (!QFileInfo::exists(staged) || rootOf(staged, roots).isEmpty()
        || checkRecordedFile(staged, lock) != RecordedFile::Garbage)
        return;
    if (removeFile(staged)) {
        LogRecord(LogLevel::Info, LogCategory::ServerCore)
            << "Garbage Collector: " + staged + " removed (the copy of an interrupted store, never placed)";
    }
}

// What became of one record.
enum class RecordOutcome {
    Done, // dealt with: its row went (or goes with this outcome)
    Kept, // left with its row for a later pass
    Soon, // left because its series was busy or the index could not be read: tried again soon
};

// Deals with the record (id, path); roots: readGarbageRoots.
RecordOutcome collectRecord(int id, const QString &path, const QStringList &roots)
{
    // A store that recorded its file before the rows exist may be running
    // (or may have finished since the list was read, taking the record).
    const PathsInFlight::CollectorLock lock;
    bool recorded = true;
    if (lock.isInFlight(path) || !UnremovedPathsDAO::exists(id, &recorded))
        return RecordOutcome::Kept;
    if (!recorded)
        return RecordOutcome::Done;
    removeStagedCopy(id, path, roots, lock);
    const QFileInfo info(path);
    // The path with its folder resolved through links, as the roots are.
    const QString resolved = QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName();
    bool gone = false;
    if (ReplacedFileRecovery::isInterruptedReplacement(id, path) && !rootOf(path, roots).isEmpty()) {
        // An overwrite cut off before its rows committed: the original comes
        // back from its second name, whether or not a file is at its place
        // (not while a removal holds the series: tried again soon).
        switch (ReplacedFileRecovery::resolve(id, path, ObjectSeriesLock::Wait::No)) {
        case ReplacedFileRecovery::Outcome::Resolved:
            gone = true;
            break;
        case ReplacedFileRecovery::Outcome::Unowned:
            // No row leads to the stored path: what was placed there is garbage too.
            gone = removeFile(path);
            if (gone)
                removeEmptyParents(resolved, rootOf(path, roots));
            break;
        case ReplacedFileRecovery::Outcome::Later:
            return RecordOutcome::Soon;
        case ReplacedFileRecovery::Outcome::Unknown:
            return RecordOutcome::Kept;
        case ReplacedFileRecovery::Outcome::Undecidable:
            keepUnmatchedFile(id, path);
            return RecordOutcome::Done;
        }
    } else if (!info.exists() && !info.isSymLink()) {
        // Gone already (a removal ended before its record went): the
        // folders it left empty go now.
        const QString root = rootOf(path, roots);
        if (!root.isEmpty())
            removeEmptyParents(resolved, root);
        gone = true;
    } else if (const AsideFile aside = restoreAside(path, lock);
               aside != AsideFile::NotAside && aside != AsideFile::Garbage) {
        if (aside == AsideFile::Undecidable) {
            keepUnmatchedFile(id, path);
            return RecordOutcome::Done;
        }
        if (aside == AsideFile::Later)
            return RecordOutcome::Soon;
        gone = aside == AsideFile::Restored;
    } else {
        // The table may name any path: only what lies below a storage
        // folder or the temporary folder is deleted. The record of any
        // other path is dropped, the path left alone.
        const QString root = rootOf(path, roots);
        if (root.isEmpty()) {
            LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "Garbage Collector: " + path
                    + " lies outside every storage folder and the temporary folder; left in place, its record "
                      "dropped";
            UnremovedPathsDAO::remove(id);
            return RecordOutcome::Done;
        }
        if (info.isDir() && !info.isSymLink()) {
            gone = removeFolderBelow(path, root);
        } else {
            // A record that outlived the commit of the rows that lead to its
            // file must never cost the stored object; nor may a name that a
            // compression's backup would have, when it is an object's own
            // stored path (a UID may end in ".bak.bak").
            const RecordedFile state = checkRecordedFile(path, lock);
            if (state == RecordedFile::Indexed) {
                LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "Garbage Collector: " + path
                        + " is the file of an indexed object; left in place, its record dropped";
                UnremovedPathsDAO::remove(id);
                return RecordOutcome::Done;
            }
            if (state == RecordedFile::InFlight)
                return RecordOutcome::Kept;
            if (state == RecordedFile::Unknown)
                return RecordOutcome::Soon;
            if (ReencodingRecovery::isBackupPath(path)) {
                // A compression's commit cut off: its row must name its
                // file's syntax before the backup may go. Not waiting for a
                // busy series: a removal of it may be waiting for this lock.
                const ReencodingRecovery::Outcome outcome = ReencodingRecovery::resolve(
                    ReencodingRecovery::storedPathOfBackup(path), ObjectSeriesLock::Wait::No);
                if (outcome == ReencodingRecovery::Outcome::Undecidable || state == RecordedFile::Undecidable) {
                    keepUnmatchedFile(id, path);
                    return RecordOutcome::Done;
                }
                if (outcome == ReencodingRecovery::Outcome::Later)
                    return RecordOutcome::Soon;
                gone = outcome == ReencodingRecovery::Outcome::Resolved;
            } else if (state == RecordedFile::Undecidable) {
                keepUnmatchedFile(id, path);
                return RecordOutcome::Done;
            } else {
                gone = removeFile(path);
                if (gone)
                    removeEmptyParents(resolved, root); // folders a removal left empty
            }
        }
    }
    if (!gone)
        return RecordOutcome::Kept;
    UnremovedPathsDAO::remove(id);
    return RecordOutcome::Done;
}

// One pass at a time over the records (RecordsLeftForLater keeps those
// left for the short retry).
QMutex &passMutex()
{
    static QMutex pass;
    return pass;
}

// Deals with the records of the table that are in wanted (all when null);
// those left for a soon retry are remembered.
void collectRecords(const QSet<int> *wanted)
{
    QMap<int, QString> paths;
    if (!UnremovedPathsDAO::selectAll(&paths))
        paths.clear();
    QStringList roots;
    if (!readGarbageRoots(&roots)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << "Garbage Collector: storage devices cannot be read; pass skipped";
        if (wanted)
            RecordsLeftForLater::add(*wanted);
        return;
    }
    QSet<int> soon;
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        if (wanted && !wanted->contains(it.key()))
            continue;
        if (collectRecord(it.key(), it.value(), roots) == RecordOutcome::Soon)
            soon.insert(it.key());
    }
    RecordsLeftForLater::add(soon);
}

// Whether the device folder bears the mark that no copy of an earlier
// version's overwrite is left in it (an extended attribute: no file of its
// own in the storage). Where the file system keeps none, the folder is
// looked through at every start.
const char *const kNoUnrecordedCopiesMark = "user.quarvela.no-unrecorded-replaced-files";

bool isMarkedClean(const QString &device)
{
    char value = 0;
    return ::getxattr(QFile::encodeName(device).constData(), kNoUnrecordedCopiesMark, &value, 1) == 1;
}

void markClean(const QString &device)
{
    ::setxattr(QFile::encodeName(device).constData(), kNoUnrecordedCopiesMark, "1", 1, 0);
}

std::atomic<bool> unrecordedCopiesWalkStopped { false };

// Looks through the device for copies that earlier versions' overwrites
// left without a record; true when none is left.
bool resolveUnrecordedCopiesOf(const QString &device)
{
    bool clean = true;
    QDirIterator files(device, { QStringLiteral(".replaced-*") }, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        if (unrecordedCopiesWalkStopped)
            return false;
        const QString path = files.next();
        if (!StoragePaths::isUnrecordedReplacedFileName(files.fileName()))
            continue;
        const PathsInFlight::CollectorLock lock;
        const ReplacedFileRecovery::Outcome outcome
            = ReplacedFileRecovery::resolveUnrecorded(path, lock, ObjectSeriesLock::Wait::No);
        if (outcome == ReplacedFileRecovery::Outcome::Resolved) {
            removeEmptyParents(path, device);
        } else {
            clean = false;
        }
    }
    return clean;
}

} // namespace

void resolveInterruptedReplacements()
{
    QMap<int, QString> paths;
    if (!UnremovedPathsDAO::selectAll(&paths)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << "Garbage Collector: interrupted overwrites cannot be looked for; left to the garbage pass";
        return;
    }
    QSet<int> interrupted;
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        if (ReplacedFileRecovery::isInterruptedReplacement(it.key(), it.value()))
            interrupted.insert(it.key());
    }
    if (interrupted.isEmpty())
        return;
    QMutexLocker pass(&passMutex());
    collectRecords(&interrupted);
}

void resolveUnrecordedReplacedFiles()
{
    QList<DicomStorageDevicePtr> devices;
    if (!DicomStorageDevicesDAO::selectAll(&devices))
        return;
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        const QString folder = QFileInfo(device->path).canonicalFilePath();
        if (folder.isEmpty() || folder == QLatin1String("/") || isMarkedClean(folder))
            continue;
        if (resolveUnrecordedCopiesOf(folder))
            markClean(folder);
    }
}

void stopResolvingUnrecordedReplacedFiles()
{
    unrecordedCopiesWalkStopped = true;
}

void collectGarbage()
{
    LogRecord(LogLevel::Debug, LogCategory::ServerCore) << "Garbage Collector: delete unremoved items";
    QElapsedTimer timer;
    timer.start();
    GoneFileRecords::flush(); // not each of them looked at below
    // One pass at a time: a periodic pass that comes while the one of the
    // start-up still runs (a long table) leaves the table to it.
    if (!passMutex().tryLock()) {
        LogRecord(LogLevel::Debug, LogCategory::ServerCore) << "Garbage Collector: a pass is under way already";
        return;
    }
    collectRecords(nullptr);
    passMutex().unlock();
    LogRecord(LogLevel::Trace, LogCategory::Main) << "Garbage Collector work time: " << timer.elapsed();
}

bool retryLeftForLater()
{
    // A pass under way (the one at start-up) deals with them itself.
    if (!passMutex().tryLock())
        return true;
    const QSet<int> ids = RecordsLeftForLater::take();
    if (!ids.isEmpty()) {
        LogRecord(LogLevel::Debug, LogCategory::ServerCore)
            << "Garbage Collector: " << ids.size() << " records left for later tried again";
        collectRecords(&ids);
    }
    passMutex().unlock();
    return !RecordsLeftForLater::isEmpty();
}

int GarbageCollectorThread::intervalMs(int minutes)
{
    const qint64 maxMinutes = std::numeric_limits<int>::max() / 60000;
    return int(qBound<qint64>(1, minutes, maxMinutes) * 60000);
}

void GarbageCollectorThread::run()
{
    QTimer timer;
    // The thread object lives on the application thread: passes run there.
    connect(&timer, &QTimer::timeout, this, [] { collectGarbage(); });
    timer.start(intervalMs(Config::storageGarbageCollectorStartFrequency.value()));
    // Records left for later (their series busy, at start-up under the
    // index refresh or a removal; an aside copy of a removal that failed)
    // are tried again soon, not at the next pass.
    QTimer retry;
    connect(&retry, &QTimer::timeout, this, [] { retryLeftForLater(); });
    retry.start(retryIntervalMs);
    // The records of overwrites' second names, once those are gone.
    QTimer goneFiles;
    connect(&goneFiles, &QTimer::timeout, this, [] { GoneFileRecords::flush(); });
    goneFiles.start(kGoneFileRecordsIntervalMs);
    exec();
}
