#pragma once

#include "dicom/objects/StorageContext.h"

#include "database/AETitle.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

// The SOP classes every outgoing association proposes, in proposal order:
// verification, Study Root query/retrieve, storage commitment and the storage
// classes. Built once, on first use, and never changed.
const QList<QByteArray> &scuAbstractSyntaxes();

// One presentation context of a proposal: an abstract syntax and the
// transfer syntaxes offered for it, in order of preference.
struct ProposedContext
{
    QByteArray abstractSyntax;
    QList<QByteArray> transferSyntaxes;
};

// The most presentation contexts one association request may carry (odd
// context ids 1 to 255).
constexpr int kMaxPresentationContexts = 128;

// The transfer syntaxes offered for an abstract syntax when the caller asks
// for one: that one first, then Explicit and Implicit VR Little Endian, so
// that every peer finds the default syntax it must support.
QList<QByteArray> offeredTransferSyntaxes(const QByteArray &asked);

// The accepted contexts of the SOP class, in proposal order; with
// requesterAsScp only those on which the association's requester took the
// SCP role (the storage contexts of a C-GET).
QList<StorageContext> acceptedContextsOf(T_ASC_Association *association, const QByteArray &sopClass,
                                         bool requesterAsScp = false);

// A new DIMSE request of the kind (C-FIND, C-MOVE, C-STORE, ...) with its
// Message ID, affected SOP class and priority, a data set following.
template<typename Request> Request newDimseRequest(DIC_US messageId, const char *sopClassUid, T_DIMSE_Priority priority)
{
    Request request {};
    request.MessageID = messageId;
    OFStandard::strlcpy(request.AffectedSOPClassUID, sopClassUid, sizeof(request.AffectedSOPClassUID));
    request.Priority = priority;
    request.DataSetType = DIMSE_DATASET_PRESENT;
    return request;
}

// One outgoing association as a service class user toward one application
// entity. connect() proposes every SOP class of scuAbstractSyntaxes(), each
// with the transfer syntax asked for beside the uncompressed little endian
// ones, or the caller's own contexts; the caller then runs its DIMSE
// exchanges on association(). Used by one thread at a time; the destructor
// closes.
class AssociationUser : public QObject
{
public:
    // transferSyntaxKey: the toolkit's transfer syntax under which the pool
    // files the user; 0 for users made outside the pool. The calling AE
    // title is dicom/ae_title, cut to 16 characters.
    explicit AssociationUser(int transferSyntaxKey = 0, QObject *parent = nullptr);
    ~AssociationUser() override;
    AssociationUser(const AssociationUser &) = delete;
    AssociationUser &operator=(const AssociationUser &) = delete;

    // Requests the association from the remote entity (its title, address,
    // port and TLS choice). Success at once when already associated, whatever
    // is asked; a caller that wants another peer or syntax closes first. The
    // time-outs of the regional_pacs group apply to every outgoing request.
    OFCondition connect(const AETitle *remote, const char *transferSyntaxUid);
    // The same with the caller's contexts (at most kMaxPresentationContexts;
    // ids 1, 3, 5, ... in list order).
    OFCondition connect(const AETitle *remote, const QList<ProposedContext> &contexts);
    // Releases, drops and frees the association, then the network; safe on a
    // user that holds neither.
    void close();
    // Closes the connection at once, without the release handshake: for a
    // peer that stopped answering, whose answer to a release (or an abort)
    // would be waited for as well.
    void drop();

    // From now on each association made is watched: once the stop flag is
    // raised it has the grace to end its exchange under way and its
    // release, then its connection is cut off (blocked reads and writes
    // fail at once), so that a slow or silent peer does not hold the stop.
    void setStopFlag(std::shared_ptr<const std::atomic<bool>> flag, std::chrono::milliseconds grace);

    T_ASC_Association *association() const { return assoc; }
    bool isConnected() const { return assoc != nullptr; }
    const char *callingAeTitle() const { return callingTitle; }
    int transferSyntaxKey() const { return key; }
    // The SOP class a pooled user was proposed for; empty for every class.
    const QByteArray &storageClass() const { return poolClass; }
    void setStorageClass(const QByteArray &sopClass) { poolClass = sopClass; }
    QDateTime expiresAt() const { return expiry; }
    void setExpiresAt(const QDateTime &time) { expiry = time; }
    // Whether the last request was rejected permanently (a peer that will
    // not take this association whatever else it serves).
    bool rejectedPermanently() const { return permanentRejection; }
    // Waits at most this long for the answer to the next request, when that
    // is shorter than regional_pacs/connection_timeout (0: the setting alone).
    void setAnswerTimeoutMs(int milliseconds) { answerTimeoutMs = milliseconds; }

    // The association's next DIMSE message ID, advanced; 0 without one.
    DIC_US nextMessageId();
    // The accepted presentation context for the SOP class (and transfer
    // syntax, when one is given); 0 when there is none.
    T_ASC_PresentationContextID acceptedContext(const char *sopClassUid, const char *transferSyntaxUid = nullptr) const;

private:
    // Adds the contexts; one the toolkit refuses is logged and left out.
    void addPresentationContexts(T_ASC_Parameters *parameters, const QList<ProposedContext> &contexts);
    OFCondition request(T_ASC_Parameters *parameters, const QString &proposedSyntaxes);
    // The socket of the association's connection; -1 without one.
    int socket() const;

    char callingTitle[17] = {};
    T_ASC_Network *network = nullptr;
    T_ASC_Association *assoc = nullptr;
    QDateTime expiry;
    int key = 0;
    QByteArray poolClass;
    std::shared_ptr<const std::atomic<bool>> stopFlag;
    std::chrono::milliseconds stopGrace { 0 };
    std::shared_ptr<void> stopWatch; // of the association; goes before its connection closes
    int answerTimeoutMs = 0;
    bool permanentRejection = false;
};
