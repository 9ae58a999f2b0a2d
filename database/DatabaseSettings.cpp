/*
 * Builds the database settings from the configuration and judges whether they can be used. The
 * separate keys are read first; the connection string is parsed only when address, name or port is
 * unset. The checks then work on the finished fields, completeness before the driver's name.
 */
#include "database/DatabaseSettings.h"

#include "core/ConfigKeys.h"

#include <QStringList>

DatabaseSettings DatabaseSettings::fromConfiguration()
{
    DatabaseSettings settings;
    settings.driver = Config::databaseDriver.value();
    settings.name = Config::databaseName.value();
    settings.address = Config::databaseAddress.value();
    settings.user = Config::databaseUser.value();
    settings.password = Config::databasePass.value();
    settings.port = Config::databasePort.value();
    settings.maxConnections = Config::databaseMaxConnectionsNumber.value();
    // User, password, driver and connection limit keep their own keys' values; the string replaces
    // just the other three.
    if (settings.needsConnectionString())
        settings.applyConnectionString(Config::databaseConnString.value());
    return settings;
}

bool DatabaseSettings::needsConnectionString() const
{
    return address.isEmpty() || name.isEmpty() || port < 1;
}

void DatabaseSettings::applyConnectionString(const QString &connectionString)
{
    const QStringList items = connectionString.split(QLatin1Char(';'));
    // Splitting an empty item still gives one empty text, so constLast() has something to return.
    // "host=db1;5432;name=pacs" gives db1, 5432 and pacs.
    const auto item = [&items](int index) {
        return index < items.size() ? items.at(index).split(QLatin1Char('=')).constLast() : QString();
    };
    address = item(0);
    port = item(1).toInt(); // 0 when not a number
    name = item(2);
}

bool DatabaseSettings::isComplete() const
{
    return !user.isEmpty() && !password.isEmpty() && !driver.isEmpty() && !name.isEmpty() && !address.isEmpty()
        && port >= 1 && maxConnections >= 1;
}

bool DatabaseSettings::isSupportedDriver(const QString &driver)
{
    return driver == QLatin1String(kPostgreSqlDriver) || driver == QLatin1String(kMySqlDriver);
}

bool DatabaseSettings::isUsable(QString *problem) const
{
    QString text;
    if (!isComplete())
        text = QStringLiteral("Database configuration is filled incorrectly");
    else if (!isSupportedDriver())
        text = QStringLiteral("Unsupported database driver \"%1\" in database/driver; use \"%2\" or \"%3\"")
                   .arg(driver, QLatin1String(kPostgreSqlDriver), QLatin1String(kMySqlDriver));
    // Written on success too, where it clears the caller's text.
    if (problem)
        *problem = text;
    return text.isEmpty();
}
