/*
 * Keeps one slot for each network service and maintenance thread, and starts and stops what has
 * been put in them. Setters fill the slots, then the start methods and startMaintenance() run
 * them, then stop() winds everything down and release() drops the objects, in that order. Services
 * that listen share startService() and its port check, while the exchange service has its own way
 * in. The started flag on a service tells stop() whether there is anything to end. No lock guards
 * the slots, so callers must not change them from several threads at once.
 */
#include "app/ServerCore.h"

#include "core/Logger.h"
#include "core/ServerState.h"
#include "dicom/objects/DiskFreeSpaceCheckerThread.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "maintenance/MaintenanceScheduler.h"
#include "maintenance/MaintenanceWorker.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>

namespace {
// Granted to each thread in turn, not shared: two stuck threads take 10000 ms, longer than the
// 8500 ms the application's destructor allows, and its watch thread then ends the process.
const int kThreadStopWaitMs = 5000;
}

ServerCore &ServerCore::instance()
{
    static ServerCore core;
    return core;
}

ServerCore::ServerCore()
    : unsecureMwl { nullptr, "Unsecure DICOM MWL Service" },
      secureMwl { nullptr, "Secure DICOM MWL Service" },
      unsecureUps { nullptr, "Unsecure DICOM UPS Service" },
      secureUps { nullptr, "Secure DICOM UPS Service" },
      unsecureStore { nullptr, "Unsecure DICOM Store Service" },
      secureStore { nullptr, "Secure DICOM Store Service" },
      http { nullptr, "Unsecure HTTP-service" },
      wadoRs { nullptr, "Unsecure WADO-RS-service" },
      exchange { nullptr, "Exchange Service" }
{
    // Services and maintenance threads are plugged in here as they exist.
}

ServerCore::~ServerCore() = default;

ServerCore::ServiceSlot &ServerCore::slot(Service kind)
{
    // No default label, so that a compiler can warn when a new kind has no case. Exchange leaves
    // by break, which gives the function a return at its end.
    switch (kind) {
    case Service::UnsecureMwl:
        return unsecureMwl;
    case Service::SecureMwl:
        return secureMwl;
    case Service::UnsecureUps:
        return unsecureUps;
    case Service::SecureUps:
        return secureUps;
    case Service::UnsecureStore:
        return unsecureStore;
    case Service::SecureStore:
        return secureStore;
    case Service::Http:
        return http;
    case Service::WadoRs:
        return wadoRs;
    case Service::Exchange:
        break;
    }
    return exchange;
}

ServerCore::ThreadSlot &ServerCore::slot(MaintenanceThread kind)
{
    switch (kind) {
    case MaintenanceThread::GarbageCollector:
        return garbageCollector;
    case MaintenanceThread::FreeSpaceChecker:
        return freeSpaceChecker;
    case MaintenanceThread::Worker:
        return maintenanceWorker;
    case MaintenanceThread::Scheduler:
        break;
    }
    return maintenanceScheduler;
}

void ServerCore::setService(Service kind, std::shared_ptr<IService> service)
{
    // Replacing a service does not stop the former one, so slots are filled before anything is
    // started.
    slot(kind).service = std::move(service);
}

void ServerCore::setMaintenanceThread(MaintenanceThread kind, std::shared_ptr<QThread> thread,
                                      std::function<void()> requestStop, std::function<void()> waitStopped)
{
    // Both callbacks may be empty. stop() calls requestStop in place of quit(), and waitStopped
    // after its wait on the thread.
    ThreadSlot &target = slot(kind);
    target.thread = std::move(thread);
    target.requestStop = std::move(requestStop);
    target.waitStopped = std::move(waitStopped);
}

void ServerCore::setMaintenanceDisconnect(std::function<void()> disconnect)
{
    // Each caller adds its own undo; stop() runs them all.
    if (disconnectMaintenance) {
        // The new function owns the old one and runs it first. startMaintenance() adds two: the
        // pipeline's connection is undone, then those between the threads.
        disconnectMaintenance = [previous = std::move(disconnectMaintenance), next = std::move(disconnect)] {
            previous();
            next();
        };
    } else {
        disconnectMaintenance = std::move(disconnect);
    }
}

