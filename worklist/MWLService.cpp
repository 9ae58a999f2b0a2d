/*
 * Sets up the DICOM listener of the modality worklist: the SOP classes and transfer syntaxes it
 * accepts, and a chain of middlewares around one router that maps DIMSE commands to their
 * handlers. A further SOP class needs both an entry in sopClasses and handlers for its commands on
 * the router.
 */
#include "worklist/MWLService.h"

#include "core/SystemHelpers.h"
#include "dicom/net/CEchoHandler.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/RightsCheckerMiddleware.h"
#include "worklist/MppsHandlers.h"
#include "worklist/MwlFindHandler.h"

MWLService::MWLService(bool secure, IncomingObjectProcessor processor)
    : DicomService(secure ? QStringLiteral("Secured MWL Service") : QStringLiteral("MWL Service"), secure,
                   secure ? trustedCertificateFiles() : QStringList())
{
    Dicom::Server &listener = server();
    listener.setAbstractSyntaxes(sopClasses());
    listener.setTransferSyntaxes(transferSyntaxes());

    const QString name = listener.name();
    auto router = std::make_unique<Dicom::Router>(name);
    router->addHandler(DIMSE_C_ECHO_RQ, handleCEcho);
    acceptStorage(*router, std::move(processor));
    router->addHandler(DIMSE_C_FIND_RQ, handleMwlFind);
    router->addHandler(DIMSE_N_CREATE_RQ, handleMppsCreate);
    router->addHandler(DIMSE_N_SET_RQ, handleMppsSet);

    // The rights checker is appended ahead of the router and the not-processed middleware after
    // it. Handlers must be added before this point, because the move leaves router null.
    listener.appendMiddleware(std::make_unique<Dicom::LogMiddleware>(name));
    listener.appendMiddleware(std::make_unique<RightsCheckerMiddleware>(name));
    listener.appendMiddleware(std::move(router));
    listener.appendMiddleware(std::make_unique<Dicom::NotProcessedMiddleware>(name));
}

QList<QByteArray> MWLService::sopClasses()
{
    return {
        "1.2.840.10008.1.1", // Verification
        "1.2.840.10008.5.1.4.31", // Modality Worklist Information Model, FIND
        "1.2.840.10008.3.1.2.3.3", // Modality Performed Procedure Step
    };
}

QList<QByteArray> MWLService::transferSyntaxes()
{
    return { "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2" };
}
