#include "dicom/objects/MaintenanceTaskOperationHandlers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/PausePoints.h"
#include "core/TemporaryFolder.h"
#include "database/DicomObjectsDAO.h"
#include "database/PathsInFlight.h"
#include "database/SearchConditions.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/ObjectRewrite.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/PlacementJournal.h"
#include "dicom/objects/StorageFiles.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicom/objects/UploadAssociations.h"
#include "dicom/objects/VerifyCompressedFileCommand.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedPointer>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

UploadAssociations::~UploadAssociations() = default;

namespace {

QString conditionText(const OFCondition &condition)
{
    return QString::fromLocal8Bit(condition.text());
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString sopInstanceUidOf(DcmDataset &dataset)
{
    OFString uid;
    dataset.findAndGetOFString(DCM_SOPInstanceUID, uid);
    return QString::fromLatin1(uid.c_str());
}

// Flushes a file or folder to the disk; renames are durable only once the
// folder that holds them is.
bool syncPath(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool renamePath(const QString &from, const QString &to, int *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = errno;
    return false;
}

// Puts the file at target in one step, replacing what is there. A source on
// another file system is first copied next to the target.
bool replaceFile(const QString &source, const QString &target, int *error)
{
    if (renamePath(source, target, error))
        return true;
    if (*error != EXDEV)
        return false;
    const QString staging = target + QLatin1String(StoragePaths::kReencodingStagingSuffix);
    // The name may be another object's stored path (a UID may end in
    // ".part"): only a leftover of an earlier run goes.
    if (QFileInfo::exists(staging) && StoredFileOwner::find(staging) != StoredFileOwner::Match::Unowned) {
        *error = EEXIST;
        return false;
    }
    QFile::remove(staging);
    if (!QFile::copy(source, staging) || !syncPath(staging)) {
        *error = EIO;
        QFile::remove(staging);
        return false;
    }
    if (!renamePath(staging, target, error)) {
        QFile::remove(staging);
        return false;
    }
    QFile::remove(source);
    return true;
}

// A temporary name of its own for every run: UIDs from files are not trusted
// as file names, and two runs for one UID must not share a file.
QString temporaryFileName()
{
    return QStringLiteral("compress_") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".dcm");
}

// "<stored file> (SOP Instance UID <UID>)": how log lines name the
// pipeline's object.
QString objectLabel(const MaintenanceTaskContextData &data)
{
    if (!data.object)
        return QString();
    return data.object->filePath() + QStringLiteral(" (SOP Instance UID ") + data.object->sopInstanceUid
        + QLatin1Char(')');
}

// Whether the data set holds pixel data of any kind.
bool hasPixelData(DcmDataset &dataset)
{
    return dataset.tagExists(DCM_PixelData) || dataset.tagExists(DCM_FloatPixelData)
        || dataset.tagExists(DCM_DoubleFloatPixelData);
}

void recordForGarbageCollector(const QString &path)
{
    int id = 0;
    UnremovedPathsDAO::insert(path, &id);
}

} // namespace

void LoadDicomObjectCommand::execute(CommandResult *out, QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    PausePoints::pass("LoadDicomObjectCommand: before the read");
    const QString path = data.object ? data.object->filePath() : QString();
    // What is written from here on was read from this row and this file.
    if (data.object)
        data.known.row = ObjectRowValues::of(*data.object);
    QSharedPointer<QFile> file(new QFile(path));
    const bool opened = !path.isEmpty() && file->open(QIODevice::ReadOnly);
    data.known.file = opened ? FileIdentity::ofDescriptor(file->handle()) : FileIdentity();
    writeContext(context, data);
    if (!opened) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << " LoadDicomObjectCommand: Can't open file " + objectLabel(data) + " Error: " + file->errorString();
        *out = CommandResults::Failed;
        return;
    }
    // Every value is read now: the data set outlives the file, and a read
    // error must show here rather than later while it is written.
    DcmFileFormat fileFormat;
    const OFCondition status = DicomDeviceIO::readFileFormat(file, fileFormat);
    if (status.bad()) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << " LoadDicomObjectCommand: Can't read file " + objectLabel(data) + " Error: " + conditionText(status);
        if (requireCompleteFile || Config::dicomStrictStandard.value()) {
            *out = CommandResults::Failed;
            return;
        }
        LogRecord(LogLevel::Debug, LogCategory::DicomCore)
            << "LoadDicomObjectCommand: Trying work with partially loaded dataset";
    }
    // The data set is taken out of the file format, not copied.
    std::shared_ptr<DcmDataset> dataset(fileFormat.getAndRemoveDataset());
    if (!dataset || dataset->card() == 0) {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << " LoadDicomObjectCommand: Can't get dataset from file " + objectLabel(data);
        *out = CommandResults::Failed;
        return;
    }
    data.transferSyntax = dataset->getCurrentXfer();
    data.dataset = std::move(dataset);
    writeContext(context, data);
    PausePoints::pass("LoadDicomObjectCommand: read");
    *out = CommandResults::Continue;
}

