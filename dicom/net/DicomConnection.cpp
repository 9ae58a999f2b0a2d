#include "dicom/net/DicomConnection.h"

#include "core/Logger.h"
#include "dicom/net/CStoreHandler.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/net/DimseCommands.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

using Dicom::Connection;

namespace {

// A peer that connects and says nothing is let go after this: every real
// peer sends its association request (or TLS hello) right after connecting.
const int kFirstBytesMs = 5000;

// Whether the peer sent anything (or closed) within the time.
bool peerSpeaksWithin(int socket, int milliseconds, const std::atomic<bool> *closing)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int left = milliseconds - int(clock.elapsed());
        if (left <= 0 || (closing && closing->load()))
            return false;
        pollfd entry { socket, POLLIN, 0 };
        const int ready = ::poll(&entry, 1, std::min(left, 250));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The stop flag of the service whose command this thread is handling.
thread_local std::shared_ptr<const std::atomic<bool>> handledServiceStopFlag;

// Publishes the flag to the handler of one command.
class HandlerStopFlag
{
public:
    explicit HandlerStopFlag(std::shared_ptr<const std::atomic<bool>> flag)
    {
        handledServiceStopFlag = std::move(flag);
    }
    ~HandlerStopFlag() { handledServiceStopFlag.reset(); }
    HandlerStopFlag(const HandlerStopFlag &) = delete;
    HandlerStopFlag &operator=(const HandlerStopFlag &) = delete;
};

} // namespace

std::shared_ptr<const std::atomic<bool>> Dicom::servedServiceStopFlag()
{
    return handledServiceStopFlag;
}

Connection::Connection(int socket, std::shared_ptr<const NegotiationSettings> negotiation, qint64 connectionNumber,
                       std::shared_ptr<void> slot)
    : socket(socket),
      negotiation(std::move(negotiation)),
      slot(std::move(slot)),
      serviceName(this->negotiation->serviceName),
      connectionNumber(connectionNumber)
{
}

Connection::~Connection()
{
    connectionLog(qDebug(), serviceName, connectionNumber) << ": destroying dicom connection handler";
    // Never processed (the server went away first).
    if (socket >= 0)
        ::close(socket);
}

void Connection::processRequest()
{
    if (processing)
        return;
    processing = true;

    if (!receiveRequest() || !admitted()) {
        // Nothing was established: the request never came whole, came while
        // the server has no room, or was rejected; the lines about it are
        // written already (at a bounded rate per peer address).
        dropAssociation();
        slot.reset();
        pending.reset();
        emit disconnected();
        return;
    }
    if (acknowledge()) {
        servedEntry = servedSockets.add(associationSocket);
        const Ending ending = serveCommands();
        discardSpareReceivedFile();
        switch (ending) {
        case Ending::Released:
            ASC_acknowledgeRelease(association);
            break;
        case Ending::PeerAborted:
            break;
        case Ending::Failed:
            ASC_abortAssociation(association);
            break;
        }
    }
    dropAssociation();
    slot.reset();
    connectionLog(qInfo(), serviceName, connectionNumber) << ": association destroyed";
    emit disconnected();
}

bool Connection::receiveRequest()
{
    if (!peerSpeaksWithin(socket, std::min(kFirstBytesMs, Dicom::acseTimeout() * 1000), closing.get()) || wasCut()) {
        if (wasCut())
            logCutOff();
        else if (admitSetupFailureLine())
            connectionLog(qWarning(), serviceName, connectionNumber)
                << ": cannot establish the association: no association request within " << kFirstBytesMs << " ms";
        ::close(socket);
        socket = -1;
        return false;
    }
    associationSocket = socket;
    OFCondition condition
        = receiveAssociationRequest(socket, *negotiation, Dicom::acseTimeout(), closing, &association);
    socket = -1;
    // The toolkit reports a request time-out seen by its state machine as
    // success, with an empty request: every real one proposes a context.
    if (condition.good() && ASC_countPresentationContexts(association->params) == 0)
        condition = makeOFCondition(OFM_dcmnet, DULC_READTIMEOUT, OF_error, "no association request received");
    // The request is in: the slot held for it becomes the connection's own.
    if (condition.good() && pending)
        slot = pending->leave();
    if (wasCut()) {
        logCutOff();
        return false;
    }
    pending.reset();
    if (condition.bad()) {
        if (admitSetupFailureLine())
            connectionLog(qWarning(), serviceName, connectionNumber)
                << ": cannot establish the association: " << condition.text();
        return false;
    }
    if (refused) {
        rejectForLocalLimit(association);
        return false;
    }
    negotiateContexts(*negotiation, association);
    return true;
}

