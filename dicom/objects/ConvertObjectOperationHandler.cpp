/*
 * Runs the two steps that turn a stored object into a parsed file whose dataset can be written in
 * a requested transfer syntax. The steps share nothing but the ConvertFileContextData inside the
 * context: each takes a copy out, and the loading step puts back the parsed file that the
 * converting step then changes in memory. Loading must therefore come first. A step ends with
 * Failed after logging a warning, or with Continue or Finished.
 */
#include "dicom/objects/ConvertObjectOperationHandler.h"

#include "core/Logger.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/TransferSyntaxes.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QFile>
#include <QSharedPointer>

namespace {

const char *const category = LogCategory::ServerCore;

} // namespace

void LoadObjectCommand::execute(CommandResult *out, QVariant *context)
{
    ConvertFileContextData data;
    readContext(context, &data);
    // The path comes from the object and replaces one already in the context; without an object it
    // is empty, which fails below before a file is opened.
    data.filePath = data.object ? data.object->filePath() : QString();
    const QString objectId = QString::number(data.object ? data.object->id : -1);

    // Shared ownership is needed because the input stream goes on using the file after this method
    // returns.
    QSharedPointer<QFile> file(new QFile(data.filePath));
    if (data.filePath.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Warn, category)
            << "LoadObjectCommand: error loading file: " + data.filePath + ", objectid = " + objectId;
        *out = CommandResults::Failed;
        return;
    }
    auto fileFormat = std::make_shared<DcmFileFormat>();
    // The stream keeps the file open for the values read later.
    const OFCondition status = DicomDeviceIO::readFileFormat(file, *fileFormat, DicomDeviceIO::DelayedLoadingLength);
    if (status.bad()) {
        LogRecord(LogLevel::Warn, category) << "LoadObjectCommand: error loading file: " + data.filePath
                + ", objectid = " + objectId + " . Error: " + QString::fromLocal8Bit(status.text());
        *out = CommandResults::Failed;
        return;
    }
    // Set only once parsing succeeded: loadConvertedObject takes a context without fileFormat
    // after a failed run to mean that the stored file was unreadable.
    data.fileFormat = fileFormat;
    writeContext(context, data);
    *out = CommandResults::Continue;
}

void ChangeObjectRepresentationCommand::execute(CommandResult *out, QVariant *context)
{
    ConvertFileContextData data;
    readContext(context, &data);
    const QString prefix = QStringLiteral("ChangeObjectRepresentationCommand: ");
    const QString &path = data.filePath;
    DcmDataset *dataset = data.fileFormat ? data.fileFormat->getDataset() : nullptr;
    const E_TransferSyntax source = dataset ? dataset->getOriginalXfer() : EXS_Unknown;
    const auto target = static_cast<E_TransferSyntax>(data.transferSyntax);

    // A missing fileFormat also ends up as EXS_Unknown, so this check keeps the null dataset from
    // being dereferenced further down.
    if (source == EXS_Unknown) {
        LogRecord(LogLevel::Warn, category) << prefix + "the object " + path + " have unknown transfer syntax";
        *out = CommandResults::Failed;
        return;
    }
    if (TransferSyntaxes::isVideoTransferSyntax(source)) {
        LogRecord(LogLevel::Debug, category) << prefix + "the object " + path + " is video and will be skipped";
        *out = CommandResults::Finished;
        return;
    }
    if (source == target) {
        LogRecord(LogLevel::Debug, category)
            << prefix + "the object " + path + " is shouldn't be converting with current compression level";
        *out = CommandResults::Finished;
        return;
    }
    // Compressed pixel data are decoded first, so an encoder for the target starts from
    // uncompressed values: JPEG to JPEG 2000 goes by way of Explicit VR Little Endian.
    if (DcmXfer(source).isEncapsulated() && dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) {
        LogRecord(LogLevel::Warn, category)
            << prefix + "error converting dicom object " + path + " to the uncompressed transfer syntax";
        *out = CommandResults::Failed;
        return;
    }
    if (TransferSyntaxes::hasRepresentationParameter(target)) {
        const OFCondition status
            = TransferSyntaxes::changeRepresentationWithCondition(target, dataset, data.valueCoding);
        if (status.bad()) {
            LogRecord(LogLevel::Warn, category) << prefix + "error converting dicom object " + path
                    + ". Error text: " + QString::fromLocal8Bit(status.text());
            *out = CommandResults::Failed;
            return;
        }
    }
    // Asked for targets with and without a codec parameter, so a dataset lacking a suitable
    // representation fails here and not while it is being written.
    if (!dataset->canWriteXfer(target)) {
        LogRecord(LogLevel::Warn, category) << prefix + "error converting dicom object " + path + ". Can't write Xfer "
                + QString::fromLatin1(DcmXfer(target).getXferName());
        *out = CommandResults::Failed;
        return;
    }
    // The dataset was changed in place behind the shared fileFormat, so the earlier Finished
    // returns can skip this write and still leave the loaded file in the context.
    writeContext(context, data);
    *out = CommandResults::Finished;
}

ConvertObjectOperationHandler::ConvertObjectOperationHandler()
{
    // The order matters: the converting command fails on a context in which no file has been
    // loaded.
    addCommand(std::make_unique<LoadObjectCommand>());
    addCommand(std::make_unique<ChangeObjectRepresentationCommand>());
}
