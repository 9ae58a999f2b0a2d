#include "dicom/objects/StoreDicomFileOperationHandler.h"

StoreDicomFileOperationHandler::StoreDicomFileOperationHandler()
{
    // The incoming-object commands are appended here, in the order above, as
    // they are written.
}
