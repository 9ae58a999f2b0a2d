/*
 * Names the process for Qt, moves it to the executable's directory and checks that the settings
 * file can be read as INI. start goes through initialise to loadSettings, and a failure there
 * returns false with the started flag still unset.
 */
#include "core/app/PacsServerApplication.h"

#include "core/BuildInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

PacsServerApplication::PacsServerApplication(int &argc, char **argv, const QString &key)
    : SingleApplication(argc, argv, key)
{
    setApplicationName(QLatin1String(BuildInfo::kApplicationName));
    setOrganizationName(QLatin1String(BuildInfo::kOrganizationName));
    setApplicationVersion(BuildInfo::applicationVersion());
    // From here on a relative path, configPath included, resolves against the executable's folder,
    // wherever the process was launched.
    QDir::setCurrent(applicationDirPath());
}

PacsServerApplication::~PacsServerApplication() = default;

bool PacsServerApplication::start(const QString &configPath)
{
    return initialise(configPath);
}

bool PacsServerApplication::initialise(const QString &configPath)
{
    if (!loadSettings(configPath))
        return false;
    started = true;
    return true;
}

bool PacsServerApplication::loadSettings(const QString &configPath)
{
    // QSettings reports NoError for a file that does not exist, so absence has to be tested
    // separately.
    if (!QFileInfo::exists(configPath))
        return false;
    QSettings settings(configPath, QSettings::IniFormat);
    return settings.status() == QSettings::NoError;
}

bool PacsServerApplication::resetUploadedFlag()
{
    return false;
}

bool PacsServerApplication::resetCompressedFlag()
{
    return false;
}
