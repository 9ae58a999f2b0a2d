#include "app/PacsServerApplication.h"

#include "app/BoundedStop.h"
#include "app/ServerCore.h"
#include "core/BuildInfo.h"
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "core/CrashReport.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "core/TemporaryFolder.h"
#include "database/DatabaseSettings.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/GoneFileRecords.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlConnection.h"
#include "database/TablesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/DiskFreeSpaceCheckerThread.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicomweb/WadoRsService.h"
#include "events/AmqpPublisher.h"
#include "events/EmailSender.h"
#include "events/EventManager.h"
#include "events/EventSource.h"
#include "events/ExchangeService.h"
#include "events/NotifySender.h"
#include "exchange/ArchiverRequestProcessor.h"
#include "exchange/ReceiverRequestProcessor.h"
#include "exchange/SenderRequestProcessor.h"
#include "http/BodyWriter.h"
#include "http/ResourceHandler.h"
#include "maintenance/GarbageCollector.h"
#include "maintenance/MaintenanceScheduler.h"
#include "maintenance/MaintenanceWorker.h"
#include "rest/AETitlesRequestProcessor.h"
#include "rest/AdminRoutes.h"
#include "rest/HttpService.h"
#include "worklist/MWLService.h"
#include "worklist/MwlMessageHandler.h"
#include "worklist/MwlRequestProcessor.h"
#include "worklist/UPSService.h"
#include "worklist/WorklistRequestProcessor.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/ssl.h>

#include <sys/stat.h>

// At global scope: the resource's initialiser is a global function. Registering
// a bundle already registered by main() changes nothing.
static void registerWebAdminResources()
{
    Q_INIT_RESOURCE(webadmin);
}

namespace {

// Whole lines, empty ones included (a LogRecord drops an empty message).
void logMain(int level, const QString &message)
{
    logMessage(level, message, -1, QLatin1String(LogCategory::Main));
}

// An empty line, a line of stars as long as the header, the header.
void logFramed(int level, const QString &header)
{
    logMain(level, QString());
    logMain(level, QString(header.size(), QLatin1Char('*')));
    logMain(level, header);
}

void logClosingLines()
{
    logMain(LogLevel::Info, QStringLiteral("********************** Server stopped ***********************"));
    logMain(LogLevel::Info, QStringLiteral("*************************************************************"));
}

QString startHeader()
{
    return QStringLiteral("*************** PACS Quarvela ") + BuildInfo::applicationVersion()
        + QStringLiteral(" ***************");
}

} // namespace

PacsServerApplication::PacsServerApplication(int &argc, char **argv, const QString &key)
    : SingleApplication(argc, argv, key)
{
    setApplicationName(QLatin1String(BuildInfo::kApplicationName));
    setOrganizationName(QLatin1String(BuildInfo::kOrganizationName));
    setApplicationVersion(BuildInfo::applicationVersion());
    // Relative paths in the configuration are resolved against the executable's folder.
    QDir::setCurrent(applicationDirPath());
}

static_assert(PacsServerApplication::kStopBoundMs > ServerCore::kServiceStopMs,
              "the services' own bound lies within the whole stop's");

PacsServerApplication::~PacsServerApplication()
{
    logMain(LogLevel::Info, QStringLiteral("Shutting down the server"));
    {
        BoundedStop stop(kStopBoundMs, [](const QString &phase) {
            LogRecord(LogLevel::Error, LogCategory::Main)
                << "PacsServerApplication: the stop did not end within " << kStopBoundMs << " ms (" << phase
                << " still under way): the process ends without waiting further";
            logClosingLines();
            Logger::closeLogFile();
        });
        if (started) {
            stop.begin(QStringLiteral("services"));
            ServerCore::instance().stop();
            ServerCore::instance().release();
        }
        // A send in progress is completed (an e-mail may take its whole time limit).
        stop.begin(QStringLiteral("event delivery"));
        EventManager::destroyInstance();

        // Background jobs (start-up garbage pass, statistics, event storing) may
        // still use the database, codecs or dictionary: let them finish first.
        // The look through the storage for copies of earlier versions ends
        // between two files; it goes on at the next start.
        stop.begin(QStringLiteral("background jobs"));
        stopResolvingUnrecordedReplacedFiles();
        GoneFileRecords::flush();
        QThreadPool::globalInstance()->waitForDone();
        // The HTTP jobs (a STOW stopping between two objects, an answer still
        // being made) end here too, and their threads with them: a thread
        // closes its database connections when it ends, which must be before
        // Qt's registry goes.
        stop.begin(QStringLiteral("HTTP jobs"));
        Http::slowHandlerPool().waitForDone();
        Http::bodyProducerPool().waitForDone();
        const QString timings = stop.finish();
        if (started)
            LogRecord(LogLevel::Info, LogCategory::Main) << "PacsServerApplication: the stop took " << timings;
    }

    Configuration::Settings::instance().applyAtShutdown();
    DicomCodecs::deregisterAll();

    logClosingLines();
    Logger::closeLogFile();
}