bool ServerCore::startService(ServiceSlot &slot, int port)
{
    if (!slot.service)
        return false;
    // Tested before the port: a running service holds its own port, so the trial listen below
    // would fail and report it as an error.
    if (slot.service->started) {
        LogRecord(LogLevel::Info, LogCategory::Main) << slot.name << " is already started";
        return true;
    }
    // Start-up goes on with the other services; an ERROR line (not INFO) is
    // what tells a supervisor or an operator that modalities are refused.
    const QString problem = portProblem(port);
    if (!problem.isEmpty()) {
        LogRecord(LogLevel::Error, LogCategory::Main)
            << "Port " << port << " is not valid. " << slot.name << " won't be started: " << problem;
        return false;
    }
    // A port found free by the check may be taken by another process before this call, so its
    // result is tested as well.
    slot.service->started = slot.service->start(port);
    if (!slot.service->started) {
        QString reason = slot.service->startProblem();
        if (reason.isEmpty())
            reason = QStringLiteral("it could not listen on the port (see the lines above)");
        LogRecord(LogLevel::Error, LogCategory::Main)
            << "Port " << port << ": " << slot.name << " could not be started: " << reason;
    }
    return slot.service->started;
}

void ServerCore::stopService(ServiceSlot &slot)
{
    if (slot.service && slot.service->started) {
        slot.service->stop();
        slot.service->started = false;
    }
}

bool ServerCore::startWadoRsService(int port)
{
    return startService(wadoRs, port);
}

bool ServerCore::startUnsecureStoreService(int port)
{
    return startService(unsecureStore, port);
}

bool ServerCore::startUnsecureMwlService(int port)
{
    return startService(unsecureMwl, port);
}

bool ServerCore::startUnsecureUpsService(int port)
{
    return startService(unsecureUps, port);
}

bool ServerCore::startSecureStoreService(int port)
{
    return startService(secureStore, port);
}

bool ServerCore::startSecureMwlService(int port)
{
    return startService(secureMwl, port);
}

bool ServerCore::startSecureUpsService(int port)
{
    return startService(secureUps, port);
}

bool ServerCore::startHttpService(int port)
{
    return startService(http, port);
}

bool ServerCore::startExchangeService()
{
    // Unlike startService(), this does not look at started: the caller asks
    // isExchangeServiceStarted() first, or start() would run a second time.
    if (!exchange.service)
        return false;
    // The exchange service connects out to a broker; it has no port to check.
    exchange.service->started = exchange.service->start(0);
    return exchange.service->started;
}

bool ServerCore::isExchangeServiceStarted() const
{
    return exchange.service && exchange.service->started;
}

bool ServerCore::isPortAvailable(int port)
{
    // Tells only of this moment, and a port held by one of this process's own services counts as
    // taken.
    return portProblem(port).isEmpty();
}

QString ServerCore::portProblem(int port)
{
    // Not cut to 16 bits: 65536 + 3000 would silently listen on 3000.
    if (port < 1 || port > 65535)
        return QStringLiteral("the port number is out of range 1 to 65535");
    QTcpServer server;
    if (!server.listen(QHostAddress::AnyIPv4, quint16(port)))
        return server.errorString();
    server.close();
    return {};
}

// Scheduler signals reach the worker on the application thread; the free
// space watcher's requests too; schedule loads rebuild the active task kinds
// and settings changes reload the schedule on the thread that made them.
void ServerCore::connectMaintenanceThreads()
{
    // The cast gives null for an empty slot or another thread class; the connections that need it
    // are then left out and the rest are still made.
    auto *scheduler = qobject_cast<MaintenanceScheduler *>(maintenanceScheduler.thread.get());
    auto *worker = qobject_cast<MaintenanceWorker *>(maintenanceWorker.thread.get());
    auto *watcher = qobject_cast<DiskFreeSpaceCheckerThread *>(freeSpaceChecker.thread.get());
    ServerState *state = ServerState::instance();
    QList<QMetaObject::Connection> connections;
    if (scheduler && worker)
        connections << QObject::connect(scheduler, &MaintenanceScheduler::timeToStartTasks, worker,
                                        &MaintenanceWorker::collectTasks);
    if (watcher && worker)
        connections << QObject::connect(watcher, &DiskFreeSpaceCheckerThread::freeUpStorage, worker,
                                        &MaintenanceWorker::collectRemoveByStorageTasks);
    if (scheduler) {
        connections << QObject::connect(scheduler, &MaintenanceScheduler::sendExistedTaskTypes, state,
                                        &ServerState::currentExistedTaskTypes, Qt::DirectConnection);
        connections << QObject::connect(state, &ServerState::updateServerState, scheduler,
                                        &MaintenanceScheduler::updateSchedules, Qt::DirectConnection);
    }
    setMaintenanceDisconnect([connections] {
        for (const QMetaObject::Connection &connection : connections)
            QObject::disconnect(connection);
    });
}

