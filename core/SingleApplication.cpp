/*
 * Decides during construction whether this process is the primary one, by trying to connect to the
 * key's local socket. If nobody answers, it starts a LocalServer thread that listens there until
 * the application object is destroyed. A system semaphore surrounds both steps, so two processes
 * starting together cannot both find the socket free. The thread's flags are shared with the
 * application object under the thread's mutex.
 */
#include "core/SingleApplication.h"

#include "core/RuntimeDirectory.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSystemSemaphore>
#include <QWaitCondition>

namespace {
const char *const kSemaphoreName = "dicom_server_semaphore";
const int kConnectTimeoutMs = 30000;
const int kAcceptPollMs = 3;
const int kStopWaitMs = 500;
} // namespace

LocalServer::LocalServer(const QString &key, QObject *parent) : QThread(parent), key(key) {}

void LocalServer::requestStop()
{
    QMutexLocker locker(&mutex);
    stop = true;
}

bool LocalServer::isListening() const
{
    QMutexLocker locker(&mutex);
    return listening;
}

void LocalServer::run()
{
    // Created inside run so that it belongs to the thread that polls it.
    QLocalServer localServer;
    localServer.setSocketOptions(QLocalServer::UserAccessOption);
    bool ok = localServer.listen(key);
    {
        // Both flags change under one lock, so whoever sees finishedStarting also sees the final
        // result. It is set even when listening failed, or probe would wait forever.
        QMutexLocker locker(&mutex);
        listening = ok;
        finishedStarting = true;
    }
    while (ok && localServer.isListening()) {
        {
            QMutexLocker locker(&mutex);
            if (stop)
                break;
        }
        // The short timeout lets the loop notice a stop request within a few milliseconds, well
        // inside the destructor's 500 ms wait.
        localServer.waitForNewConnection(kAcceptPollMs);
        // A probe connection only has to succeed; it is never read or answered.
        while (QLocalSocket *socket = localServer.nextPendingConnection()) {
            socket->abort();
            delete socket;
        }
    }
    localServer.close();
}

SingleApplication::SingleApplication(int &argc, char **argv, const QString &key)
    : QGuiApplication(argc, argv)
{
    probe(key);
}

SingleApplication::~SingleApplication()
{
    if (primary && server) {
        server->requestStop();
        if (!server->wait(kStopWaitMs)) {
            server->terminate();
            // A QThread must not be destroyed while it runs, so the end of the terminated thread
            // is awaited too.
            server->wait();
        }
    }
}

QString SingleApplication::socketPath(const QString &key)
{
    return RuntimeDirectory::path() + QLatin1Char('/') + key;
}

void SingleApplication::probe(const QString &key)
{
    server = nullptr;
    primary = false;
    // An empty key switches the guard off: the process is primary without a server.
    if (key.isEmpty()) {
        primary = true;
        return;
    }
    const QString path = socketPath(key);
    QSystemSemaphore semaphore(QLatin1String(kSemaphoreName), 1, QSystemSemaphore::Open);
    semaphore.acquire();
    {
        QLocalSocket socket;
        socket.connectToServer(path, QIODevice::ReadWrite);
        if (!socket.waitForConnected(kConnectTimeoutMs)) {
            // Nobody answers: a socket file left by a killed process is stale.
            QLocalServer::removeServer(path);
            auto *listener = new LocalServer(path, this);
            listener->start(QThread::currentThread()->priority());
            // The semaphore stays held until listening has started or failed, so the next process
            // probes a settled socket.
            for (;;) {
                {
                    QMutexLocker locker(&listener->mutex);
                    if (listener->finishedStarting)
                        break;
                }
                QThread::msleep(1);
            }
            if (listener->isListening()) {
                server = listener;
                primary = true;
            } else {
                // After a failed listen run ends by itself, so this wait needs no stop request.
                listener->wait();
                delete listener;
            }
        } else {
            socket.abort();
        }
    }
    semaphore.release(1);
}
