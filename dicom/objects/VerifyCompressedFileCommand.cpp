/*
 * Decides whether a newly compressed file may take the place of the stored one, by reading both
 * back from disk and comparing their samples. Missing inputs give Failed, and samples that hold
 * give Continue. A stored file replaced meanwhile or a failed comparison gives Finished: the new
 * file is rolled back and its path emptied in the context.
 */
#include "dicom/objects/VerifyCompressedFileCommand.h"

#include "core/FileIdentity.h"
#include "core/Logger.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/ObjectRewrite.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/SampleComparison.h"

#include <dcmtk/dcmdata/dcfilefo.h>

#include <QFile>
#include <QSharedPointer>

namespace {

// Reads the whole file; false with the reason when it cannot be read whole.
// *identity: the file opened.
bool readFile(const QString &path, const char *which, DcmFileFormat &fileFormat, QString *reason,
              FileIdentity *identity = nullptr)
{
    QSharedPointer<QFile> file(new QFile(path));
    if (!file->open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("the %1 cannot be opened: %2").arg(QLatin1String(which), file->errorString());
        // A file that cannot be opened still gets an identity, so that the caller can tell a
        // replaced file from one that is merely unreadable.
        if (identity)
            *identity = FileIdentity::ofPath(path);
        return false;
    }
    // Taken from the open descriptor, not the path: it names the file whose bytes are read below,
    // even when another takes the path meanwhile.
    if (identity)
        *identity = FileIdentity::ofDescriptor(file->handle());
    const OFCondition status = DicomDeviceIO::readFileFormat(file, fileFormat);
    if (status.bad()) {
        *reason = QStringLiteral("the %1 cannot be read: %2")
                      .arg(QLatin1String(which), QString::fromLocal8Bit(status.text()));
        return false;
    }
    return true;
}

} // namespace

void VerifyCompressedFileCommand::execute(CommandResult *out, QVariant *context)
{
    MaintenanceTaskContextData data;
    readContext(context, &data);
    if (!data.object || data.tempFilePath.isEmpty() || data.transferSyntax == -1) {
        *out = CommandResults::Failed;
        return;
    }
    const auto target = static_cast<E_TransferSyntax>(data.transferSyntax);
    const QString storedPath = data.object->filePath();
    DcmFileFormat original;
    DcmFileFormat reencoded;
    QString reason;
    FileIdentity storedFile;
    // A failed read is not judged yet: the identity is compared first, since an error on a
    // replaced file says nothing about the compression.
    const bool storedRead = readFile(storedPath, "stored file", original, &reason, &storedFile);
    // Stored again since the load read it (an overwrite): the new file was
    // made from another object than the one at the stored path now.
    if (storedFile != data.known.file) {
        ObjectRewrite::logChanged(QStringLiteral("VerifyCompressedFileCommand"), *data.object,
                                  QStringLiteral("compressed"), QStringLiteral("its compressed file dropped"),
                                  QStringLiteral("its stored file was replaced"));
        // The rollback is given the context, where the new file's path still stands, so it comes
        // before writeContext stores the emptied one.
        WriteToTempFileCommand().rollback(context);
        data.tempFilePath.clear();
        // The failed comparison below answers Finished too; this flag marks the end caused by a
        // changed stored file.
        data.changedMeanwhile = true;
        writeContext(context, data);
        *out = CommandResults::Finished;
        return;
    }
    // The order of the conditions counts: each is tried only when the one before held, so the
    // reason logged is that of the first failure.
    const bool kept = storedRead && readFile(data.tempFilePath, "new file", reencoded, &reason)
        && SampleComparison::keepsSamples(*original.getDataset(), *reencoded.getDataset(),
                                          SampleComparison::promisedBy(target), &reason);
    if (kept) {
        *out = CommandResults::Continue;
        return;
    }
    LogRecord(LogLevel::Warn, LogCategory::ServerCore) << QStringLiteral("VerifyCompressedFileCommand: object ")
            + storedPath + QStringLiteral(" (SOP Instance UID ") + data.object->sopInstanceUid
            + QStringLiteral(") encoded in ") + QString::fromLatin1(DcmXfer(target).getXferName())
            + QStringLiteral(" does not give back its samples (") + reason + QStringLiteral("); left as it is");
    // The new file goes as after a failed step; the object keeps its file,
    // its row and the syntax it is stored in.
    WriteToTempFileCommand().rollback(context);
    data.tempFilePath.clear();
    // The syntax the stored file was read in, which decoding for the comparison does not alter. It
    // is unknown when reading did not get that far, and the object's UID then stays.
    const E_TransferSyntax stored = original.getDataset()->getOriginalXfer();
    if (stored != EXS_Unknown)
        data.object->transferSyntaxUid = QString::fromLatin1(DcmXfer(stored).getXferID());
    writeContext(context, data);
    *out = CommandResults::Finished;
}
