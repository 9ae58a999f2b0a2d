#pragma once

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <functional>
#include <memory>

// The contract of every DIMSE command handler: it gets the association, the
// command just received, its presentation context and the connection number.
// A data set that belongs to the command is still on the association and is
// read by the handler itself, which also sends every response. A good
// condition keeps the association open, a bad one ends it.
using DimseHandler
    = std::function<OFCondition(T_ASC_Association *association, T_DIMSE_Message *message,
                                T_ASC_PresentationContextID presentationContextId, int connectionNumber)>;

// What a middleware did with a command.
struct MiddlewareResult
{
    bool stop = false; // end the chain with an error
    bool handled = false; // the command is dealt with; condition is the outcome
    OFCondition condition = EC_Normal;

    static MiddlewareResult goOn() { return {}; }
    static MiddlewareResult handledWith(const OFCondition &condition) { return { false, true, condition }; }
};

namespace Dicom {

// The stop flag of the service whose association the calling thread serves
// (null on any other thread), raised when the process stops. A handler whose
// operation runs long (a retrieve) ends it between two steps once it is
// raised and answers what it did; the connection then ends the association.
std::shared_ptr<const std::atomic<bool>> servedServiceStopFlag();

// One link of a service's chain of command middlewares. Middlewares are
// shared by every connection of their service and run on the connections'
// worker threads at once, so they keep no per-call state.
class RequestMiddleware
{
public:
    explicit RequestMiddleware(const QString &serviceName) : serviceName(serviceName) { }
    virtual ~RequestMiddleware() = default;
    RequestMiddleware(const RequestMiddleware &) = delete;
    RequestMiddleware &operator=(const RequestMiddleware &) = delete;

    virtual MiddlewareResult handle(T_ASC_Association *association, T_DIMSE_Message *message,
                                    T_ASC_PresentationContextID presentationContextId, int connectionNumber)
        = 0;

    // Asked once per association, before it is acknowledged. A middleware
    // that refuses the association answers the peer with an A-ASSOCIATE-RJ
    // itself and returns false; the connection then only drops it.
    virtual bool admitsAssociation(T_ASC_Association *association, int connectionNumber)
    {
        Q_UNUSED(association)
        Q_UNUSED(connectionNumber)
        return true;
    }

protected:
    const QString serviceName;
};

} // namespace Dicom
