/*
 * Maps a driver name, given or read from the configuration, to its SQL dialect.
 */
#include "database/SqlDialect.h"

#include "core/ConfigKeys.h"

SqlDialect sqlDialectForDriver(const QString &driver)
{
    return driver == QLatin1String("QMYSQL") ? SqlDialect::MySql : SqlDialect::PostgreSql;
}

SqlDialect configuredSqlDialect()
{
    return sqlDialectForDriver(Config::databaseDriver.value());
}
