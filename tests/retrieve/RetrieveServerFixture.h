#pragma once

#include "database/AETitle.h"
#include "database/DatabaseConnectionPool.h"
#include "dicom/net/StoreService.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/retrieve/RetrieveTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace RetrieveTest {

// The AE titles of the tests: this server, the requesters and the loader
// that archives the test objects.
constexpr const char *kServerTitle = "RETRIEVE_PACS";
constexpr const char *kRequesterTitle = "REQUESTER";
constexpr const char *kLoaderTitle = "LOADER";

// A Store service under test on a fresh database of the parameter's server
// (PostgreSQL or MariaDB) with the archive's own pipeline, one storage
// device, settings and folders of its own, and the log captured.
class RetrieveServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes and loads the settings (the defaults of the tests, then extra)
    // and rebuilds the pipeline from them.
    void applySettings(const QMap<QString, QString> &extra = {});
    // A DICOM AE title row (reloads the AE-title cache).
    void addAeTitle(const QString &title, int port, int rights, const QString &preferredTransferSyntax = QString());
    // Archives the objects through storescu from the loader AE.
    bool archive(const QList<SampleObject> &objects, QString *output = nullptr);
    // Starts storescp as the AE title on a port of its own, writing into folder.
    bool startStorescp(PeerProcess &peer, const QString &title, const QString &folder,
                       const QStringList &extraArguments = {});

    int rowCount(const QString &table);
    QString logText() const { return log ? log->text() : QString(); }
    QString path(const QString &name) const { return dir.filePath(name); }
    QString temporaryFolder() const { return path(QStringLiteral("incoming")); }
    QString storageFolder() const { return path(QStringLiteral("storage")); }

    // movescu and getscu toward the server (Study Root, plain).
    ToolResult moveScu(const QString &destination, const QStringList &keys, const QStringList &extraArguments = {});
    ToolResult getScu(const QString &folder, const QStringList &keys, const QStringList &extraArguments = {});

    QTemporaryDir dir;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
    std::unique_ptr<DatabaseTest::LogCapture> log;
    std::unique_ptr<StoreService> server;
    int serverPort = 0;
    QMap<QString, QString> settings;
};

// The pixel data of every object equals that of the original, by SOP
// Instance UID; the message names the first difference.
::testing::AssertionResult sameObjects(const QList<SampleObject> &originals,
                                       const QMap<QString, ObjectContents> &received);

// A DCMTK tool's run ended with its release answered: the exit status given
// (0, or what the tool returns for the final status it got), no error line
// and no abort.
::testing::AssertionResult endedWithRelease(const ToolResult &result, int exitCode = 0);

} // namespace RetrieveTest
