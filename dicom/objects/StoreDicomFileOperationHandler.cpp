#include "dicom/objects/StoreDicomFileOperationHandler.h"

#include "core/ConfigKeys.h"
#include "core/PausePoints.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DaoSupport.h"
#include "database/DicomObjectsDAO.h"
#include "database/GoneFileRecords.h"
#include "database/IncomingObjectRows.h"
#include "database/IndexRemoval.h"
#include "database/SearchConditions.h"
#include "database/SeriesDAO.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/IncomingLocks.h"
#include "dicom/objects/IncomingParentRows.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/PlacementJournal.h"
#include "dicom/objects/RegionalRetrieveRegistry.h"
#include "dicom/objects/StorageDeviceSelection.h"
#include "dicom/objects/StorageFiles.h"
#include "events/EventSource.h"

#include <QFile>
#include <QFileInfo>
#include <QSharedPointer>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmnet/dimse.h>

#include <memory>
#include <vector>

namespace {

constexpr qint64 kBytesPerMegabyte = 1048576;

const QString kStoredUnderAnotherSeries = QStringLiteral("SOP Instance UID is stored under another series or study");

// A top-level text attribute; empty when absent or empty.
QString topLevelText(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    if (item.findAndGetOFString(tag, value, 0, OFFalse).bad())
        return QString();
    return QString::fromLatin1(value.c_str(), int(value.length())).trimmed();
}

void recordUnremovedPath(const QString &path)
{
    int id = 0;
    UnremovedPathsDAO::insert(path, &id);
}

// Whether the received object disagrees with the index. An object indexed
// under a series other than the one its data set names, and a series indexed
// under another study, are refused: storing either would leave a file that
// its index row does not lead to.
// The reason, empty when consistent.
QString inconsistency(const DicomObject *object, const Series *series, const Study *study)
{
    if (object && object->series && object->series->id > 0) {
        if (!series || object->series->id != series->id)
            return kStoredUnderAnotherSeries;
    }
    if (series && series->study && series->study->id > 0) {
        if (!study || series->study->id != study->id)
            return QStringLiteral("Series Instance UID is stored under another study");
    }
    return QString();
}

// Gives a found object the values of the received data set, keeping its id
// and storage device: an overwrite writes the row again from them.
void takeValues(DicomObject *object, const DicomObject &received)
{
    object->sopClassUid = received.sopClassUid;
    object->transferSyntaxUid = received.transferSyntaxUid;
    object->date = received.date;
    object->time = received.time;
    object->number = received.number;
    object->rows = received.rows;
    object->columns = received.columns;
    object->bitsAllocated = received.bitsAllocated;
    object->numberOfFrames = received.numberOfFrames;
}

// Why a value cannot go into its index column (longer than the column, or
// holding a NUL, which the databases refuse); empty when it fits.
QString columnProblem(const char *name, const QString &value, int columnLength)
{
    if (value.contains(QChar(0)))
        return QStringLiteral("%1 holds a NUL character").arg(QLatin1String(name));
    if (value.size() > columnLength)
        return QStringLiteral("%1 is longer than %2 characters").arg(QLatin1String(name)).arg(columnLength);
    return QString();
}

bool holdsControlCharacter(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

struct IndexValue
{
    const char *name;
    const QString *value;
    int columnLength;
};

// The first value of the rows this object would write that the index cannot
// take; checked before anything is written, so that a refused object leaves
// no study or series row behind. Rows found in the index are not written.
QString indexValueProblem(const DicomObject &object)
{
    const Series &series = *object.series;
    const Study &study = *series.study;
    std::vector<IndexValue> values { { "SOP Instance UID", &object.sopInstanceUid, 64 },
                                     { "SOP Class UID", &object.sopClassUid, 64 },
                                     { "Transfer Syntax UID", &object.transferSyntaxUid, 64 },
                                     { "Content Date", &object.date, 32 },
                                     { "Content Time", &object.time, 32 },
                                     { "Instance Number", &object.number, 64 } };
    if (series.id == -1) {
        values.insert(values.end(), { { "Series Instance UID", &series.uid, 64 },
                                      { "Series Description", &series.description, 256 },
                                      { "Series Date", &series.date, 32 },
                                      { "Series Time", &series.time, 32 },
                                      { "Modality", &series.modality, 16 },
                                      { "Performed Procedure Step Start Date", &series.ppsStartDate, 32 },
                                      { "Performed Procedure Step Start Time", &series.ppsStartTime, 32 },
                                      { "Scheduled Procedure Step ID", &series.spsId, 64 },
                                      { "Requested Procedure ID", &series.rpId, 64 },
                                      { "Body Part Examined", &series.bodyPart, 64 } });
    }
    if (study.id == -1) {
        values.insert(values.end(), { { "Study Instance UID", &study.studyUid, 64 },
                                      { "Patient ID", &study.pid, 64 },
                                      { "Patient's Name", &study.patientName, 256 },
                                      { "Patient's Sex", &study.patientSex, 16 },
                                      { "Patient's Birth Date", &study.patientDob, 32 },
                                      { "Study Date", &study.studyDate, 32 },
                                      { "Study Time", &study.studyTime, 32 },
                                      { "Study Description", &study.description, 256 },
                                      { "Referring Physician's Name", &study.physicianName, 256 },
                                      { "Institution Name", &study.institutionName, 256 },
                                      { "Accession Number", &study.accessionNumber(), 64 },
                                      { "Study ID", &study.studyId(), 64 } });
    }
    for (const IndexValue &value : values) {
        const QString problem = columnProblem(value.name, *value.value, value.columnLength);
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

// What the index holds under the SOP Instance UID of an object that was not
// looked up when loaded (its series was kept from the previous store).
enum class StoredState { New, Stored, Inconsistent, Unknown };

StoredState storedState(const DicomObject &object)
{
    DicomObject *found = nullptr;
    if (!DicomObjectsDAO::selectObjectBySopInstanceUid(object.sopInstanceUid, &found))
        return StoredState::Unknown;
    std::unique_ptr<DicomObject> stored(found);
    if (!stored)
        return StoredState::New;
    if (stored->series && stored->series->id == object.series->id)
        return StoredState::Stored;
    LogRecord(LogLevel::Warn, LogCategory::StoreService)
        << " LoadIncomingDicomObjectCommand: study, series and object are inconsistent. The image "
            + object.sopInstanceUid + QStringLiteral(" is skipped");
    return StoredState::Inconsistent;
}

// An object that is archived already and is not overwritten: the received
// file goes, and the run ends as a success.
void dropStoredObject(const QString &receivedFile)
{
    LogRecord(LogLevel::Trace, LogCategory::StoreService) << " SaveFileToStorageCommand: the file already exists";
    if (QFileInfo::exists(receivedFile) && !removeFile(receivedFile))
        recordUnremovedPath(receivedFile);
}

// The index rows could not be written. While the database cannot be reached
// the pool reports it and the receiver the refusal: no line of its own then.
void logIndexWriteFailure(const DicomObject &object)
{
    LogRecord(DaoSupport::databaseAnswers() ? LogLevel::Warn : LogLevel::Debug, LogCategory::StoreService)
        << " AddDicomObjectToDatabaseCommand: can not write the index rows of the image " << object.sopInstanceUid;
}

// The database is out of reach: the pool logs that once, the C-STORE's
// failure names the object; a third line per object would flood the log.
void logJournalFailure(const QString &path)
{
    LogRecord(LogLevel::Debug, LogCategory::StoreService)
        << " SaveFileToStorageCommand: can not record the placement of " + path;
}

// Records the object's new place before anything is written there: a crash
// before its rows' commit leaves the record for the garbage collector.
bool journalNewPlace(QVariant *context, StoreDicomFileContextData *data, const QString &path)
{
    int recordId = 0;
    if (!PlacementJournal::begin(path, &recordId)) {
        logJournalFailure(path);
        return false;
    }
    data->journaledPath = path;
    data->journalRecordId = recordId;
    writeContext(context, *data);
    return true;
}

// Records why the object cannot be taken, in the one line its refusal gets.
void refuseUnusable(QVariant *context, StoreDicomFileContextData *data, const QString &problem)
{
    LogRecord(LogLevel::Warn, LogCategory::StoreService)
        << " LoadIncomingDicomObjectCommand: the file " + data->filePath + QStringLiteral(" is refused: ") + problem;
    data->unusable = problem;
    writeContext(context, *data);
}

// Whether the object's file may go to the path. The path scheme gives
// objects of other SOP Instance UIDs one name at times (":" and "-" are both
// written "-", a modality and a UID are joined by a dot, study folders
// alike): the place is another object's when a row of that object leads to
// it, or when the file there is what a re-encoding or a removal left beside
// another object's stored file (that object's original, at times).
enum class Place { Free, Taken, Unknown };

Place placeFor(const DicomObject &object, const QString &path, QString *owner)
{
    owner->clear();
    QStringList owners;
    switch (StoredFileOwner::find(path, &owners)) {
    case StoredFileOwner::Match::Unknown:
        return Place::Unknown;
    case StoredFileOwner::Match::Undecidable:
        return Place::Taken; // the index cannot tell whose it is: not ours to replace
    case StoredFileOwner::Match::Owned:
        owners.removeAll(object.sopInstanceUid);
        if (owners.isEmpty())
            return Place::Free; // the object's own file: today's rules
        *owner = owners.constFirst();
        return Place::Taken;
    case StoredFileOwner::Match::Unowned:
        break;
    }
    if (!QFileInfo::exists(path))
        return Place::Free;
    for (QString beside = originalOfLeftover(path); !beside.isEmpty(); beside = originalOfLeftover(beside)) {
        switch (StoredFileOwner::find(beside, &owners)) {
        case StoredFileOwner::Match::Unknown:
            return Place::Unknown;
        case StoredFileOwner::Match::Undecidable:
            return Place::Taken;
        case StoredFileOwner::Match::Owned:
            *owner = owners.constFirst();
            return Place::Taken;
        case StoredFileOwner::Match::Unowned:
            break;
        }
    }
    return Place::Free;
}

// A place where no file lies, as most are, or the stored file of the object
// itself (an overwrite), is journaled by the statement that makes sure no
// other object row may lead there (none carries a SOP Instance UID that the
// file name may stand for, but this object's own): the place needs no
// look-up of its own. AskIndex: a file of no known object lies there, or a
// row may lead there; placeFor tells.
enum class NewPlace { Journaled, AskIndex, Failed };

NewPlace journalNewPlace(StoreDicomFileContextData *data, const QString &path)
{
    // A name that may stand for more UIDs (one of many dots, or escaped
    // characters) is looked up by placeFor.
    constexpr int kMaxUidsLookedUpWithTheRecord = 64;
    QStringList others;
    const bool indexedObject = data->object->id != -1;
    if (!data->journalPlacement || !data->journaledPath.isEmpty() || (!indexedObject && QFileInfo::exists(path))
        || !StoredFileOwner::possibleOwnerUids(path, &others) || others.size() > kMaxUidsLookedUpWithTheRecord)
        return NewPlace::AskIndex;
    others.removeAll(data->object->sopInstanceUid);
    int recordId = 0;
    switch (PlacementJournal::beginUnlessIndexed(path, others, &recordId)) {
    case PlacementJournal::Start::Begun:
        break;
    case PlacementJournal::Start::Indexed:
        return NewPlace::AskIndex;
    case PlacementJournal::Start::Failed:
        logJournalFailure(path);
        return NewPlace::Failed;
    }
    data->journaledPath = path;
    data->journalRecordId = recordId;
    return NewPlace::Journaled;
}

// How long a store that holds the place of its file waits for the lock of
// another place (its file's move): the store holding that one ends within
// moments, having written its rows or given up.
constexpr int kSecondPlaceWaitMs = 10000;

// Takes the lock of the place the object's file goes to (a second store
// onto it waits until this one has written its rows or given up) and checks
// the place under it. False when the object cannot go there: refused for
// good when the place is another object's (the context says so), for now
// when the index cannot be read or another store still holds the place
// after waitMs (-1: waits as long as it takes).
// *held: the lock, to be kept in the context once the file is there.
// journal: a new place is journaled with its check (data->journaledPath).
bool takePlace(QVariant *context, StoreDicomFileContextData *data, const QString &path, int waitMs,
               std::shared_ptr<KeyedLock> *held, bool journal = false)
{
    std::shared_ptr<KeyedLock> lock
        = waitMs < 0 ? IncomingLocks::lockStoredPath(path) : IncomingLocks::tryLockStoredPath(path, waitMs);
    if (!lock) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " SaveFileToStorageCommand: another store is still placing a file at " + path;
        return false;
    }
    switch (journal ? journalNewPlace(data, path) : NewPlace::AskIndex) {
    case NewPlace::Journaled:
        *held = std::move(lock);
        return true;
    case NewPlace::Failed:
        return false;
    case NewPlace::AskIndex:
        break;
    }
    const DicomObject &object = *data->object;
    QString owner;
    switch (placeFor(object, path, &owner)) {
    case Place::Free:
        *held = std::move(lock);
        return true;
    case Place::Unknown:
        return false; // the pool reports the database; the receiver the refusal
    case Place::Taken:
        break;
    }
    LogRecord(LogLevel::Warn, LogCategory::StoreService)
        << " SaveFileToStorageCommand: the image " + object.sopInstanceUid + QStringLiteral(" is refused: its file ")
            + path
            + (owner.isEmpty() ? QStringLiteral(" may be the stored file of another image (the index cannot tell)")
                               : QStringLiteral(" is the stored file of the image ") + owner);
    data->unusable = QStringLiteral("its file name is another object's stored file");
    data->pathTaken = true;
    writeContext(context, *data);
    return false;
}

// Moves a placed file to the place that the index's rows give its object,
// journaled as its first placement was; what it leaves empty goes.
bool movePlacedFile(QVariant *context, StoreDicomFileContextData *data, const QString &target)
{
    StoredFilePlacement *placement = data->placement.get();
    // A replaced file kept for an undo belongs to the first place.
    if (!placement || !placement->placed || !placement->backupPath.isEmpty())
        return false;
    // Checked first, whatever lies there: the file there is most often the
    // stored file of the object whose rows gave the new place, which refuses
    // this one as any other object's file does. Waited for a while only: the
    // first place is held meanwhile, and the store holding the new one may
    // be waiting for it.
    std::shared_ptr<KeyedLock> targetLock;
    if (!takePlace(context, data, target, kSecondPlaceWaitMs, &targetLock))
        return false;
    if (QFileInfo::exists(target)) {
        // No object's file, yet not to be replaced by a move: left to the
        // garbage collector when it is a leftover; the object may come again.
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: the file of the image "
                + data->object->sopInstanceUid + QStringLiteral(" cannot move to ") + target
                + QStringLiteral(": a file of no indexed object is there");
        return false;
    }
    const QString source = placement->targetPath;
    QString error;
    if (!StorageFiles::makeFolder(QFileInfo(target).absolutePath(), &error)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: " + error;
        return false;
    }
    int recordId = 0;
    if (data->journalPlacement && !PlacementJournal::begin(target, &recordId))
        return false;
    if (!StorageFiles::moveWithoutReplacing(source, target, &error)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " SaveFileToStorageCommand: Saving file to " + target + QStringLiteral(" failed: ") + error;
        if (data->journalPlacement)
            PlacementJournal::cancel(target, recordId);
        return false;
    }
    if (!data->journaledPath.isEmpty())
        PlacementJournal::end(data->journaledPath, false); // nothing there any more: its record goes
    placement->targetPath = target;
    data->journaledPath = data->journalPlacement ? target : QString();
    data->journalRecordId = recordId;
    data->pathLock = std::move(targetLock); // the first place is empty now
    writeContext(context, *data);
    if (data->object->storageDevice)
        removeEmptyParents(source, data->object->storageDevice->path);
    return true;
}

// Whether the placement gave a file it replaced a second name.
bool replacesFile(const StoreDicomFileContextData &data)
{
    return data.placement && data.placement->placed && !data.placement->backupPath.isEmpty();
}

// Takes back the placement of a store that did not commit its rows, and
// ends its journal record. Not handed to the garbage collector: by the time
// it runs, another delivery of the same object may have been stored under
// this name.
void undoPlacement(StoreDicomFileContextData *data, const QString &failureLine)
{
    const bool placed = data->placement && data->placement->placed;
    const bool replaced = replacesFile(*data);
    QString error;
    if (placed && !StorageFiles::undoPlacement(data->placement.get(), &error)) {
        LogRecord(LogLevel::Error, LogCategory::StoreService) << failureLine + error;
    }
    if (data->journaledPath.isEmpty())
        return;
    // A placed file that could not be removed keeps its record; with nothing
    // placed, or the replaced file back (or, when it cannot be, the new file
    // its only copy), the record has nothing left to tell.
    if (placed && !replaced)
        PlacementJournal::end(data->journaledPath, false);
    else
        PlacementJournal::cancel(data->journaledPath, data->journalRecordId);
}

// A storage device that could not take the file for want of room (its disk
// full although its recorded free space said otherwise) refuses as a device
// without room does: the object may pass once room is made.
void refuseForWantOfRoom(QVariant *context, StoreDicomFileContextData *data)
{
    if (!StorageFiles::lastFailureWasNoRoom())
        return;
    data->noRoom = true;
    writeContext(context, *data);
}

} // namespace

quint16 neverStorableStatus(const StoreDicomFileContextData &outcome)
{
    if (outcome.unusable.isEmpty())
        return 0;
    if (outcome.invalidUid)
        return STATUS_STORE_Error_DataSetDoesNotMatchSOPClass;
    return outcome.pathTaken ? STATUS_N_ProcessingFailure : STATUS_STORE_Error_CannotUnderstand;
}

StoreDicomFileOperationHandler::StoreDicomFileOperationHandler()
{
    addCommand(std::make_unique<LoadIncomingDicomObjectCommand>());
    if (Config::regionalPacsEnabled.value() && Config::regionalPacsExtendedSearchEnabled.value())
        addCommand(std::make_unique<CheckIsTheFileFromRegionalPacsCommand>());
    addCommand(std::make_unique<SaveFileToStorageCommand>());
    addCommand(std::make_unique<AddDicomObjectToDatabaseCommand>());
    addCommand(std::make_unique<NotificationCommand>());
}

// --- LoadIncomingDicomObjectCommand ---------------------------------------------

void LoadIncomingDicomObjectCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    StoreDicomFileContextData data;
    if (!readContext(context, &data))
        return;

    QSharedPointer<QFile> file(new QFile(data.filePath));
    if (!file->open(QIODevice::ReadWrite)) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << " LoadIncomingDicomObjectCommand: Can not open the file "
                + data.filePath + QStringLiteral(": ") + file->errorString();
        return;
    }
    data.fileSize = file->size();
    data.receivedFileSync = FileSync::start(data.filePath);

