#pragma once

#include "database/AETitle.h"
#include "database/DicomObject.h"
#include "dicom/net/AssociationUser.h"
#include "dicom/net/StorageProposal.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <memory>
#include <vector>

struct RetrievedObjectFile;

// The retrieve handlers of C-GET and C-MOVE: they select the stored objects a
// request names (pulling the ones only the regional PACS holds first, when
// the extended search is on) and send them one by one as C-STORE
// sub-operations, counting each sub-operation by the status its C-STORE
// response carries.
class IGetMoveHandler
{
public:
    // Results of sendNext().
    enum SendResult : int { Sent = 0, Finished = 1, SendFailed = 2, Stopped = 3 };

    // How long a C-MOVE sub-operation under way when the stop flag is raised
    // may still take (and the release of its association after it) before
    // its association is cut off, so that the requester is answered well
    // within the process's stop.
    static constexpr int kStopGraceMs = 3000;

    virtual ~IGetMoveHandler();
    IGetMoveHandler(const IGetMoveHandler &) = delete;
    IGetMoveHandler &operator=(const IGetMoveHandler &) = delete;

    // Selects every object of a study (kind 1), a series (2) or the object
    // (3) with the database id. Nothing is pulled from the regional PACS.
    virtual bool initByIds(int kind, int id) = 0;
    // Selects by query level (1 STUDY, 2 SERIES, 3 IMAGE) and UIDs of that
    // level; with a request identifier, objects missing here may be pulled
    // from the regional PACS.
    virtual bool initByUids(int level, const QStringList &uids, DcmDataset *requestIdentifier) = 0;
    // Sends the next object: Sent (a pending response follows), Finished
    // (nothing more to send), SendFailed (this object failed; go on),
    // Stopped (the stop flag is raised: nothing more is sent, the objects
    // left stay in remainingCount).
    virtual int sendNext() = 0;

    // The process's stop, shared with the caller: once it is raised the
    // handler sends no further object.
    void setStopFlag(std::shared_ptr<const std::atomic<bool>> flag) { stopFlag = std::move(flag); }
    bool stopRaised() const { return stopFlag && stopFlag->load(); }

    // The number of objects selected, local and pulled.
    int objectCount() const { return int(localObjects.size() + regionalObjects.size()); }
    // SOP Instance UIDs of the failed sub-operations, in order.
    const QStringList &failedSopInstanceUids() const { return failedUids; }
    // SOP Instance UIDs of the objects not sent yet, in order.
    QStringList unsentSopInstanceUids() const;
    // A C-CANCEL of the request noticed while a sub-operation waited for
    // its response.
    bool cancelRequested() const { return cancelNoticed; }
    void setConnectionNumber(int number) { connectionNumber = number; }

    int completedCount = 0;
    int failedCount = 0;
    int warningCount = 0;
    int remainingCount = 0;
    bool ready = false;

protected:
    IGetMoveHandler() = default;

    bool findImages(int level, const QStringList &uids, DcmDataset *requestIdentifier);
    bool findImagesById(int kind, int id);
    // The regional steps of findImages.
    void findMissingOnRegional(int level, const QStringList &uids, DcmDataset *requestIdentifier);
    void retrieveMissingFromRegional();

    // Moves to the next object; false past the last one.
    bool advance();
    // The stop flag is raised and objects are left to send.
    bool stopsBeforeNext() const { return stopRaised() && index + 1 < objectCount(); }
    DicomObject *currentObject() const { return objectAt(index); }
    // The object at a position over the local objects, then the pulled ones.
    DicomObject *objectAt(int position) const;
    // The stored file of the current object, or the file the regional PACS
    // sent for it (empty when none arrived).
    QString currentFilePath() const;
    // Counts the current sub-operation by its C-STORE response status.
    void countStoreStatus(DIC_US status);
    void countFailure();
    // The destination is gone: the current object and all after it failed.
    void countRestAsFailed();

    std::vector<std::unique_ptr<DicomObject>> localObjects;
    std::vector<std::unique_ptr<DicomObject>> regionalObjects;
    int index = -1;
    int connectionNumber = -1;
    QStringList failedUids;
    bool cancelNoticed = false;
    std::shared_ptr<const std::atomic<bool>> stopFlag;
};

