#pragma once

#include "dicom/net/DimseHandler.h"

#include <QString>

#include <functional>

// One object received by C-STORE: its file in the temporary folder (meta
// header and data set as received) and who sent it.
struct ReceivedObject
{
    QString filePath;
    QString callingAeTitle;
    QString peerAddress; // numeric IPv4 address of the association's peer
    // Set by a processor that refuses the object itself (it cannot be
    // parsed, lacks a UID, holds values the index cannot take, its file would
    // be another object's): the status to answer instead of 0xA700
    // (neverStorableStatus), with the reason as the Error Comment.
    QString *unusableReason = nullptr;
    quint16 *refusalStatus = nullptr;
};

// Takes a received object into the archive; false when that failed. The
// file belongs to the processor from the call on.
using IncomingObjectProcessor = std::function<bool(const ReceivedObject &object)>;

// The incoming-object pipeline of the archive: stores, indexes and announces
// the object in the file. Returns the pipeline's result. The sender (calling
// AE title and peer address) lets the pipeline hand a file that the regional
// PACS sent to the retrieve waiting for it; from any other sender a file is
// archived.
bool runStorePipeline(const char *filePath, const QString &callingAeTitle = QString(),
                      const QString &peerAddress = QString(), QString *unusableReason = nullptr,
                      quint16 *refusalStatus = nullptr);

// The processor the Store service uses unless it is given another one.
IncomingObjectProcessor storePipelineProcessor();

// Receives the data set of a C-STORE request straight into a new file in the
// temporary folder (storage/dcm_temporary_folder), runs the processor on it
// and answers 0x0000, 0xC000 with an Error Comment when the object itself
// cannot be taken, or 0xA700 when the processor fails otherwise or the file
// cannot be written. A data set whose SOP Instance or Class UID is not the
// command's Affected one is answered 0xA900 and never reaches the processor. A reception that fails removes the partial file, raises the
// save-file-failed event and ends the association.
OFCondition handleCStore(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber,
                         const IncomingObjectProcessor &processor);

// The same with the archive's pipeline, told who sent the object.
OFCondition handleCStore(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// Removes the file this worker made ready for its next received object:
// called as an association ends, before its release is acknowledged, so that
// nothing of it is left in the temporary folder.
void discardSpareReceivedFile();

// The toolkit's progress callback of the store provider: at the end of the
// reception it runs the processor and sets the response status.
void cStoreProgressCallback(void *callbackData, T_DIMSE_StoreProgress *progress, T_DIMSE_C_StoreRQ *request,
                            char *imageFileName, DcmDataset **imageDataSet, T_DIMSE_C_StoreRSP *response,
                            DcmDataset **statusDetail);
