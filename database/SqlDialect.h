#pragma once

#include <QString>

// The two SQL dialects of the index database, chosen by database/driver.
enum class SqlDialect { PostgreSql, MySql };

// "QMYSQL" selects MySQL; every other driver name the PostgreSQL dialect.
SqlDialect sqlDialectForDriver(const QString &driver);
// Dialect of the configured database/driver.
SqlDialect configuredSqlDialect();
