#include "dicom/net/DicomAssociationPool.h"

#include "core/ConfigKeys.h"
#include "dicom/net/StorageProposal.h"

#include <QTimer>

#include <dcmtk/dcmdata/dcxfer.h>

namespace {

// The toolkit's UID of a transfer syntax number; empty when unknown.
QByteArray transferSyntaxUid(int transferSyntax)
{
    const DcmXfer xfer(static_cast<E_TransferSyntax>(transferSyntax));
    if (xfer.getXfer() == EXS_Unknown)
        return QByteArray();
    return QByteArray(xfer.getXferID());
}

// Whether anything came from the peer on an idle association: a release
// or abort request, or the end of the connection. Such an association can
// carry no more requests.
bool peerEndedWhileIdle(const AssociationUser &user)
{
    return !user.association() || ASC_dataWaiting(user.association(), 0);
}

// Ends and frees idle users: one the peer ended is dropped at once (nobody
// would answer a release, or the peer waits for its own), the others are
// released as usual. Called without the pool's lock: a peer that is slow to
// answer a release holds up only the caller.
void closeTakenUsers(const QList<AssociationUser *> &users)
{
    for (AssociationUser *user : users) {
        if (peerEndedWhileIdle(*user))
            user->drop();
        delete user; // the destructor closes what is left
    }
}

} // namespace

DicomAssociationPool *DicomAssociationPool::instance()
{
    static DicomAssociationPool *pool = [] {
        // Lives until exit: the users it holds may be given back by any thread
        // until then, and the destructor ends the sweep thread.
        static DicomAssociationPool instance;
        instance.start();
        return &instance;
    }();
    return pool;
}

DicomAssociationPool::DicomAssociationPool() = default;

DicomAssociationPool::~DicomAssociationPool()
{
    quit();
    wait();
    closeIdle();
}

void DicomAssociationPool::closeIdle()
{
    QList<AssociationUser *> taken;
    {
        QMutexLocker locker(&mutex);
        taken.swap(idleUsers);
    }
    closeTakenUsers(taken);
}

void DicomAssociationPool::run()
{
    QTimer sweep;
    sweep.setInterval(kSweepIntervalMs);
    QObject::connect(&sweep, &QTimer::timeout, [this] { removeExpired(); });
    sweep.start();
    exec();
}

AssociationUser *DicomAssociationPool::acquire(int transferSyntax, const QByteArray &sopClass, bool *reused)
{
    QMutexLocker locker(&mutex);
    if (reused)
        *reused = false;
    for (int i = 0; i < idleUsers.size();) {
        if (idleUsers.at(i)->transferSyntaxKey() != transferSyntax || idleUsers.at(i)->storageClass() != sopClass) {
            ++i;
            continue;
        }
        AssociationUser *user = idleUsers.takeAt(i);
        if (peerEndedWhileIdle(*user)) {
            // Gone stale (the peer released, aborted, closed or was killed):
            // the connection is closed without a release handshake, which
            // could wait under the lock for an answer that never comes.
            user->drop();
            delete user;
            continue;
        }
        if (reused)
            *reused = true;
        return user;
    }

    // Users are made on the caller's thread; the pool owns them by its list,
    // not as their Qt parent (a parent must live on the same thread).
    const QByteArray uid = transferSyntaxUid(transferSyntax);
    const AETitle remote = Config::regionalPacs.value();
    auto *user = new AssociationUser(transferSyntax);
    user->setStorageClass(sopClass);
    OFCondition condition;
    if (sopClass.isEmpty()) {
        condition = user->connect(&remote, uid.constData());
    } else {
        StorageProposal proposal;
        proposal.add(sopClass, uid);
        condition = user->connect(&remote, proposal.contexts());
    }
    if (condition.bad()) {
        delete user;
        return nullptr;
    }
    return user;
}

void DicomAssociationPool::release(AssociationUser *user)
{
    if (!user)
        return;
    QMutexLocker locker(&mutex);
    if (!user->isConnected()) {
        delete user;
        return;
    }
    user->setExpiresAt(QDateTime::currentDateTime().addMSecs(Config::regionalPacsAssociationTimeout.value()));
    idleUsers.append(user);
}

void DicomAssociationPool::removeExpired()
{
    QList<AssociationUser *> expired;
    {
        QMutexLocker locker(&mutex);
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < idleUsers.size();) {
            if (idleUsers.at(i)->expiresAt() <= now)
                expired.append(idleUsers.takeAt(i));
            else
                ++i;
        }
    }
    closeTakenUsers(expired);
}

int DicomAssociationPool::idleCount() const
{
    QMutexLocker locker(&mutex);
    return idleUsers.size();
}
