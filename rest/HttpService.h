#pragma once

#include "core/IService.h"
#include "http/ResourceHandler.h"
#include "http/RouteTable.h"
#include "http/Server.h"

#include <memory>
#include <utility>
#include <vector>

// The administration service: the /v2 REST API behind login sessions and the
// embedded web front-end, on one HTTP server.
class HttpService : public IService
{
    Q_OBJECT

public:
    HttpService();
    ~HttpService() override;

    // Listens on every IPv4 interface; the chains are built at the first start.
    bool start(int port) override;
    void stop() override;
    void beginStop(const QDeadlineTimer &deadline) override;

    // Adds routes at their row of the route table (see AdminRoute); before start.
    void addRoutes(int row, std::vector<Http::ResourceHandler> handlers);

private:
    void addOwnRoutes();
    void addStudyAndSeriesRoutes();
    // AE titles, storage devices, module settings, DICOM TLS files.
    void addSettingsRoutes();
    // The maintenance schedule and the settings of the maintenance tasks.
    void addTaskRoutes();
    // The event queue, subscriptions and logs.
    void addNotificationRoutes();
    void buildChains();

    std::unique_ptr<Http::Server> server;
    Http::RouteTable routes;
    bool chainsBuilt = false;
};
