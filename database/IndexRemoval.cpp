#include "database/IndexRemoval.h"

#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DaoSupport.h"
#include "database/DatabaseErrors.h"
#include "database/DatabaseSettings.h"
#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexGeneration.h"
#include "database/ObjectSeriesLock.h"
#include "database/PathsInFlight.h"
#include "database/RecordsLeftForLater.h"
#include "database/SqlTransaction.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "database/UnremovedPathsDAO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <functional>

namespace {

const QString kFailure = QStringLiteral("IndexRemoval: Error during removing stored objects");

void logFailure(const QString &what)
{
    LogRecord(LogLevel::Warn, LogCategory::Storage) << kFailure + ": " + what;
}

bool run(SqlConnection &connection, const QString &statement, const QVariantMap &values)
{
    connection.prepare(statement);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        connection.bindValue(it.key(), it.value());
    return DaoSupport::execOrLog(connection, kFailure, SqlConnection::Retry::Never);
}

// The first column of the first row; -1 when no row came back.
int firstId(SqlConnection &connection)
{
    return connection.query().next() ? connection.query().value(0).toInt() : -1;
}

// A file moved out of its place, or left where it is when it cannot be moved.
struct MovedFile
{
    QString original;
    QString onDisk;
};

// Whether a file found under a leftover name beside a stored one may go as
// such: only when the index shows that no object row leads to it (the name
// may be another object's stored path: a UID may end in ".bak.bak").
bool isNobodysFile(const QString &path)
{
    return StoredFileOwner::find(path) == StoredFileOwner::Match::Unowned;
}

// The stored files with what an interrupted re-encoding may have left beside
// them: the removal takes those too, so that nothing is left once the rows
// go; but never a file that is an object's own (that object's removal takes it).
QStringList withLeftovers(const QStringList &paths)
{
    QStringList all;
    all.reserve(paths.size());
    for (const QString &path : paths) {
        all << path;
        for (const char *suffix : StoragePaths::kReencodingLeftoverSuffixes) {
            const QString leftover = path + QLatin1String(suffix);
            if (QFileInfo::exists(leftover) && isNobodysFile(leftover))
                all << leftover;
        }
    }
    return all;
}

// The storage device folders, as the paths of their objects begin.
QStringList deviceFolders()
{
    QList<DicomStorageDevicePtr> devices;
    DicomStorageDevicesDAO::selectAll(&devices);
    QStringList folders;
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        if (!device->path.isEmpty())
            folders << QDir::cleanPath(device->path);
    }
    return folders;
}

// The stored path a recorded name stands for: the name itself, or the stored
// file an interrupted re-encoding left it beside.
QString storedPathOf(const QString &path)
{
    for (const char *suffix : StoragePaths::kReencodingLeftoverSuffixes) {
        if (path.endsWith(QLatin1String(suffix)))
            return path.left(path.size() - int(qstrlen(suffix)));
    }
    return path;
}

// The end of a removal's aside name (moveAside).
const QRegularExpression &asideNamePattern()
{
    static const QRegularExpression pattern(QRegularExpression::escape(QLatin1String(IndexRemoval::kAsideMarker))
                                            + QStringLiteral("[0-9a-f]{12}$"));
    return pattern;
}

bool isNumber(const QString &text, int digits)
{
    if (text.size() != digits)
        return false;
    for (const QChar c : text) {
        if (!c.isDigit())
            return false;
    }
    return true;
}

// The date folders ("yyyy/MM/dd") of a storage device.
QStringList dateFoldersOf(const QString &device)
{
    const auto numbered = [](const QString &folder, int digits) {
        QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [digits](const QString &name) { return !isNumber(name, digits); }),
                    names.end());
        return names;
    };
    QStringList dates;
    for (const QString &year : numbered(device, 4)) {
        for (const QString &month : numbered(device + QLatin1Char('/') + year, 2)) {
            for (const QString &day : numbered(device + QLatin1Char('/') + year + QLatin1Char('/') + month, 2))
                dates << year + QLatin1Char('/') + month + QLatin1Char('/') + day;
        }
    }
    return dates;
}

