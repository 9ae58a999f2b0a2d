/*
 * Settles what an interrupted overwrite left on disk, letting the object's index row decide which
 * of two files stays. resolve finds the owner of a stored path through the index, while
 * resolveUnrecorded has only a copy and finds the object by the UID inside it. Once an object is
 * known, both take its series lock, read the row under it and hold the lock until the files are
 * dealt with. An index or lock that is not available ends in Later with the files untouched, and a
 * failed file operation ends in Unknown.
 */
#include "dicom/objects/ReplacedFileRecovery.h"

#include "core/Logger.h"
#include "database/DicomObjectsDAO.h"
#include "database/SearchConditions.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/StorageFiles.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <QFile>
#include <QFileInfo>
#include <QSharedPointer>

#include <algorithm>
#include <memory>
#include <vector>

namespace ReplacedFileRecovery {

namespace {

void logResolution(int level, const QString &storedPath, const QString &what)
{
    LogRecord(level, LogCategory::ServerCore) << "Interrupted overwrite of " + storedPath + ": " + what;
}

Outcome leaveForLater(const QString &path)
{
    LogRecord(LogLevel::Debug, LogCategory::ServerCore)
        << "Interrupted overwrite " + path + " left for later: its series is busy or cannot be read";
    return Outcome::Later;
}

// The object row that leads to the stored path, read under the lock of its
// series. *row null: none leads there (any longer).
Outcome lockedRow(ObjectSeriesLock &lock, const QString &storedPath, std::unique_ptr<DicomObject> *row)
{
    // The owner was looked up before the lock was taken, so the rows are read again here: the
    // object may have been removed or moved in between.
    std::vector<std::unique_ptr<DicomObject>> objects;
    if (!lock.isHeld() || !lock.readObjects(&objects))
        return leaveForLater(storedPath);
    const auto found = std::find_if(objects.begin(), objects.end(), [&storedPath](const auto &object) {
        return StoredFileOwner::leadsTo(*object, storedPath);
    });
    if (found != objects.end())
        *row = std::move(*found);
    // Resolved says only that the rows could be read. The caller must still test the row for null.
    return Outcome::Resolved;
}

// The values a store writes into an object's row, read from a file; null
// when it cannot be read as a DICOM object.
std::unique_ptr<DicomObject> rowValuesOf(const QString &path)
{
    QSharedPointer<QFile> file(new QFile(path));
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    DcmFileFormat fileFormat;
    if (DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength).bad()
        || !fileFormat.getDataset())
        return nullptr;
    std::unique_ptr<DicomObject> object(createDicomObject(readObjectFields(*fileFormat.getDataset()), nullptr));
    OFString syntax;
    // The transfer syntax normally stands in the file's meta header and not in its data set.
    // Without this fallback the value would stay empty and describes would reject a file whose row
    // names a syntax.
    if (object->transferSyntaxUid.isEmpty() && fileFormat.getMetaInfo()
        && fileFormat.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax).good())
        object->transferSyntaxUid = QString::fromLatin1(syntax.c_str()).trimmed();
    // A file without a SOP Instance UID cannot be matched to a row, so it counts as unreadable.
    return object->sopInstanceUid.isEmpty() ? nullptr : std::move(object);
}

// Compares header values only, not pixel data, so two different files can both match one row. A
// null file, one that could not be read, never matches.
bool describes(const DicomObject &row, const DicomObject *file)
{
    return file && file->sopInstanceUid == row.sopInstanceUid && file->sopClassUid == row.sopClassUid
        && file->transferSyntaxUid == row.transferSyntaxUid.trimmed() && file->date == row.date
        && file->time == row.time && file->number == row.number && file->rows == row.rows
        && file->columns == row.columns && file->bitsAllocated == row.bitsAllocated
        && file->numberOfFrames == row.numberOfFrames;
}

bool removeCopy(const QString &path, const QString &storedPath, int level, const QString &why)
{
    // A failed remove counts as success when the file is gone anyway, so a repeated pass does not
    // get stuck on it. The level given applies to the success message; a failure is logged as a
    // warning.
    if (!QFile::remove(path) && QFileInfo::exists(path)) {
        logResolution(LogLevel::Warn, storedPath, path + QStringLiteral(" cannot be removed"));
        return false;
    }
    logResolution(level, storedPath, path + QStringLiteral(" removed: ") + why);
    return true;
}

} // namespace

bool isInterruptedReplacement(int recordId, const QString &storedPath)
{
    // The second name is derived from the record's number, so without a valid number there is no
    // name to look for.
    return recordId > 0 && QFileInfo::exists(StoragePaths::replacedFileBackup(storedPath, recordId));
}

