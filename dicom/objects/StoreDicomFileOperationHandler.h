#pragma once

#include "dicom/objects/Command.h"
#include "dicom/objects/OperationHandler.h"
#include "dicom/objects/PipelineContexts.h"

// The incoming-object pipeline: archives one received DICOM file.
//
// How a receiver runs it (C-STORE handler, exchange receiver):
//
//   StoreDicomFileContextData context;
//   context.filePath = receivedFile;          // the file is the pipeline's from now on
//   context.callingAeTitle = callingAeTitle;  // the association's calling AE title
//   context.peerAddress = peerAddress;        // the sender's IP address as text (never a name)
//   QVariant variant = QVariant::fromValue(context);
//   const bool stored = StoreDicomFileOperationManager::instance()->process(&variant);
//
// true: the object is archived and on disk for good (or was already archived,
// or was handed to a retrieve waiting for it): answer success (0x0000).
// false: nothing of it is kept and the received file is gone: answer a
// failure (0xA700). The receiver never touches the file afterwards. The
// received file's name must be the receiver's own (a new UUID in the temporary
// folder), never one taken from received data.
//
// Commands, in order:
//  1. LoadIncomingDicomObjectCommand: reads the file and matches the object,
//     its series and study against the index (the series and study of the
//     previous object of the thread are kept: IncomingParentRows);
//  2. CheckIsTheFileFromRegionalPacsCommand (only when regional_pacs/enabled
//     and regional_pacs/extended_search_enabled are both on when the handler
//     is built): a file from the regional PACS that a retrieve waits for is
//     handed over instead of archived;
//  3. SaveFileToStorageCommand: chooses the storage device and moves the file
//     into place, durably;
//  4. AddDicomObjectToDatabaseCommand: writes the study, series, status and
//     object rows in one transaction and, once committed, raises the
//     new-study and new-series events (under kept rows: the object row alone,
//     whose insert also tells whether the object was stored before);
//  5. NotificationCommand: raises the save-failed event when a run fails.
// A failure in any of them undoes the run: the moved file goes (or the file it
// replaced comes back) and the received file is deleted.
class StoreDicomFileOperationHandler : public OperationHandler
{
public:
    StoreDicomFileOperationHandler();
};

// The status every store road (C-STORE, STOW-RS) answers for an object the
// pipeline refused for good (unusable says why: sending it again cannot
// help): 0xA900 when a UID holds a control character (invalidUid), 0x0110
// (processing failure) when its file would be another object's (pathTaken),
// else 0xC000. 0 when unusable is empty: the object was refused for what may
// pass later, and the road answers its own status for that.
quint16 neverStorableStatus(const StoreDicomFileContextData &outcome);

// Reads the received file into the object record with its series and study,
// found in the index or built from the data set. Its undo deletes the
// received file.
class LoadIncomingDicomObjectCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    void rollback(QVariant *context) override;
};

// Hands a file that the regional PACS sent for a waiting C-GET or C-MOVE to
// that retrieve (RegionalRetrieveRegistry) and ends the run: the object is
// neither archived nor indexed. Only a file whose sender is the regional PACS
// (calling AE title and address) is handed over; from anybody else it is
// archived as any received object.
class CheckIsTheFileFromRegionalPacsCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;

    // Whether the sender of the context's file is the configured regional PACS.
    static bool isFromRegionalPacs(const QString &callingAeTitle, const QString &peerAddress);
};

// Moves the received file to its place on a storage device (the first with
// room for a new object; the object's own device when an archived object is
// overwritten). An object already archived is dropped unless overwrite_image
// is on. Its undo takes the moved file back out of the storage.
class SaveFileToStorageCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    void rollback(QVariant *context) override;
};

// Writes the index rows the object needs, all or none, and announces the
// studies and series it added.
class AddDicomObjectToDatabaseCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;

private:
    // A new object under the series and study kept from the previous store:
    // one write, which also finds out whether it was stored before (then the
    // run ends as a success with nothing kept of the received file). False
    // when nothing is decided: the kept rows no longer hold (another store
    // changed them, a removal deleted them) or the write failed.
    bool addUnderKnownParents(CommandResult *out, QVariant *context, StoreDicomFileContextData *data);
    // After a write that did not land: the object goes under the study and
    // series rows the index holds now (new ones when they are gone), its
    // placed file moved to the place they give it. False when nothing
    // changed (the write failed for another reason) or the file cannot move.
    bool takeParentsFromIndex(QVariant *context, StoreDicomFileContextData *data);
    // An overwrite whose object was removed (rows and files, its series or
    // study) after it was looked up: stored anew under rows written again,
    // as a store after the removal would, when the file it placed is still
    // there; false when the removal took that file too (nothing of the object
    // is kept then) or its rows cannot be written again.
    bool storeRemovedObjectAnew(QVariant *context, StoreDicomFileContextData *data);
};

// Last in the list, so its undo runs first on any failure: raises
// SaveFileFailedError.
class NotificationCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    void rollback(QVariant *context) override;
};