// Files of the objects that are not at their place but in a folder of the
// same study under another date of the device (stored while another store
// wrote the study row with another Study Date, or left there by an older
// index refresh): they go with their rows too. Looked for only when some
// file is missing, each device's date folders listed once.
QStringList strandedCopies(const QStringList &paths)
{
    QStringList devices;
    QHash<QString, QStringList> datesOfDevice;
    QStringList found;
    for (const QString &path : paths) {
        if (QFileInfo::exists(path))
            continue;
        if (devices.isEmpty())
            devices = deviceFolders();
        const QString file = QDir::cleanPath(path);
        for (const QString &device : qAsConst(devices)) {
            if (!file.startsWith(device + QLatin1Char('/')))
                continue;
            // "<yyyy>/<MM>/<dd>/<rest>" below the device
            const QString below = file.mid(device.size() + 1);
            const QString ownDate = below.section(QLatin1Char('/'), 0, 2);
            const QString rest = below.section(QLatin1Char('/'), 3);
            if (rest.isEmpty())
                break;
            if (!datesOfDevice.contains(device))
                datesOfDevice.insert(device, dateFoldersOf(device));
            for (const QString &date : datesOfDevice.value(device)) {
                const QString copy = device + QLatin1Char('/') + date + QLatin1Char('/') + rest;
                // Another study's folder may have the same name (the path
                // scheme writes ":" as "-"): its objects' files stay.
                if (date != ownDate && QFileInfo::exists(copy) && isNobodysFile(copy))
                    found << copy;
            }
            break;
        }
    }
    return found;
}

// Moves the files aside. Each is first recorded under its new name, a record
// committed on its own, so that a crash before the removal commits leaves the
// garbage collector what it needs to put the file back (IndexRemoval.h). A
// file that cannot be moved stays where it is, without that record.
bool moveAside(const QStringList &paths, QList<MovedFile> *moved, QMap<int, QString> *journal)
{
    const QString suffix
        = QLatin1String(IndexRemoval::kAsideMarker) + QUuid::createUuid().toString(QUuid::Id128).left(12);
    for (const QString &path : withLeftovers(paths)) {
        if (!QFileInfo::exists(path))
            continue; // nothing on disk to remove
        const QString aside = path + suffix;
        PathsInFlight::add(aside);
        int id = 0;
        if (!UnremovedPathsDAO::insert(aside, &id) || id <= 0) {
            PathsInFlight::remove(aside);
            logFailure(QStringLiteral("cannot record ") + aside);
            return false;
        }
        if (QFile::rename(path, aside)) {
            journal->insert(id, aside);
            moved->append({ path, aside });
        } else {
            UnremovedPathsDAO::remove(id);
            PathsInFlight::remove(aside);
            moved->append({ path, path });
        }
    }
    return true;
}

void moveBack(const QList<MovedFile> &files)
{
    for (const MovedFile &file : files) {
        if (file.onDisk != file.original && !QFile::rename(file.onDisk, file.original))
            logFailure(QStringLiteral("cannot move back ") + file.onDisk);
    }
}

// The removal is over: its aside names are no longer in flight, and when it
// did not commit their records go too (the files are back in place). A file
// that could not be moved back (a store has put a file at its place since)
// keeps its record, which the garbage collector looks at again soon.
void endJournal(const QMap<int, QString> &journal, bool committed)
{
    for (auto it = journal.cbegin(); it != journal.cend(); ++it) {
        if (!committed) {
            if (QFileInfo::exists(it.value()))
                RecordsLeftForLater::add(it.key());
            else
                UnremovedPathsDAO::remove(it.key());
        }
        PathsInFlight::remove(it.value());
    }
}

// Records, in the removal's transaction, the files that could not be moved aside.
bool recordUnmovedFiles(SqlConnection &connection, const QList<MovedFile> &files, QMap<int, QString> *recorded)
{
    const bool postgreSql = connection.driverName() == QLatin1String(DatabaseSettings::kPostgreSqlDriver);
    const QString statement = QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES (:path)")
        + (postgreSql ? QStringLiteral(" RETURNING ID") : QString());
    for (const MovedFile &file : files) {
        if (file.onDisk != file.original)
            continue;
        if (!run(connection, statement, { { QStringLiteral(":path"), file.onDisk } }))
            return false;
        const int id = postgreSql ? firstId(connection) : connection.query().lastInsertId().toInt();
        recorded->insert(id, file.onDisk);
    }
    return true;
}

