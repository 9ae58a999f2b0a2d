#pragma once

#include "dicom/net/AssociationUser.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// The process-wide pool of idle outgoing associations to the regional PACS,
// one kind per transfer syntax and SOP class, so that consecutive objects of
// one series travel over one association. Its own thread sweeps expired idle
// associations every minute.
//
// Associations are made outside the pool's lock, so that the upload threads
// reach a peer that serves several associations at once in parallel. A peer
// may serve fewer (one, for a DICOM program that does not fork): when a new
// association goes unanswered, or is refused for the time being, while
// others to the peer are open, the pool keeps from then on to as many as
// were open (the peer's limit): at the limit, an idle association of another
// kind is released to make room, or the caller waits until one is given
// back. The limit is forgotten once no association to the peer is left open.
// While nothing is open, one thread asks and the others wait for its answer
// (and give up with it when the peer answers nobody).
//
// Contract: take a user with acquire(), use its association, give it back
// with release(). After a failure on the association (a failed C-STORE, a
// broken connection) close it before releasing, so that the pool frees it
// instead of keeping it.
class DicomAssociationPool : public QThread
{
public:
    // The pool, created (and its sweep started) on first use.
    static DicomAssociationPool *instance();

    // An idle user of that toolkit transfer syntax and SOP class (the one
    // released first), handed out as it is; else a new one connected to the
    // regional PACS proposing the class in that syntax, and in Explicit and
    // Implicit VR Little Endian (StorageProposal). Without a class, every
    // class of scuAbstractSyntaxes() is proposed, that syntax offered beside
    // the uncompressed little endian ones. Null when the connection fails
    // with no other association to the peer open. Idle users the peer has
    // released, aborted or closed meanwhile are dropped on the way
    // (connection closed, no release handshake). *reused (when given) tells
    // whether the user was idle in the pool.
    AssociationUser *acquire(int transferSyntax, const QByteArray &sopClass = QByteArray(), bool *reused = nullptr);
    // Gives a user back: kept until regional_pacs/association_timeout from
    // now while it holds an association, freed at once otherwise. Null is
    // ignored.
    void release(AssociationUser *user);
    // Closes and frees every idle user whose time is up. They are taken out
    // under the lock and released after it.
    void removeExpired();
    // Closes and frees every idle user (at exit, and when the regional PACS
    // settings change), released after the lock as well.
    void closeIdle();

    // Number of idle users (for the administration and tests).
    int idleCount() const;
    // The number of associations the peer was found to serve at once; 0
    // while none is known.
    int peerLimit() const;

    ~DicomAssociationPool() override;

protected:
    void run() override;

private:
    DicomAssociationPool();

    // Takes the oldest idle user of the kind out, dropping those the peer
    // ended on the way; null when none. Under the lock.
    AssociationUser *takeIdle(int transferSyntax, const QByteArray &sopClass);
    // A new user connected to the regional PACS; null when that fails,
    // *refusedForGood telling whether the peer rejected it permanently.
    // Without the lock. othersOpen: a peer that serves no more answers late
    // or never, so the answer is waited for a short time only.
    static AssociationUser *connectNew(int transferSyntax, const QByteArray &sopClass, bool othersOpen,
                                       bool *refusedForGood);
    // Associations open to the peer (idle, lent, being released to make
    // room), and those besides being opened. Under the lock.
    int establishedCount() const { return idleUsers.size() + lentCount + closingCount; }
    int openCount() const { return establishedCount() + connectingCount; }
    // Forgets the peer's limit when nothing is open to it. Under the lock.
    void forgetLimitWhenUnused();

    static const int kSweepIntervalMs = 60000;
    // How long a new association's answer is waited for while others to the
    // peer are open: a peer that serves them all answers at once.
    static const int kBusyPeerAnswerMs = 3000;
    // New associations tried at most per acquire.
    static const int kMaxConnectAttempts = 3;

    mutable QMutex mutex;
    QWaitCondition slotFreed; // an association was given back, freed or failed to open
    QList<AssociationUser *> idleUsers; // owned, in the order they were released
    int lentCount = 0; // handed out and not given back
    int connectingCount = 0;
    int closingCount = 0; // idle ones being released to make room
    int unansweredRounds = 0; // connects that failed with nothing open to the peer
    int limit = 0; // the peer's, once known
};
