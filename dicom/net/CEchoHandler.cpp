#include "dicom/net/CEchoHandler.h"

OFCondition handleCEcho(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int)
{
    // A failed send shows on the next receive, which then ends the association.
    DIMSE_sendEchoResponse(association, presentationContextId, &message->msg.CEchoRQ, STATUS_Success, nullptr);
    return EC_Normal;
}
