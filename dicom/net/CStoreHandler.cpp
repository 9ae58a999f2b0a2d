#include "dicom/net/CStoreHandler.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/TemporaryFolder.h"
#include "dicom/net/AssociationParties.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "events/EventSource.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>

namespace {

struct StoreCallbackData
{
    const IncomingObjectProcessor *processor = nullptr;
    Dicom::AssociationParties sender;
    bool handedOver = false; // the file went to the processor and is no longer ours
    std::unique_ptr<DcmDataset> statusDetail; // sent with a refusal's response
};

// The Error Comment of a response (at most 64 characters).
std::unique_ptr<DcmDataset> errorComment(const QString &text)
{
    auto detail = std::make_unique<DcmDataset>();
    detail->putAndInsertString(DCM_ErrorComment, text.left(64).toLatin1().constData());
    return detail;
}

// The folder received files go to; empty when it neither exists nor can be created.
QString temporaryFolder(int connectionNumber)
{
    const QString folder = Config::storageDcmTemporaryFolder.value();
    QString problem;
    if (TemporaryFolder::ensurePrivate(folder, &problem))
        return folder;
    LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
        << " C-Store: Can not create temporary directory " << folder << " (" << problem << ")";
    return QString();
}

} // namespace

bool runStorePipeline(const char *filePath, const QString &callingAeTitle, const QString &peerAddress,
                      QString *unusableReason)
{
    QElapsedTimer clock;
    clock.start();
    StoreDicomFileContextData context;
    context.filePath = QString::fromLocal8Bit(filePath);
    context.callingAeTitle = callingAeTitle;
    context.peerAddress = peerAddress;
    QVariant variant = QVariant::fromValue(context);
    const bool result = OperationHandlerManager::instance()->process(&variant);
    if (!result && unusableReason) {
        StoreDicomFileContextData outcome;
        if (readContext(&variant, &outcome))
            *unusableReason = outcome.unusable;
    }
    LogRecord(LogLevel::Trace, LogCategory::StoreService)
        << " C-Store: processing file time: " << clock.elapsed() << " msec";
    return result;
}

IncomingObjectProcessor storePipelineProcessor()
{
    return [](const ReceivedObject &object) {
        return runStorePipeline(object.filePath.toLocal8Bit().constData(), object.callingAeTitle, object.peerAddress,
                                object.unusableReason);
    };
}

OFCondition handleCStore(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber,
                         const IncomingObjectProcessor &processor)
{
    const QString folder = temporaryFolder(connectionNumber);
    QString fileName
        = folder.isEmpty() ? QString() : QStringLiteral("%1/%2").arg(folder, QUuid::createUuid().toString());
    // Created here with mode 0600: the toolkit's writer then keeps it private.
    if (!fileName.isEmpty() && !TemporaryFolder::createPrivateFile(fileName)) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
            << " C-Store: Can not create file " << fileName;
        fileName.clear();
    }

    // An empty file name cannot be opened: the toolkit then drops the data
    // set and answers 0xA700 (refused, out of resources).
    StoreCallbackData callbackData;
    callbackData.processor = &processor;
    callbackData.sender = Dicom::associationParties(association);
    const QByteArray localFileName = fileName.toLocal8Bit();
    const OFCondition condition = DIMSE_storeProvider(
        association, presentationContextId, &message->msg.CStoreRQ, localFileName.constData(), OFTrue, nullptr,
        cStoreProgressCallback, &callbackData, DIMSE_NONBLOCKING, Dicom::dimseTimeout());
    if (condition.bad()) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
            << " C-Store provider failed. Text: " << condition.text();
        // What was received of an object that never reached the pipeline goes.
        if (!callbackData.handedOver && !fileName.isEmpty() && QFile::exists(fileName))
            QFile::remove(fileName);
        emit EventSource::instance()->sendEvent(
            SaveFileFailedError(fileName, QStringLiteral("C-Store provider failed")));
    }
    return condition;
}

OFCondition handleCStore(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    static const IncomingObjectProcessor pipeline = storePipelineProcessor();
    return handleCStore(association, message, presentationContextId, connectionNumber, pipeline);
}

void cStoreProgressCallback(void *callbackData, T_DIMSE_StoreProgress *progress, T_DIMSE_C_StoreRQ *request,
                            char *imageFileName, DcmDataset **, T_DIMSE_C_StoreRSP *response, DcmDataset **statusDetail)
{
    // No status detail is ever sent.
    if (statusDetail && *statusDetail) {
        delete *statusDetail;
        *statusDetail = nullptr;
    }
    if (progress->state != DIMSE_StoreEnd)
        return;

    if (!imageFileName || !*imageFileName) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " C-Store: image file name is empty. The file is not saved";
        return;
    }
    // The toolkit could not write the file and answers 0xA700 already.
    if (response->DimseStatus != STATUS_Success)
        return;

    auto *data = static_cast<StoreCallbackData *>(callbackData);
    if (!data || !data->processor || !*data->processor)
        return;
    data->handedOver = true;
    QString unusableReason;
    const ReceivedObject object { QString::fromLocal8Bit(imageFileName), data->sender.callingTitle,
                                  data->sender.peerAddress, &unusableReason };
    if ((*data->processor)(object))
        return;
    if (!unusableReason.isEmpty()) {
        // Sending the same object again cannot help: the peer is told so.
        response->DimseStatus = STATUS_STORE_Error_CannotUnderstand;
        data->statusDetail = errorComment(unusableReason);
        *statusDetail = data->statusDetail.get();
        return; // the processor has logged why
    }
    response->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    LogRecord(LogLevel::Warn, LogCategory::StoreService)
        << " C-Store: saving file with uid " << request->AffectedSOPInstanceUID << " is failed";
}
