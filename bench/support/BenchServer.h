#pragma once

#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A database with the schema on a private server of the driver, run as in
// production (commits flushed).
class ProductionDatabase
{
public:
    explicit ProductionDatabase(const QString &driver);

    // Ready for use; else the reason in error().
    bool isReady() const { return database && database->isReady(); }
    QString error() const { return errorText; }
    DatabaseTest::ScratchDatabase &scratch() { return *database; }
    DatabaseTest::ServerLogin login() const { return server.login(); }

private:
    DatabaseTest::PrivateServer server;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    QString errorText;
};

// The server binary for a bench, as production runs it: INFO lines, its
// console output discarded (a pipe nobody reads would stall its log), every
// file under the bench's folder, logged in to the administration API.
// PACS_BENCH_SERVER_BINARY names another build to run instead.
class BenchServer
{
public:
    // databaseSection: the [database] INI text. Without storeService only the
    // administration service runs; extraIni is appended to the settings.
    BenchServer(const QString &folder, const QString &databaseSection, bool storeService, const QString &extraIni = {});
    ~BenchServer();
    BenchServer(const BenchServer &) = delete;
    BenchServer &operator=(const BenchServer &) = delete;

    // Started and logged in; else false with the reason in error().
    bool start();
    QString error() const { return errorText; }

    QString url(const QString &path) const;
    // "Cookie: sid=..." for wrk and curl.
    QString cookieHeader() const { return QStringLiteral("Cookie: sid=") + sid; }
    int storePort() const { return dicomPort; }
    // The server's process id (0 when it does not run), for its memory figures.
    qint64 processId() const { return process.processId(); }
    // An enabled storage device on the folder (created) and the AE title
    // "STORER" allowed to store from 127.0.0.1; the device's id, or 0.
    int addDeviceAndStorer(const QString &deviceFolder) const;
    // A calling AE title allowed from 127.0.0.1 with one right ("allowFind",
    // "allowStore", ...); true when created.
    bool addCaller(const QString &title, const QString &right) const;

    // curl -s -i with the session cookie; extra arguments go before the URL.
    QString curl(const QString &method, const QString &path, const QStringList &extra = {}) const;
    // The status of a curl answer ("HTTP/1.1 206 ..." -> 206).
    static int statusOf(const QString &answer);
    // The JSON object in the body of a curl answer; empty when there is none.
    static QJsonObject bodyOf(const QString &answer);

private:
    QString folder;
    QString configPath;
    int httpPort = 0;
    int dicomPort = 0;
    QString sid;
    QString errorText;
    QProcess process;
};
