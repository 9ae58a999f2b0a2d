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
    void stop();

    // Whether a TCP server can listen on every IPv4 address on the port; a
    // port outside 1..65535 is never usable.
    static bool isPortAvailable(int port);

private:
    ServerCore();
    ~ServerCore();

    struct ServiceSlot
    {
        std::shared_ptr<IService> service;
        const char *alreadyStartedText;
        const char *notValidText;
    };
    bool startService(ServiceSlot &slot, int port);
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
    struct ThreadSlot
    {
        std::shared_ptr<QThread> thread;
        std::function<void()> requestStop;
    };
    ThreadSlot garbageCollector;
    ThreadSlot freeSpaceChecker;
    ThreadSlot maintenanceWorker;
    ThreadSlot maintenanceScheduler;
    std::function<void()> disconnectMaintenance;
    bool maintenanceStarted = false;
};
