#pragma once

#include "core/IService.h"
#include "dicom/net/CStoreHandler.h"
#include "dicom/net/DicomServer.h"

#include <memory>

namespace Dicom {
class Router;
}

// The part every DICOM service (Store, MWL, UPS) shares: it owns the
// listener that its constructor configures, and starts and stops it.
class DicomService : public IService
{
    Q_OBJECT

public:
    ~DicomService() override;

    // Listens on the port; true only once the listener really listens.
    bool start(int port) override;
    // Ends the listener; open associations go on until their peers end them,
    // unless beginStop came first: they end then as their operations are
    // answered, cut off at the deadline.
    void stop() override;
    void beginStop(const QDeadlineTimer &deadline) override;
    // Why the listener could not listen (port taken, TLS key missing, ...).
    QString startProblem() const override;

    Dicom::Server &server() { return *listener; }

protected:
    // Configures the listener's name and, for a TLS service, its key,
    // certificate and trusted certificates from the settings, and its own
    // AE title.
    DicomService(const QString &serviceName, bool secure, const QStringList &trustedCertificates);

    // Makes the listener accept every storage SOP class the toolkit knows
    // (with the service's transfer syntaxes) and registers the C-STORE
    // handler, which hands each received object to the processor.
    void acceptStorage(Dicom::Router &router, IncomingObjectProcessor processor);

private:
    std::unique_ptr<Dicom::Server> listener;
    bool stopping = false;
    QDeadlineTimer stopDeadline;
};