bool PacsServerApplication::start(const QString &configPath)
{
    if (!initialise(configPath))
        return false;
    createComponents();

    EventManager *events = EventManager::instance();
    events->removeOutdatedEvents();
    events->startPurgeTimer();

    startServices();

    events->processEvents();
    events->startCheckTimer();
    EventSource::instance();
    return true;
}

// Puts every service and maintenance thread of this build into the registry.
void PacsServerApplication::createComponents()
{
    ServerCore &core = ServerCore::instance();
    core.setMaintenanceThread(ServerCore::MaintenanceThread::GarbageCollector,
                              std::make_shared<GarbageCollectorThread>());
    core.setMaintenanceThread(ServerCore::MaintenanceThread::FreeSpaceChecker,
                              std::make_shared<DiskFreeSpaceCheckerThread>());
    auto worker = std::make_shared<MaintenanceWorker>();
    core.setMaintenanceThread(
        ServerCore::MaintenanceThread::Worker, worker, [worker = worker.get()] { worker->beginStopping(); },
        [worker = worker.get()] { worker->stopWorking(); });
    core.setMaintenanceThread(ServerCore::MaintenanceThread::Scheduler, std::make_shared<MaintenanceScheduler>());
    // The message handlers (the worklists' one for "MWL") are set on it before it starts.
    auto exchange = std::make_shared<ExchangeService>();
    exchange->setMessageHandler(QLatin1String(ExchangeService::kMwlRoutingKey), &MwlMessageHandler);
    core.setService(ServerCore::Service::Exchange, exchange);
    // The UPS-RS resources sit in their rows of the DICOMweb route table.
    auto wado = std::make_shared<WadoRsService>();
    wado->addRoutes(WadoRoute::Workitem, WorklistRequestProcessor::workitemRoutes());
    wado->addRoutes(WadoRoute::Workitems, WorklistRequestProcessor::workitemsRoutes());
    wado->addRoutes(WadoRoute::WorkitemState, WorklistRequestProcessor::stateRoutes());
    wado->addRoutes(WadoRoute::WorkitemCancelRequest, WorklistRequestProcessor::cancelRequestRoutes());
    core.setService(ServerCore::Service::WadoRs, wado);
    core.setService(ServerCore::Service::UnsecureStore, std::make_shared<StoreService>(false));
    core.setService(ServerCore::Service::SecureStore, std::make_shared<StoreService>(true));
    core.setService(ServerCore::Service::UnsecureMwl, std::make_shared<MWLService>(false));
    core.setService(ServerCore::Service::SecureMwl, std::make_shared<MWLService>(true));
    core.setService(ServerCore::Service::UnsecureUps, std::make_shared<UPSService>(false));
    core.setService(ServerCore::Service::SecureUps, std::make_shared<UPSService>(true));
    // Libraries above rest/ add their administration routes to it here.
    auto http = std::make_shared<HttpService>();
    http->addRoutes(AdminRoute::Worklist, MwlRequestProcessor::routes());
    http->addRoutes(AdminRoute::Sender, SenderRequestProcessor::routes());
    http->addRoutes(AdminRoute::Receiver, ReceiverRequestProcessor::routes());
    http->addRoutes(AdminRoute::Archiver, ArchiverRequestProcessor::routes());
    core.setService(ServerCore::Service::Http, http);
}

void PacsServerApplication::startServices()
{
    ServerCore &core = ServerCore::instance();
    if (Config::wadoStudyWebServiceEnabled.value())
        core.startWadoRsService(Config::wadoStudyWebServicePort.value());
    if (Config::dicomStoreServiceUnsecureEnabled.value())
        core.startUnsecureStoreService(Config::dicomStoreServiceUnsecurePort.value());
    if (Config::dicomMwlServiceUnsecureEnabled.value())
        core.startUnsecureMwlService(Config::dicomMwlServiceUnsecurePort.value());
    if (Config::dicomUpsServiceUnsecureEnabled.value())
        core.startUnsecureUpsService(Config::dicomUpsServiceUnsecurePort.value());
    if (Config::dicomStoreServiceSecureEnabled.value())
        core.startSecureStoreService(Config::dicomStoreServiceSecurePort.value());
    if (Config::dicomMwlServiceSecureEnabled.value())
        core.startSecureMwlService(Config::dicomMwlServiceSecurePort.value());
    if (Config::dicomUpsServiceSecureEnabled.value())
        core.startSecureUpsService(Config::dicomUpsServiceSecurePort.value());

    if (Config::exchangeEnabled.value()) {
        if (core.isExchangeServiceStarted())
            logMain(LogLevel::Info, QStringLiteral("Exchange Service is already started"));
        else
            core.startExchangeService();
    }

    core.startHttpService(Config::httpServerPort.value());

    if (Config::dicomStoreServiceUnsecureEnabled.value() || Config::dicomStoreServiceSecureEnabled.value())
        core.startMaintenance();
}

