/*
 * Holds one process-wide state object whose getters copy values out under a read lock, while
 * setters take the write lock. The task mask is worked out from the scheduled types and the
 * configuration as it stands at that moment, so a later settings change shows only after the slot
 * runs again.
 */
#include "core/ServerState.h"

#include "core/ConfigKeys.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QThread>
#include <QWriteLocker>

ServerState::ServerState()
{
    // Queued connections between threads need the type registered to copy the argument.
    qRegisterMetaType<QSet<char>>("QSet<char>");
    // Whatever thread asks first, the state belongs to the application thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
}

ServerState *ServerState::instance()
{
    static ServerState *const state = new ServerState;
    return state;
}

int ServerState::taskKinds() const
{
    QReadLocker locker(&lock);
    return kinds;
}

QString ServerState::boundAddress() const
{
    QReadLocker locker(&lock);
    return address;
}

void ServerState::setBoundAddress(const QString &boundAddress)
{
    QWriteLocker locker(&lock);
    address = boundAddress;
}

void ServerState::currentExistedTaskTypes(const QSet<char> &types)
{
    // Built locally and stored in one step, so readers never see a partial mask. Types 0 and 2,
    // both enabled, give 1 | 4 = 5; an empty set gives 0.
    int result = 0;
    for (const char type : types) {
        switch (type) {
        case Upload:
            if (Config::regionalPacsEnabled.value())
                result |= UploadTask;
            break;
        case Compression:
            if (Config::compressionLevel.value() != 0)
                result |= CompressionTask;
            break;
        case Removal:
            if (Config::autoremoveStoreDays.value() >= 1)
                result |= RemovalTask;
            break;
        case IndexRefresh:
            result |= IndexRefreshTask;
            break;
        default:
            break;
        }
    }
    QWriteLocker locker(&lock);
    kinds = result;
}
