#pragma once

#include "dicom/objects/Command.h"
#include "dicom/objects/OperationHandler.h"

// Loads a stored object for conversion. Reads the ConvertFileContextData,
// opens the object's stored file and parses it (values longer than 4096 bytes
// are read from the file when first used); stores fileFormat and filePath
// back into the context.
class LoadObjectCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};

// Changes the loaded object's representation to the context's target transfer
// syntax with the fixed codec parameters of that syntax (a lossy JPEG target
// coding the values as the context's valueCoding allows). A video object and an
// object already in the target syntax finish unconverted.
class ChangeObjectRepresentationCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};

// The conversion pipeline for delivery in a requested transfer syntax: put a
// ConvertFileContextData with object and transferSyntax set into a QVariant,
// run it, and on success read fileFormat back and write it in the target
// syntax (a video or unchanged object in its own).
class ConvertObjectOperationHandler : public OperationHandler
{
public:
    ConvertObjectOperationHandler();
};