void SelectTSForUploadCommand::execute(CommandResult *out, QVariant *context)
{
    const QString preferred = Config::regionalPacsPreferredTs.value().trimmed();
    *out = CommandResults::Continue;
    if (preferred.isEmpty())
        return;
    MaintenanceTaskContextData data;
    readContext(context, &data);
    const DcmXfer xfer(preferred.toLatin1().constData());
    data.transferSyntax = xfer.getXfer() == EXS_Unknown ? -1 : int(xfer.getXfer());
    writeContext(context, data);
}

E_TransferSyntax SelectTSForCompressionCommand::compressionTarget(int level, E_TransferSyntax source)
{
    enum Class { Uncompressed, Rle, Deflated, LosslessJpeg, LossyJpeg, Other };
    Class sourceClass = Other;
    const int number = int(source);
    if (number >= 0 && number <= 3)
        sourceClass = Uncompressed;
    else if (number == 22)
        sourceClass = Rle;
    else if (number == 23)
        sourceClass = Deflated;
    else if (number == 11 || number == 12 || (number >= 19 && number <= 21))
        sourceClass = LosslessJpeg;
    else if ((number >= 4 && number <= 10) || (number >= 13 && number <= 18))
        sourceClass = LossyJpeg;

    // Columns: uncompressed, RLE, deflated, lossless JPEG, lossy JPEG; -1 keeps
    // the source. Video and other syntaxes always stay.
    static const int targets[10][5] = {
        { -1, -1, -1, -1, -1 }, // 0
        { 23, 23, -1, 9, -1 }, // 1
        { 22, -1, -1, -1, -1 }, // 2
        { 23, 23, -1, -1, -1 }, // 3
        { 11, 11, 11, -1, -1 }, // 4
        { 9, 9, 9, 9, -1 }, // 5
        { 24, 24, 24, 24, -1 }, // 6
        { 25, 25, 25, 25, 25 }, // 7
        { 26, 26, 26, 26, -1 }, // 8
        { 27, 27, 27, 27, 27 }, // 9
    };
    if (sourceClass == Other || level < 1 || level > 9)
        return source;
    const int target = targets[level][sourceClass];
    return target < 0 ? source : static_cast<E_TransferSyntax>(target);
}

void SelectTSForCompressionCommand::execute(CommandResult *out, QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    const auto source = static_cast<E_TransferSyntax>(data.transferSyntax);
    const E_TransferSyntax target = compressionTarget(Config::compressionLevel.value(), source);
    if (target == source) {
        *out = CommandResults::Finished;
        return;
    }
    // An image compression syntax is for pixel data: an object without any
    // (a structured report, a waveform, an RT plan) keeps its syntax.
    if (DcmXfer(target).isEncapsulated() && data.dataset && !hasPixelData(*data.dataset)) {
        LogRecord(LogLevel::Info, LogCategory::ServerCore)
            << "SelectTSForCompressionCommand: object " + objectLabel(data) + " has no pixel data; left as it is";
        *out = CommandResults::Finished;
        return;
    }
    data.transferSyntax = target;
    writeContext(context, data);
    *out = CommandResults::Continue;
}

