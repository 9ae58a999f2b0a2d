#pragma once

#include "dicom/net/DimseHandler.h"

// Answers a C-ECHO request with success; shared by every DICOM service.
OFCondition handleCEcho(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int connectionNumber);
