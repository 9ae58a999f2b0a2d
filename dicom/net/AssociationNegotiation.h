#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>

#include <atomic>
#include <memory>

namespace Dicom {

// What one service accepts while negotiating, fixed when it starts listening
// and shared by its connections (which may outlive a listener that stops).
struct NegotiationSettings
{
    QString serviceName;
    QString ownAeTitle;
    QList<QByteArray> abstractSyntaxes; // the service's SOP classes
    QList<QByteArray> transferSyntaxes; // most preferred first
    bool acceptsStorageClasses = false; // also every storage SOP class the toolkit knows
    // TLS layer for every accepted socket; null for a plain service.
    std::shared_ptr<DcmTransportLayer> tlsLayer;
};

// Reads the association request of an accepted socket on the calling
// thread. The whole request (TLS handshake included) must arrive within one
// deadline of deadlineSeconds; a peer that sends nothing, stops half-way or
// drips its bytes is cut off when it passes, as is any peer once closing is
// set. The socket passes to the association, or is closed when none came;
// an association returned with a bad condition is the caller's to destroy.
OFCondition receiveAssociationRequest(int socket, const NegotiationSettings &settings, int deadlineSeconds,
                                      std::shared_ptr<const std::atomic<bool>> closing,
                                      T_ASC_Association **association);

// Responding AE title and presentation contexts: each accepted with the first
// of the service's transfer syntaxes that the peer proposed; storage classes
// also with the SCP role when the peer proposes it (C-GET).
void negotiateContexts(const NegotiationSettings &settings, T_ASC_Association *association);

// Rejects a received request: transient, local limit exceeded.
OFCondition rejectForLocalLimit(T_ASC_Association *association);

// For acceptor networks that listen on a port of their own inside this process
// (peers started by tests). The toolkit reads its process-wide accepted-socket
// variable whenever an acceptor network is set up or accepts a connection; these
// do both under the lock that the services' negotiation holds, so that they
// never take a socket meant for a service.
OFCondition initializeListeningNetwork(int port, int timeoutSeconds, T_ASC_Network **network);
// Waits up to waitSeconds for a connection, then reads its association request.
OFCondition receiveOnListeningNetwork(T_ASC_Network *network, long maxPdu, int waitSeconds,
                                      T_ASC_Association **association);

} // namespace Dicom
