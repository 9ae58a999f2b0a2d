/*
 * Builds a new store handler per call, so settings are read again.
 */
#include "dicom/objects/StoreDicomFileOperationManager.h"

#include "dicom/objects/StoreDicomFileOperationHandler.h"

std::shared_ptr<OperationHandler> StoreDicomFileOperationManager::createHandler()
{
    return std::make_shared<StoreDicomFileOperationHandler>();
}
