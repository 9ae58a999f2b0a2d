/*
 * Puts together the DICOMweb server and runs it. The constructor reads the settings, adds the
 * checks made on the request head and collects the routes in a table; the first start passes that
 * table to the server between the log step and the not-found step, and then listens. Handlers are
 * free functions of the request processors, so the routes here only tie a path and method to one
 * of them and say which requests leave the worker thread. The address published in ServerState is
 * set by a successful start and cleared by stop.
 */
#include "dicomweb/WadoRsService.h"

#include "core/ConfigKeys.h"
#include "core/TemporaryFolder.h"
#include "core/ServerState.h"
#include "dicomweb/FramesRequestProcessor.h"
#include "dicomweb/InstanceRequestProcessor.h"
#include "dicomweb/QidoRequestProcessor.h"
#include "dicomweb/RenderedRequestProcessor.h"
#include "dicomweb/StowRequestProcessor.h"
#include "dicomweb/StudiesRequestProcessor.h"
#include "dicomweb/UriRequestProcessor.h"
#include "dicomweb/WadoRightsCheckerMiddleware.h"
#include "http/CrossOriginMiddleware.h"

#include <QHostAddress>

#include <algorithm>


namespace Config {
// MB a request body may hold on the DICOMweb port.
IntParam wadoStudyWebServiceMaxBodySize("wado/study_web_service/max_body_size", 1024);
} // namespace Config

namespace {

// A STOW-RS body is parsed and stored on the slow-handler pool: a large one
// holds up no other connection of its worker thread; so are the objects of a
// retrieval checked (and the first converted) in an asked transfer syntax.
bool storesObjects(const Http::Request &request)
{
    // Looks at the method alone, so it fits only routes whose POST stores objects.
    return request.method == QLatin1String("POST");
}

} // namespace

// Proxies, connection limit, origins, host names and body size are read once here: a later change
// of these settings does not reach this object. The spool folder is given as a function instead of
// a value.
WadoRsService::WadoRsService() : server(std::make_unique<Http::Server>())
{
    server->setTrustedProxies(Http::splitListSetting(Config::httpServerTrustedProxies.value()));
    server->setSpoolFolder(&TemporaryFolder::configuredPrivateFolder);
    // A setting of 0 or less counts as 1.
    server->setMaxConnectionsPerAddress(std::max(1, Config::httpServerMaxConnectionsPerAddress.value()));
    // Checked on the head: the body of a refused request is never held.
    server->addHeadersMiddleware(std::make_unique<Http::CrossOriginMiddleware>(
        Http::splitListSetting(Config::httpServerAllowedOrigins.value()),
        Http::splitListSetting(Config::httpServerHostNames.value()), Http::CrossOriginMiddleware::Refuse::AllRequests));
    // Added after the origin check and before the size limit.
    server->addHeadersMiddleware(std::make_unique<WadoRightsCheckerMiddleware>());
    // Megabytes to bytes: the default 1024 gives 1073741824. The cast comes before the
    // multiplication because 4096 MB would already overflow a 32-bit int.
    server->addHeadersMiddleware(std::make_unique<Http::PayloadTooLargeMiddleware>(
        qint64(Config::wadoStudyWebServiceMaxBodySize.value()) * 1048576));
    addOwnRoutes();
    addPictureRoutes();
}

WadoRsService::~WadoRsService() = default;

void WadoRsService::addOwnRoutes()
{
    using namespace StudiesRequestProcessor;
    const QString instancePath = QStringLiteral("/studies/{study}/series/{series}/instances/{instance}");
    addRoutes(WadoRoute::Study, { Http::ResourceHandler(QStringLiteral("/studies/{study}"))
                                      .get(&getStudy)
                                      .post(&insertInstancesInStudy)
                                      .offThreadWhen([](const Http::Request &request) {
                                          // This path both retrieves and stores, so its one
                                          // predicate joins two: a POST leaves the worker thread,
                                          // and so does a GET that names a transfer syntax. A GET
                                          // that names none stays on it.
                                          return storesObjects(request) || asksForTransferSyntax(request);
                                      }) });
    // This path takes no POST, so the transfer syntax is the only reason to leave the worker
    // thread.
    addRoutes(WadoRoute::Series, { Http::ResourceHandler(QStringLiteral("/studies/{study}/series/{series}"))
                                       .get(&getSeries)
                                       .offThreadWhen(&asksForTransferSyntax) });
    addRoutes(WadoRoute::Instance,
              { Http::ResourceHandler(instancePath).get(&getInstance).offThreadWhen(&asksForTransferSyntax) });
    addRoutes(WadoRoute::StudyMetadata,
              { Http::ResourceHandler(QStringLiteral("/studies/{study}/metadata")).get(&getStudyMetadata) });
    addRoutes(WadoRoute::SeriesMetadata,
              { Http::ResourceHandler(QStringLiteral("/studies/{study}/series/{series}/metadata")).get(&getSeriesMetadata) });
    addRoutes(WadoRoute::InstanceMetadata,
              { Http::ResourceHandler(instancePath + QStringLiteral("/metadata")).get(&getInstanceMetadata) });
    addRoutes(WadoRoute::InstanceBulkdata, { Http::ResourceHandler(instancePath + QStringLiteral("/bulkdata"))
                                                 .get(&InstanceRequestProcessor::getInstancesBulkdata) });
    addRoutes(WadoRoute::InstanceBulkdataUri, { Http::ResourceHandler(instancePath + QStringLiteral("/bulk/{tag}"))
                                                    .get(&InstanceRequestProcessor::getInstancesBulkdataURI) });
    addRoutes(WadoRoute::InstancePixeldata, { Http::ResourceHandler(instancePath + QStringLiteral("/pixeldata"))
                                                  .get(&InstanceRequestProcessor::getInstancesPixeldata) });
    addRoutes(WadoRoute::FramePixeldata, { Http::ResourceHandler(instancePath + QStringLiteral("/frames/{frames}"))
                                               .get(&FramesRequestProcessor::getFramePixeldata) });
    addQidoRoutes();
    // One route answers OPTIONS for all paths, so the other resources need not declare it. The
    // rights check lets the method through for known clients.
    addRoutes(WadoRoute::Options, { Http::ResourceHandler(QStringLiteral("/*")).options(&Http::optionsHandler) });
}