// The common part once the rows to delete are locked: paths, files aside,
// records, the deletions, the commit.
IndexRemoval removeLocked(SqlConnection &connection, SqlTransaction &transaction, const QString &pathCondition,
                          const QVariantMap &pathValues, const std::function<bool()> &deleteRows)
{
    IndexRemoval result;
    connection.prepare(DicomObjectsDAO::objectPathsSelectSql().arg(pathCondition));
    for (auto it = pathValues.cbegin(); it != pathValues.cend(); ++it)
        connection.bindValue(it.key(), it.value());
    QStringList paths;
    if (!DicomObjectsDAO::readObjectPaths(connection, &paths))
        return result;
    QList<MovedFile> moved;
    QMap<int, QString> journal;
    QMap<int, QString> unmoved;
    // Stranded copies are not moved: recorded in this transaction, they go
    // only once the rows are gone, and stay (where they were) when it fails.
    for (const QString &copy : strandedCopies(paths))
        moved.append({ copy, copy });
    if (!moveAside(paths, &moved, &journal) || !recordUnmovedFiles(connection, moved, &unmoved) || !deleteRows()) {
        moveBack(moved);
        endJournal(journal, false);
        return result;
    }
    const bool committed = transaction.commit();
    IndexGeneration::parentRowsChanged();
    if (!committed) {
        logFailure(transaction.errorText());
        moveBack(moved);
        endJournal(journal, false);
        return result;
    }
    endJournal(journal, true);
    result.recordedFiles = journal;
    for (auto it = unmoved.cbegin(); it != unmoved.cend(); ++it)
        result.recordedFiles.insert(it.key(), it.value());
    result.outcome = IndexRemoval::Removed;
    return result;
}

bool beginOn(SqlConnection &connection, SqlTransaction &transaction)
{
    if (!DaoSupport::checkConnection(connection, kFailure))
        return false;
    if (!transaction.isActive()) {
        logFailure(transaction.errorText());
        return false;
    }
    return true;
}

// Runs the removal again while it fails for a cause that passes (a
// deadlock victim, a lock not had in time, a lost connection, ...: every
// cause but the database's refusal of the values, DatabaseErrors), a few
// times at most with a growing pause, before it reports the failure with
// its cause. Each run is whole: its files are back in place and its
// records gone (or left for the collector's short retry) before the next.
IndexRemoval removedWithRetries(const QString &what, const std::function<IndexRemoval()> &removeOnce)
{
    constexpr int kAttempts = 5;
    constexpr unsigned long kFirstPauseMs = 100;
    unsigned long pauseMs = kFirstPauseMs;
    for (int attempt = 1;; ++attempt) {
        const DatabaseErrors::FailureWatch watch;
        IndexRemoval result = removeOnce();
        if (result.outcome != IndexRemoval::Failed)
            return result;
        const DatabaseErrors::Failure failure = watch.failure();
        const QString cause = DatabaseErrors::describe(failure.cause)
            + (failure.detail.isEmpty() ? QString() : QStringLiteral(" (") + failure.detail + QLatin1Char(')'));
        if (!DatabaseErrors::isPassing(failure.cause) || attempt == kAttempts) {
            logFailure(QStringLiteral("%1 failed after %2 attempt(s): %3").arg(what).arg(attempt).arg(cause));
            return result;
        }
        LogRecord(LogLevel::Info, LogCategory::Storage)
            << QStringLiteral("IndexRemoval: %1 met a passing fault: %2; it is run again (attempt %3 of %4)")
                   .arg(what, cause)
                   .arg(attempt + 1)
                   .arg(kAttempts);
        QThread::msleep(pauseMs);
        pauseMs *= 2;
    }
}

