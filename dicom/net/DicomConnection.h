#pragma once

#include "core/LogThrottle.h"
#include "dicom/net/AssociationNegotiation.h"
#include "dicom/net/DimseHandler.h"
#include "dicom/net/PendingRequests.h"
#include "dicom/net/ServedSockets.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace Dicom {

// One accepted connection, served on a worker thread of its server: it reads
// the association request within its deadline and negotiates it; the
// association is admitted or rejected, acknowledged, and then reads one DIMSE command after
// the other and passes each to the handler (the server's dispatch) until the
// peer releases or aborts, the association stays idle for longer than the
// DIMSE time-out, a handler fails, or the server closes its connections.
class Connection : public QObject
{
    Q_OBJECT

public:
    // Asked before the association is acknowledged; false when it was rejected.
    using AssociationGate = std::function<bool(T_ASC_Association *association, int connectionNumber)>;

    // Takes ownership of the accepted socket. The slot is held until the
    // association is over (the server counts open associations with it).
    Connection(int socket, std::shared_ptr<const NegotiationSettings> negotiation, qint64 connectionNumber,
               std::shared_ptr<void> slot = {});
    ~Connection() override;

    void setHandler(DimseHandler handler) { this->handler = std::move(handler); }
    void setAssociationGate(AssociationGate gate) { this->gate = std::move(gate); }
    // While the flag is set, an idle association is aborted within a second,
    // and a busy one once its operation is answered.
    void setClosingFlag(std::shared_ptr<const std::atomic<bool>> closing) { this->closing = std::move(closing); }
    // Where the socket of the association is registered while it is served.
    void setServedSockets(ServedSockets sockets) { servedSockets = std::move(sockets); }
    // The request is read and then rejected: the server has no room for it.
    void setRefused(bool refused) { this->refused = refused; }
    // Its place among the connections whose request has not come in yet: the
    // ticket holds the connection's slot until then (the listener may cut the
    // connection off and give the slot to another).
    void setPendingTicket(std::shared_ptr<PendingRequests::Ticket> ticket) { pending = std::move(ticket); }
    // The lines of a connection that never brings its request are written
    // at a bounded rate per peer address (a flood of silent connections
    // would fill the log).
    void setSetupFailureLog(std::shared_ptr<RateLimitedLog> log, const QString &peerAddress)
    {
        setupFailureLog = std::move(log);
        peer = peerAddress;
    }

    qint64 number() const { return connectionNumber; }

public slots:
    // Runs the association to its end; emits disconnected afterwards.
    void processRequest();

signals:
    void disconnected();

private:
    enum class Ending { Released, PeerAborted, Failed };

    bool receiveRequest();
    bool wasCut() const { return pending && pending->wasCut(); }
    void logCutOff() const;
    void logClosing() const;
    bool admitSetupFailureLine() const;
    bool admitted();
    bool acknowledge();
    Ending serveCommands();
    bool waitForCommand();
    void dropAssociation();
    bool isClosing() const { return closing && closing->load(); }

    DimseHandler handler;
    AssociationGate gate;
    std::shared_ptr<const std::atomic<bool>> closing;
    int socket;
    int associationSocket = -1; // the socket, once the association owns it
    ServedSockets servedSockets;
    std::shared_ptr<void> servedEntry; // goes before the association closes its socket
    std::shared_ptr<const NegotiationSettings> negotiation;
    std::shared_ptr<void> slot;
    std::shared_ptr<PendingRequests::Ticket> pending;
    std::shared_ptr<RateLimitedLog> setupFailureLog;
    QString peer;
    T_ASC_Association *association = nullptr;
    const QString serviceName;
    bool processing = false;
    bool refused = false;
    const qint64 connectionNumber;
};

} // namespace Dicom
