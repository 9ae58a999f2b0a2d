#include "maintenance/MaintenanceTasks.h"

#include "core/ConfigKeys.h"
#include "core/FileIdentity.h"
#include "core/Logger.h"
#include "core/PausePoints.h"
#include "database/DatabaseErrors.h"
#include "database/DicomObject.h"
#include "database/DicomObjectsDAO.h"
#include "database/IndexRemoval.h"
#include "database/SeriesMark.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlConnection.h"
#include "database/StoragePaths.h"
#include "database/StudyDAO.h"
#include "database/StudyRowLock.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/net/RegionalPacsUploadAssociations.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/IncomingLocks.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/ReencodingRecovery.h"
#include "maintenance/StorageCommitmentSCU.h"
#include "maintenance/StrandedFiles.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QSharedPointer>

namespace {

// Reads the study and series fields from the file; false (logged) when it
// cannot be read. *read: the file read.
bool readIndexFields(qint64 number, const QString &path, SearchFilter *fields, FileIdentity *read)
{
    QSharedPointer<QFile> file(new QFile(path));
    const QString failed = QStringLiteral(". Failed to update database entities");
    if (!file->open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Warn, number, LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: Can not open the file " + path + ": " + file->errorString() + failed;
        return false;
    }
    *read = FileIdentity::ofDescriptor(file->handle());
    DcmFileFormat fileFormat;
    const OFCondition status = DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength);
    if (status.bad() || !fileFormat.getDataset()) {
        LogRecord(LogLevel::Warn, number, LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: Can not load the file " + path + ": " + QString::fromLatin1(status.text())
                + failed;
        return false;
    }
    *fields = readAllEntityFields(*fileFormat.getDataset());
    return true;
}

// Refreshes the study and series rows the record names from one file of the
// series. Every stored file of the study lies where its study date, patient
// ID and study UID and its series' modality put it, so those keep the values
// of the rows: a series whose file carries another study date (a report or a
// document made on another day) would otherwise move the whole study's place
// and leave every file stored before out of reach. The study keeps its stored
// patient link too.
// Written under the object's store lock and the study's rows, only while the
// object's row and stored file are those read (read: the record as loaded
// and the file the fields came from); false (logged) when the object changed
// meanwhile: nothing is written then. A write the database fails is left
// out, as the refresh of the objects' rows does not need it.
bool refreshStudyAndSeries(qint64 number, const DicomObject &first, const StoredObjectState &read,
                           const SearchFilter &fields)
{
    if (!first.series || !first.series->study)
        return true;
    const std::shared_ptr<KeyedLock> storeLock = IncomingLocks::lockSopInstanceUid(first.sopInstanceUid);
    StudyRowLock lock(first.series->study->id);
    bool held = false;
    ObjectRowValues now;
    if (!lock.isHeld() || !DicomObjectsDAO::lockForRewrite(lock.lockConnection(), first, &held, &now))
        return true;
    const QString change = held ? read.changeSince(now, first.filePath()) : QStringLiteral("its row is gone");
    PausePoints::pass("UpdateDatabaseEntitiesTask: study checked");
    if (!change.isEmpty()) {
        LogRecord(LogLevel::Info, number, LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: object " + first.filePath() + " (SOP Instance UID " + first.sopInstanceUid
                + ") changed while its study and series were read for the index (" + change
                + "); the series is refreshed again later";
        return false;
    }
    const Study *stored = first.series->study;
    std::unique_ptr<Study> study(studyFromEntityFields(fields));
    if (study) {
        study->id = stored->id;
        study->patientId = stored->patientId;
        study->studyUid = stored->studyUid;
        study->studyDate = stored->studyDate;
        study->pid = stored->pid;
        StudyDAO::update(lock.lockConnection(), *study);
    }
    std::unique_ptr<Series> series(seriesFromEntityFields(fields, nullptr));
    if (series) {
        series->id = first.series->id;
        series->uid = first.series->uid;
        series->modality = first.series->modality;
        SeriesDAO::update(lock.lockConnection(), *series);
    }
    lock.commit();
    return true;
}

// What the task knows of each object before it runs over them: its row as
// read and the file its path leads to now (an overwrite after this look
// shows at the series' mark).
KnownObjects knownAsRead(const SeriesObjects &objects)
{
    KnownObjects known;
    for (const auto &object : objects)
        known.insert(object->id, { ObjectRowValues::of(*object), FileIdentity::ofPath(object->filePath()) });
    return known;
}

// Writes a task's mark of its series (SeriesMark) while no store into it
// is under way in this process (one that begins meanwhile waits, and resets
// the flags after the mark); says, at INFO, why it did not when the series
// changed meanwhile (changed: the start of that line).
SeriesMark::Outcome markSeries(qint64 number, const QString &changed, int seriesId, const SeriesObjects &objects,
                               const KnownObjects &known, const std::function<bool(SqlConnection &)> &write)
{
    PausePoints::pass("MaintenanceTask: before the series mark");
    const QString seriesUid = objects.empty() || !objects.front()->series ? QString() : objects.front()->series->uid;
    const std::shared_ptr<void> hold = seriesUid.isEmpty() ? nullptr : IncomingLocks::tryHoldSeriesForMark(seriesUid);
    QString change;
    SeriesMark::Outcome outcome = SeriesMark::Outcome::Changed;
    if (!seriesUid.isEmpty() && !hold)
        change = QStringLiteral("an object is being stored into it");
    else
        outcome = SeriesMark::write(seriesId, known, write, &change);
    if (outcome == SeriesMark::Outcome::Changed) {
        LogRecord(LogLevel::Info, number, LogCategory::ServerCore)
            << changed + QStringLiteral(" (") + change + QStringLiteral("); the series is left for a later run");
    }
    return outcome;
}

// What a commit cut off left beside the stored file (the start-up garbage
// pass resolves what it recorded; leftovers of older runs are met here): put
// right before the object is compressed again, which a backup left in place
// would refuse.
void resolveInterruptedCommit(qint64 number, const DicomObject &object)
{
    const QString stored = object.filePath();
    if (stored.isEmpty())
        return;
    const QString backup = CommitCompressedFileCommand::backupPath(stored);
    if (!QFileInfo::exists(backup) && !QFileInfo::exists(stored + QLatin1String(StoragePaths::kReencodingStagingSuffix)))
        return;
    if (ReencodingRecovery::resolve(stored, ObjectSeriesLock::Wait::Yes, number) == ReencodingRecovery::Outcome::Resolved)
        UnremovedPathsDAO::removePath(backup);
}

// Storage commitment is switched on or off for the life of the process, at
// the first series that gets that far.
bool storageCommitmentEnabled()
{
    static const bool enabled = Config::regionalPacsStorageCommitmentEnabled.value();
    return enabled;
}

// Asks the regional PACS to commit the instances (SOP instance UID -> SOP
// class UID); true when it confirmed every one of them in time.
bool commitToRegionalPacs(const QMap<QString, QString> &instances)
{
    QList<StorageCommitmentSCU::Instance> requested;
    for (auto it = instances.cbegin(); it != instances.cend(); ++it)
        requested.append({ it.value(), it.key() });
    const AETitle regionalPacs = Config::regionalPacs.value();
    StorageCommitmentSCU requester;
    StorageCommitmentSCU::Outcome outcome;
    return requester.commit(regionalPacs, requested, Config::regionalPacsStorageCommitmentInterval.value(), &outcome)
        && outcome.allCommitted;
}

QMutex skippedMutex;
QSet<int> skippedSeries;

} // namespace

void UploadTask::execute()
{
    const QString id = QString::number(seriesId());
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "UploadTask: Uploading Series with ID " + id + " to the regional DICOM Server";
    QElapsedTimer timer;
    timer.start();
    // The rows are read first and the connection given back: a slow peer
    // must not hold database connections the store path needs.
    SeriesObjects objects;
    if (!loadSeriesObjects(seriesId(), &objects))
        return; // left at 0: taken again by a later collection
    static RegionalPacsUploadAssociations associations;
    static const UploadTaskOperationHandler handler(&associations);
    // The series is marked only while its objects are what was sent: an
    // object stored again meanwhile (whose store resets the series' flags)
    // leaves it to be uploaded, and the next run sends the new version.
    KnownObjects known = knownAsRead(objects);
    const auto mark = [&](int status) {
        return markSeries(taskNumber(),
                          QStringLiteral("UploadTask: The Series with ID ") + id
                              + QStringLiteral(" changed while it was uploaded"),
                          seriesId(), objects, known,
                          [&](SqlConnection &connection) { return SeriesDAO::setUploaded(connection, seriesId(), status); })
            == SeriesMark::Outcome::Written;
    };
    QMap<QString, QString> commitment; // SOP instance UID -> SOP class UID
    for (const auto &object : objects) {
        if (isStopRequested())
            return; // left at 0: sent again by a later run
        commitment.insert(object->sopInstanceUid, object->sopClassUid);
        const MaintenanceTaskResult result = runObjectPipeline(handler, object.get(), &known[object->id]);
        if (result == MaintenanceTaskResult::Deferred)
            return; // left at 0: sent again by a later run
        if (result == MaintenanceTaskResult::Failure) {
            mark(Series::Failed); // the failing command logged why
            return;
        }
    }
    // A series without objects has nothing to commit: asking would only get
    // a refusal or an empty report from the peer.
    const bool uploaded = commitment.isEmpty() || !storageCommitmentEnabled() || commitToRegionalPacs(commitment);
    if (!uploaded) {
        if (mark(Series::Failed)) {
            LogRecord(LogLevel::Warn, taskNumber(), LogCategory::ServerCore)
                << "UploadTask: The Series with ID " + id + " uploading to the regional PACS failed";
        }
        return;
    }
    if (!mark(Series::Done))
        return;
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "UploadTask: The Series with ID " + id + " uploaded to the regional PACS successfully";
    LogRecord(LogLevel::Trace, taskNumber(), LogCategory::ServerCore)
        << "UploadTask: Uploading Series time: " + QString::number(timer.elapsed()) + " msec";
}

void CompressionTask::execute()
{
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "CompressionTask: compressing series with id " + QString::number(seriesId());
    QElapsedTimer timer;
    timer.start();
    SeriesObjects objects;
    if (!loadSeriesObjects(seriesId(), &objects)) {
        LogRecord(LogLevel::Warn, taskNumber(), LogCategory::ServerCore)
            << "CompressionTask: compressing series with id " + QString::number(seriesId())
                + " failed cause can not find images";
        return;
    }
    for (const auto &object : objects)
        resolveInterruptedCommit(taskNumber(), *object);
    static const CompressionTaskOperationHandler handler;
    KnownObjects known;
    MaintenanceTaskResult result = runSeriesPipeline(handler, &objects, stopFlag(), &known);
    if (leavesSeriesForLater(result))
        return; // the process stops, the database failed for now or an object changed: taken again by a later run
    // A series without objects counts as done: with 0 it would be selected
    // again and again, crowding out the series that still need work.
    if (result == MaintenanceTaskResult::NoObjects)
        result = MaintenanceTaskResult::Success;
    // Not while an object came, went or was stored again meanwhile: the
    // series is taken again later.
    if (markSeries(taskNumber(),
                    QStringLiteral("CompressionTask: the series with id ") + QString::number(seriesId())
                        + QStringLiteral(" changed while it was compressed"),
                    seriesId(), objects, known,
                    [&](SqlConnection &connection) {
                        return SeriesDAO::setCompressed(connection, seriesId(), int(result));
                    })
        != SeriesMark::Outcome::Written)
        return;
    LogRecord(LogLevel::Trace, taskNumber(), LogCategory::ServerCore)
        << "CompressionTask: compressing series time: " + QString::number(timer.elapsed()) + " msec";
}

RemoveTask::RemoveTask(int seriesId, qint64 taskNumber, QString stillSelected)
    : MaintenanceTask(seriesId, taskNumber), stillSelected(std::move(stillSelected))
{
}

void RemoveTask::execute()
{
    const QString id = QString::number(seriesId());
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore) << "RemoveTask: removing series with id " + id;
    QElapsedTimer timer;
    timer.start();
    // The paths are recorded in the transaction that deletes the rows, so a
    // crash leaves only recorded files for the garbage collector.
    const IndexRemoval removal = SeriesDAO::removeSelectedWithFiles(seriesId(), stillSelected);
    if (removal.outcome == IndexRemoval::NotFound) {
        LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
            << "RemoveTask: series with id " + id + " is gone or no longer selected for removal";
        return;
    }
    if (removal.outcome != IndexRemoval::Removed) {
        LogRecord(LogLevel::Warn, taskNumber(), LogCategory::ServerCore)
            << "RemoveTask: removing series with id " + id + " failed";
        return;
    }
    removeRecordedFiles(removal.recordedFiles);
    LogRecord(LogLevel::Trace, taskNumber(), LogCategory::ServerCore)
        << "RemoveTask for series " + id + " execution time: " + QString::number(timer.elapsed()) + " msec";
    LogRecord(LogLevel::Info, taskNumber(), LogCategory::ServerCore)
        << "RemoveTask: the series with id " + id + " removed successfully";
}

QList<int> UpdateDatabaseEntitiesTask::seriesToSkip()
{
    QMutexLocker locker(&skippedMutex);
    return skippedSeries.values();
}

void UpdateDatabaseEntitiesTask::skipFromNowOn(int seriesId)
{
    QMutexLocker locker(&skippedMutex);
    skippedSeries.insert(seriesId);
}

void UpdateDatabaseEntitiesTask::execute()
{
    const QString id = QString::number(seriesId());
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "UpdateDatabaseEntitiesTask: Updating Series with ID " + id;
    SeriesObjects objects;
    if (!loadSeriesObjects(seriesId(), &objects)) {
        LogRecord(LogLevel::Warn, taskNumber(), LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: Failed to load objectst for series " + id;
        return;
    }
    // Files an earlier refresh left under another date of their study are
    // put back first, those of the study's other series too.
    if (!objects.empty() && objects.front()->series && objects.front()->series->study)
        StrandedFiles::bringBack(objects.front()->series->study->id, taskNumber());
    SearchFilter fields;
    StoredObjectState firstRead;
    if (!objects.empty())
        firstRead.row = ObjectRowValues::of(*objects.front());
    if (objects.empty() || !readIndexFields(taskNumber(), objects.front()->filePath(), &fields, &firstRead.file)) {
        // Retried after the next start, not every few minutes.
        skipFromNowOn(seriesId());
        return;
    }
    if (!refreshStudyAndSeries(taskNumber(), *objects.front(), firstRead, fields))
        return; // refreshed again by a later run, from the file as it is then
    static const UpdateDatabaseEntitiesTaskOperationHandler handler;
    KnownObjects known;
    const MaintenanceTaskResult result = runSeriesPipeline(handler, &objects, stopFlag(), &known);
    if (leavesSeriesForLater(result))
        return; // the process stops, the database failed for now or an object changed: refreshed again later
    const DatabaseErrors::FailureWatch watch;
    if (result == MaintenanceTaskResult::Success) {
        const SeriesMark::Outcome outcome
            = markSeries(taskNumber(),
                         QStringLiteral("UpdateDatabaseEntitiesTask: The Series with ID ") + id
                             + QStringLiteral(" changed while it was refreshed"),
                         seriesId(), objects, known, [&](SqlConnection &connection) {
                             return SeriesDAO::setVersion(connection, seriesId(), SeriesDAO::kCurrentEntityVersion);
                         });
        if (outcome == SeriesMark::Outcome::Written) {
            LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
                << "UpdateDatabaseEntitiesTask: The Series with ID " + id + " updated successfully";
            return;
        }
        if (outcome == SeriesMark::Outcome::Changed)
            return; // refreshed again by a later run
    }
    if (DatabaseErrors::isPassing(watch.failure().cause))
        return; // refreshed again by a later run
    skipFromNowOn(seriesId());
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "UpdateDatabaseEntitiesTask: The Series with ID " + id + " update is failed";
}
