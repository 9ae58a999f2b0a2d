#pragma once

#include "dicom/objects/OperationHandlerManager.h"

// The manager of the incoming-object pipeline: every received object (C-STORE
// and the exchange receiver) runs through its handler. A new handler is what
// carries a change of the regional PACS settings into the pipeline.
class StoreDicomFileOperationManager : public OperationHandlerManager
{
    Q_OBJECT

public:
    StoreDicomFileOperationManager() = default;

protected:
    std::shared_ptr<OperationHandler> createHandler() override;
};
