#pragma once

#include "bench/support/BenchServer.h"

#include <QMap>
#include <QString>

#include <memory>

class DatabaseConnectionPool;
class StoreService;

// This server's archive inside the bench process, as the upload and retrieve
// benches drive it: the index on a private database server that flushes its
// commits as production does, a settings file, the storage pipeline, one
// storage device, the callers allowed from 127.0.0.1 and the Store service on
// a free port. Everything stops with the object.
class BenchArchive
{
public:
    BenchArchive(const QString &driver, const QString &folder);
    ~BenchArchive();
    BenchArchive(const BenchArchive &) = delete;
    BenchArchive &operator=(const BenchArchive &) = delete;

    // settings: keys beyond the AE title, WARN log lines, the incoming folder
    // and the disk limit; callers: AE titles with their AETitle rights. False
    // with a line on stderr when any part failed.
    bool start(const QString &aeTitle, const QMap<QString, QString> &settings, const QMap<QString, int> &callers);
    // One setting changed, the file written and read again.
    bool changeSetting(const QString &key, const QString &value);

    int port() const { return storePort; }
    DatabaseTest::ScratchDatabase &database() { return production.scratch(); }
    // The private database server, for another database beside the archive's.
    DatabaseTest::ServerLogin login() const { return production.login(); }

private:
    bool writeSettings();

    QString folder;
    ProductionDatabase production;
    std::unique_ptr<DatabaseConnectionPool> pool;
    std::unique_ptr<StoreService> service;
    QMap<QString, QString> settings;
    int storePort = 0;
};
