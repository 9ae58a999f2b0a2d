#include "maintenance/MaintenanceTasks.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DatabaseErrors.h"
#include "database/DicomObject.h"
#include "database/DicomObjectsDAO.h"
#include "database/IndexRemoval.h"
#include "database/SeriesStatusFlags.h"
#include "database/StoragePaths.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/net/RegionalPacsUploadAssociations.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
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
// cannot be read.
bool readIndexFields(qint64 number, const QString &path, SearchFilter *fields)
{
    QSharedPointer<QFile> file(new QFile(path));
    const QString failed = QStringLiteral(". Failed to update database entities");
    if (!file->open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Warn, number, LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: Can not open the file " + path + ": " + file->errorString() + failed;
        return false;
    }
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
void refreshStudyAndSeries(const DicomObject &first, const SearchFilter &fields)
{
    if (!first.series)
        return;
    const Study *stored = first.series->study;
    std::unique_ptr<Study> study(studyFromEntityFields(fields));
    if (study && stored) {
        study->id = stored->id;
        study->patientId = stored->patientId;
        study->studyUid = stored->studyUid;
        study->studyDate = stored->studyDate;
        study->pid = stored->pid;
        StudyDAO::update(*study);
    }
    std::unique_ptr<Series> series(seriesFromEntityFields(fields, nullptr));
    if (series) {
        series->id = first.series->id;
        series->uid = first.series->uid;
        series->modality = first.series->modality;
        SeriesDAO::update(*series);
    }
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
    QMap<QString, QString> commitment; // SOP instance UID -> SOP class UID
    for (const auto &object : objects) {
        if (isStopRequested())
            return; // left at 0: sent again by a later run
        commitment.insert(object->sopInstanceUid, object->sopClassUid);
        const MaintenanceTaskResult result = runObjectPipeline(handler, object.get());
        if (result == MaintenanceTaskResult::Deferred)
            return; // left at 0: sent again by a later run
        if (result == MaintenanceTaskResult::Failure) {
            SeriesDAO::setUploaded(seriesId(), Series::Failed); // the failing command logged why
            return;
        }
    }
    // A series without objects has nothing to commit: asking would only get
    // a refusal or an empty report from the peer.
    const bool uploaded = commitment.isEmpty() || !storageCommitmentEnabled() || commitToRegionalPacs(commitment);
    int count = 0;
    if (DicomObjectsDAO::countObjectsOfSeries(seriesId(), &count) && count != int(objects.size())) {
        LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
            << "UploadTask: The Series with ID " + id + " got new objects while uploading; it is uploaded again later";
        return;
    }
    if (!uploaded) {
        SeriesDAO::setUploaded(seriesId(), Series::Failed);
        LogRecord(LogLevel::Warn, taskNumber(), LogCategory::ServerCore)
            << "UploadTask: The Series with ID " + id + " uploading to the regional PACS failed";
        return;
    }
    SeriesDAO::setUploaded(seriesId(), Series::Done);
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
    MaintenanceTaskResult result = runSeriesPipeline(handler, &objects, stopFlag());
    if (leavesSeriesForLater(result))
        return; // the process stops, or the database failed for now: the series is taken again by a later run
    // A series without objects counts as done: with 0 it would be selected
    // again and again, crowding out the series that still need work.
    if (result == MaintenanceTaskResult::NoObjects)
        result = MaintenanceTaskResult::Success;
    int count = 0;
    DicomObjectsDAO::countObjectsOfSeries(seriesId(), &count);
    if (count != int(objects.size()))
        return; // an object came meanwhile: the series is taken again later
    SeriesDAO::setCompressed(seriesId(), int(result));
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
    if (objects.empty() || !readIndexFields(taskNumber(), objects.front()->filePath(), &fields)) {
        // Retried after the next start, not every few minutes.
        skipFromNowOn(seriesId());
        return;
    }
    refreshStudyAndSeries(*objects.front(), fields);
    static const UpdateDatabaseEntitiesTaskOperationHandler handler;
    const MaintenanceTaskResult result = runSeriesPipeline(handler, &objects, stopFlag());
    if (leavesSeriesForLater(result))
        return; // the process stops, or the database failed for now: refreshed again by a later run
    const DatabaseErrors::FailureWatch watch;
    if (result == MaintenanceTaskResult::Success && SeriesDAO::setVersion(seriesId(), SeriesDAO::kCurrentEntityVersion)) {
        LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
            << "UpdateDatabaseEntitiesTask: The Series with ID " + id + " updated successfully";
        return;
    }
    if (DatabaseErrors::isPassing(watch.failure().cause))
        return; // refreshed again by a later run
    skipFromNowOn(seriesId());
    LogRecord(LogLevel::Debug, taskNumber(), LogCategory::ServerCore)
        << "UpdateDatabaseEntitiesTask: The Series with ID " + id + " update is failed";
}
