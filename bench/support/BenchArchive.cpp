/*
 * Brings up a DICOM Store service inside the bench process, backed by a database and a storage
 * folder. Start-up runs in stages, each relying on the ones before: codecs, database, connection
 * pool, settings, pipeline, index rows, title cache, then the listening service. The first stage
 * that reports failure prints a reason to stderr and ends the start, leaving earlier stages for
 * the destructor to undo.
 */
#include "bench/support/BenchArchive.h"

#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QDir>

#include <cstdio>

BenchArchive::BenchArchive(const QString &driver, const QString &folder) : folder(folder), production(driver) { }

BenchArchive::~BenchArchive()
{
    // Either pointer is null if start() failed early or never ran. The service stops before the
    // shared pool is withdrawn.
    if (service)
        service->stop();
    if (pool)
        DatabaseConnectionPool::setInstance(nullptr);
    Configuration::Settings::instance().close();
}

bool BenchArchive::start(const QString &aeTitle, const QMap<QString, QString> &extraSettings,
                         const QMap<QString, int> &callers)
{
    if (!DicomCodecs::registerAll()) {
        std::fprintf(stderr, "no DICOM dictionary\n");
        return false;
    }
    if (!production.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(production.error()));
        return false;
    }
    pool = std::make_unique<DatabaseConnectionPool>(database().settings(20), QStringLiteral("bench-archive-"));
    // The singleton gets a raw pointer; ownership stays with this object, hence the reset to null
    // in the destructor.
    DatabaseConnectionPool::setInstance(pool.get());

    settings = extraSettings;
    // Inserting after the copy makes these fixed keys win: a "logger/level" of "DEBUG" in
    // extraSettings still ends up as "WARN".
    settings.insert(QStringLiteral("dicom/ae_title"), aeTitle);
    settings.insert(QStringLiteral("logger/level"), QStringLiteral("WARN"));
    settings.insert(QStringLiteral("storage/dcm_temporary_folder"), folder + QStringLiteral("/incoming"));
    settings.insert(QStringLiteral("storage/free_disk_space_limit"), QStringLiteral("1"));
    if (!writeSettings()) {
        std::fprintf(stderr, "settings cannot be written\n");
        return false;
    }
    OperationHandlerManager::instance()->reinitializePipeline();

    const QString storage = folder + QStringLiteral("/storage");
    QDir().mkpath(storage);
    DicomStorageDevice device(-1, storage);
    device.enabled = true;
    int deviceId = -1;
    // Short-circuiting means free space is updated only once insert has succeeded.
    bool indexed = DicomStorageDevicesDAO::insert(device, &deviceId)
        && DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000);
    // Stops at the first failed insert; an empty map adds no callers and is not an error.
    for (auto caller = callers.begin(); indexed && caller != callers.end(); ++caller) {
        int id = 0;
        indexed = AETitleDAO::insert(AETitle(0, caller.key(), "127.0.0.1", 0, false, caller.value(), AETitle::Dicom,
                                             QString(), "bench", QString()),
                                     &id);
    }
    if (!indexed) {
        std::fprintf(stderr, "index set-up failed\n");
        return false;
    }
    // Must follow the inserts so that the cache picks up the new callers.
    AETitlesCache::instance().reload();

    service = std::make_unique<StoreService>(false);
    storePort = TestSupport::freePort();
    if (!service->start(storePort)) {
        std::fprintf(stderr, "the Store service did not start\n");
        return false;
    }
    return true;
}

bool BenchArchive::changeSetting(const QString &key, const QString &value)
{
    // Replaces any earlier value, including those fixed by start(), then rewrites the full set.
    // The pipeline is not reinitialized here.
    settings.insert(key, value);
    return writeSettings();
}

bool BenchArchive::writeSettings()
{
    return TestSupport::loadSettings(folder + QStringLiteral("/server.ini"), settings);
}