// C-GET: the objects go back over the requesting association, each on a
// storage presentation context that the requester proposed with itself as
// SCP, in the stored transfer syntax when that context has it, else
// converted to the context's syntax where that loses nothing (an object the
// requester takes only in a lossy syntax it is not stored in fails). A C-CANCEL that comes while a
// sub-operation waits for its response cancels the request when it names the
// request's message ID, and is dropped otherwise.
class CGetHandler : public IGetMoveHandler
{
public:
    CGetHandler(T_ASC_Association *association, T_ASC_PresentationContextID getContextId, DIC_US getMessageId);

    bool initByIds(int kind, int id) override;
    bool initByUids(int level, const QStringList &uids, DcmDataset *requestIdentifier) override;
    int sendNext() override;

private:
    OFCondition sendObject(const DicomObject &object, const QString &path, DIC_US *status);

    T_ASC_Association *association;
    T_ASC_PresentationContextID getContextId;
    DIC_US getMessageId;
    QHash<QByteArray, QList<StorageContext>> storageContexts; // by SOP class, as found
};

// C-MOVE (and the administration's "move"): the objects go over a second
// association to the destination, converted to the destination's preferred
// transfer syntax when it names one. The association proposes the classes of
// the objects to send, each with the syntaxes they go in beside Explicit and
// Implicit VR Little Endian (StorageProposal); when the objects need more
// contexts than one association carries, or an object comes in a syntax not
// proposed, the next object goes over a new association. An object whose
// syntax the destination refuses goes in an uncompressed syntax it took, or
// a compressed one it goes into without loss; one that could go only lossy
// fails.
class CMoveHandler : public IGetMoveHandler
{
public:
    // Either record may be null (an empty AE title). A calling entity makes
    // the C-STOREs carry it as Move Originator, with the request's Message ID.
    CMoveHandler(const AETitle *destination, const AETitle *calling, DIC_US moveOriginatorMessageId = 1);
    ~CMoveHandler() override;

    bool initByIds(int kind, int id) override;
    bool initByUids(int level, const QStringList &uids, DcmDataset *requestIdentifier) override;
    int sendNext() override;

private:
    bool connectDestination(bool selected, int warnLevel);
    OFCondition sendObject(const DicomObject &object, const QString &path, DIC_US *status);
    // The context the object goes on, the data set brought into its syntax:
    // the destination's preferred syntax where it took it for the class,
    // else the stored one, else one the object goes into without loss.
    // Opens a new sub-association when the open one lacks the class or the
    // syntax wanted.
    OFCondition prepareContext(RetrievedObjectFile &object, const QString &path, const QByteArray &sopClass,
                               T_ASC_PresentationContextID *contextId);
    // The accepted contexts of the class, the sub-association first opened
    // anew when it lacks the class, or the syntax while the destination has
    // not refused it; false when no new one could be opened.
    bool openContextsFor(const QByteArray &sopClass, const QByteArray &syntax, QList<StorageContext> *contexts);
    // A preferred syntax that the destination did not refuse for the class.
    bool wantsPreferredSyntax(const QByteArray &sopClass) const;
    // The syntax the object is expected to go in: the destination's
    // preferred one, else the stored one.
    QByteArray plannedSyntax(const DicomObject &object) const;
    // Contexts for the class in the syntax, then for the objects from the
    // position on while they fit.
    StorageProposal proposalFrom(int position, const QByteArray &sopClass, const QByteArray &syntax) const;
    bool rebuildAssociation(const StorageProposal &next);

    AssociationUser subAssociation;
    StorageProposal proposal; // of the open sub-association
    QByteArray preferredSyntax; // a transfer syntax UID the toolkit knows, or empty
    QSet<QByteArray> refusedContexts; // "<SOP class> <transfer syntax>" the destination did not accept
    DIC_US nextMessageId = 0;
    DIC_US moveOriginatorMessageId;
    AETitle destination;
    AETitle calling;
};

// Whether a failed exchange left the association unusable (the peer went,
// the connection broke, or its answer did not come in time).
bool isAssociationLost(const OFCondition &condition);