    // Long values stay in the file; only the index fields are read here.
    DcmFileFormat fileFormat;
    const OFCondition status = DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength);
    if (status.bad()) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << " LoadIncomingDicomObjectCommand: Can not load the file "
                + data.filePath + QStringLiteral(": ") + QString::fromLocal8Bit(status.text());
        if (Config::dicomStrictStandard.value() || data.requireCompleteFile) {
            data.unusable = QStringLiteral("data set cannot be parsed");
            writeContext(context, data);
            return;
        }
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << " LoadIncomingDicomObjectCommand: Trying to get necessary tags";
    }
    DcmDataset *dataset = fileFormat.getDataset();
    if (!dataset || dataset->card() == 0) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << " LoadIncomingDicomObjectCommand: Dataset is not loaded. Dicom file may be corrupted";
        data.unusable = QStringLiteral("data set cannot be parsed");
        writeContext(context, data);
        return;
    }

    const QString studyUid = topLevelText(*dataset, DCM_StudyInstanceUID);
    const QString seriesUid = topLevelText(*dataset, DCM_SeriesInstanceUID);
    const QString sopInstanceUid = topLevelText(*dataset, DCM_SOPInstanceUID);
    // Such an object could not be indexed: refuse it before anything is written.
    if (studyUid.isEmpty() || seriesUid.isEmpty() || sopInstanceUid.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << " LoadIncomingDicomObjectCommand: the file "
                + data.filePath + QStringLiteral(" lacks its Study, Series or SOP Instance UID");
        data.unusable = QStringLiteral("Study, Series or SOP Instance UID missing");
        writeContext(context, data);
        return;
    }

    // Not even looked up when the index could not hold them. A control
    // character (CR, LF, NUL...) has no place in a UID: it would reach paths,
    // links and headers of the answers that name the object.
    for (const IndexValue &uid : { IndexValue { "Study Instance UID", &studyUid, 64 },
                                   IndexValue { "Series Instance UID", &seriesUid, 64 },
                                   IndexValue { "SOP Instance UID", &sopInstanceUid, 64 } }) {
        if (holdsControlCharacter(*uid.value)) {
            data.invalidUid = true;
            refuseUnusable(context, &data, QStringLiteral("%1 holds a control character").arg(QLatin1String(uid.name)));
            return;
        }
        const QString problem = columnProblem(uid.name, *uid.value, uid.columnLength);
        if (!problem.isEmpty()) {
            refuseUnusable(context, &data, problem);
            return;
        }
    }

    // From here until the rows are written (or the store gives up), another
    // store of this object waits, and then finds it indexed.
    PausePoints::pass("LoadIncomingDicomObjectCommand: before the UID lock");
    data.uidLock = IncomingLocks::lockSopInstanceUid(sopInstanceUid);
    data.seriesHold = IncomingLocks::holdSeriesForStore(seriesUid);

    // The previous object's series and study, when this one belongs to them,
    // are not looked up again; nor is the object unless an overwrite needs
    // the stored one before its file is placed: its insert tells whether it
    // is stored already (and drops the placement's journal entry with it).
    std::unique_ptr<Series> series = IncomingParentRows::find(studyUid, seriesUid);
    std::unique_ptr<Study> study;
    std::unique_ptr<DicomObject> object;
    data.notLookedUp = series && !Config::overwriteImage.value();
    if (series) {
        study.reset(series->study);
        series->study = nullptr;
    }
    const bool keptParents = bool(series);
    const auto lookUp = [&] {
        if (!data.notLookedUp) {
            // A lookup that fails counts as one that finds nothing: the record is new.
            // Children first: rows are written parents first, so a series found here
            // still has its study when that is looked up, even while another run is
            // storing the first objects of both.
            DicomObject *foundObject = nullptr;
            DicomObjectsDAO::selectObjectBySopInstanceUid(sopInstanceUid, &foundObject);
            object.reset(foundObject);
        }
        if (!keptParents) {
            Study *foundStudy = nullptr;
            Series *foundSeries = nullptr;
            SeriesDAO::selectSeriesRowByUid(seriesUid, &foundSeries);
            StudyDAO::selectStudyRowByUid(studyUid, &foundStudy);
            study.reset(foundStudy);
            series.reset(foundSeries);
        }
        return inconsistency(object.get(), series.get(), study.get());
    };
    // A removal that deletes the rows between the look-ups (a series found,
    // its study gone by the time it is read) is no inconsistency of the
    // object's own: they are read once more.
    QString mismatch = lookUp();
    if (!mismatch.isEmpty() && !keptParents)
        mismatch = lookUp();
    // Sending it again cannot help: the peer is told why.
    if (!mismatch.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " LoadIncomingDicomObjectCommand: study, series and object are inconsistent. The image " + sopInstanceUid
                + QStringLiteral(" is skipped");
        data.unusable = mismatch;
        writeContext(context, data);
        return;
    }

    if (!study)
        study.reset(studyFromEntityFields(readStudyFields(*dataset)));
    if (!series)
        series.reset(seriesFromEntityFields(readSeriesFields(*dataset), nullptr));
    delete series->study;
    series->study = study.release();

    std::unique_ptr<DicomObject> received(createDicomObject(readObjectFields(*dataset), nullptr));
    if (received->transferSyntaxUid.isEmpty() && fileFormat.getMetaInfo())
        received->transferSyntaxUid = topLevelText(*fileFormat.getMetaInfo(), DCM_TransferSyntaxUID);
    if (object)
        takeValues(object.get(), *received);
    else
        object = std::move(received);
    delete object->series;
    object->series = series.release();

    const QString problem = indexValueProblem(*object);
    if (!problem.isEmpty()) {
        refuseUnusable(context, &data, problem);
        return;
    }

    data.object = std::shared_ptr<DicomObject>(object.release());
    data.placement = std::make_shared<StoredFilePlacement>();
    writeContext(context, data);
    *out = CommandResults::Continue;
}