void ChangeTransferSyntaxCommand::execute(CommandResult *out, QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    if (data.transferSyntax == -1 || !data.dataset) {
        *out = CommandResults::Failed;
        return;
    }
    const auto target = static_cast<E_TransferSyntax>(data.transferSyntax);
    if (data.dataset->getCurrentXfer() != target) {
        // In place, on the data set this pipeline loaded (no copy): the
        // stored file stays as it is.
        const OFCondition changed = TransferSyntaxes::changeRepresentationWithCondition(target, data.dataset.get());
        if (changed.bad()) {
            const bool keep = unencodable == Unencodable::Keep;
            LogRecord(keep ? LogLevel::Info : LogLevel::Warn, LogCategory::DicomCore)
                << QStringLiteral("ChangeTransferSyntaxCommand: object ") + objectLabel(data) + " cannot be encoded in "
                    + QString::fromLatin1(DcmXfer(target).getXferName()) + " (" + conditionText(changed) + ")"
                    + (keep ? QStringLiteral("; left as it is") : QStringLiteral("; not sent"));
            // A failed attempt may have left other representations beside the original.
            data.dataset->removeAllButOriginalRepresentations();
            *out = keep ? CommandResults::Finished : CommandResults::Failed;
            return;
        }
        if (data.object)
            data.object->transferSyntaxUid = QString::fromLatin1(DcmXfer(target).getXferID());
        LogRecord(LogLevel::Trace, LogCategory::ServerCore)
            << "ChangeTransferSyntaxCommand: Dataset representation for Image with UID "
                + sopInstanceUidOf(*data.dataset) + " has been changed";
    }
    *out = CommandResults::Continue;
}

namespace {

// The object's data set read again from its stored file: after a lossy
// conversion the toolkit keeps no other pixels in memory, nor the values the
// encoder changed (Lossy Image Compression).
bool reloadStoredObject(MaintenanceTaskContextData *data)
{
    MaintenanceTaskContextData fresh;
    fresh.object = data->object;
    QVariant variant = QVariant::fromValue(fresh);
    CommandResult result;
    LoadDicomObjectCommand().execute(&result, &variant);
    if (result.failed || !readContext(&variant, &fresh) || !fresh.dataset)
        return false;
    data->dataset = fresh.dataset;
    return true;
}

// The accepted context the object goes on, its data set brought into that
// context's syntax (TransferSyntaxes::chooseDeliveryContext); 0, with the reason,
// when the regional PACS takes the object in no syntax it can go in. A data
// set compressed for the preferred syntax, which the peer did not take, is
// read again from the stored file first.
T_ASC_PresentationContextID prepareUploadContext(const UploadAssociations::Lease &lease, const QString &sopClass,
                                                 MaintenanceTaskContextData *data, QString *reason)
{
    const E_TransferSyntax current = data->dataset->getCurrentXfer();
    const E_TransferSyntax stored = data->dataset->getOriginalXfer();
    StorageContext chosen;
    if (!TransferSyntaxes::chooseDeliveryContext(lease.contexts, current, stored, &chosen)) {
        *reason = QStringLiteral("the regional PACS accepts ") + sopClass
            + (lease.contexts.isEmpty() ? QStringLiteral(" in no transfer syntax")
                                        : QStringLiteral(" in no transfer syntax the object reaches without loss from ")
                       + QString::fromLatin1(DcmXfer(stored).getXferName()));
        return 0;
    }
    const E_TransferSyntax target = chosen.syntax;
    if (target == current)
        return chosen.id;
    if (current != stored && DcmXfer(current).isEncapsulated() && !reloadStoredObject(data)) {
        *reason = QStringLiteral("cannot read the stored file again");
        return 0;
    }
    const OFCondition converted = TransferSyntaxes::convertForDelivery(data->dataset.get(), target);
    if (converted.bad()) {
        *reason = QStringLiteral("cannot convert the object to ") + QString::fromLatin1(DcmXfer(target).getXferName())
            + QStringLiteral(": ") + conditionText(converted);
        return 0;
    }
    LogRecord(LogLevel::Debug, LogCategory::ServerCore)
        << "UploadDicomObjectCommand: the regional PACS does not accept " + objectLabel(*data) + " in "
            + QString::fromLatin1(DcmXfer(current).getXferName()) + "; sent in "
            + QString::fromLatin1(DcmXfer(target).getXferName());
    return chosen.id;
}

} // namespace

void UploadDicomObjectCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    MaintenanceTaskContextData data;
    readContext(context, &data);
    if (!data.object || !data.dataset || !associations)
        return;

    T_DIMSE_C_StoreRQ request;
    std::memset(&request, 0, sizeof(request));
    request.MessageID = 1;
    OFStandard::strlcpy(request.AffectedSOPClassUID, data.object->sopClassUid.left(64).toLatin1().constData(),
                        sizeof(request.AffectedSOPClassUID));
    OFStandard::strlcpy(request.AffectedSOPInstanceUID, data.object->sopInstanceUid.left(64).toLatin1().constData(),
                        sizeof(request.AffectedSOPInstanceUID));
    request.Priority = DIMSE_PRIORITY_LOW;
    request.DataSetType = DIMSE_DATASET_PRESENT;
    const QString aeTitle = Config::dicomAeTitle.value();
    if (!aeTitle.isEmpty()) {
        OFStandard::strlcpy(request.MoveOriginatorApplicationEntityTitle, aeTitle.left(16).toLatin1().constData(),
                            sizeof(request.MoveOriginatorApplicationEntityTitle));
        request.MoveOriginatorID = 1;
        request.opts = O_STORE_MOVEORIGINATORAETITLE | O_STORE_MOVEORIGINATORID;
    }

    OFString sopClass;
    data.dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
    const E_TransferSyntax current = data.dataset->getCurrentXfer();

    const QString failure = QStringLiteral("UploadDicomObjectCommand: File send failed. Error: ");
    // A pooled association the peer dropped while it was idle fails at
    // once: the object goes once more over a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UploadAssociations::Lease lease = associations->acquire(int(current), QByteArray(sopClass.c_str()));
        if (!lease.association) {
            LogRecord(LogLevel::Warn, LogCategory::ServerCore)
                << "UploadDicomObjectCommand: Association rejected. Maybe Regional PACS is not available";
            associations->release(&lease);
            return;
        }

        QString noContext;
        const T_ASC_PresentationContextID contextId
            = prepareUploadContext(lease, QString::fromLatin1(sopClass.c_str()), &data, &noContext);
        if (contextId == 0) {
            // The association is sound: it stays in the pool for other objects.
            LogRecord(LogLevel::Warn, LogCategory::ServerCore) << failure + objectLabel(data) + ": " + noContext;
            associations->release(&lease);
            return;
        }
        const int uploadTimeoutMs = qMax(0, Config::regionalPacsUploadTimeout.value());
        const int timeoutSeconds = (uploadTimeoutMs + 999) / 1000;

        T_DIMSE_C_StoreRSP response;
        std::memset(&response, 0, sizeof(response));
        DcmDataset *statusDetail = nullptr;
        const OFCondition status
            = DIMSE_storeUser(lease.association, contextId, &request, nullptr, data.dataset.get(), nullptr, nullptr,
                              DIMSE_BLOCKING, timeoutSeconds, &response, &statusDetail, nullptr, 0);
        delete statusDetail;

        if (status.bad()) {
            const bool retry = lease.reused && attempt == 0;
            LogRecord(retry ? LogLevel::Info : LogLevel::Warn, LogCategory::ServerCore) << failure
                    + conditionText(status)
                    + (retry ? QStringLiteral("; sending again over a new association") : QString());
            associations->close(&lease);
            associations->release(&lease);
            if (retry)
                continue;
            return;
        }
        if (response.DimseStatus != STATUS_Success && response.DimseStatus != 0xB000 && response.DimseStatus != 0xB006
            && response.DimseStatus != 0xB007) {
            LogRecord(LogLevel::Warn, LogCategory::ServerCore) << failure + QStringLiteral("0x")
                    + QString::number(response.DimseStatus, 16).rightJustified(4, QLatin1Char('0'));
        } else {
            *out = CommandResults::Continue;
        }
        associations->release(&lease);
        return;
    }
}

void WriteToTempFileCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    MaintenanceTaskContextData data;
    readContext(context, &data);
    // Read at every run: the setting may change while the server runs.
    const QString folder = Config::storageDcmTemporaryFolder.value();
    if (!TemporaryFolder::ensurePrivate(folder)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << "WriteToTempFileCommand: error creating temporary folder. Compression failed";
        return;
    }
    const QString tempPath = folder + QLatin1Char('/') + temporaryFileName();
    const auto target = static_cast<E_TransferSyntax>(data.transferSyntax);
    if (data.transferSyntax == -1 || !data.dataset || !data.dataset->canWriteXfer(target)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "WriteToTempFileCommand: error converting dicom object "
                + objectLabel(data) + ". Can't write Xfer " + QString::fromLatin1(DcmXfer(target).getXferName());
        return;
    }
    QSharedPointer<QFile> file(new QFile(tempPath));
    OFCondition status = EC_InvalidStream;
    if (TemporaryFolder::createPrivateFile(tempPath) && file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        data.tempFilePath = tempPath;
        status = DicomDeviceIO::writeDatasetAsFile(file, *data.dataset, target, EET_ExplicitLength, EGL_recalcGL);
        if (status.good() && (!file->flush() || ::fsync(file->handle()) != 0))
            status = EC_InvalidStream;
        file->close();
    }
    if (status.bad()) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "WriteToTempFileCommand: error saving file " + tempPath
                + " of " + objectLabel(data)
                + ". Error text: " + (status == EC_InvalidStream ? file->errorString() : conditionText(status));
        writeContext(context, data); // the rollback removes what was written
        return;
    }
    // The commit needs only the file: the context lets go of the data set
    // (freed here unless someone else holds it, who keeps it whole).
    data.dataset.reset();
    writeContext(context, data);
    *out = CommandResults::Continue;
}

void WriteToTempFileCommand::rollback(QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    const QString &path = data.tempFilePath;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    if (!QFile::remove(path)) {
        LogRecord(LogLevel::Debug, LogCategory::ServerCore)
            << "WriteToTempFileCommand: removing temporary file " + path + " failed";
        recordForGarbageCollector(path);
    }
}

QString CommitCompressedFileCommand::backupPath(const QString &storedPath)
{
    return storedPath + QLatin1String(StoragePaths::kReencodingBackupSuffix);
}

void CommitCompressedFileCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    MaintenanceTaskContextData data;
    readContext(context, &data);
    const QString storedPath = data.object ? data.object->filePath() : QString();
    const QString backup = backupPath(storedPath);
    const QString failed = "CommitCompressedFileCommand: updating dicom object " + objectLabel(data) + " failed";
    if (storedPath.isEmpty() || data.tempFilePath.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << failed;
        return;
    }
    // A backup left by an interrupted commit may be the only original: leave
    // it alone rather than overwrite it (the task resolves it first).
    if (QFileInfo::exists(backup)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << failed + ": backup file " + backup + " already exists";
        return;
    }

    // The backup's name is journaled before it exists: a crash at any later
    // step leaves the record, by which the garbage collector's next pass (the
    // one at start-up) puts the object right (ReencodingRecovery).
    int recordId = 0;
    if (!PlacementJournal::begin(backup, &recordId, UnremovedPathsDAO::Commit::Flushed)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << failed + ": its backup cannot be recorded";
        return;
    }

    PausePoints::pass("CommitCompressedFileCommand: before the locks");
    // The object's store lock, its series row and then its own row are
    // held, as every path that writes them takes them, from before the files
    // are swapped until the row names the new one: a removal of the series
    // waits for that, or has committed before (its rows gone, nothing is
    // swapped), and so does an overwrite. Swapped only while the stored file
    // and the row are those the compression read.
    ObjectRewrite rewrite(*data.object, data.known);
    if (rewrite.state() == ObjectRewrite::State::Changed) {
        ObjectRewrite::logChanged(QStringLiteral("CommitCompressedFileCommand"), *data.object,
                                  QStringLiteral("compressed"), QStringLiteral("its compressed file dropped"),
                                  rewrite.change());
        PlacementJournal::cancel(backup, recordId);
        WriteToTempFileCommand().rollback(context);
        data.tempFilePath.clear();
        data.changedMeanwhile = true;
        writeContext(context, data);
        *out = CommandResults::Finished;
        return;
    }
    if (rewrite.state() != ObjectRewrite::State::Unchanged) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << failed
                + (rewrite.state() == ObjectRewrite::State::Gone ? QStringLiteral(": its row is gone")
                                                                  : QStringLiteral(": its row cannot be locked"));
        PlacementJournal::cancel(backup, recordId);
        return;
    }
    SqlConnection &connection = rewrite.connection();

    // The backup is a second name of the original, so that the stored path
    // never goes missing: the new file then replaces it in one rename. Where
    // the file system has no hard links, the original is renamed.
    const bool linked = ::link(QFile::encodeName(storedPath).constData(), QFile::encodeName(backup).constData()) == 0;
    int error = linked ? 0 : errno;
    // Never over a file that came under the backup name since the look
    // above (another object's stored file, say).
    const bool backedUp = linked || (error != EEXIST && StorageFiles::moveWithoutReplacing(storedPath, backup));
    const bool placed = backedUp && replaceFile(data.tempFilePath, storedPath, &error);
    if (placed)
        syncPath(QFileInfo(storedPath).absolutePath());
    const FileIdentity placedFile = placed ? FileIdentity::ofPath(storedPath) : FileIdentity();
    const bool updated = placed && DicomObjectsDAO::update(connection, *data.object) && rewrite.commit();
    if (!updated) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore)
            << failed + (error ? QStringLiteral(": ") + systemErrorText(error) : QString());
        // A second name of the original still in place only goes (a rename
        // between two names of one file does nothing); otherwise the
        // original goes back over the stored path.
        const bool undone
            = !backedUp || (linked && !placed ? QFile::remove(backup) : renamePath(backup, storedPath, &error));
        if (!undone) {
            LogRecord(LogLevel::Error, LogCategory::ServerCore)
                << "CommitCompressedFileCommand: restoring original file " + storedPath + " failed";
        }
    } else if (!QFile::remove(backup)) {
        LogRecord(LogLevel::Debug, LogCategory::ServerCore)
            << "CommitCompressedFileCommand: removing backup file " + backup + "failed";
    }
    // A backup left in place keeps its record for the garbage collector.
    if (backedUp && QFileInfo::exists(backup))
        PathsInFlight::remove(backup);
    else
        PlacementJournal::cancel(backup, recordId);
    if (updated) {
        // What the object is now, as this pipeline made it.
        data.known = { ObjectRowValues::of(*data.object), placedFile };
        writeContext(context, data);
        *out = CommandResults::Continue;
    }
}

