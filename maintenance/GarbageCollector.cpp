#include "maintenance/GarbageCollector.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexRemoval.h"
#include "database/PathsInFlight.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/ReencodingRecovery.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <limits>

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

} // namespace

void collectGarbage()
{
    LogRecord(LogLevel::Debug, LogCategory::ServerCore) << "Garbage Collector: delete unremoved items";
    QElapsedTimer timer;
    timer.start();

    QMap<int, QString> paths;
    if (!UnremovedPathsDAO::selectAll(&paths))
        paths.clear();
    QStringList roots;
    if (!readGarbageRoots(&roots)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << "Garbage Collector: storage devices cannot be read; pass skipped";
        return;
    }
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        // A store that recorded its file before the rows exist may be running
        // (or may have finished since the list was read, taking the record).
        const PathsInFlight::CollectorLock lock;
        bool recorded = true;
        if (lock.isInFlight(it.value()) || !UnremovedPathsDAO::exists(it.key(), &recorded) || !recorded)
            continue;
        const QFileInfo info(it.value());
        // The path with its folder resolved through links, as the roots are.
        const QString resolved
            = QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName();
        bool gone;
        if (!info.exists() && !info.isSymLink()) {
            // Gone already (a removal ended before its record went): the
            // folders it left empty go now.
            const QString root = rootOf(it.value(), roots);
            if (!root.isEmpty())
                removeEmptyParents(resolved, root);
            gone = true;
        } else if (const AsideFile aside = restoreAside(it.value());
                   aside != AsideFile::NotAside && aside != AsideFile::Garbage) {
            if (aside == AsideFile::Undecidable) {
                keepUnmatchedFile(it.key(), it.value());
                continue;
            }
            gone = aside == AsideFile::Restored;
        } else {
            // The table may name any path: only what lies below a storage
            // folder or the temporary folder is deleted. The record of any
            // other path is dropped, the path left alone.
            const QString root = rootOf(it.value(), roots);
            if (root.isEmpty()) {
                LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "Garbage Collector: " + it.value()
                        + " lies outside every storage folder and the temporary folder; left in place, its record "
                          "dropped";
                UnremovedPathsDAO::remove(it.key());
                continue;
            }
            if (info.isDir() && !info.isSymLink()) {
                gone = removeFolderBelow(it.value(), root);
            } else if (ReencodingRecovery::isBackupPath(it.value())) {
                // A compression's commit cut off: its row must name its file's
                // syntax before the backup may go. Not waiting for a busy
                // series: a removal of it may be waiting for this lock.
                const ReencodingRecovery::Outcome outcome = ReencodingRecovery::resolve(
                    ReencodingRecovery::storedPathOfBackup(it.value()), ObjectSeriesLock::Wait::No);
                if (outcome == ReencodingRecovery::Outcome::Undecidable) {
                    keepUnmatchedFile(it.key(), it.value());
                    continue;
                }
                gone = outcome == ReencodingRecovery::Outcome::Resolved;
            } else if (const RecordedFile state = checkRecordedFile(it.value(), lock); state != RecordedFile::Garbage) {
                // A record that outlived the commit of the rows that lead to
                // its file must never cost the stored object.
                if (state == RecordedFile::Indexed) {
                    LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "Garbage Collector: " + it.value()
                            + " is the file of an indexed object; left in place, its record dropped";
                    UnremovedPathsDAO::remove(it.key());
                } else if (state == RecordedFile::Undecidable) {
                    keepUnmatchedFile(it.key(), it.value());
                }
                continue;
            } else {
                gone = removeFile(it.value());
                if (gone)
                    removeEmptyParents(resolved, root); // folders a removal left empty
            }
        }
        if (gone)
            UnremovedPathsDAO::remove(it.key());
    }
    LogRecord(LogLevel::Trace, LogCategory::Main) << "Garbage Collector work time: " << timer.elapsed();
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
    exec();
}