void LoadIncomingDicomObjectCommand::rollback(QVariant *context)
{
    // The failure may come from rows kept from an earlier store.
    IncomingParentRows::forget();
    StoreDicomFileContextData data;
    if (!readContext(context, &data) || data.filePath.isEmpty())
        return;
    // A file that is gone already (moved and taken back out of the storage)
    // needs nothing more.
    if (!QFileInfo::exists(data.filePath))
        return;
    if (!QFile::remove(data.filePath))
        recordUnremovedPath(data.filePath);
}

// --- CheckIsTheFileFromRegionalPacsCommand --------------------------------------

bool CheckIsTheFileFromRegionalPacsCommand::isFromRegionalPacs(const QString &callingAeTitle,
                                                               const QString &peerAddress)
{
    const QString title = Config::regionalPacsAeTitle.value().trimmed();
    const QString address = Config::regionalPacsAddress.value().trimmed();
    if (title.isEmpty() || address.isEmpty() || peerAddress.isEmpty() || callingAeTitle.trimmed() != title)
        return false;

    return hostHasAddress(address, peerAddress);
}

void CheckIsTheFileFromRegionalPacsCommand::execute(CommandResult *out, QVariant *context)
{
    StoreDicomFileContextData data;
    if (!readContext(context, &data)) {
        *out = CommandResults::Failed;
        return;
    }
    *out = CommandResults::Continue;
    if (!QFileInfo::exists(data.filePath) || !data.object)
        return;

    const QString uid = data.object->sopInstanceUid;
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    if (!registry.contains(uid))
        return;
    // Knowing an awaited UID is not enough: the file must come from the
    // regional PACS, or any peer could feed a retrieve with its own data.
    if (!isFromRegionalPacs(data.callingAeTitle, data.peerAddress)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " CheckIsTheFileFromRegionalPacsCommand: the object "
                + uid + QStringLiteral(" is awaited from the regional PACS but was sent by \"") + data.callingAeTitle
                + QStringLiteral("\" from ") + data.peerAddress + QStringLiteral("; it is stored as received");
        return;
    }

    LogRecord(LogLevel::Debug, LogCategory::StoreService) << " CheckIsTheFileFromRegionalPacsCommand: the object " + uid
            + QStringLiteral(" is retrieved by C-Move command");
    if (registry.setFilePath(uid, data.filePath) == 0) {
        // The retrieve has given up in the meantime: archive it.
        if (!registry.contains(uid))
            return;
        // Every waiting retrieve has a copy already: this one is not needed.
        if (!removeFile(data.filePath))
            recordUnremovedPath(data.filePath);
    }
    *out = CommandResults::Finished;
}

