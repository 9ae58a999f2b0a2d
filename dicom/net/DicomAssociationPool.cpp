#include "dicom/net/DicomAssociationPool.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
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
        forgetLimitWhenUnused();
        slotFreed.wakeAll();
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

AssociationUser *DicomAssociationPool::takeIdle(int transferSyntax, const QByteArray &sopClass)
{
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
            slotFreed.wakeAll();
            continue;
        }
        return user;
    }
    return nullptr;
}

AssociationUser *DicomAssociationPool::connectNew(int transferSyntax, const QByteArray &sopClass, bool othersOpen,
                                                  bool *refusedForGood)
{
    // Users are made on the caller's thread; the pool owns them by its list,
    // not as their Qt parent (a parent must live on the same thread).
    const QByteArray uid = transferSyntaxUid(transferSyntax);
    const AETitle remote = Config::regionalPacs.value();
    auto *user = new AssociationUser(transferSyntax);
    user->setStorageClass(sopClass);
    if (othersOpen)
        user->setAnswerTimeoutMs(kBusyPeerAnswerMs);
    OFCondition condition;
    if (sopClass.isEmpty()) {
        condition = user->connect(&remote, uid.constData());
    } else {
        StorageProposal proposal;
        proposal.add(sopClass, uid);
        condition = user->connect(&remote, proposal.contexts());
    }
    if (condition.bad()) {
        *refusedForGood = user->rejectedPermanently();
        delete user;
        return nullptr;
    }
    user->setAnswerTimeoutMs(0);
    return user;
}

AssociationUser *DicomAssociationPool::acquire(int transferSyntax, const QByteArray &sopClass, bool *reused)
{
    if (reused)
        *reused = false;
    QMutexLocker locker(&mutex);
    for (int attempts = 0;;) {
        if (AssociationUser *user = takeIdle(transferSyntax, sopClass)) {
            ++lentCount;
            if (reused)
                *reused = true;
            return user;
        }
        if (limit > 0 && openCount() >= limit) {
            if (idleUsers.isEmpty()) {
                slotFreed.wait(&mutex);
                continue;
            }
            // Room for this kind: the association idle longest goes. It
            // counts as open until the peer has it released.
            AssociationUser *oldest = idleUsers.takeFirst();
            ++closingCount;
            const int peerLimit = limit;
            locker.unlock();
            LogRecord(LogLevel::Debug, LogCategory::DicomCore)
                << " DicomAssociationPool: releasing an idle association to the regional PACS, which serves "
                << peerLimit << " at once, for another transfer syntax or SOP class";
            closeTakenUsers({ oldest });
            locker.relock();
            --closingCount;
            continue;
        }

        const int othersOpen = establishedCount();
        if (othersOpen == 0 && connectingCount > 0) {
            // Another thread is finding out whether the peer answers at
            // all: how this one asks, or whether it asks, waits for that.
            const int unansweredBefore = unansweredRounds;
            slotFreed.wait(&mutex);
            if (unansweredRounds != unansweredBefore && establishedCount() == 0)
                return nullptr;
            continue;
        }
        ++connectingCount;
        locker.unlock();
        bool refusedForGood = false;
        AssociationUser *user = connectNew(transferSyntax, sopClass, othersOpen > 0, &refusedForGood);
        locker.relock();
        --connectingCount;
        slotFreed.wakeAll();
        if (user) {
            ++lentCount;
            return user;
        }
        // A permanent rejection is about this association (its calling
        // title, its contexts), not about the others open.
        const int open = establishedCount();
        if (refusedForGood)
            return nullptr;
        if (othersOpen == 0 && open + connectingCount == 0) {
            ++unansweredRounds; // the threads that waited for this answer give up too
            return nullptr;
        }
        // Asked while others were open, it may have been left unanswered only
        // because the peer was busy with them, even when they have ended
        // since: it is tried again.
        if (++attempts >= kMaxConnectAttempts)
            return nullptr;
        // The peer took no association beside those open: it serves no
        // more at once. (With none open but others being made, this one
        // may have met a switch of another thread: it is tried again.)
        if (open > 0 && (limit == 0 || open < limit)) {
            limit = open;
            LogRecord(LogLevel::Info, LogCategory::DicomCore)
                << " DicomAssociationPool: the regional PACS answered no new association while " << open
                << " were open to it; no more than " << open << " are kept open to it from now on";
        }
    }
}

void DicomAssociationPool::release(AssociationUser *user)
{
    if (!user)
        return;
    QMutexLocker locker(&mutex);
    lentCount = qMax(0, lentCount - 1);
    slotFreed.wakeAll();
    if (!user->isConnected()) {
        delete user;
        forgetLimitWhenUnused();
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
        forgetLimitWhenUnused();
        if (!expired.isEmpty())
            slotFreed.wakeAll();
    }
    closeTakenUsers(expired);
}

void DicomAssociationPool::forgetLimitWhenUnused()
{
    if (limit > 0 && openCount() == 0)
        limit = 0;
}

int DicomAssociationPool::idleCount() const
{
    QMutexLocker locker(&mutex);
    return idleUsers.size();
}

int DicomAssociationPool::peerLimit() const
{
    QMutexLocker locker(&mutex);
    return limit;
}
