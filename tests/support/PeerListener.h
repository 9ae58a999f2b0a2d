#pragma once

#include <QMutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// The accepting side of an in-process DICOM test peer. DCMTK's accepted-socket
// variable is process-wide, so the network is set up and read through
// Dicom::initializeListeningNetwork / receiveOnListeningNetwork, as the
// services do. Programs that use it link pacs_dicom_net (or a library above
// it) and list ../support/PeerListener.cpp among their sources.
namespace TestSupport {

// Listens on a free port and receives association requests on a thread of its
// own. Each request goes to the negotiation function, which accepts contexts
// and answers true to have the association acknowledged, or false (after a
// rejection, if it wants one) to have it dropped. Each acknowledged
// association is served on a worker thread of its own by the service
// function, which ends and destroys it and should return soon once
// stopping() is true.
class PeerListener
{
public:
    using Negotiation = std::function<bool(T_ASC_Association *association)>;
    using Service = std::function<void(T_ASC_Association *association)>;

    PeerListener(long maxPdu, int timeoutSeconds);
    ~PeerListener();
    PeerListener(const PeerListener &) = delete;
    PeerListener &operator=(const PeerListener &) = delete;

    // False when no port could be had.
    bool start(Negotiation negotiation, Service service);
    // Ends the listener and waits for every worker; the owner calls it before
    // anything its functions use goes away.
    void stop();
    bool stopping() const { return stopRequested.load(); }
    int port() const { return listeningPort; }

    // What waiting for an association's next command came to.
    enum class Next { Command, Released, Ended };
    // Waits for the next command while the listener runs: Command (message
    // and context set), Released (the peer's release is acknowledged), Ended
    // (aborted, failed, or the listener stops; also after idleLimitSeconds
    // without a command, when positive).
    Next nextCommand(T_ASC_Association *association, T_ASC_PresentationContextID *contextId,
                     T_DIMSE_Message *message, int idleLimitSeconds = 0) const;

private:
    void listen();

    const long maxPdu;
    const int timeoutSeconds;
    Negotiation negotiate;
    Service serve;
    int listeningPort = 0;
    T_ASC_Network *network = nullptr;
    std::atomic<bool> stopRequested { false };
    std::thread listener;
    QMutex workersMutex;
    std::vector<std::thread> workers;
};

} // namespace TestSupport
