#include "dicom/net/CStoreHandler.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/TemporaryFolder.h"
#include "dicom/net/AssociationParties.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationHandler.h"
#include "events/EventSource.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/ofstd/ofstd.h>

#include <cstdio>

#include <memory>

namespace {

struct StoreCallbackData
{
    const IncomingObjectProcessor *processor = nullptr;
    Dicom::AssociationParties sender;
    bool handedOver = false; // the file went to the processor and is no longer ours
    int connectionNumber = 0;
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

// What the start of a received data set tells before it is handed on.
struct DatasetHead
{
    bool hasMetaGroup = false; // group 0002 elements of its own
    QString sopClassUid; // empty when absent
    QString sopInstanceUid;
};

QString uidIn(DcmDataset &dataset, const DcmTagKey &tag)
{
    OFString value;
    if (dataset.findAndGetOFString(tag, value, 0, OFFalse).bad())
        return QString();
    return QString::fromLatin1(value.c_str()).trimmed();
}

// Reads the data set up to its SOP Instance UID and no further (group 0002
// comes first, the two UIDs right after it). A head that cannot be read
// tells nothing: the pipeline judges such a file.
DatasetHead readDatasetHead(const QByteArray &path)
{
    DatasetHead head;
    DcmFileFormat file;
    if (file.loadFileUntilTag(path.constData(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect,
                              DcmTagKey(0x0008, 0x0019))
            .bad())
        return head;
    DcmDataset *dataset = file.getDataset();
    if (!dataset || dataset->card() == 0)
        return head;
    head.hasMetaGroup = dataset->getElement(0)->getGTag() == 0x0002;
    head.sopClassUid = uidIn(*dataset, DCM_SOPClassUID);
    head.sopInstanceUid = uidIn(*dataset, DCM_SOPInstanceUID);
    return head;
}

// Why the data set is not the object its command announces (a router that
// rewrote the one and not the other): stored, it would be filed under
// another UID than the one the sender is told is safe. Empty when it is,
// or when the data set lacks the UID (the pipeline refuses that itself).
QString commandMismatch(const DatasetHead &head, const T_DIMSE_C_StoreRQ &request)
{
    const QString commandInstance = QString::fromLatin1(request.AffectedSOPInstanceUID).trimmed();
    const QString commandClass = QString::fromLatin1(request.AffectedSOPClassUID).trimmed();
    if (!head.sopInstanceUid.isEmpty() && head.sopInstanceUid != commandInstance)
        return QStringLiteral("SOP Instance UID of the data set differs from the command's");
    if (!head.sopClassUid.isEmpty() && head.sopClassUid != commandClass)
        return QStringLiteral("SOP Class UID of the data set differs from the command's");
    return QString();
}

// A data set that carries group 0002 elements of its own (they belong to
// the file meta header only) is written again without them: readers would
// otherwise take them for the file's meta information, byte order included.
// The meta header stays the one built from the negotiated transfer syntax.
bool dropMetaGroupFromDataset(const QString &filePath, const DatasetHead &head, int connectionNumber)
{
    if (!head.hasMetaGroup)
        return true;
    const QByteArray path = filePath.toLocal8Bit();
    DcmFileFormat file;
    DcmDataset *dataset = file.getDataset();
    const QByteArray cleaned = path + ".clean";
    bool done = file.loadFile(path.constData()).good();
    if (done) {
        const E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
        for (unsigned long i = dataset->card(); i-- > 0;) {
            DcmElement *element = dataset->getElement(i);
            if (element && element->getGTag() == 0x0002)
                delete dataset->remove(element);
        }
        // Written beside it: long values are still read from the received file.
        done = file.saveFile(cleaned.constData(), transferSyntax, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, 0,
                             0, EWM_fileformat)
                   .good()
            && std::rename(cleaned.constData(), path.constData()) == 0;
    }
    if (!done) {
        QFile::remove(QString::fromLocal8Bit(cleaned));
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
            << " C-Store: the group 0002 elements of the data set in " << filePath << " can not be removed";
    }
    return done;
}

// A private file made ready in the temporary folder for the association's
// next object, created once the response to the current one has gone out:
// the peer's next object then does not wait for the file system, where
// creating a file right after flushes can cost as much as a flush. At most
// one per worker thread; it goes as the association ends.
class SpareReceivedFile
{
public:
    ~SpareReceivedFile() { discard(); }

    void discard()
    {
        if (!spare.isEmpty())
            QFile::remove(spare);
        spare.clear();
        spareFolder.clear();
    }

    // A new private file in the folder (the spare when it is still there);
    // empty when none can be created.
    QString take(const QString &folder)
    {
        if (!spare.isEmpty() && spareFolder == folder && QFileInfo::exists(spare)) {
            QString path;
            path.swap(spare);
            spareFolder.clear();
            return path;
        }
        discard();
        const QString path = newName(folder);
        return TemporaryFolder::createPrivateFile(path) ? path : QString();
    }

    void prepare(const QString &folder)
    {
        if (!spare.isEmpty())
            return;
        const QString path = newName(folder);
        if (!TemporaryFolder::createPrivateFile(path))
            return;
        spare = path;
        spareFolder = folder;
    }

private:
    static QString newName(const QString &folder)
    {
        return QStringLiteral("%1/%2").arg(folder, QUuid::createUuid().toString());
    }

    QString spare;
    QString spareFolder;
};

thread_local SpareReceivedFile spareReceivedFile;

// The response to the request before any status is set, as the toolkit's
// store provider fills it.
T_DIMSE_C_StoreRSP responseTo(const T_DIMSE_C_StoreRQ &request)
{
    T_DIMSE_C_StoreRSP response {};
    response.DimseStatus = STATUS_Success;
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DataSetType = DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof(response.AffectedSOPInstanceUID));
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    if (request.opts & O_STORE_RQ_BLANK_PADDING)
        response.opts |= O_STORE_RSP_BLANK_PADDING;
    if (dcmPeerRequiresExactUIDCopy.get())
        response.opts |= O_STORE_PEER_REQUIRES_EXACT_UID_COPY;
    return response;
}

// The file meta header built from the request and the negotiated transfer
// syntax, written at the start of the file; false when it is not there.
bool writeMetaHeader(T_ASC_Association *association, T_ASC_PresentationContextID presentationContextId,
                     const T_DIMSE_C_StoreRQ &request, const QString &fileName)
{
    DcmOutputFileStream *metaStream = nullptr;
    const OFCondition created = DIMSE_createFilestream(OFFilename(fileName.toLocal8Bit().constData()), &request,
                                                       association, presentationContextId, OFTrue, &metaStream);
    delete metaStream; // closes the file
    return created.good() && QFileInfo(fileName).size() > 0;
}

// Receives the data set of the request into the file (meta header first)
// and answers it, as the toolkit's store provider does, with the callback
// deciding the status. A file that cannot be written (the temporary folder
// full) does not stop the reading: the data set is read to its last PDV and
// dropped, and the peer gets 0xA700 on an association that goes on (the
// toolkit's provider waits for a PDV after the last one when the last one
// cannot be written, so a data set in one PDV got no answer at all).
// DIMSE_OUTOFRESOURCES: answered 0xA700 because the file could not be written.
OFCondition receiveIntoFile(T_ASC_Association *association, T_ASC_PresentationContextID presentationContextId,
                            T_DIMSE_C_StoreRQ *request, const QString &fileName, StoreCallbackData *callbackData)
{
    T_DIMSE_C_StoreRSP response = responseTo(*request);
    if (fileName.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << " C-Store: image file name is empty. The file is not saved";
    }
    // No device: every byte of the data set is dropped.
    QSharedPointer<QFile> file;
    if (!fileName.isEmpty() && writeMetaHeader(association, presentationContextId, *request, fileName)) {
        file = QSharedPointer<QFile>::create(fileName);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            file.reset();
    }
    T_ASC_PresentationContextID dataContextId = 0;
    OFCondition condition;
    bool written = false;
    {
        DcmQIODeviceOutputStream stream(file, DcmQIODeviceConsumer::OnFailure::DropRest);
        condition = DIMSE_receiveDataSetInFile(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &dataContextId,
                                               &stream, nullptr, nullptr);
        written = file && !stream.writeFailed();
    }
    if (file)
        file->close();
    if (condition.bad())
        return condition;
    if (dataContextId != presentationContextId)
        return makeDcmnetCondition(DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error,
                                   "C-STORE data set on another presentation context than its command");
    if (!written) {
        response.DimseStatus = STATUS_STORE_Refused_OutOfResources;
        condition = DIMSE_sendStoreResponse(association, presentationContextId, request, &response, nullptr);
        return condition.good() ? OFCondition(DIMSE_OUTOFRESOURCES) : condition;
    }
    T_DIMSE_StoreProgress progress {};
    progress.state = DIMSE_StoreEnd;
    QByteArray localName = fileName.toLocal8Bit();
    DcmDataset *statusDetail = nullptr;
    cStoreProgressCallback(callbackData, &progress, request, localName.data(), nullptr, &response, &statusDetail);
    return DIMSE_sendStoreResponse(association, presentationContextId, request, &response, statusDetail);
}

} // namespace

bool runStorePipeline(const char *filePath, const QString &callingAeTitle, const QString &peerAddress,
                      QString *unusableReason, quint16 *refusalStatus)
{
    QElapsedTimer clock;
    clock.start();
    StoreDicomFileContextData context;
    context.filePath = QString::fromLocal8Bit(filePath);
    context.callingAeTitle = callingAeTitle;
    context.peerAddress = peerAddress;
    QVariant variant = QVariant::fromValue(context);
    const bool result = OperationHandlerManager::instance()->process(&variant);
    if (!result && (unusableReason || refusalStatus)) {
        StoreDicomFileContextData outcome;
        if (readContext(&variant, &outcome)) {
            if (unusableReason)
                *unusableReason = outcome.unusable;
            if (refusalStatus)
                *refusalStatus = neverStorableStatus(outcome);
        }
    }
    LogRecord(LogLevel::Trace, LogCategory::StoreService)
        << " C-Store: processing file time: " << clock.elapsed() << " msec";
    return result;
}

void discardSpareReceivedFile()
{
    spareReceivedFile.discard();
}

IncomingObjectProcessor storePipelineProcessor()
{
    return [](const ReceivedObject &object) {
        return runStorePipeline(object.filePath.toLocal8Bit().constData(), object.callingAeTitle, object.peerAddress,
                                object.unusableReason, object.refusalStatus);
    };
}

OFCondition handleCStore(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber,
                         const IncomingObjectProcessor &processor)
{
    const QString folder = temporaryFolder(connectionNumber);
    // Created with mode 0600: the toolkit's writer then keeps it private.
    const QString fileName = folder.isEmpty() ? QString() : spareReceivedFile.take(folder);
    if (!folder.isEmpty() && fileName.isEmpty()) {
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
            << " C-Store: Can not create a file in " << folder;
    }

    // Without a file the data set is read, dropped and answered 0xA700
    // (refused, out of resources).
    StoreCallbackData callbackData;
    callbackData.processor = &processor;
    callbackData.connectionNumber = connectionNumber;
    callbackData.sender = Dicom::associationParties(association);
    const OFCondition condition
        = receiveIntoFile(association, presentationContextId, &message->msg.CStoreRQ, fileName, &callbackData);
    // The response is out: the next object's file is made while the peer sends it.
    if (!folder.isEmpty())
        spareReceivedFile.prepare(folder);
    if (condition == DIMSE_OUTOFRESOURCES) {
        // The file could not be written (no room in the temporary folder, for
        // one): the rest of the data set was read and the peer has its 0xA700
        // already. Its next object is tried again on the same association.
        LogRecord(LogLevel::Warn, connectionNumber, LogCategory::StoreService)
            << " C-Store: the object with uid " << message->msg.CStoreRQ.AffectedSOPInstanceUID
            << " is not saved: " << condition.text();
        if (!callbackData.handedOver && !fileName.isEmpty() && QFile::exists(fileName))
            QFile::remove(fileName);
        return EC_Normal;
    }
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
    const QString fileName = QString::fromLocal8Bit(imageFileName);
    const DatasetHead head = readDatasetHead(QByteArray(imageFileName));
    const QString mismatch = commandMismatch(head, *request);
    if (!mismatch.isEmpty()) {
        LogRecord(LogLevel::Warn, data->connectionNumber, LogCategory::StoreService)
            << " C-Store: the object with uid " << request->AffectedSOPInstanceUID << " of SOP class "
            << request->AffectedSOPClassUID << " is refused: its data set carries SOP Instance UID "
            << head.sopInstanceUid << " of SOP class " << head.sopClassUid;
        QFile::remove(fileName);
        response->DimseStatus = STATUS_STORE_Error_DataSetDoesNotMatchSOPClass;
        data->statusDetail = errorComment(mismatch);
        *statusDetail = data->statusDetail.get();
        return;
    }
    if (!dropMetaGroupFromDataset(fileName, head, data->connectionNumber)) {
        QFile::remove(fileName);
        response->DimseStatus = STATUS_STORE_Refused_OutOfResources;
        return;
    }
    data->handedOver = true;
    QString unusableReason;
    quint16 refusal = 0;
    const ReceivedObject object { fileName, data->sender.callingTitle,
                                  data->sender.peerAddress, &unusableReason, &refusal };
    if ((*data->processor)(object))
        return;
    if (refusal) {
        // Sending the same object again cannot help: the peer is told so.
        response->DimseStatus = refusal;
        data->statusDetail = errorComment(unusableReason);
        *statusDetail = data->statusDetail.get();
        return; // the processor has logged why
    }
    response->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    LogRecord(LogLevel::Warn, LogCategory::StoreService)
        << " C-Store: saving file with uid " << request->AffectedSOPInstanceUID << " is failed";
}
