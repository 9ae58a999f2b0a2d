/*
 * Puts the administration HTTP server together and runs it. The constructor creates the server,
 * hands it limits and the checks on request headers, and files the /v2 routes under rows of a
 * route table. That table is handed to the server at the first start, which lines up logging, the
 * front-end, the routes and the not-found answer and then listens. Code that adds its own rows
 * through addRoutes therefore has to do so between construction and that start. After a stop, the
 * same server and chain are used by the next start.
 */
#include "rest/HttpService.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/TemporaryFolder.h"
#include "http/CrossOriginMiddleware.h"
#include "rest/AETitlesRequestProcessor.h"
#include "rest/AdminRoutes.h"
#include "rest/AuthorizationMiddleware.h"
#include "rest/HttpAccessRequestProcessor.h"
#include "rest/EventsRequestProcessor.h"
#include "rest/LogsRequestProcessor.h"
#include "rest/ModulesDicomTlsRequestProcessor.h"
#include "rest/ModulesRequestProcessor.h"
#include "rest/PacsStaticResourcesMiddleware.h"
#include "rest/RegionalPacsTaskRequestProcessor.h"
#include "rest/ObjectsRequestProcessor.h"
#include "rest/SeriesRequestProcessor.h"
#include "rest/StudyRequestProcessor.h"
#include "rest/StoragesRequestProcessor.h"
#include "rest/StoredObjectsResponses.h"
#include "rest/SubscriptionsRequestProcessor.h"
#include "rest/SystemRequestProcessor.h"
#include "rest/TasksRequestProcessor.h"

#include <QHostAddress>

#include <algorithm>


namespace {

// The leading ":/" makes this a path in Qt's resource system, so the front-end is not looked up in
// a folder on disk.
const char *const kFrontEndRoot = ":/WebAdmin";

} // namespace

// Prepares the server without listening yet. The list settings, the connection limit and the chunk
// size are read here once, so changing them later does not alter the values already handed over.
HttpService::HttpService() : server(std::make_unique<Http::Server>())
{
    server->setTrustedProxies(Http::splitListSetting(Config::httpServerTrustedProxies.value()));
    // The function itself is passed, not its result, so the folder is not worked out at this
    // point.
    server->setSpoolFolder(&TemporaryFolder::configuredPrivateFolder);
    // A configured 0 or -5 is passed on as 1; the server is never given a limit below one
    // connection.
    server->setMaxConnectionsPerAddress(std::max(1, Config::httpServerMaxConnectionsPerAddress.value()));
    // Another site's page can send the session cookie along (SameSite does
    // not tell ports of one host apart): it changes nothing.
    server->addHeadersMiddleware(std::make_unique<Http::CrossOriginMiddleware>(
        Http::splitListSetting(Config::httpServerAllowedOrigins.value()),
        Http::splitListSetting(Config::httpServerHostNames.value()), Http::CrossOriginMiddleware::Refuse::StateChanging));
    // The path listed here is the one addOwnRoutes binds to login and logout. The two strings are
    // separate literals, so a change to one has to be made in the other too.
    server->addHeadersMiddleware(
        std::make_unique<AuthorizationMiddleware>(QStringList { QStringLiteral("/v2/login") }));
    server->addHeadersMiddleware(std::make_unique<LoginLockMiddleware>());
    // The setting counts units of 1048576 bytes: 10 gives a limit of 10485760. The cast comes
    // before the multiplication because the product no longer fits a 32-bit int from 2048 upwards.
    server->addHeadersMiddleware(
        std::make_unique<Http::PayloadTooLargeMiddleware>(qint64(Config::importChunkSize.value()) * 1048576));
    // This only fills the route table, which leaves callers free to add further rows before the
    // server starts.
    addOwnRoutes();
}

HttpService::~HttpService() = default;

// Each group goes in under its AdminRoute row, and that row, not the order of the calls here,
// states its place in the table. A new group therefore needs a row of its own or has to join an
// existing one.
void HttpService::addOwnRoutes()
{
    using namespace HttpAccessRequestProcessor;
    addRoutes(AdminRoute::Login,
              { Http::ResourceHandler(QStringLiteral("/v2/login")).post(&login).del(&logout) });
    addRoutes(AdminRoute::About,
              { Http::ResourceHandler(QStringLiteral("/v2/about")).get(&SystemRequestProcessor::getAbout) });
    addSettingsRoutes();
    addTaskRoutes();
    addRoutes(AdminRoute::HttpAccess,
              { Http::ResourceHandler(QStringLiteral("/v2/http-access/master-cookie"))
                    .get(&getMasterCookie)
                    .del(&removeMasterCookie),
                Http::ResourceHandler(QStringLiteral("/v2/http-access/master-cookie/update")).post(&updateMasterCookie),
                Http::ResourceHandler(QStringLiteral("/v2/http-access/acceptable-address"))
                    .get(&getAcceptableAddress)
                    .put(&setAcceptableAddress)
                    .del(&removeAcceptableAddress) });
    addStudyAndSeriesRoutes();
    addNotificationRoutes();
    addRoutes(AdminRoute::SystemStatus,
              { Http::ResourceHandler(QStringLiteral("/v2/system/status")).get(&SystemRequestProcessor::getStatus) });
    // One wildcard answers OPTIONS for everything below /v2, which is why the routes above bind no
    // options handler of their own.
    addRoutes(AdminRoute::Options, { Http::ResourceHandler(QStringLiteral("/v2/*")).options(&Http::optionsHandler) });
}