// --- SaveFileToStorageCommand ---------------------------------------------------

void SaveFileToStorageCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    StoreDicomFileContextData data;
    if (!readContext(context, &data))
        return;
    const bool overwrite = Config::overwriteImage.value();
    DicomObject *object = data.object.get();
    if (!object || !object->series || !object->series->study)
        return;

    const bool isNew = object->series->study->id == -1 || object->series->id == -1 || object->id == -1;
    if (isNew) {
        const int sizeMb = int(data.fileSize / kBytesPerMegabyte);
        bool readFailed = false;
        std::unique_ptr<DicomStorageDevice> device(selectStorageDevice(sizeMb, &readFailed, &data.deviceHold));
        if (!device) {
            // A database that cannot be read is reported by the pool once,
            // and the refusal by the receiver: no line of its own here.
            LogRecord(readFailed ? LogLevel::Debug : LogLevel::Warn, LogCategory::StoreService)
                << " SaveFileToStorageCommand: There are no appropriate devices to save file";
            data.noRoom = !readFailed;
            writeContext(context, data);
            return;
        }
        delete object->storageDevice;
        object->storageDevice = device.release();
        writeContext(context, data);
    } else if (overwrite) {
        LogRecord(LogLevel::Trace, LogCategory::StoreService)
            << " SaveFileToStorageCommand: the file exists and will be overwritten";
        // The stored file's device, held as a chosen one is: its removal,
        // once begun, takes the object with it, and nothing is written there.
        data.deviceHold = object->storageDevice ? StorageDeviceUse::take(object->storageDevice->id) : nullptr;
        if (!data.deviceHold) {
            LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: the image "
                    + object->sopInstanceUid + QStringLiteral(" is not overwritten: its storage device is being removed");
            return;
        }
        writeContext(context, data);
    } else {
        dropStoredObject(data.filePath);
        *out = CommandResults::Finished;
        return;
    }

    const QString fullPath = object->filePath();
    if (fullPath.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: can not generate file path";
        return;
    }
    // A file at the path of an object that was not looked up is most likely
    // that object stored before: found out now, so that the stored file is
    // never replaced, not even for a moment.
    if (data.notLookedUp && QFileInfo::exists(fullPath)) {
        switch (storedState(*object)) {
        case StoredState::New:
            break;
        case StoredState::Stored:
            dropStoredObject(data.filePath);
            *out = CommandResults::Finished;
            return;
        case StoredState::Inconsistent:
            data.unusable = kStoredUnderAnotherSeries;
            writeContext(context, data);
            return;
        case StoredState::Unknown:
            return;
        }
    }
    LogRecord(LogLevel::Trace, LogCategory::StoreService) << " SaveFileToStorageCommand: full path is " + fullPath;

    QString error;
    const QString folder = QFileInfo(fullPath).absolutePath();
    if (!StorageFiles::makeFolder(folder, &error)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " SaveFileToStorageCommand: Creating the folder " + folder + QStringLiteral(" failed");
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: " + error;
        refuseForWantOfRoom(context, &data);
        return;
    }
    if (!takePlace(context, &data, fullPath, -1, &data.pathLock, true)) {
        // A refused object leaves no folder of its own behind.
        if (data.pathTaken)
            removeEmptyParents(fullPath, object->storageDevice->path);
        return;
    }
    writeContext(context, data);

    if (!data.placement) {
        data.placement = std::make_shared<StoredFilePlacement>();
        writeContext(context, data);
    }
    // Every place is journaled, one where a file lies too: the second name
    // that file keeps until the new one is indexed, and the copy made beside
    // the place across file systems, are named from the record, so that a
    // crash at any step leaves what the next start puts right.
    if (data.journalPlacement && data.journaledPath.isEmpty() && !journalNewPlace(context, &data, fullPath))
        return;
    StorageFiles::PlacementHelperNames helperNames;
    if (data.journalRecordId > 0) {
        helperNames.backup = StoragePaths::replacedFileBackup(fullPath, data.journalRecordId);
        helperNames.staging = StoragePaths::incomingCopy(fullPath, data.journalRecordId);
    }
    if (!StorageFiles::placeFile(data.filePath, fullPath, data.placement.get(), &error, data.receivedFileSync.get(),
                                 helperNames)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " SaveFileToStorageCommand: Saving file to " + fullPath + QStringLiteral(" failed");
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " SaveFileToStorageCommand: " + error;
        refuseForWantOfRoom(context, &data);
        return;
    }
    *out = CommandResults::Continue;
}

