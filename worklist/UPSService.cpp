/*
 * Sets up the listener for unified procedure step requests: the constructor gives it SOP classes
 * and transfer syntaxes, fills a router with one handler per DIMSE command, and hangs the router
 * into the middleware chain.
 */
#include "worklist/UPSService.h"

#include "core/SystemHelpers.h"
#include "dicom/net/CEchoHandler.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/RightsCheckerMiddleware.h"
#include "worklist/MWLService.h"
#include "worklist/MwlFindHandler.h"
#include "worklist/UpsDimseHandlers.h"

UPSService::UPSService(bool secure, IncomingObjectProcessor processor)
    : DicomService(secure ? QStringLiteral("Secured UPS Service") : QStringLiteral("UPS Service"), secure,
                   secure ? trustedCertificateFiles() : QStringList())
{
    // A reference to the base class's server, so the settings below act on the listener itself.
    Dicom::Server &listener = server();
    listener.setAbstractSyntaxes(sopClasses());
    listener.setTransferSyntaxes(MWLService::transferSyntaxes());

    const QString name = listener.name();
    // Handlers must be added before the router is moved into the chain; after that the local
    // pointer is null.
    auto router = std::make_unique<Dicom::Router>(name);
    router->addHandler(DIMSE_C_ECHO_RQ, handleCEcho);
    acceptStorage(*router, std::move(processor));
    router->addHandler(DIMSE_C_FIND_RQ, handleUpsFind);
    router->addHandler(DIMSE_N_ACTION_RQ, handleUpsAction);
    router->addHandler(DIMSE_N_CREATE_RQ, handleUpsCreate);
    router->addHandler(DIMSE_N_GET_RQ, handleUpsGet);
    router->addHandler(DIMSE_N_SET_RQ, handleUpsSet);

    // The order counts: rights are checked ahead of the router, and the last middleware stands
    // behind it for commands no handler took.
    listener.appendMiddleware(std::make_unique<Dicom::LogMiddleware>(name));
    listener.appendMiddleware(std::make_unique<RightsCheckerMiddleware>(name));
    listener.appendMiddleware(std::move(router));
    listener.appendMiddleware(std::make_unique<Dicom::NotProcessedMiddleware>(name));
}

QList<QByteArray> UPSService::sopClasses()
{
    return {
        "1.2.840.10008.1.1", // Verification
        "1.2.840.10008.5.1.4.34.6", // Unified Procedure Step service class
        "1.2.840.10008.5.1.4.34.6.1", // UPS Push
        "1.2.840.10008.5.1.4.34.6.3", // UPS Pull
    };
}
