#pragma once

#include "dicom/net/DimseHandler.h"

#include <map>

namespace Dicom {

// Logs every command with the peer's address and calling AE title; goes on.
class LogMiddleware : public RequestMiddleware
{
public:
    using RequestMiddleware::RequestMiddleware;
    MiddlewareResult handle(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber) override;
};

// Calls the handler registered for the command field and returns its
// condition; a command without a handler goes on down the chain.
class Router : public RequestMiddleware
{
public:
    using RequestMiddleware::RequestMiddleware;

    // Registers the handler of a command field, replacing an earlier one.
    // Called while the service is built, before its server starts.
    void addHandler(int commandField, DimseHandler handler);

    MiddlewareResult handle(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber) override;

private:
    std::map<int, DimseHandler> handlers;
};

// The end of every chain: a command that no handler served is logged and
// answered with the failure status "unrecognized operation" (0x0211), so the
// peer does not wait for a response that never comes. A data set that came
// with the command is read and dropped first; the association goes on. A
// C-CANCEL that gets here came after its operation ended: it is dropped
// with a debug line and no response.
class NotProcessedMiddleware : public RequestMiddleware
{
public:
    using RequestMiddleware::RequestMiddleware;
    MiddlewareResult handle(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber) override;
};

// The status of a response to a command that no handler serves.
constexpr unsigned short kUnrecognizedOperationStatus = 0x0211;

// The response message to a request, with the given status, built from the
// request's message id and SOP class and instance; false for messages that
// get no response (C-CANCEL and responses).
bool buildFailureResponse(const T_DIMSE_Message &request, unsigned short status, T_DIMSE_Message *response);

// Reads past the command's data set, if any, and sends the response with the
// status (none for commands that get no response); the condition of the
// reading or sending.
OFCondition answerWithFailure(T_ASC_Association *association, const T_DIMSE_Message &message,
                              T_ASC_PresentationContextID presentationContextId, unsigned short status);

// Whether a data set follows the command on the association.
bool commandHasDataSet(const T_DIMSE_Message &message);

} // namespace Dicom
