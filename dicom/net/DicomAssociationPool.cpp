#include "dicom/net/DicomAssociationPool.h"

#include "core/ConfigKeys.h"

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
    QMutexLocker locker(&mutex);
    qDeleteAll(idleUsers); // the destructor closes
    idleUsers.clear();
}

void DicomAssociationPool::run()
{
    QTimer sweep;
    sweep.setInterval(kSweepIntervalMs);
    QObject::connect(&sweep, &QTimer::timeout, [this] { removeExpired(); });
    sweep.start();
    exec();
}

AssociationUser *DicomAssociationPool::acquire(int transferSyntax, bool *reused)
{
    QMutexLocker locker(&mutex);
    if (reused)
        *reused = false;
    for (int i = 0; i < idleUsers.size();) {
        if (idleUsers.at(i)->transferSyntaxKey() != transferSyntax) {
            ++i;
            continue;
        }
        AssociationUser *user = idleUsers.takeAt(i);
        if (peerEndedWhileIdle(*user)) {
            delete user; // the destructor closes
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
    if (user->connect(&remote, uid.constData()).bad()) {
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
    QMutexLocker locker(&mutex);
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < idleUsers.size();) {
        if (idleUsers.at(i)->expiresAt() <= now)
            delete idleUsers.takeAt(i); // the destructor closes
        else
            ++i;
    }
}

int DicomAssociationPool::idleCount() const
{
    QMutexLocker locker(&mutex);
    return idleUsers.size();
}