void SaveFileToStorageCommand::rollback(QVariant *context)
{
    StoreDicomFileContextData data;
    if (!readContext(context, &data))
        return;
    undoPlacement(&data,
                  QStringLiteral(" SaveFileToStorageCommand: the file of a failed store stays in the storage: "));
}

// --- AddDicomObjectToDatabaseCommand --------------------------------------------

void AddDicomObjectToDatabaseCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    StoreDicomFileContextData data;
    if (!readContext(context, &data))
        return;
    DicomObject *object = data.object.get();
    if (!object || !object->series || !object->series->study)
        return;
    // A placement that replaced a file (of no indexed object) goes through
    // the transaction below, which keeps its record for the replaced file.
    if (data.notLookedUp && object->id == -1 && !replacesFile(data)) {
        if (addUnderKnownParents(out, context, &data))
            return;
        if (!takeParentsFromIndex(context, &data)) {
            if (data.unusable.isEmpty())
                logIndexWriteFailure(*object);
            return;
        }
    }
    // The study or series may be written by another store at the same
    // moment, or deleted under this one (a removal): the rows are then
    // written again under what the index holds, a few times at most. So is
    // an overwritten object that a removal deleted meanwhile.
    constexpr int kParentRowAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        // Study, series, status and object rows land together or not at all; the
        // file is already in place, so the commit makes the object archived.
        IncomingObjectRows::Written written;
        const QString replacedFileBackup = replacesFile(data) ? data.placement->backupPath : QString();
        if (IncomingObjectRows::write(object, Config::overwriteImage.value(), &written, data.journalRecordId,
                                      replacedFileBackup)) {
            // Announced only once committed, so that nobody looks for rows that are not there.
            if (written.newStudy)
                emit EventSource::instance()->sendEvent(NewStudyReceivedEvent(object->series->study->studyUid));
            if (written.newSeries)
                emit EventSource::instance()->sendEvent(NewSeriesReceivedEvent(object->series->uid));
            break;
        }
        const bool writtenAgain = attempt < kParentRowAttempts
            && (object->id == -1 ? takeParentsFromIndex(context, &data)
                                 : written.objectGone && storeRemovedObjectAnew(context, &data));
        if (!writtenAgain) {
            if (data.unusable.isEmpty()) // a refusal has its own line
                logIndexWriteFailure(*object);
            return;
        }
    }
    const bool replaced = replacesFile(data) && data.journalRecordId > 0;
    if (replaced)
        PausePoints::pass("replacement.rows-committed");
    if (!data.journaledPath.isEmpty())
        PlacementJournal::end(data.journaledPath, true);
    // The index leads to the new file now: what it replaced may go, and then
    // the record that names its second name (with others, later).
    if (StorageFiles::commitPlacement(data.placement.get()) && replaced)
        GoneFileRecords::add(data.journalRecordId);
    IncomingParentRows::remember(*object->series);
    *out = CommandResults::Continue;
}