// Files studies, series and objects under three rows. A series or object can be reached by its
// full path or by its own uid alone, and both paths run the same handler. On the short path there
// is no study-uid among the parameters, so those handlers must not depend on it.
void HttpService::addStudyAndSeriesRoutes()
{
    using namespace StudyRequestProcessor;
    using Http::ResourceHandler;
    // The move is marked offThread unconditionally, while for the study itself asksForZip decides.
    addRoutes(AdminRoute::Studies,
              { ResourceHandler(QStringLiteral("/v2/studies")).get(&listStudies),
                ResourceHandler(QStringLiteral("/v2/studies/{study-uid}"))
                    .get(&getStudy)
                    .del(&removeStudy)
                    .offThreadWhen(&StoredObjectsResponses::asksForZip),
                ResourceHandler(QStringLiteral("/v2/studies/{study-uid}/series")).get(&getStudySeries),
                ResourceHandler(QStringLiteral("/v2/studies/{study-uid}/move")).post(&moveStudy).offThread() });
    // Each series route under both paths, the long one first.
    std::vector<ResourceHandler> series;
    // Turns one path ending and one set of bindings into two handlers. With "/move" it appends
    // /v2/studies/{study-uid}/series/{series-uid}/move and then /v2/series/{series-uid}/move, so a
    // new series route needs a single call and cannot end up under one path only.
    const auto both = [&series](const QString &rest, const std::function<void(ResourceHandler &)> &bindings) {
        for (const QString &prefix : { QStringLiteral("/v2/studies/{study-uid}/series/{series-uid}"),
                                       QStringLiteral("/v2/series/{series-uid}") }) {
            // Each path gets a handler of its own, because the finished one is moved into the
            // vector; the bindings therefore run once per path.
            ResourceHandler handler(prefix + rest);
            bindings(handler);
            series.push_back(std::move(handler));
        }
    };
    using namespace SeriesRequestProcessor;
    // The empty ending stands for the series itself: the two prefixes are used as they are.
    both(QString(), [](ResourceHandler &handler) {
        handler.get(&getSeries).del(&removeSeries).offThreadWhen(&StoredObjectsResponses::asksForZip);
    });
    both(QStringLiteral("/objects"), [](ResourceHandler &handler) { handler.get(&getSeriesObjects); });
    both(QStringLiteral("/thumbnail"), [](ResourceHandler &handler) { handler.get(&getSeriesThumbnail); });
    both(QStringLiteral("/move"), [](ResourceHandler &handler) { handler.post(&moveSeries).offThread(); });
    // The lambda still refers to this vector after the move. A call to it below this line would
    // append handlers that are not registered, so new series routes belong above.
    addRoutes(AdminRoute::Series, std::move(series));
    // Each object route under both paths, the long one first.
    std::vector<ResourceHandler> objects;
    // Three endings under two prefixes give six handlers, all of them GET only. The list compiles
    // only while the three functions share one signature, since the pairs must have the same type.
    for (const auto &route : { std::make_pair(QString(), &ObjectsRequestProcessor::getObject),
                               std::make_pair(QStringLiteral("/tags"), &ObjectsRequestProcessor::getDicomTags),
                               std::make_pair(QStringLiteral("/payload"), &ObjectsRequestProcessor::getObjectPayload) }) {
        for (const QString &prefix : { QStringLiteral("/v2/studies/{study-uid}/series/{series-uid}/objects/{object-uid}"),
                                       QStringLiteral("/v2/objects/{object-uid}") }) {
            // For "/tags" this gives the long path ending in /objects/{object-uid}/tags first,
            // then /v2/objects/{object-uid}/tags.
            ResourceHandler handler(prefix + route.first);
            handler.get(route.second);
            objects.push_back(std::move(handler));
        }
    }
    addRoutes(AdminRoute::Objects, std::move(objects));
}

