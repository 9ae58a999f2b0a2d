#pragma once

#include "core/SingleApplication.h"

// The server's application object: loads the settings and opens the log,
// checks the database, prepares the process, starts the services through the
// service registry and, when destroyed, shuts everything down in order.
class PacsServerApplication : public SingleApplication
{
    Q_OBJECT
public:
    PacsServerApplication(int &argc, char **argv, const QString &key);
    // The orderly stop. Its waiting part (the services' stop, event delivery,
    // background and HTTP jobs) ends within kStopBoundMs, well within a
    // service manager's 10 s: what outlasts it is cut off with the process.
    ~PacsServerApplication() override;

    static constexpr int kStopBoundMs = 8500;

    // Initialises and starts the services; false only when initialisation failed.
    bool start(const QString &configPath);
    // Settings, mandatory keys, log file, start banner, database check.
    bool loadSettings(const QString &configPath);

    bool resetUploadedFlag();
    bool resetCompressedFlag();

    static void reportStartupError(const QString &message);
    static bool checkDatabaseSchemaVersion();
    static void logDatabaseStatistics();

private:
    bool initialise(const QString &configPath);
    static void reportUnreadableSettings();
    bool checkDatabase();
    static bool emptyTemporaryFolder();
    static void warnAboutUnusableStorageFolders();
    void createComponents();
    void startServices();

    bool started = false;
};
