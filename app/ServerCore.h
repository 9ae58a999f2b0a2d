#pragma once

#include "core/IService.h"

#include <QString>
#include <QThread>

#include <functional>
#include <memory>

// The process-wide registry that owns every network service and maintenance
// thread, starts the services on their ports and stops everything in order.
// A slot whose component is not part of this build stays empty and is skipped.
class ServerCore
{
public:
    static ServerCore &instance();

    enum class Service {
        UnsecureMwl,
        SecureMwl,
        UnsecureUps,
        SecureUps,
        UnsecureStore,
        SecureStore,
        Http,
        WadoRs,
        Exchange
    };
    enum class MaintenanceThread { GarbageCollector, FreeSpaceChecker, Worker, Scheduler };

    // Puts a component into its slot (the application does this for every
    // component the build has); the registry is then its only owner.
    void setService(Service kind, std::shared_ptr<IService> service);
    // requestStop asks the thread to end (default: quit its event loop)
    // without waiting; waitStopped, when given, waits for what the thread
    // started elsewhere (a pool's tasks) once every thread has been asked.
    void setMaintenanceThread(MaintenanceThread kind, std::shared_ptr<QThread> thread,
                              std::function<void()> requestStop = {}, std::function<void()> waitStopped = {});
    // Adds an undo of signal connections made for maintenance; stop() runs them all.
    void setMaintenanceDisconnect(std::function<void()> disconnect);

    bool startWadoRsService(int port);
    bool startUnsecureStoreService(int port);
    bool startUnsecureMwlService(int port);
    bool startUnsecureUpsService(int port);
    bool startSecureStoreService(int port);
    bool startSecureMwlService(int port);
    bool startSecureUpsService(int port);
    bool startHttpService(int port);

    // Starts the exchange (AMQP) service; false when it is absent or fails.
    bool startExchangeService();
    bool isExchangeServiceStarted() const;

    void startMaintenance();
    // Stops every service and maintenance thread, within a bound: the
    // services first stop taking new work, all at once; the work in progress
    // (an association's operation, an HTTP request) is then answered until
    // kServiceStopMs after the start of the stop, and what is still open
    // then is cut off. Maintenance tasks stop between two objects.
    void stop();
    static constexpr int kServiceStopMs = 7000;
    // Destroys every service and maintenance thread, after stop(): a DICOM
    // service's associations end with it, and their worker threads with
    // their database connections and TLS library state, while the rest of
    // the process is still there. Left to the process's exit (this registry
    // is a static), those threads would end amid the static destructors.
    void release();

    // Whether a TCP server can listen on every IPv4 address on the port; a
    // port outside 1..65535 is never usable.
    static bool isPortAvailable(int port);
    // Why the port cannot be listened on ("the port number is out of range
    // 1 to 65535", "The bound address is already in use"); empty when it can.
    static QString portProblem(int port);

private:
    struct ServiceSlot
    {
        std::shared_ptr<IService> service;
        const char *name; // "Unsecure DICOM Store Service"
    };
    struct ThreadSlot
    {
        std::shared_ptr<QThread> thread;
        std::function<void()> requestStop;
        std::function<void()> waitStopped;
    };

    ServerCore();
    ~ServerCore();
    ServiceSlot &slot(Service kind);
    ThreadSlot &slot(MaintenanceThread kind);
    bool startService(ServiceSlot &slot, int port);
    void connectMaintenanceThreads();
    static void stopService(ServiceSlot &slot);

    ServiceSlot unsecureMwl;
    ServiceSlot secureMwl;
    ServiceSlot unsecureUps;
    ServiceSlot secureUps;
    ServiceSlot unsecureStore;
    ServiceSlot secureStore;
    ServiceSlot http;
    ServiceSlot wadoRs;
    ServiceSlot exchange;

    // Maintenance threads: each with the way it is asked to stop.
    ThreadSlot garbageCollector;
    ThreadSlot freeSpaceChecker;
    ThreadSlot maintenanceWorker;
    ThreadSlot maintenanceScheduler;
    std::function<void()> disconnectMaintenance;
    bool maintenanceStarted = false;
};
