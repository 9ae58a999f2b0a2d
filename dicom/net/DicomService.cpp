#include "dicom/net/DicomService.h"

#include "core/ConfigKeys.h"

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

void DicomService::stop()
{
    listener->stop();
}