// For a resource with GET alone and no condition for leaving the worker thread; anything more
// needs addRoutes directly. The path is read as Latin-1.
void WadoRsService::addGetRoute(int row, const char *path, const Http::RequestHandler &handler)
{
    addRoutes(row, { Http::ResourceHandler(QString::fromLatin1(path)).get(handler) });
}

void WadoRsService::addPictureRoutes()
{
    using namespace StudiesRequestProcessor;
    addGetRoute(WadoRoute::StudyRendered, "/studies/{study}/rendered", &getStudyRendered);
    addGetRoute(WadoRoute::StudyThumbnail, "/studies/{study}/thumbnail", &getStudyThumbnail);
    addGetRoute(WadoRoute::SeriesRendered, "/studies/{study}/series/{series}/rendered", &getSeriesRendered);
    addGetRoute(WadoRoute::SeriesThumbnail, "/studies/{study}/series/{series}/thumbnail", &getSeriesThumbnail);
    addGetRoute(WadoRoute::InstanceRendered, "/studies/{study}/series/{series}/instances/{instance}/rendered",
                &getInstanceRendered);
    addGetRoute(WadoRoute::InstanceThumbnail, "/studies/{study}/series/{series}/instances/{instance}/thumbnail",
                &getInstanceThumbnail);
    addGetRoute(WadoRoute::FrameRendered,
                "/studies/{study}/series/{series}/instances/{instance}/frames/{frames}/rendered",
                &FramesRequestProcessor::getFrameRendered);
    addGetRoute(WadoRoute::FrameThumbnail,
                "/studies/{study}/series/{series}/instances/{instance}/frames/{frames}/thumbnail",
                &FramesRequestProcessor::getFrameThumbnail);
    // WADO-URI clients name a base path of their own, such as /wado.
    addGetRoute(WadoRoute::WadoUri, "/", &UriRequestProcessor::retriveInstances);
    // Shares its row and handler with "/"; the handler ignores path parameters, so both behave
    // alike. A mistyped GET path such as /studys ends up here and, once its Accept value passes,
    // gets a 400 for the missing UIDs rather than a 404.
    addGetRoute(WadoRoute::WadoUri, "/*", &UriRequestProcessor::retriveInstances);
}

void WadoRsService::addQidoRoutes()
{
    using namespace QidoRequestProcessor;
    // One route for both methods of /studies: a 405 there lists both.
    addRoutes(WadoRoute::Studies, { Http::ResourceHandler(QStringLiteral("/studies"))
                                        .get(&searchStudies)
                                        .post(&StudiesRequestProcessor::insertStudy)
                                        .offThreadWhen(&storesObjects) });
    // These five paths and /studies are the six that classifyDicomWebRequest lists as searches. A
    // search route added here must be added there too, or it will ask for the get right instead of
    // the find right.
    addGetRoute(WadoRoute::AllSeries, "/series", &searchSeries);
    addGetRoute(WadoRoute::StudySeries, "/studies/{study}/series", &searchStudySeries);
    addGetRoute(WadoRoute::AllInstances, "/instances", &searchInstances);
    addGetRoute(WadoRoute::StudyInstances, "/studies/{study}/instances", &searchStudyInstances);
    addGetRoute(WadoRoute::SeriesInstances, "/studies/{study}/series/{series}/instances", &searchSeriesInstances);
}

// Only fills the table. The server gets it once, in buildChains, so routes have to be added before
// the first start.
void WadoRsService::addRoutes(int row, std::vector<Http::ResourceHandler> handlers)
{
    routes.add(row, std::move(handlers));
}

// The order matters: the log step goes in ahead of the routes, and the not-found step goes last so
// that it is left with the requests no route took.
void WadoRsService::buildChains()
{
    server->addRequestMiddleware(std::make_unique<Http::LogMiddleware>(true, false));
    routes.addTo(*server);
    server->addRequestMiddleware(std::make_unique<Http::NotFoundMiddleware>());
    // Keeps a start after a stop from adding the same steps to the server a second time.
    chainsBuilt = true;
}

bool WadoRsService::start(int port)
{
    if (!chainsBuilt)
        buildChains();
    // Listens on every IPv4 interface of the machine, not on IPv6.
    started = server->start(QHostAddress::AnyIPv4, quint16(port));
    // Published only once the server listens; a failed start leaves ServerState as it was.
    if (started)
        ServerState::instance()->setBoundAddress(server->serverAddress().toString());
    return started;
}

// Passes the deadline on and changes nothing else: the published address and the started flag stay
// until stop is called.
void WadoRsService::beginStop(const QDeadlineTimer &deadline)
{
    server->beginStop(deadline);
}

void WadoRsService::stop()
{
    // Withdrawn before the server is stopped, so that ServerState does not name an address that no
    // longer answers.
    ServerState::instance()->setBoundAddress(QString());
    server->stop();
    started = false;
}
