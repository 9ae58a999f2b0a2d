#pragma once

// The real server on a fresh database of the parameter's driver, driven over
// the administration API with curl; results are checked in the database and
// on disk.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

namespace AdminApi {

struct Answer
{
    int status = 0;
    QString head;
    QString body;

    QString header(const QString &name) const;
    QJsonObject object() const;
};

class AdminApiTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;
    // The database the server runs on: the test's parameter.
    virtual QString databaseDriver() const { return GetParam(); }

    // Writes the settings (extra lines appended) and starts the server; logs in.
    void startServer(const QString &extraIni = {});
    // Starts the server again on its settings file as it stands; logs in.
    void restartServer();
    void stopServer();
    // True once the administration service listens.
    bool waitUntilServing();
    void logIn();

    // curl with the session cookie; extra arguments go before the URL.
    Answer call(const QString &method, const QString &path, const QStringList &extra = {});
    // A JSON body sent with "content-type: application/json".
    Answer sendJson(const QString &method, const QString &path, const QByteArray &json);
    // A file sent with "content-type: application/octet-stream".
    Answer sendFile(const QString &method, const QString &path, const QString &file);

    // The first column of every row of the query, as text.
    QStringList column(const QString &sql);
    int count(const QString &table) { return column(QStringLiteral("SELECT COUNT(*) FROM ") + table).value(0).toInt(); }

    // A small CT object with the UIDs, written with a meta header.
    QString writeObject(const QString &name, const QString &studyUid, const QString &seriesUid, const QString &sopUid);
    // storescu of the file from the calling AE title to the plain Store service.
    TestSupport::ProcessResult store(const QString &callingTitle, const QString &file, const QStringList &extra = {});

    QString path(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    std::unique_ptr<TestSupport::TestDatabase> database;
    TestSupport::ServerProcess server;
    const QString configPath = path(QStringLiteral("server.ini"));
    QString sid;
    int httpPort = 0;
    int storePort = 0;
    int secureStorePort = 0;
};

} // namespace AdminApi
