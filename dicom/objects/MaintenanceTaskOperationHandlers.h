#pragma once

#include "dicom/objects/Command.h"
#include "dicom/objects/OperationHandler.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class UploadAssociations;

// The steps of the maintenance pipelines. Every command reads the
// MaintenanceTaskContextData of the QVariant (created by the task with only
// its object set) and writes it back when it changed one of its fields. The
// loaded data set is shared by all copies of the record: a command that
// changes it in place needs no write-back, one that replaces it sets the
// pointer and writes the record back.

// Loads the object's stored file into the context's data set and sets the
// context's transfer syntax to the one the file is in. A file that cannot be
// read to its end fails when dicom/strict_standard is on or when the command
// was built to require complete files; otherwise the part read is used.
class LoadDicomObjectCommand : public Command
{
public:
    explicit LoadDicomObjectCommand(bool requireCompleteFile = false) : requireCompleteFile(requireCompleteFile) { }
    void execute(CommandResult *out, QVariant *context) override;

private:
    bool requireCompleteFile;
};

// Target syntax for upload: regional_pacs/preferred_ts, or the stored one
// when that is empty (-1 for a UID that is not a transfer syntax).
class SelectTSForUploadCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};

// Target syntax for compression from compression/level; finishes when the
// object stays as it is.
class SelectTSForCompressionCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    // The syntax an object stored in source gets at the compression level
    // (source itself when it stays as it is).
    static E_TransferSyntax compressionTarget(int level, E_TransferSyntax source);
};

// Changes the data set's representation to the context's transfer syntax, in
// place.
class ChangeTransferSyntaxCommand : public Command
{
public:
    // What an object the codec cannot encode into the target comes to.
    enum class Unencodable {
        Fail, // the pipeline fails
        Keep, // the pipeline ends with success, the object left as it is
    };
    explicit ChangeTransferSyntaxCommand(Unencodable unencodable = Unencodable::Fail) : unencodable(unencodable) { }
    void execute(CommandResult *out, QVariant *context) override;

private:
    const Unencodable unencodable;
};

// Sends the data set to the regional PACS with C-STORE over a lent association.
class UploadDicomObjectCommand : public Command
{
public:
    explicit UploadDicomObjectCommand(UploadAssociations *associations) : associations(associations) { }
    void execute(CommandResult *out, QVariant *context) override;

private:
    UploadAssociations *associations; // not owned
};

// Writes the data set in the context's transfer syntax to a new file of the
// temporary folder; its rollback removes that file.
class WriteToTempFileCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    void rollback(QVariant *context) override;
};

// Puts the written file in place of the stored one and updates the object's
// row; the original is kept as a backup until the row is updated and put
// back when anything fails.
class CommitCompressedFileCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
    // The backup name of a stored file.
    static QString backupPath(const QString &storedPath);
};

// Rereads the object fields from the data set into the context's object.
class FillObjectsFieldsCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};

// Writes the context's object into its row.
class UpdateDeprecatedObjectInDBCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};

// Upload of one object to the regional PACS. The associations outlive the handler.
class UploadTaskOperationHandler : public OperationHandler
{
public:
    explicit UploadTaskOperationHandler(UploadAssociations *associations);
};

// Compression of one stored object in place.
class CompressionTaskOperationHandler : public OperationHandler
{
public:
    CompressionTaskOperationHandler();
};

// Refresh of one object's index row from its stored file.
class UpdateDatabaseEntitiesTaskOperationHandler : public OperationHandler
{
public:
    UpdateDatabaseEntitiesTaskOperationHandler();
};
