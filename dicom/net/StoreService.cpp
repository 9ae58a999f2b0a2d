/*
 * Assembles the service in its constructor: the listener gets its SOP classes and transfer
 * syntaxes, a router maps each DIMSE request to its handler, and a middleware chain is appended in
 * the order logging, rights check, router, fallback. The two static functions supply the UID
 * tables and need no service object.
 */
#include "dicom/net/StoreService.h"

#include "core/SystemHelpers.h"
#include "dicom/net/CEchoHandler.h"
#include "dicom/net/CFindHandler.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/RetrieveProviders.h"
#include "dicom/net/RightsCheckerMiddleware.h"
#include "dicom/net/StorageCommitmentHandlers.h"

StoreService::StoreService(bool secure, IncomingObjectProcessor processor)
    : DicomService(secure ? QStringLiteral("Secure Store Service") : QStringLiteral("Store Service"), secure,
                   secure ? trustedCertificateFiles() : QStringList())
{
    Dicom::Server &listener = server();
    listener.setAbstractSyntaxes(sopClasses());
    listener.setTransferSyntaxes(transferSyntaxes());

    const QString name = listener.name();
    auto router = std::make_unique<Dicom::Router>(name);
    router->addHandler(DIMSE_C_ECHO_RQ, handleCEcho);
    router->addHandler(DIMSE_C_FIND_RQ, handleCFind);
    router->addHandler(DIMSE_C_GET_RQ, handleCGet);
    router->addHandler(DIMSE_C_MOVE_RQ, handleCMove);
    router->addHandler(DIMSE_N_ACTION_RQ, handleNAction);
    router->addHandler(DIMSE_N_EVENT_REPORT_RQ, handleNEventReport);
    // The storage handlers join the same router as the other commands, with the processor that
    // receives the objects.
    acceptStorage(*router, processor);

    listener.appendMiddleware(std::make_unique<Dicom::LogMiddleware>(name));
    listener.appendMiddleware(std::make_unique<RightsCheckerMiddleware>(name));
    // Ownership of the router passes to the listener here and the local pointer is null
    // afterwards, so every handler has to be added above this line.
    listener.appendMiddleware(std::move(router));
    listener.appendMiddleware(std::make_unique<Dicom::NotProcessedMiddleware>(name));
}

QList<QByteArray> StoreService::sopClasses()
{
    return {
        "1.2.840.10008.1.1", // Verification
        "1.2.840.10008.5.1.4.1.2.1.1", // Patient Root Query/Retrieve, FIND
        "1.2.840.10008.5.1.4.1.2.2.1", // Study Root Query/Retrieve, FIND
        "1.2.840.10008.5.1.4.1.2.2.3", // Study Root Query/Retrieve, GET
        "1.2.840.10008.5.1.4.1.2.2.2", // Study Root Query/Retrieve, MOVE
        "1.2.840.10008.1.20.1", // Storage Commitment Push Model
    };
}

QList<QByteArray> StoreService::transferSyntaxes()
{
    // Uncompressed first, so that Implicit VR Little Endian wins whenever the
    // peer proposes it; then JPEG, JPEG-LS, JPEG 2000, RLE and the video syntaxes.
    QList<QByteArray> uids { "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                             "1.2.840.10008.1.2.1.99" };
    // Completes a UID from its last component: 50 gives 1.2.840.10008.1.2.4.50. The order of the
    // calls below is the order of preference, so moving one changes what is preferred.
    const auto jpegFamily = [&uids](int number) { uids.append("1.2.840.10008.1.2.4." + QByteArray::number(number)); };
    for (int number = 50; number <= 66; ++number)
        jpegFamily(number);
    for (int number : { 70, 80, 81, 90, 91, 92, 93 })
        jpegFamily(number);
    // RLE lies outside the 1.2.4 branch, so its UID is written whole; it stands here to rank after
    // JPEG 2000 and before the rest.
    uids.append("1.2.840.10008.1.2.5");
    for (int number : { 94, 95 })
        jpegFamily(number);
    for (int number = 100; number <= 108; ++number)
        jpegFamily(number);
    return uids;
}