bool AddDicomObjectToDatabaseCommand::addUnderKnownParents(CommandResult *out, QVariant *context,
                                                           StoreDicomFileContextData *contextData)
{
    StoreDicomFileContextData &data = *contextData;
    DicomObject *object = data.object.get();
    switch (IncomingObjectRows::writeUnderKnownParents(*object, data.journalRecordId)) {
    case IncomingObjectRows::KnownParentsWrite::Added:
        if (!data.journaledPath.isEmpty())
            PlacementJournal::end(data.journaledPath, true);
        StorageFiles::commitPlacement(data.placement.get());
        *out = CommandResults::Continue;
        return true;
    case IncomingObjectRows::KnownParentsWrite::Failed:
        // Perhaps a parent row deleted while the insert waited for its lock.
        return false;
    case IncomingObjectRows::KnownParentsWrite::NotAdded:
        break;
    }
    switch (storedState(*object)) {
    case StoredState::Stored: {
        // Stored before: the placed file goes, or the stored one comes back.
        undoPlacement(&data,
                      QStringLiteral(" AddDicomObjectToDatabaseCommand: the file of an object stored before "
                                     "stays in the storage: "));
        dropStoredObject(data.filePath);
        *out = CommandResults::Finished;
        return true;
    }
    case StoredState::New:
        return false;
    case StoredState::Inconsistent:
        data.unusable = kStoredUnderAnotherSeries;
        writeContext(context, data);
        return true;
    case StoredState::Unknown:
        return true;
    }
    return true;
}

