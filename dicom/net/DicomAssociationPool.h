#pragma once

#include "dicom/net/AssociationUser.h"

#include <QList>
#include <QMutex>
#include <QThread>

// The process-wide pool of idle outgoing associations to the regional PACS,
// one kind per transfer syntax and SOP class, so that consecutive objects of
// one series travel over one association. Its own thread sweeps expired idle
// associations every minute.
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
    // the uncompressed little endian ones. Null when the connection fails. Idle users the
    // peer has released, aborted or closed meanwhile are dropped on the way
    // (connection closed, no release handshake).
    // *reused (when given) tells whether the user was idle in the pool. Runs
    // under the pool's mutex, the connect included.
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

    ~DicomAssociationPool() override;

protected:
    void run() override;

private:
    DicomAssociationPool();

    static const int kSweepIntervalMs = 60000;

    mutable QMutex mutex;
    QList<AssociationUser *> idleUsers; // owned, in the order they were released
};
