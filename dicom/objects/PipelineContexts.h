#pragma once

#include "database/DicomObject.h"
#include "database/StoredObjectState.h"
#include "dicom/objects/SinglepartMessage.h"
#include "dicom/objects/TransferSyntaxes.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>

// The context records that the pipelines carry in a QVariant, by value.
// Shared pointers inside a record are shared by all its copies, so what a
// step changes through them is seen by every later step whether or not the
// record is written back into the QVariant.

struct StoredFilePlacement;
class FileSync;
class KeyedLock;

// Incoming-object pipeline (C-STORE and the exchange receiver).
struct StoreDicomFileContextData
{
    std::shared_ptr<DicomObject> object; // with its series and study, once loaded
    QString filePath; // the received file
    qint64 fileSize = 0; // bytes, once loaded
    // The sender: the association's calling AE title and the IP address of
    // its connection (not a name). Only a file from the regional PACS may be
    // handed to a retrieve waiting for it. Empty when the file did not come
    // over DICOM (exchange receiver).
    QString callingAeTitle;
    QString peerAddress;
    // Where the file went in the storage and what it replaced, so that a
    // failed run can undo the move; created when the file is loaded.
    std::shared_ptr<StoredFilePlacement> placement;
    // The flush of the received file to disk, started when it is opened so
    // that it runs while the index is read.
    std::shared_ptr<FileSync> receivedFileSync;
    // Why the object itself cannot be taken (it cannot be parsed, lacks a
    // UID or holds values the index cannot keep): sending it again cannot
    // help. Empty when it was refused for what may pass later.
    QString unusable;
    // A UID holds a control character: the data set does not match its SOP
    // class (0xA900), nothing is stored.
    bool invalidUid = false;
    // Its file would be the stored file of another object (another SOP
    // Instance UID that the path scheme gives the same name): refused as a
    // processing failure (0x0110), the other object's file left as it was.
    bool pathTaken = false;
    // Refused because no storage device had room for it, or the chosen one
    // turned out full when the file was written (STOW-RS answers 0xA700).
    bool noRoom = false;
    // A file that does not read to its end is refused whatever
    // dicom/strict_standard says (files put together from uploaded chunks).
    bool requireCompleteFile = false;
    // The placed file is recorded before it is moved in (PlacementJournal), so
    // that a crash (kill -9 included) before the rows are committed leaves no
    // stored file without its row; journaledPath is the recorded path,
    // journalRecordId its record. On for every store road.
    bool journalPlacement = true;
    QString journaledPath;
    int journalRecordId = 0;
    // The object was not looked up in the index (its series and study were
    // kept from the previous store of the thread): its insert finds out
    // whether it is stored already.
    bool notLookedUp = false;
    // Held from the look-up of the object until the pipeline's caller lets
    // the context go: another store of the same object waits meanwhile
    // (IncomingLocks).
    std::shared_ptr<KeyedLock> uidLock;
    // Held as long, after the UID: a mark of the object's series by a
    // maintenance task waits for this store, or this store for the mark.
    std::shared_ptr<void> seriesHold;
    // Held from the check of the object's place until the pipeline's caller
    // lets the context go: another store of an object with the same stored
    // path waits meanwhile, and then finds this one's row.
    std::shared_ptr<KeyedLock> pathLock;
};

// Maintenance pipelines (upload, compression, index refresh).
struct MaintenanceTaskContextData
{
    // The object's data set once loaded. Shared by every copy of the record:
    // the commands work on this one data set instead of copying it in and out
    // of the QVariant.
    std::shared_ptr<DcmDataset> dataset;
    DicomObject *object = nullptr; // not owned
    int transferSyntax = -1; // E_TransferSyntax chosen by a select step; unknown at first
    QString tempFilePath; // written by WriteToTempFileCommand
    // What the pipeline knows of the object: its row as the task read it
    // and the stored file the load read (both as a step wrote them, once one
    // did). A step that writes from them first looks that they still hold.
    StoredObjectState known;
    // A step found the object changed since it was read (stored again, say):
    // it dropped its result and ended the pipeline, the object left as the
    // change made it, for a later run.
    bool changedMeanwhile = false;
};

// Conversion of a stored object for WADO-RS retrieval.
struct ConvertFileContextData
{
    std::shared_ptr<DicomObject> object; // the stored object to convert
    std::shared_ptr<DcmFileFormat> fileFormat; // the loaded file
    int transferSyntax = -1; // E_TransferSyntax requested
    // StoredValuesOnly when the converted samples leave without their data set (frames).
    TransferSyntaxes::ValueCoding valueCoding = TransferSyntaxes::ValueCoding::MayRescale;
    QString filePath; // the stored file's path, set when loaded
};

// STOW-RS pipeline.
struct StoreWadoFileContextData
{
    bool hasFailedSopSequence = false; // the response holds a Failed SOP Sequence (0008,1198)
    int status = 200; // HTTP status of the response
    QString studyInstanceUid; // the study of the request path; empty when it names none
    QList<SinglepartMessage> parts;
    std::shared_ptr<DcmDataset> response; // the STOW-RS response data set
};

Q_DECLARE_METATYPE(StoreDicomFileContextData)
Q_DECLARE_METATYPE(MaintenanceTaskContextData)
Q_DECLARE_METATYPE(ConvertFileContextData)
Q_DECLARE_METATYPE(StoreWadoFileContextData)

// The record a context holds. False when the QVariant holds another type;
// record is then a default record.
template<typename Record> bool readContext(const QVariant *context, Record *record)
{
    if (!context || !context->canConvert<Record>()) {
        *record = Record();
        return false;
    }
    *record = context->value<Record>();
    return true;
}

// Stores the record into the caller's QVariant.
template<typename Record> void writeContext(QVariant *context, const Record &record)
{
    if (context)
        context->setValue(record);
}