void Connection::logCutOff() const
{
    if (!admitSetupFailureLine())
        return;
    connectionLog(qWarning(), serviceName, connectionNumber)
        << ": cannot establish the association: cut off before its association request was in, the listener "
           "needed the slot for another peer";
}

bool Connection::admitSetupFailureLine() const
{
    return !setupFailureLog || setupFailureLog->admit(LogLevel::Warn, peer);
}

bool Connection::admitted()
{
    return !gate || gate(association, int(connectionNumber));
}

bool Connection::acknowledge()
{
    const OFCondition condition = ASC_acknowledgeAssociation(association);
    if (condition.bad()) {
        connectionLog(qWarning(), serviceName, connectionNumber)
            << ": can not acknowledge the association: " << condition.text();
        return false;
    }
    return true;
}

Connection::Ending Connection::serveCommands()
{
    for (;;) {
        if (!waitForCommand())
            return Ending::Failed;

        T_ASC_PresentationContextID presentationContextId = 0;
        T_DIMSE_Message message;
        DcmDataset *statusDetail = nullptr;
        OFCondition condition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(),
                                                     &presentationContextId, &message, &statusDetail);
        delete statusDetail;

        if (condition == DUL_PEERREQUESTEDRELEASE)
            return Ending::Released;
        if (condition == DUL_PEERABORTEDASSOCIATION) {
            connectionLog(qInfo(), serviceName, connectionNumber) << ": peer aborted association";
            return Ending::PeerAborted;
        }
        if (condition.bad()) {
            connectionLog(qWarning(), serviceName, connectionNumber)
                << " can not receive command. Text: " << condition.text();
            return Ending::Failed;
        }
        // The process stops: the operations answered so far are all this
        // association gets (a modality that keeps sending would hold it).
        if (isClosing()) {
            logClosing();
            return Ending::Failed;
        }

        const HandlerStopFlag stopFlag(closing);
        condition = handler ? handler(association, &message, presentationContextId, int(connectionNumber))
                            : OFCondition(DIMSE_BADCOMMANDTYPE);
        if (condition.bad())
            return Ending::Failed;
    }
}

// Waits for the peer's next PDU in one-second slices, so that a closing server
// is noticed while the peer is idle. False when the association has been idle
// for longer than the DIMSE time-out or the server closes its connections.
bool Connection::waitForCommand()
{
    const int limitSeconds = Dicom::dimseTimeout();
    QElapsedTimer idle;
    idle.start();
    while (!ASC_dataWaiting(association, 1)) {
        if (isClosing()) {
            logClosing();
            return false;
        }
        if (idle.elapsed() >= qint64(limitSeconds) * 1000) {
            connectionLog(qInfo(), serviceName, connectionNumber)
                << ": no command within " << limitSeconds << " seconds, association aborted";
            return false;
        }
    }
    return true;
}

void Connection::logClosing() const
{
    connectionLog(qInfo(), serviceName, connectionNumber) << ": the service is closing, association aborted";
}

void Connection::dropAssociation()
{
    servedEntry.reset();
    if (!association)
        return;
    OFCondition condition = ASC_dropSCPAssociation(association, 0);
    if (condition.bad())
        connectionLog(qWarning(), serviceName, connectionNumber)
            << " ASC_dropSCPAssociation failed: " << condition.text();
    condition = ASC_dropAssociation(association);
    if (condition.bad())
        connectionLog(qWarning(), serviceName, connectionNumber) << " ASC_dropAssociation failed: " << condition.text();
    condition = ASC_destroyAssociation(&association);
    if (condition.bad())
        connectionLog(qWarning(), serviceName, connectionNumber)
            << " Can not destroy association: " << condition.text();
    association = nullptr;
}