bool PacsServerApplication::initialise(const QString &configPath)
{
    if (!loadSettings(configPath))
        return false;

    if (!emptyTemporaryFolder())
        return false;
    // Before any service can take a new version of such an object.
    resolveInterruptedReplacements();
    QtConcurrent::run(&collectGarbage);

    if (!DicomCodecs::registerAll()) {
        reportStartupError(QStringLiteral("No DICOM data dictionary could be loaded (see DCMDICTPATH)"));
        return false;
    }
    // Reads DICOM files: after the dictionary.
    QtConcurrent::run(&resolveUnrecordedReplacedFiles);

    if (!isNotifySenderRegistered(QStringLiteral("email")))
        registerNotifySender(QStringLiteral("email"), NotifySenderPtr(new EmailSender));
    if (!isNotifySenderRegistered(QStringLiteral("amqp")))
        registerNotifySender(QStringLiteral("amqp"), NotifySenderPtr(new AmqpPublisher));

    // Initialise the TLS library once for DICOM associations and SMTP.
    OPENSSL_init_ssl(0, nullptr);

    // The web front-end, served under ":/WebAdmin" by the administration service.
    registerWebAdminResources();

    // The incoming-object pipeline, before any service can receive an object.
    OperationHandlerManager::instance();

    // The known application entities, before any DICOM service accepts a peer.
    AETitlesCache::instance().reload();
    // Before a TLS service reads the trusted folder: a certificate there that
    // no entry names would be trusted with no way to remove it.
    AETitlesRequestProcessor::removeUnnamedCertificateFiles();
    warnAboutUnusableStorageFolders();

    logMain(LogLevel::Info,
            QStringLiteral("Quarvela DICOM server is running in %1 mode now")
                .arg(Config::regionalPacsEnabled.value() ? QStringLiteral("regional") : QStringLiteral("subsidiary")));
    QtConcurrent::run(&PacsServerApplication::logDatabaseStatistics);
    started = true;
    return true;
}

bool PacsServerApplication::loadSettings(const QString &configPath)
{
    Logger::installMessageHandler();

    Configuration::Settings &settings = Configuration::Settings::instance();
    if (!settings.applyPendingFile() || !settings.load(configPath)) {
        reportStartupError(QStringLiteral("Can not load settings"));
        return false;
    }
    if (Config::risNotificationsEnabled.value()) {
        settings.addMandatorySetting(QStringLiteral("ris/address"));
        settings.addMandatorySetting(QStringLiteral("ris/port"));
    }
    const QString missing = settings.firstMissingMandatorySetting();
    if (!missing.isEmpty()) {
        reportStartupError(QStringLiteral("Can not load mandatory setting (%1)").arg(missing));
        return false;
    }

    if (!Logger::openLogFile(Config::loggerFilesPath.value() + QStringLiteral("/mordane_%1.log"),
                             QStringLiteral("yyyy-MM-dd-hh-mm-ss"))) {
        reportStartupError(QStringLiteral("Open log file failed"));
        return false;
    }
    CrashReport::setReportFolder(Logger::logFolder());
    Logger::setCurrentLogLevel(Logger::logLevelFromName(Config::loggerLevel.value()));
    Logger::setMaxFileSize(Config::loggerMaxFileSize.value());
    Logger::setMaxFileCount(Config::loggerMaxFileCount.value());
    Logger::removeOldLogFiles();

    logFramed(LogLevel::Info, startHeader());
    reportUnreadableSettings();
    return checkDatabase();
}

// A value the server cannot read would otherwise stand in silently for what
// the operator wrote (a port "eighty" reads as 0): each is named once here.
void PacsServerApplication::reportUnreadableSettings()
{
    for (const Configuration::UnreadableValue &unreadable : Configuration::Settings::instance().unreadableValues()) {
        logMain(LogLevel::Error, QStringLiteral("Settings: [%1] %2 = \"%3\" is not %4; %5 is used instead")
                                     .arg(unreadable.section(), unreadable.keyInSection(), unreadable.stored,
                                          unreadable.expected, unreadable.used));
    }
}