Outcome resolve(int recordId, const QString &storedPath, ObjectSeriesLock::Wait wait)
{
    const QString backup = StoragePaths::replacedFileBackup(storedPath, recordId);
    QStringList owners;
    // This lookup runs before any lock because its result, the owning UIDs, is what selects the
    // series to lock.
    switch (StoredFileOwner::find(storedPath, &owners)) {
    case StoredFileOwner::Match::Unknown:
        return leaveForLater(storedPath);
    case StoredFileOwner::Match::Undecidable:
        logResolution(LogLevel::Warn, storedPath,
                      QStringLiteral("the index cannot tell which object it belongs to; it and ") + backup
                          + QStringLiteral(" kept"));
        return Outcome::Undecidable;
    case StoredFileOwner::Match::Unowned:
        // With no owners the lock is skipped and the row stays null, which leads to the removal of
        // the backup below.
        owners.clear();
        break;
    case StoredFileOwner::Match::Owned:
        break;
    }
    std::unique_ptr<DicomObject> row;
    // Declared outside the block so that the lock lives until the function returns and covers the
    // file operations below.
    std::unique_ptr<ObjectSeriesLock> lock;
    if (!owners.isEmpty()) {
        // A removal of the series holds this lock while it moves the files
        // aside: nothing here may put a file back under it.
        lock = std::make_unique<ObjectSeriesLock>(owners, wait);
        if (lockedRow(*lock, storedPath, &row) != Outcome::Resolved)
            return Outcome::Later;
    }
    // The row is null when the index named no owner, and also when the row had gone by the time
    // the lock was held. Only the backup is removed here; the file at the stored path is left to
    // the caller, who learns from Unowned that no row leads to it.
    if (!row) {
        // The object was never indexed at this place, or is removed: the
        // file it replaced is nobody's either.
        return removeCopy(backup, storedPath, LogLevel::Info, QStringLiteral("no object row leads to its place"))
            ? Outcome::Unowned
            : Outcome::Unknown;
    }
    // Two names for one file mean that the overwrite stopped before the new file took the place.
    // Dropping the second name then loses no data, because the content stays reachable under the
    // stored path.
    if (StorageFiles::isSameFile(backup, storedPath)) {
        return removeCopy(backup, storedPath, LogLevel::Info,
                          QStringLiteral("the original was still in place; its second name removed"))
            ? Outcome::Resolved
            : Outcome::Unknown;
    }
    // The rows of the new file never committed: its row still describes the
    // original, which goes back.
    if (!StorageFiles::putBack(backup, storedPath)) {
        logResolution(LogLevel::Warn, storedPath, QStringLiteral("the original cannot be put back from ") + backup);
        return Outcome::Unknown;
    }
    logResolution(LogLevel::Info, storedPath,
                  QStringLiteral("the original put back, as its row describes it (the new file was never indexed)"));
    return Outcome::Resolved;
}

Outcome resolveUnrecorded(const QString &path, const PathsInFlight::CollectorLock &collectorLock,
                          ObjectSeriesLock::Wait wait)
{
    // The copy is read before the lock is taken, since the UID in it decides which series to lock.
    const std::unique_ptr<DicomObject> copy = rowValuesOf(path);
    if (!copy)
        return removeCopy(path, path, LogLevel::Info, QStringLiteral("it is no whole DICOM object")) ? Outcome::Resolved
                                                                                                     : Outcome::Unknown;
    ObjectSeriesLock lock({ copy->sopInstanceUid }, wait);
    std::vector<std::unique_ptr<DicomObject>> objects;
    if (!lock.isHeld() || !lock.readObjects(&objects))
        return leaveForLater(path);
    if (objects.empty())
        return removeCopy(path, path, LogLevel::Info, QStringLiteral("its object is not indexed")) ? Outcome::Resolved
                                                                                                   : Outcome::Unknown;
    const DicomObject &row = *objects.front();
    const QString storedPath = row.filePath();
    // While a store is placing a file there, the file and the row may disagree for a moment, so a
    // comparison now could pick the wrong one. The question can only be asked here because the
    // stored path comes from the row.
    if (collectorLock.isInFlight(storedPath))
        return Outcome::Later;
    // With nothing at the stored path, the copy goes there without being compared to the row
    // beyond its UID. The move must not replace anything, in case a file has appeared there since
    // the check.
    if (!QFileInfo::exists(storedPath)) {
        if (!StorageFiles::makeFolder(QFileInfo(storedPath).absolutePath())
            || !StorageFiles::moveWithoutReplacing(path, storedPath)) {
            logResolution(LogLevel::Warn, storedPath, QStringLiteral("the copy cannot be put back from ") + path);
            return Outcome::Unknown;
        }
        StorageFiles::syncPath(QFileInfo(storedPath).absolutePath());
        logResolution(LogLevel::Info, storedPath, QStringLiteral("its file was missing; put back from ") + path);
        return Outcome::Resolved;
    }
    // The stored file is judged first, so it wins when both files match the row. The cheap
    // same-file test also spares reading it again when the copy is just another name for it.
    if (StorageFiles::isSameFile(path, storedPath) || describes(row, rowValuesOf(storedPath).get()))
        return removeCopy(path, storedPath, LogLevel::Info,
                          QStringLiteral("the stored file is the one its row describes"))
            ? Outcome::Resolved
            : Outcome::Unknown;
    // From here on the stored file is known not to match the row, so a matching copy beside it is
    // taken for the original.
    if (describes(row, copy.get()) && QFileInfo(path).absolutePath() == QFileInfo(storedPath).absolutePath()) {
        if (!StorageFiles::putBack(path, storedPath)) {
            logResolution(LogLevel::Warn, storedPath, QStringLiteral("the original cannot be put back from ") + path);
            return Outcome::Unknown;
        }
        logResolution(LogLevel::Info, storedPath,
                      QStringLiteral("the original put back from ") + path
                          + QStringLiteral(", as its row describes it (the new file was never indexed)"));
        return Outcome::Resolved;
    }
    // Logged as a warning, unlike the other removals, because the file that stays is not the one
    // its row describes.
    return removeCopy(path, storedPath, LogLevel::Warn,
                      QStringLiteral("neither it nor the stored file is what the row describes; the stored file kept"))
        ? Outcome::Resolved
        : Outcome::Unknown;
}

} // namespace ReplacedFileRecovery