bool AddDicomObjectToDatabaseCommand::takeParentsFromIndex(QVariant *context, StoreDicomFileContextData *data)
{
    IncomingParentRows::forget();
    DicomObject *object = data->object.get();
    Series *series = object->series;
    Study *study = series->study;
    if (object->id != -1 || !DaoSupport::databaseAnswers())
        return false;
    Series *seriesRow = nullptr;
    Study *studyRow = nullptr;
    const bool read = SeriesDAO::selectSeriesRowByUid(series->uid, &seriesRow)
        && StudyDAO::selectStudyRowByUid(study->studyUid, &studyRow);
    const std::unique_ptr<Series> foundSeries(seriesRow);
    const std::unique_ptr<Study> foundStudy(studyRow);
    if (!read || !inconsistency(nullptr, foundSeries.get(), foundStudy.get()).isEmpty())
        return false;

    const int studyId = study->id;
    const int seriesId = series->id;
    const QString placedPath = data->placement ? data->placement->targetPath : QString();
    if (foundStudy)
        *study = *foundStudy;
    else
        study->id = -1; // written again from the values it holds
    series->id = foundSeries ? foundSeries->id : -1;
    if (foundSeries)
        series->modality = foundSeries->modality;
    const QString path = object->filePath();
    if (study->id == studyId && series->id == seriesId && path == placedPath)
        return false;
    LogRecord(LogLevel::Debug, LogCategory::StoreService)
        << " AddDicomObjectToDatabaseCommand: the series or study of the image " << object->sopInstanceUid
        << " changed while it was stored; its rows are written again";
    return path == placedPath || movePlacedFile(context, data, path);
}