bool PacsServerApplication::checkDatabase()
{
    const DatabaseSettings dbSettings = DatabaseSettings::fromConfiguration();
    if (!dbSettings.isComplete()) {
        logMain(LogLevel::Error, QStringLiteral("Cannot get all DB settings from configuration file"));
        return false;
    }
    if (!dbSettings.isSupportedDriver()) {
        logMain(LogLevel::Error,
                QStringLiteral("Unsupported database driver \"%1\": use QPSQL or QMYSQL").arg(dbSettings.driver));
        return false;
    }
    {
        SqlConnection connection;
        if (!connection.isValid()) {
            logMain(LogLevel::Error,
                    QStringLiteral("Cannot check connection to DB. Perhaps the database is not "
                                   "available or the configuration file is incorrect"));
            return false;
        }
    }
    return checkDatabaseSchemaVersion();
}

bool PacsServerApplication::checkDatabaseSchemaVersion()
{
    if (!TablesDAO::tableExists(QStringLiteral("VERSION"))) {
        logMain(LogLevel::Error,
                QStringLiteral("The table 'VERSION' is missing in the database. Please make sure "
                               "that the database schema is updated to the latest version."));
        return false;
    }
    QString version;
    if (!TablesDAO::selectSchemaVersion(&version)) {
        logMain(LogLevel::Error, QStringLiteral("Can't get current version of database schema during some error."));
        return false;
    }
    if (version != BuildInfo::programVersion()) {
        logMain(LogLevel::Error,
                QStringLiteral("The version of database and executable do not match. Please make "
                               "sure that the database schema is updated to the latest version."));
        return false;
    }
    return true;
}

void PacsServerApplication::reportStartupError(const QString &message)
{
    logFramed(LogLevel::Error, QStringLiteral("***** PACS Quarvela ") + BuildInfo::applicationVersion()
                                   + QStringLiteral(" startup error *****"));
    logMain(LogLevel::Error, message);
}

void PacsServerApplication::logDatabaseStatistics()
{
    qint64 counts[6] = { 0, 0, 0, 0, 0, 0 };
    TablesDAO::collectStatistics(&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]);
    QStringList fields;
    for (qint64 count : counts)
        fields << QString::number(count, 36);
    logMain(LogLevel::Info, fields.join(QLatin1Char(' ')));
}

bool PacsServerApplication::emptyTemporaryFolder()
{
    const QString folder = Config::storageDcmTemporaryFolder.value();
    if (folder.isEmpty())
        return true;
    QString problem;
    if (!TemporaryFolder::ensurePrivate(folder, &problem)) {
        reportStartupError(QStringLiteral("The temporary folder %1 cannot be used: %2").arg(folder, problem));
        return false;
    }
    // Only the folder's contents go; the folder itself and what lies above stay.
    QString failedEntry;
    if (!TemporaryFolder::emptyContents(folder, &failedEntry))
        LogRecord(LogLevel::Warn, LogCategory::Main)
            << "PacsServerApplication: Can't remove " << failedEntry << " from the temporary folder";
    return true;
}

// A device whose folder is gone (a volume not mounted, a mistyped path)
// takes no new object and gives none of its stored ones back; one whose
// folder cannot be written (mounted read-only, wrong owner) takes none:
// said once at start rather than found out from failing stores.
void PacsServerApplication::warnAboutUnusableStorageFolders()
{
    QList<DicomStorageDevicePtr> devices;
    if (!DicomStorageDevicesDAO::selectAll(&devices))
        return; // the store has logged why
    for (const DicomStorageDevicePtr &device : qAsConst(devices)) {
        QString problem;
        if (!QFileInfo(device->path).isDir())
            problem = QStringLiteral(" does not exist");
        else if (!folderTakesNewFiles(device->path, &problem))
            problem = QStringLiteral(" cannot be written: ") + problem;
        else
            continue;
        LogRecord(LogLevel::Warn, LogCategory::Main) << "Storage device " << device->id
                                                     << (device->enabled ? " (enabled)" : " (disabled)") << ": the folder "
                                                     << device->path << problem;
    }
}

bool PacsServerApplication::resetUploadedFlag()
{
    return SeriesDAO::resetUploadedFlags();
}

bool PacsServerApplication::resetCompressedFlag()
{
    return SeriesDAO::resetCompressedFlags();
}
