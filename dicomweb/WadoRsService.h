#pragma once

#include "core/IService.h"
#include "http/ResourceHandler.h"
#include "http/RouteTable.h"
#include "http/Server.h"

#include <memory>
#include <utility>
#include <vector>

// The rows of the DICOMweb route table, in match order. Libraries that
// bring a row's resources add them through WadoRsService::addRoutes.
namespace WadoRoute {
enum Row : int {
    Study = 1, StudyMetadata, StudyRendered, StudyThumbnail,
    Series, SeriesMetadata, SeriesRendered, SeriesThumbnail,
    Instance, InstanceMetadata, InstanceRendered, InstanceThumbnail,
    InstanceBulkdata, InstanceBulkdataUri, InstancePixeldata,
    FrameRendered, FrameThumbnail, FramePixeldata,
    Studies, AllSeries, StudySeries, AllInstances, StudyInstances, SeriesInstances,
    Workitem, Workitems, WorkitemState, WorkitemCancelRequest,
    Options, // "/*" OPTIONS: the cross-origin preflight
    WadoUri, // "/" and "/*" GET: WADO-URI clients use a base path such as /wado
};
} // namespace WadoRoute

// The DICOMweb service on a port of its own: headers chain body-size limit;
// request chain access rules, access log, the route table, 404.
class WadoRsService : public IService
{
    Q_OBJECT

public:
    WadoRsService();
    ~WadoRsService() override;

    // Listens on every IPv4 interface and publishes the bound address.
    bool start(int port) override;
    void stop() override;
    void beginStop(const QDeadlineTimer &deadline) override;

    // Adds routes at their row of the table (registration order within a
    // row); before the first start.
    void addRoutes(int row, std::vector<Http::ResourceHandler> handlers);

private:
    void addOwnRoutes();
    void addPictureRoutes();
    void addQidoRoutes();
    void addGetRoute(int row, const char *path, const Http::RequestHandler &handler);
    void buildChains();

    std::unique_ptr<Http::Server> server;
    Http::RouteTable routes;
    bool chainsBuilt = false;
};