void FillObjectsFieldsCommand::execute(CommandResult *out, QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    if (!data.object || !data.dataset) {
        *out = CommandResults::Failed;
        return;
    }
    std::unique_ptr<DicomObject> fresh(createDicomObject(readObjectFields(*data.dataset), nullptr));
    if (!fresh || fresh->sopInstanceUid != data.object->sopInstanceUid) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << "FillObjectsFieldsCommand: SOPInstanceUID of object "
                + data.object->filePath() + " does not match DB value";
        *out = CommandResults::Failed;
        return;
    }
    // The fields are copied into the task's record, which keeps its id,
    // series and storage device (the task owns it).
    DicomObject &object = *data.object;
    object.sopClassUid = fresh->sopClassUid;
    object.transferSyntaxUid = QString::fromLatin1(DcmXfer(data.dataset->getOriginalXfer()).getXferID());
    object.date = fresh->date;
    object.time = fresh->time;
    object.number = fresh->number;
    object.rows = fresh->rows;
    object.columns = fresh->columns;
    object.bitsAllocated = fresh->bitsAllocated;
    object.numberOfFrames = fresh->numberOfFrames;
    *out = CommandResults::Continue;
}

void UpdateDeprecatedObjectInDBCommand::execute(CommandResult *out, QVariant *context)
{
    *out = CommandResults::Failed;
    MaintenanceTaskContextData data;
    readContext(context, &data);
    if (!data.object)
        return;
    // Written only while the row and the stored file are those read: an
    // overwrite (which writes the row from its own file) or a compression
    // meanwhile keeps what it wrote.
    ObjectRewrite rewrite(*data.object, data.known);
    switch (rewrite.state()) {
    case ObjectRewrite::State::Unchanged:
        break;
    case ObjectRewrite::State::Changed:
    case ObjectRewrite::State::Gone:
        ObjectRewrite::logChanged(QStringLiteral("UpdateDeprecatedObjectInDBCommand"), *data.object,
                                  QStringLiteral("read for the index"), QStringLiteral("its row left as it is"),
                                  rewrite.state() == ObjectRewrite::State::Gone ? QStringLiteral("its row is gone")
                                                                                : rewrite.change());
        data.changedMeanwhile = true;
        writeContext(context, data);
        *out = CommandResults::Finished;
        return;
    case ObjectRewrite::State::Failed:
        return;
    }
    if (!DicomObjectsDAO::update(rewrite.connection(), *data.object) || !rewrite.commit())
        return;
    data.known.row = ObjectRowValues::of(*data.object);
    writeContext(context, data);
    *out = CommandResults::Continue;
}

UploadTaskOperationHandler::UploadTaskOperationHandler(UploadAssociations *associations)
{
    addCommand(std::make_unique<LoadDicomObjectCommand>());
    addCommand(std::make_unique<SelectTSForUploadCommand>());
    addCommand(std::make_unique<ChangeTransferSyntaxCommand>());
    addCommand(std::make_unique<UploadDicomObjectCommand>(associations));
}

CompressionTaskOperationHandler::CompressionTaskOperationHandler()
{
    // A partly read file is never compressed over the original.
    addCommand(std::make_unique<LoadDicomObjectCommand>(true));
    addCommand(std::make_unique<SelectTSForCompressionCommand>());
    // Objects the codecs cannot take (32-bit dose, 1-bit segmentation) stay as they are.
    addCommand(std::make_unique<ChangeTransferSyntaxCommand>(ChangeTransferSyntaxCommand::Unencodable::Keep));
    addCommand(std::make_unique<WriteToTempFileCommand>());
    // Whatever encoder wrote it, a file that does not give back the object's
    // samples never replaces the stored one.
    addCommand(std::make_unique<VerifyCompressedFileCommand>());
    addCommand(std::make_unique<CommitCompressedFileCommand>());
}

UpdateDatabaseEntitiesTaskOperationHandler::UpdateDatabaseEntitiesTaskOperationHandler()
{
    addCommand(std::make_unique<LoadDicomObjectCommand>());
    addCommand(std::make_unique<FillObjectsFieldsCommand>());
    addCommand(std::make_unique<UpdateDeprecatedObjectInDBCommand>());
}