IndexRemoval removeStudyOnce(const QString &studyUid)
{
    IndexRemoval result;
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, kFailure))
        return result;
    SqlTransaction transaction(connection);
    if (!beginOn(connection, transaction))
        return result;
    // Row locks first: a store into the study waits for them and then fails.
    if (!run(connection, QStringLiteral("SELECT ID FROM DICOM_STUDIES WHERE STUDY_UID = :uid FOR UPDATE"),
             { { QStringLiteral(":uid"), studyUid } }))
        return result;
    const int studyId = firstId(connection);
    if (studyId < 0) {
        result.outcome = IndexRemoval::NotFound;
        return result;
    }
    const QVariantMap byId { { QStringLiteral(":study_id"), studyId } };
    if (!run(connection, QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE STUDY_ID = :study_id FOR UPDATE"), byId))
        return result;
    return removeLocked(connection, transaction, QStringLiteral("d_stud.ID = :study_id"), byId, [&] {
        return run(connection, QStringLiteral("DELETE FROM DICOM_STUDIES WHERE ID = :study_id"), byId);
    });
}

} // namespace

namespace StudyDAO {

IndexRemoval removeWithFiles(const QString &studyUid)
{
    return removedWithRetries(QStringLiteral("removing study ") + studyUid,
                              [&studyUid] { return removeStudyOnce(studyUid); });
}

} // namespace StudyDAO

namespace SeriesDAO {

namespace {

IndexRemoval removeSeries(const QString &seriesUid, const QString &studyUid, const QString &stillSelected)
{
    IndexRemoval result;
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, kFailure))
        return result;
    SqlTransaction transaction(connection);
    if (!beginOn(connection, transaction))
        return result;
    const QString studyCondition
        = studyUid.isEmpty() ? QString() : QStringLiteral(" AND d_stud.STUDY_UID = :study_uid");
    QVariantMap byUid { { QStringLiteral(":series_uid"), seriesUid } };
    if (!studyUid.isEmpty())
        byUid.insert(QStringLiteral(":study_uid"), studyUid);
    // The study row is locked before the series row, in the order a store
    // takes them, so that no series joins the study before the re-check below.
    if (!run(connection,
             QStringLiteral("SELECT d_stud.ID FROM DICOM_STUDIES d_stud WHERE d_stud.ID IN (SELECT d_ser.STUDY_ID FROM "
                            "DICOM_SERIES d_ser WHERE d_ser.SERIES_UID = :series_uid)%1 FOR UPDATE")
                 .arg(studyCondition),
             byUid))
        return result;
    const int studyId = firstId(connection);
    if (studyId < 0) {
        result.outcome = IndexRemoval::NotFound;
        return result;
    }
    if (!run(connection,
             QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = :series_uid AND STUDY_ID = :study_id "
                            "FOR UPDATE"),
             { { QStringLiteral(":series_uid"), seriesUid }, { QStringLiteral(":study_id"), studyId } }))
        return result;
    const int seriesId = firstId(connection);
    if (seriesId < 0) {
        result.outcome = IndexRemoval::NotFound;
        return result;
    }
    // The selection is checked again now that the series is locked: a store
    // into it since it was selected may have reset its flags.
    if (!stillSelected.isEmpty()) {
        if (!run(connection,
                 QStringLiteral("SELECT SERIES_ID FROM SERIES_STATUSES WHERE SERIES_ID = :series_id AND (%1)")
                     .arg(stillSelected),
                 { { QStringLiteral(":series_id"), seriesId } }))
            return result;
        if (firstId(connection) < 0) {
            result.outcome = IndexRemoval::NotFound;
            return result;
        }
    }
    return removeLocked(
        connection, transaction, QStringLiteral("d_ser.ID = :series_id"),
        { { QStringLiteral(":series_id"), seriesId } }, [&] {
            return run(connection, QStringLiteral("DELETE FROM DICOM_SERIES WHERE ID = :series_id"),
                       { { QStringLiteral(":series_id"), seriesId } })
                && run(connection,
                       QStringLiteral("DELETE FROM DICOM_STUDIES WHERE ID = :study_id AND NOT EXISTS (SELECT 1 FROM "
                                      "DICOM_SERIES WHERE DICOM_SERIES.STUDY_ID = :series_study_id)"),
                       { { QStringLiteral(":study_id"), studyId }, { QStringLiteral(":series_study_id"), studyId } });
        });
}