void ServerCore::startMaintenance()
{
    // A second call would double the connections, and each settings change would then reload the
    // pipeline twice. release() clears the flag and stop() does not, so after stop() alone
    // maintenance cannot be started again.
    if (maintenanceStarted)
        return;
    maintenanceStarted = true;

    // Settings changes reach the incoming-object pipeline on the thread that made them.
    const QMetaObject::Connection pipelineReload =
        QObject::connect(ServerState::instance(), &ServerState::updateServerState,
                         OperationHandlerManager::instance(), &OperationHandlerManager::reinitializePipeline,
                         Qt::DirectConnection);
    setMaintenanceDisconnect([pipelineReload] { QObject::disconnect(pipelineReload); });
    // Connected before the threads start, so that their first signals find a receiver.
    connectMaintenanceThreads();

    const auto priority = QThread::currentThread()->priority();
    for (ThreadSlot *slot : { &garbageCollector, &freeSpaceChecker, &maintenanceScheduler, &maintenanceWorker }) {
        if (slot->thread && !slot->thread->isRunning())
            slot->thread->start(priority);
    }
}

void ServerCore::stop()
{
    const std::initializer_list<ServiceSlot *> services { &http,        &wadoRs,      &unsecureMwl,
                                                          &unsecureUps, &unsecureStore, &secureMwl,
                                                          &secureUps,   &secureStore,   &exchange };
    // Everything stops taking new work at once; then each service waits for
    // its work in progress, all of them within the one bound.
    const QDeadlineTimer deadline(kServiceStopMs);
    for (ServiceSlot *slot : services) {
        if (slot->service && slot->service->started)
            slot->service->beginStop(deadline);
    }
    // Asks without waiting, so that the threads wind down side by side with the services. quit()
    // only ends an event loop; a thread busy with other work needs a requestStop of its own.
    for (ThreadSlot *slot : { &freeSpaceChecker, &maintenanceWorker, &maintenanceScheduler, &garbageCollector }) {
        if (slot->thread && slot->thread->isRunning()) {
            if (slot->requestStop)
                slot->requestStop();
            else
                slot->thread->quit();
        }
    }
    for (ServiceSlot *slot : services)
        stopService(*slot);

    for (ThreadSlot *slot : { &garbageCollector, &freeSpaceChecker, &maintenanceScheduler, &maintenanceWorker }) {
        // terminate() is the last resort, as a thread cut off anywhere may leave locks held. It
        // may take effect later, hence the second wait: a QThread object must not be destroyed
        // while its thread runs.
        if (slot->thread && slot->thread->isRunning() && !slot->thread->wait(kThreadStopWaitMs)) {
            slot->thread->terminate();
            slot->thread->wait();
        }
        // Runs even when the thread never started or was terminated, so the callback must cope
        // with both.
        if (slot->waitStopped)
            slot->waitStopped();
    }
    if (disconnectMaintenance) {
        disconnectMaintenance();
        disconnectMaintenance = nullptr;
    }
}

// Needs stop() first: Qt aborts the program when a QThread is destroyed while running. The slots
// hold shared pointers, so an object goes when its last owner lets go of it.
void ServerCore::release()
{
    for (ServiceSlot *slot : { &http, &wadoRs, &unsecureMwl, &unsecureUps, &unsecureStore, &secureMwl, &secureUps,
                               &secureStore, &exchange })
        slot->service.reset();
    for (ThreadSlot *slot : { &garbageCollector, &freeSpaceChecker, &maintenanceScheduler, &maintenanceWorker }) {
        // The callbacks go before the thread, as the worker's hold a plain pointer to it.
        slot->requestStop = nullptr;
        slot->waitStopped = nullptr;
        slot->thread.reset();
    }
    maintenanceStarted = false;
}
