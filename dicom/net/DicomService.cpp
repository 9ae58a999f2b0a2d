/*
 * Wraps one DICOM listener for a service: the constructor sets up TLS and the AE title before a
 * port is opened, and start and stop pass through to the listener. beginStop records the deadline
 * and starts the closing; the stop that follows finishes it.
 */
#include "dicom/net/DicomService.h"

#include "core/ConfigKeys.h"
#include "dicom/net/DicomMiddlewares.h"

DicomService::DicomService(const QString &serviceName, bool secure, const QStringList &trustedCertificates)
    : listener(std::make_unique<Dicom::Server>(serviceName))
{
    if (secure)
        listener->setTls(Config::dicomTlsScpPrivateKey.value(), Config::dicomTlsScpPublicCert.value(),
                         trustedCertificates);
    listener->setOwnAeTitle(Config::dicomAeTitle.value());
}

DicomService::~DicomService() = default;

bool DicomService::start(int port)
{
    return listener->listen(port);
}

QString DicomService::startProblem() const
{
    return listener->startProblem();
}

void DicomService::stop()
{
    if (stopping)
        listener->closeAssociations(stopDeadline);
    else
        listener->stop();
    // Cleared so that a later stop without beginStop does not reuse an old deadline.
    stopping = false;
}

void DicomService::beginStop(const QDeadlineTimer &deadline)
{
    stopping = true;
    stopDeadline = deadline;
    listener->beginClosing();
}

void DicomService::acceptStorage(Dicom::Router &router, IncomingObjectProcessor processor)
{
    listener->setAcceptsStorageClasses(true);
    // The lambda copies the processor, so it stays valid after this call; an empty one selects the
    // handleCStore overload without a processor.
    router.addHandler(DIMSE_C_STORE_RQ,
                      [processor](T_ASC_Association *association, T_DIMSE_Message *message,
                                  T_ASC_PresentationContextID presentationContextId, int connectionNumber) {
                          if (!processor)
                              return handleCStore(association, message, presentationContextId, connectionNumber);
                          return handleCStore(association, message, presentationContextId, connectionNumber,
                                              processor);
                      });
}