IndexRemoval removeSelectedOnce(int seriesId, const QString &stillSelected)
{
    IndexRemoval result;
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, kFailure))
        return result;
    if (!run(connection, QStringLiteral("SELECT SERIES_UID FROM DICOM_SERIES WHERE ID = :id"),
             { { QStringLiteral(":id"), seriesId } }))
        return result;
    if (!connection.query().next()) {
        result.outcome = IndexRemoval::NotFound;
        return result;
    }
    const QString seriesUid = connection.query().value(0).toString();
    connection.query().finish();
    return removeSeries(seriesUid, QString(), stillSelected);
}

} // namespace

IndexRemoval removeWithFiles(const QString &seriesUid, const QString &studyUid)
{
    return removedWithRetries(QStringLiteral("removing series ") + seriesUid,
                              [&] { return removeSeries(seriesUid, studyUid, QString()); });
}

IndexRemoval removeSelectedWithFiles(int seriesId, const QString &stillSelected)
{
    return removedWithRetries(QStringLiteral("removing series with id ") + QString::number(seriesId),
                              [&] { return removeSelectedOnce(seriesId, stillSelected); });
}

} // namespace SeriesDAO

QString originalOfLeftover(const QString &path)
{
    const QRegularExpressionMatch match = asideNamePattern().match(path);
    if (match.hasMatch())
        return path.left(match.capturedStart());
    const QString stored = storedPathOf(path);
    return stored == path ? QString() : stored;
}

RecordedFile checkRecordedFile(const QString &path, const PathsInFlight::CollectorLock &lock)
{
    if (lock.isInFlight(path))
        return RecordedFile::InFlight;
    switch (StoredFileOwner::find(path)) {
    case StoredFileOwner::Match::Owned:
        return RecordedFile::Indexed;
    case StoredFileOwner::Match::Unowned:
        return RecordedFile::Garbage;
    case StoredFileOwner::Match::Undecidable:
        return RecordedFile::Undecidable;
    case StoredFileOwner::Match::Unknown:
        break;
    }
    return RecordedFile::Unknown;
}

namespace {

// Copies that earlier versions' overwrites left without a record
// (StoragePaths::isUnrecordedReplacedFileName) in a folder that holds no
// other file any more go with its last object, when no object row leads to
// them (a UID may be anything).
void removeUnrecordedCopies(const QString &folder)
{
    const QStringList entries
        = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (entries.isEmpty() || !std::all_of(entries.cbegin(), entries.cend(), StoragePaths::isUnrecordedReplacedFileName))
        return;
    for (const QString &name : entries) {
        const QString path = folder + QLatin1Char('/') + name;
        if (isNobodysFile(path) && removeFile(path)) {
            LogRecord(LogLevel::Info, LogCategory::Storage) << "IndexRemoval: " + path
                    + " removed with the last object of its folder (a copy an interrupted "
                      "overwrite left)";
        }
    }
}

} // namespace