// Besides AE titles, storages and modules this also fills the Tasks row: the maintenance handlers
// are found through the ModulesRequestProcessor namespace opened here, although their row lies
// among the task rows.
void HttpService::addSettingsRoutes()
{
    using namespace AETitlesRequestProcessor;
    // The fixed transfer-syntaxes path is listed before {aetitle-id}, whose pattern fits that word
    // as well. Keep further fixed paths ahead of the placeholder.
    addRoutes(AdminRoute::AeTitles,
              { Http::ResourceHandler(QStringLiteral("/v2/aetitles")).get(&listAETitles).post(&createAETitle),
                Http::ResourceHandler(QStringLiteral("/v2/aetitles/transfer-syntaxes")).get(&listTransferSyntaxes),
                Http::ResourceHandler(QStringLiteral("/v2/aetitles/{aetitle-id}"))
                    .get(&getAETitle)
                    .put(&updateAETitle)
                    .del(&removeAETitle),
                Http::ResourceHandler(QStringLiteral("/v2/aetitles/{aetitle-id}/echo")).post(&echoAETitle).offThread(),
                Http::ResourceHandler(QStringLiteral("/v2/aetitles/{aetitle-id}/certificate"))
                    .get(&getCertificate)
                    .put(&putCertificate)
                    .del(&removeCertificate) });
    addRoutes(AdminRoute::Storages,
              { Http::ResourceHandler(QStringLiteral("/v2/storages"))
                    .get(&StoragesRequestProcessor::listStorages)
                    .post(&StoragesRequestProcessor::createStorage),
                Http::ResourceHandler(QStringLiteral("/v2/storages/{storage-id}"))
                    .get(&StoragesRequestProcessor::getStorage)
                    .put(&StoragesRequestProcessor::updateStorage)
                    .del(&StoragesRequestProcessor::removeStorage) });
    using namespace ModulesRequestProcessor;
    namespace Tls = ModulesDicomTlsRequestProcessor;
    // Database, dicom and http can only be read here. The five TLS entries can be read and
    // replaced but have no DELETE, unlike the certificate of an AE title.
    addRoutes(AdminRoute::Modules,
              { Http::ResourceHandler(QStringLiteral("/v2/modules/database")).get(&getDatabase),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom")).get(&getDicom),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom/tls/root")).get(&Tls::getRoot).put(&Tls::putRoot),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom/tls/scp-public"))
                    .get(&Tls::getScpPublic)
                    .put(&Tls::putScpPublic),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom/tls/scp-private"))
                    .get(&Tls::getScpPrivate)
                    .put(&Tls::putScpPrivate),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom/tls/scu-public"))
                    .get(&Tls::getScuPublic)
                    .put(&Tls::putScuPublic),
                Http::ResourceHandler(QStringLiteral("/v2/modules/dicom/tls/scu-private"))
                    .get(&Tls::getScuPrivate)
                    .put(&Tls::putScuPrivate),
                Http::ResourceHandler(QStringLiteral("/v2/modules/http")).get(&getHttp),
                Http::ResourceHandler(QStringLiteral("/v2/modules/wado")).get(&getWado).put(&putWado),
                Http::ResourceHandler(QStringLiteral("/v2/modules/notifications/email"))
                    .get(&getEmailNotifications)
                    .put(&putEmailNotifications),
                Http::ResourceHandler(QStringLiteral("/v2/modules/smtp/test")).post(&testSmtp),
                Http::ResourceHandler(QStringLiteral("/v2/modules/smtp")).get(&getSmtp).put(&putSmtp),
                Http::ResourceHandler(QStringLiteral("/v2/modules/exchange")).get(&getExchange).put(&putExchange),
                Http::ResourceHandler(QStringLiteral("/v2/modules/exchange/test")).post(&testExchange) });
    // Row 28 of the table, first of the task rows.
    addRoutes(AdminRoute::Tasks,
              { Http::ResourceHandler(QStringLiteral("/v2/modules/maintenance")).get(&getMaintenance).post(&postMaintenance) });
}

// Puts the schedule and all task settings on the single row TaskSettings. The maintenance route is
// not among them; addSettingsRoutes files it under Tasks.
void HttpService::addTaskRoutes()
{
    using namespace TasksRequestProcessor;
    namespace Regional = RegionalPacsTaskRequestProcessor;
    using Http::ResourceHandler;
    // Of these routes only the regional echo and the regional restart are marked offThread. The
    // archiving restart is not, which matters if restartCompression is ever given slow work.
    addRoutes(AdminRoute::TaskSettings,
              { ResourceHandler(QStringLiteral("/v2/tasks/schedule")).get(&listSchedule).post(&addScheduleItem),
                ResourceHandler(QStringLiteral("/v2/tasks/schedule/{schedule-id}"))
                    .get(&getScheduleItem)
                    .put(&updateScheduleItem)
                    .del(&removeScheduleItem),
                ResourceHandler(QStringLiteral("/v2/tasks/regional-pacs")).get(&Regional::getSettings).put(&Regional::setSettings),
                ResourceHandler(QStringLiteral("/v2/tasks/regional-pacs/echo")).post(&Regional::echo).offThread(),
                ResourceHandler(QStringLiteral("/v2/tasks/regional-pacs/restart")).post(&Regional::restartUploads).offThread(),
                ResourceHandler(QStringLiteral("/v2/tasks/regional-pacs/certificate"))
                    .get(&Regional::getCertificate)
                    .put(&Regional::putCertificate)
                    .del(&Regional::removeCertificate),
                ResourceHandler(QStringLiteral("/v2/tasks/archiving")).get(&getArchiving).put(&setArchiving),
                ResourceHandler(QStringLiteral("/v2/tasks/archiving/restart")).post(&restartCompression),
                ResourceHandler(QStringLiteral("/v2/tasks/removing-oldest")).get(&getRemovingOldest).put(&setRemovingOldest),
                ResourceHandler(QStringLiteral("/v2/tasks/removing-by-storage"))
                    .get(&getRemovingByStorage)
                    .put(&setRemovingByStorage) });
}

