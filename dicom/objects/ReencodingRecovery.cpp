#include "dicom/objects/ReencodingRecovery.h"

#include "core/Logger.h"
#include "core/PausePoints.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/IncomingLocks.h"
#include "dicom/objects/StorageFiles.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace ReencodingRecovery {

namespace {

const QLatin1String kBackupSuffix(StoragePaths::kReencodingBackupSuffix);

void logResolution(int level, qint64 number, const QString &storedPath, const QString &what)
{
    LogRecord(level, number, LogCategory::ServerCore) << "Interrupted compression of " + storedPath + ": " + what;
}

// What lies under a name beside the stored file.
enum class Beside {
    Nothing,
    Leftover, // what the re-encoding left: no object row leads to it
    ObjectsOwn, // another object's stored file (a UID may end in ".bak.bak"), or the index cannot tell
    Unknown, // the index cannot be read now
};

Beside besideStoredFile(const QString &path)
{
    if (!QFileInfo::exists(path))
        return Beside::Nothing;
    switch (StoredFileOwner::find(path)) {
    case StoredFileOwner::Match::Unowned:
        return Beside::Leftover;
    case StoredFileOwner::Match::Unknown:
        return Beside::Unknown;
    case StoredFileOwner::Match::Owned:
    case StoredFileOwner::Match::Undecidable:
        break;
    }
    return Beside::ObjectsOwn;
}

} // namespace

bool isBackupPath(const QString &path)
{
    return path.size() > kBackupSuffix.size() && path.endsWith(kBackupSuffix);
}

QString storedPathOfBackup(const QString &backupPath)
{
    return backupPath.left(backupPath.size() - kBackupSuffix.size());
}

QString storedFileTransferSyntax(const QString &path)
{
    QSharedPointer<QFile> file(new QFile(path));
    if (!file->open(QIODevice::ReadOnly))
        return QString();
    DcmFileFormat fileFormat;
    OFString uid;
    if (DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength, ERM_metaOnly).bad()
        || fileFormat.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad())
        return QString();
    return QString::fromLatin1(uid.c_str()).trimmed();
}

Outcome resolve(const QString &storedPath, ObjectSeriesLock::Wait wait, qint64 logNumber)
{
    const QString backup = storedPath + kBackupSuffix;
    const QString staging = storedPath + QLatin1String(StoragePaths::kReencodingStagingSuffix);
    // The object is the one whose row leads to the stored path (none: the
    // backup is nobody's).
    QStringList owners;
    const StoredFileOwner::Match match = StoredFileOwner::find(storedPath, &owners);
    if (match == StoredFileOwner::Match::Undecidable) {
        logResolution(LogLevel::Warn, logNumber, storedPath,
                      QStringLiteral("the index cannot tell which object it belongs to; it and its backup kept"));
        return Outcome::Undecidable;
    }
    const auto leaveForLater = [&] {
        LogRecord(LogLevel::Debug, logNumber, LogCategory::ServerCore)
            << "Interrupted compression of " + storedPath + " left for later: its series is busy or cannot be read";
        return Outcome::Later;
    };
    if (match == StoredFileOwner::Match::Unknown)
        return leaveForLater();
    // The objects' store locks first, as every rewrite of a stored object
    // takes them: an overwrite places its file and writes its row under
    // them, so none lands between the look at the files below and what is
    // done with them.
    QStringList uids = owners;
    uids.removeDuplicates();
    uids.sort();
    std::vector<std::shared_ptr<KeyedLock>> storeLocks;
    for (const QString &uid : qAsConst(uids)) {
        storeLocks.push_back(wait == ObjectSeriesLock::Wait::Yes ? IncomingLocks::lockSopInstanceUid(uid)
                                                                 : IncomingLocks::tryLockSopInstanceUid(uid, 0));
        if (!storeLocks.back())
            return leaveForLater();
    }
    // A removal of the series holds this lock while it moves the files aside:
    // nothing here may put a file back under it.
    ObjectSeriesLock lock(owners, wait);
    std::vector<std::unique_ptr<DicomObject>> objects;
    if (!lock.isHeld() || !lock.readObjects(&objects))
        return leaveForLater();
    // Either name may be another object's stored path: that file is no
    // leftover and stays as it is.
    const Beside stagingFile = besideStoredFile(staging);
    const Beside backupFile = besideStoredFile(backup);
    if (stagingFile == Beside::Unknown || backupFile == Beside::Unknown)
        return leaveForLater();
    for (const QString &name : { staging, backup }) {
        if ((name == staging ? stagingFile : backupFile) == Beside::ObjectsOwn) {
            logResolution(LogLevel::Info, logNumber, storedPath,
                          name + QStringLiteral(" is another object's stored file (or may be); left as it is"));
        }
    }
    // The staging copy is never the only one: the original is at one of the
    // two names, the new file in the temporary folder.
    if (stagingFile == Beside::Leftover && !QFile::remove(staging)) {
        logResolution(LogLevel::Warn, logNumber, storedPath, QStringLiteral("the staging copy cannot be removed"));
        return Outcome::Unknown;
    }
    if (backupFile != Beside::Leftover)
        return Outcome::Resolved;

    const auto row = std::find_if(objects.cbegin(), objects.cend(), [&storedPath](const auto &object) {
        return StoredFileOwner::leadsTo(*object, storedPath);
    });
    QString kept;
    int level = LogLevel::Info;
    bool removeBackup = true;
    if (row == objects.cend()) {
        kept = QStringLiteral("no object row leads to it any longer; its backup removed");
    } else if (!QFileInfo::exists(storedPath)) {
        // The original was renamed to the backup (no hard links) and the new
        // file never came.
        removeBackup = false;
        kept = QStringLiteral("the original put back");
    } else if (StorageFiles::isSameFile(storedPath, backup)) {
        kept = QStringLiteral("the original was still in place; its second name removed");
    } else {
        // The new file is in place and the row names it: only the removal of
        // the backup was left. Otherwise the row was never updated, and the
        // original goes back under the row that names it.
        const QString rowSyntax = (*row)->transferSyntaxUid.trimmed();
        const QString storedSyntax = storedFileTransferSyntax(storedPath);
        removeBackup = !storedSyntax.isEmpty() && storedSyntax == rowSyntax;
        if (removeBackup) {
            kept = QStringLiteral("the compressed file kept, as its row names it; its backup removed");
        } else if (storedFileTransferSyntax(backup) == rowSyntax) {
            kept = QStringLiteral("the original put back, as its row names it");
        } else {
            level = LogLevel::Warn;
            kept = QStringLiteral("neither file is in the syntax its row names (%1); the original put back")
                       .arg(rowSyntax);
        }
    }
    PausePoints::pass("ReencodingRecovery: looked");
    const bool done = removeBackup ? QFile::remove(backup) : StorageFiles::putBack(backup, storedPath);
    if (!done) {
        logResolution(LogLevel::Warn, logNumber, storedPath, QStringLiteral("the backup cannot be dealt with: ") + kept);
        return Outcome::Unknown;
    }
    logResolution(level, logNumber, storedPath, kept);
    return Outcome::Resolved;
}

} // namespace ReencodingRecovery