void removeRecordedFiles(const QMap<int, QString> &recordedFiles)
{
    if (recordedFiles.isEmpty())
        return;
    const QStringList devices = deviceFolders();
    // Folder that files were removed from and that is still there -> one
    // of those files and its device.
    QHash<QString, QPair<QString, QString>> foldersLeft;
    for (auto it = recordedFiles.cbegin(); it != recordedFiles.cend(); ++it) {
        // A file left at its own place (not moved aside) may be an object's
        // again: a store may have put the object back there since the
        // removal. Its file stays, the record goes.
        // An aside name too may be an object's stored path by now: a store
        // of an object whose name it is, after the removal committed.
        const PathsInFlight::CollectorLock lock;
        const RecordedFile state = checkRecordedFile(it.value(), lock);
        if (state == RecordedFile::Indexed) {
            LogRecord(LogLevel::Warn, LogCategory::Storage) << "IndexRemoval: " + it.value()
                    + " is the file of an indexed object again; left in place, its record dropped";
            UnremovedPathsDAO::remove(it.key());
        }
        if (state != RecordedFile::Garbage || !removeFile(it.value()))
            continue;
        // The study, patient and date folders the file leaves empty go too,
        // before its record (a crash in between leaves the collector both).
        const QString file = QDir::cleanPath(it.value());
        for (const QString &device : devices) {
            if (file.startsWith(device + QLatin1Char('/'))) {
                removeEmptyParents(file, device);
                if (QFileInfo::exists(QFileInfo(file).path()))
                    foldersLeft.insert(QFileInfo(file).path(), { file, device });
                break;
            }
        }
        UnremovedPathsDAO::remove(it.key());
    }
    for (auto it = foldersLeft.cbegin(); it != foldersLeft.cend(); ++it) {
        removeUnrecordedCopies(it.key());
        removeEmptyParents(it.value().first, it.value().second);
    }
}

AsideFile restoreAside(const QString &path, const PathsInFlight::CollectorLock &collectorLock)
{
    const QRegularExpressionMatch match = asideNamePattern().match(path);
    if (!match.hasMatch())
        return AsideFile::NotAside;
    const QString original = path.left(match.capturedStart());

    // The object is the one whose row leads to the original path or, for
    // what a re-encoding left beside a stored file, to that stored file; a
    // name of that kind may be an object's own stored path too. None: the
    // removal committed.
    QString stored = original;
    QStringList owners;
    StoredFileOwner::Match owner = StoredFileOwner::find(stored, &owners);
    if (owner == StoredFileOwner::Match::Unowned && storedPathOf(original) != original) {
        stored = storedPathOf(original);
        owner = StoredFileOwner::find(stored, &owners);
    }
    switch (owner) {
    case StoredFileOwner::Match::Owned:
        break;
    case StoredFileOwner::Match::Unowned:
        return AsideFile::Garbage;
    case StoredFileOwner::Match::Undecidable:
        return AsideFile::Undecidable;
    case StoredFileOwner::Match::Unknown:
        return AsideFile::Later;
    }
    // Decided under the lock of the object's series row, which a removal
    // holds until it commits: a removal under way (perhaps of this very
    // series, begun again after a crash) is never raced. One that holds it
    // now is not waited for (it may be waiting for this collector): the
    // record is tried again soon.
    ObjectSeriesLock lock(owners, ObjectSeriesLock::Wait::No);
    if (!lock.isHeld()) {
        LogRecord(LogLevel::Debug, LogCategory::Storage)
            << "IndexRemoval: " + path + " left for later: its series is busy";
        return AsideFile::Later;
    }
    std::vector<std::unique_ptr<DicomObject>> objects;
    if (!lock.readObjects(&objects))
        return AsideFile::Later;
    if (std::none_of(objects.cbegin(), objects.cend(), [&stored](const std::unique_ptr<DicomObject> &object) {
            return StoredFileOwner::leadsTo(*object, stored);
        }))
        return AsideFile::Garbage; // its removal committed meanwhile
    if (original == stored && QFileInfo::exists(original)) {
        // The object's own file is at its place again: a store put it there
        // after the removal moved this copy aside. Not while that store may
        // still give up and take its file away.
        if (collectorLock.isInFlight(original)) {
            LogRecord(LogLevel::Debug, LogCategory::Storage)
                << "IndexRemoval: " + path + " left for later: a store is placing its object's file";
            return AsideFile::Later;
        }
        LogRecord(LogLevel::Info, LogCategory::Storage)
            << "IndexRemoval: " + path + " is not put back: its object was stored anew at " + original;
        return AsideFile::Garbage;
    }
    if (QFileInfo::exists(original) || !QFile::rename(path, original)) {
        logFailure(QStringLiteral("cannot put back ") + path);
        return AsideFile::Unknown;
    }
    LogRecord(LogLevel::Info, LogCategory::Storage)
        << "IndexRemoval: " + original + " put back: its removal did not complete";
    return AsideFile::Restored;
}
