#pragma once

#include "dicom/objects/OperationHandler.h"

// The incoming-object pipeline run for every received object, on a
// StoreDicomFileContextData: LoadIncomingDicomObjectCommand,
// CheckIsTheFileFromRegionalPacsCommand (only when regional_pacs/enabled and
// regional_pacs/extended_search_enabled are both on when the handler is
// built), SaveFileToStorageCommand, AddDicomObjectToDatabaseCommand and
// NotificationCommand.
class StoreDicomFileOperationHandler : public OperationHandler
{
public:
    StoreDicomFileOperationHandler();
};