bool AddDicomObjectToDatabaseCommand::storeRemovedObjectAnew(QVariant *context, StoreDicomFileContextData *data)
{
    StoredFilePlacement *placement = data->placement.get();
    if (!placement || !placement->placed)
        return false;
    const QString placed = placement->targetPath;
    // Journaled before the file is looked at, as a new place is: a crash
    // before the rows' commit leaves the record, and the clean-up after the
    // removal leaves a file in flight alone.
    if (data->journalPlacement && data->journaledPath.isEmpty() && !journalNewPlace(context, data, placed))
        return false;
    const QString uid = data->object->sopInstanceUid;
    if (!StorageFiles::isPlaced(*placement)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService) << " AddDicomObjectToDatabaseCommand: the image " + uid
                + QStringLiteral(" was removed while it was stored again, the new file with it; it is not stored");
        return false;
    }
    LogRecord(LogLevel::Debug, LogCategory::StoreService) << " AddDicomObjectToDatabaseCommand: the image " + uid
            + QStringLiteral(" was removed while it was stored again; it is stored anew");
    data->object->id = -1;
    return takeParentsFromIndex(context, data);
}

// --- NotificationCommand --------------------------------------------------------

void NotificationCommand::execute(CommandResult *out, QVariant *)
{
    *out = CommandResults::Continue;
}

void NotificationCommand::rollback(QVariant *context)
{
    StoreDicomFileContextData data;
    if (!readContext(context, &data))
        return;
    // Without a device (none chosen yet) the object has no path to name.
    const QString fileName = data.object && data.object->storageDevice ? data.object->filePath() : QString();
    emit EventSource::instance()->sendEvent(SaveFileFailedError(fileName, QString()));
}
