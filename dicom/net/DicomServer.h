#pragma once

#include "core/AddressSlots.h"
#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "dicom/net/AssociationNegotiation.h"
#include "dicom/net/DimseHandler.h"
#include "dicom/net/PendingRequests.h"
#include "dicom/net/ServedSockets.h"
#include "dicom/net/ThreadManager.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace Dicom {

class TcpListener;

// The listener of one DICOM service: a thread that accepts TCP connections on
// one port (plain or TLS) and hands each to a Connection on a worker thread
// of its ThreadManager, which reads and negotiates the association request
// there: a slow or silent peer holds only its own worker. At most
// dicom/max_associations connections are open at once; one more is read and
// rejected (transient, local limit exceeded). Every command of every
// connection runs through the service's middleware chain.
class Server : public QThread
{
    Q_OBJECT

public:
    explicit Server(const QString &serviceName, QObject *parent = nullptr);
    // Stops listening, aborts the associations still open (each within about
    // a second) and waits for their threads.
    ~Server() override;

    // Configuration, set by the owning service before listen().
    void setOwnAeTitle(const QString &aeTitle) { ownAeTitle = aeTitle; }
    void setTls(const QString &privateKeyFile, const QString &certificateFile, const QStringList &trustedCertificates);
    // SOP classes offered, and transfer syntaxes accepted, most preferred first.
    void setAbstractSyntaxes(const QList<QByteArray> &uids) { abstractSyntaxes = uids; }
    void setTransferSyntaxes(const QList<QByteArray> &uids) { transferSyntaxes = uids; }
    // Also accept every storage SOP class the toolkit knows (Store service).
    void setAcceptsStorageClasses(bool on) { acceptsStorageClasses = on; }
    // Appends a middleware to the chain; the server owns it.
    void appendMiddleware(std::unique_ptr<RequestMiddleware> middleware);

    // Starts the listener thread on the port and returns once it listens
    // (true) or has given up (false: the port cannot be opened, the TLS layer
    // cannot be set up, or the service has no syntaxes). A stopped server can
    // listen again.
    bool listen(int port);
    // Why the last listen() gave up; empty after a good one.
    QString startProblem() const { return startProblemText; }
    // Ends the listener thread (within about three seconds) and waits for it;
    // open associations go on until their peers end them.
    bool stop();
    // The process's stop, without waiting: the listener ends within a second
    // and every association ends once its operation in progress is answered
    // (an idle one within a second); a release the peer asks for then is
    // acknowledged, else the association is aborted.
    void beginClosing();
    // Ends the listener and the associations (beginClosing) and waits until
    // none is open or the deadline has passed; the sockets of those still
    // open then are shut down, which ends them at once. Returns how many were
    // cut off that way.
    int closeAssociations(const QDeadlineTimer &deadline);

    // Runs the middleware chain on one command: the first middleware that
    // handles it gives the result; a stop ends the association.
    OFCondition dispatch(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber);
    // Asks every middleware whether the association may be acknowledged.
    bool admitAssociation(T_ASC_Association *association, int connectionNumber);

    QString name() const { return serviceName; }
    bool isSecure() const { return secure; }
    int listeningPort() const { return port; }
    const ThreadManager &threads() const { return threadManager; }
    // Connections accepted and not yet over (refused ones excluded).
    int openAssociations() const { return openCount->load(); }

protected:
    void run() override;

private:
    void acceptConnection(TcpListener &listener);
    // Empty with the peer's address slot when the connection on the socket
    // may be served, else the reason of its refusal.
    QString admit(int socket, const QString &peer, std::shared_ptr<void> *addressSlot);
    void startConnection(int socket, const QString &peer, bool refused, std::shared_ptr<void> addressSlot = nullptr);
    std::shared_ptr<void> takeSlot(const std::shared_ptr<std::atomic<int>> &counter);
    std::shared_ptr<const NegotiationSettings> negotiationSettings(std::shared_ptr<DcmTransportLayer> tlsLayer) const;
    bool isStopRequested();
    void setStopRequested(bool value);
    void reportStartup(bool listening);

    std::vector<std::unique_ptr<RequestMiddleware>> middlewares;
    ThreadManager threadManager; // destroyed before the middlewares its connections use
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
    // Connections being served, and refused connections still being answered.
    std::shared_ptr<std::atomic<int>> openCount = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> refusingCount = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<const NegotiationSettings> negotiation; // of the running listener
    AddressSlots addressSlots { 1 }; // served associations per peer address
    PendingRequests pending; // connections whose request has not come in yet
    ServedSockets servedSockets; // of the associations being served
    LogThrottle refusals;
    std::shared_ptr<RateLimitedLog> setupFailureLog = std::make_shared<RateLimitedLog>(
        LogCategory::Main, "DicomServer", "connections without an association request");

    bool stopRequested = false;
    QMutex stopMutex;
    QSemaphore startup;
    bool startedListening = false; // written by the listener before it releases startup
    QString startProblemText; // likewise

    int port = 0;
    bool secure = false;
    bool acceptsStorageClasses = false;
    QList<QByteArray> abstractSyntaxes;
    QList<QByteArray> transferSyntaxes;
    const QString serviceName;
    QString ownAeTitle;
    QString privateKeyFile;
    QString certificateFile;
    QStringList trustedCertificates;
};

} // namespace Dicom
