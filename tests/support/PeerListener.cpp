/*
 * Accepts DICOM associations on a background thread and hands each acknowledged one to a worker
 * thread of its own. start() stores both functions and opens the network before the thread that
 * uses them exists. stop() raises a flag that the accept loop and nextCommand() look at between
 * one-second waits, then joins the listener, joins the workers and drops the network, in that
 * order.
 */
#include "tests/support/PeerListener.h"

#include "dicom/net/AssociationNegotiation.h"
#include "tests/support/TestSupport.h"

namespace TestSupport {

PeerListener::PeerListener(long maxPdu, int timeoutSeconds) : maxPdu(maxPdu), timeoutSeconds(timeoutSeconds) { }

PeerListener::~PeerListener()
{
    stop();
}

bool PeerListener::start(Negotiation negotiation, Service service)
{
    negotiate = std::move(negotiation);
    serve = std::move(service);
    // A free port can still be taken by another process before it is bound.
    for (int attempt = 0; attempt < 5 && !network; ++attempt) {
        listeningPort = freePort();
        if (Dicom::initializeListeningNetwork(listeningPort, timeoutSeconds, &network).bad())
            network = nullptr;
    }
    if (!network)
        return false;
    listener = std::thread([this] { listen(); });
    return true;
}

void PeerListener::stop()
{
    stopRequested = true;
    // Once the listener has ended, no more workers can be added, so the swap below takes them all.
    if (listener.joinable())
        listener.join();
    std::vector<std::thread> running;
    {
        QMutexLocker locker(&workersMutex);
        running.swap(workers);
    }
    for (std::thread &worker : running)
        worker.join();
    if (network)
        ASC_dropNetwork(&network);
}

PeerListener::Next PeerListener::nextCommand(T_ASC_Association *association, T_ASC_PresentationContextID *contextId,
                                             T_DIMSE_Message *message, int idleLimitSeconds) const
{
    for (int idleSeconds = 0; !stopping(); ++idleSeconds) {
        // Each empty receive lasts up to one second, so the turns count idle seconds: with a limit
        // of 3, three empty waits pass and the fourth turn gives Ended.
        if (idleLimitSeconds > 0 && idleSeconds >= idleLimitSeconds)
            return Next::Ended;
        const OFCondition condition
            = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 1, contextId, message, nullptr);
        if (condition == DIMSE_NODATAAVAILABLE)
            continue;
        if (condition == DUL_PEERREQUESTEDRELEASE) {
            ASC_acknowledgeRelease(association);
            return Next::Released;
        }
        return condition.good() ? Next::Command : Next::Ended;
    }
    return Next::Ended;
}

void PeerListener::listen()
{
    while (!stopRequested) {
        T_ASC_Association *association = nullptr;
        // One second at a time, so that a stop is seen soon.
        if (Dicom::receiveOnListeningNetwork(network, maxPdu, 1, &association).bad()) {
            if (association)
                ASC_destroyAssociation(&association);
            continue;
        }
        if (!negotiate(association) || ASC_acknowledgeAssociation(association).bad()) {
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
            continue;
        }
        // The lock guards only the list; serve() itself runs unlocked and may run on several
        // workers at once.
        QMutexLocker locker(&workersMutex);
        workers.emplace_back([this, association] { serve(association); });
    }
}

} // namespace TestSupport
