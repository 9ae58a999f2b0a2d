#pragma once

#include "database/AETitle.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

// The SOP classes every outgoing association proposes, in proposal order:
// verification, Study Root query/retrieve, storage commitment and the storage
// classes. Built once, on first use, and never changed.
const QList<QByteArray> &scuAbstractSyntaxes();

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
// with the one transfer syntax asked for; the caller then runs its DIMSE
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
    // Releases, drops and frees the association, then the network; safe on a
    // user that holds neither.
    void close();
    // Closes the connection at once, without the release handshake: for a
    // peer that stopped answering, whose answer to a release (or an abort)
    // would be waited for as well.
    void drop();

    T_ASC_Association *association() const { return assoc; }
    bool isConnected() const { return assoc != nullptr; }
    const char *callingAeTitle() const { return callingTitle; }
    int transferSyntaxKey() const { return key; }
    QDateTime expiresAt() const { return expiry; }
    void setExpiresAt(const QDateTime &time) { expiry = time; }

    // The association's next DIMSE message ID, advanced; 0 without one.
    DIC_US nextMessageId();
    // The accepted presentation context for the SOP class (and transfer
    // syntax, when one is given); 0 when there is none.
    T_ASC_PresentationContextID acceptedContext(const char *sopClassUid, const char *transferSyntaxUid = nullptr) const;

private:
    // Proposes every SOP class with the one transfer syntax; a context the
    // toolkit refuses is logged and left out.
    void addPresentationContexts(T_ASC_Parameters *parameters, const char *transferSyntaxUid);
    OFCondition request(T_ASC_Parameters *parameters, const char *transferSyntaxUid);

    char callingTitle[17] = {};
    T_ASC_Network *network = nullptr;
    T_ASC_Association *assoc = nullptr;
    const QList<QByteArray> *abstractSyntaxes = nullptr;
    QDateTime expiry;
    int key = 0;
};
