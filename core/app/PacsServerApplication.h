#pragma once

#include "core/SingleApplication.h"

// The server's application object: loads the settings, prepares the process,
// starts the services and shuts everything down in order when destroyed.
class PacsServerApplication : public SingleApplication
{
    Q_OBJECT
public:
    PacsServerApplication(int &argc, char **argv, const QString &key);
    ~PacsServerApplication() override;

    // Initialises and starts the services; false only when initialisation failed.
    bool start(const QString &configPath);
    bool loadSettings(const QString &configPath);

    bool resetUploadedFlag();
    bool resetCompressedFlag();

private:
    bool initialise(const QString &configPath);

    bool started = false;
};