// The log handlers are reached through an alias because names such as getSettings are too general
// to open to the whole function; the other two namespaces are opened only where they are needed.
void HttpService::addNotificationRoutes()
{
    namespace Logs = LogsRequestProcessor;
    // A single GET on /v2/logs serves both the readable tail and the zip archive; getLogs chooses
    // between them by the Accept header.
    addRoutes(AdminRoute::Logs,
              { Http::ResourceHandler(QStringLiteral("/v2/logs")).get(&Logs::getLogs),
                Http::ResourceHandler(QStringLiteral("/v2/logs/settings")).get(&Logs::getSettings).put(&Logs::setSettings),
                Http::ResourceHandler(QStringLiteral("/v2/logs/settings/levels")).get(&Logs::getLevels) });
    using namespace EventsRequestProcessor;
    using Http::ResourceHandler;
    // The fixed paths before {event-id}.
    addRoutes(AdminRoute::Events,
              { ResourceHandler(QStringLiteral("/v2/events")).get(&listEvents),
                ResourceHandler(QStringLiteral("/v2/events/cleanup")).post(&cleanup),
                ResourceHandler(QStringLiteral("/v2/events/restart-failed")).post(&restartFailed),
                ResourceHandler(QStringLiteral("/v2/events/types")).get(&listTypes),
                ResourceHandler(QStringLiteral("/v2/events/statuses")).get(&listStatuses),
                ResourceHandler(QStringLiteral("/v2/events/{event-id}")).del(&removeEvent),
                ResourceHandler(QStringLiteral("/v2/events/{event-id}/restart")).post(&restartEvent) });
    using namespace SubscriptionsRequestProcessor;
    // From here on both the events and the subscriptions namespace are open, so a handler name
    // declared in both would be ambiguous. DELETE is bound to the collection and no path carries a
    // subscription id, so the choice of what to remove cannot come from a path parameter.
    addRoutes(AdminRoute::Subscriptions,
              { ResourceHandler(QStringLiteral("/v2/subscriptions"))
                    .get(&listSubscriptions)
                    .post(&addSubscription)
                    .del(&removeSubscriptions) });
}

// Only collects the handlers, taking over the caller's vector. The table is handed to the server
// once, in buildChains, so this has to be called earlier.
void HttpService::addRoutes(int row, std::vector<Http::ResourceHandler> handlers)
{
    routes.add(row, std::move(handlers));
}

// Lines up the request middlewares in a fixed order: logging, front-end files, the route table,
// and the not-found answer last, so that the routes come before it.
void HttpService::buildChains()
{
    server->addRequestMiddleware(std::make_unique<Http::LogMiddleware>(true, false));
    server->addRequestMiddleware(std::make_unique<PacsStaticResourcesMiddleware>(QLatin1String(kFrontEndRoot)));
    routes.addTo(*server);
    server->addRequestMiddleware(std::make_unique<Http::NotFoundMiddleware>());
    // Without this flag a second start would append the whole set again to the same server.
    chainsBuilt = true;
}

// Reports whether the server is listening. A failed attempt writes no log line here and keeps the
// chains, so a retry goes straight to listening.
bool HttpService::start(int port)
{
    if (!chainsBuilt)
        buildChains();
    // The cast keeps only the low 16 bits, so 65616 would become 80: the caller has to pass a port
    // within range.
    started = server->start(QHostAddress::AnyIPv4, quint16(port));
    if (started)
        LogRecord(LogLevel::Info, LogCategory::Http) << "HttpService: listening on port " << port;
    return started;
}

// Only passes the deadline on. The service still counts as started until stop is called.
void HttpService::beginStop(const QDeadlineTimer &deadline)
{
    server->beginStop(deadline);
}

// The server object and its chains are kept, which is what lets start be called again afterwards.
void HttpService::stop()
{
    server->stop();
    started = false;
}
