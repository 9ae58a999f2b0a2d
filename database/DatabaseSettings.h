#pragma once

#include <QString>

// Where and how to reach the index database.
struct DatabaseSettings
{
    QString driver; // "QPSQL" or "QMYSQL"; also selects the SQL dialect
    QString name;
    QString address;
    QString user;
    QString password;
    int port = 0;
    int maxConnections = 0; // upper limit of connections the pool keeps open

    static constexpr const char *kPostgreSqlDriver = "QPSQL";
    static constexpr const char *kMySqlDriver = "QMYSQL";

    // Reads the database/ keys; when the address or the name is empty or the
    // port below 1, all three come from database/conn_string instead.
    static DatabaseSettings fromConfiguration();

    // "address;port;name", each item optionally written "key=value" (only
    // the text after the last "=" counts). Overwrites all three fields, even
    // when only one was missing; missing items give empty texts and port 0.
    void applyConnectionString(const QString &connectionString);
    bool needsConnectionString() const;

    // Every text set, port and limit at least 1.
    bool isComplete() const;
    static bool isSupportedDriver(const QString &driver);
    bool isSupportedDriver() const { return isSupportedDriver(driver); }
    bool isMySql() const { return driver == QLatin1String(kMySqlDriver); }
    // Complete and with a supported driver; otherwise *problem (when given)
    // says what is wrong, without the password.
    bool isUsable(QString *problem = nullptr) const;
};
