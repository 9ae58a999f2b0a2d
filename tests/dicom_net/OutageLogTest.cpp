// The database stopped while storescu sends: each refused object writes one
// WARN or ERROR line, and the lost connection a line or two of its own; the
// server stores again once the database is back.
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

using namespace DicomNetTest;
using DatabaseTest::PrivateServer;
using DatabaseTest::ScratchDatabase;
using TestSupport::ServerProcess;

namespace {

// Sizes both the batch sent during the outage and the bounds on the log: with the 4 lines allowed
// below, 10 to 14 WARN or ERROR lines are accepted.
const int kRefusedObjects = 10;
// Lines the connection's state changes may add (lost, reconnect attempts
// while the first objects of the outage arrive).
const int kStateChangeLines = 4;

// Members are destroyed in reverse order of declaration, so the scratch database goes before the
// private server it lives on, and the directory with storage and logs goes last.
class OutageLogTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        server = std::make_unique<PrivateServer>(GetParam());
        // The skip returns from SetUp before a database is created and also keeps the test body
        // from running, so a machine without this kind of server reports a skip, not a failure.
        if (!server->setUp())
            GTEST_SKIP() << "no private server: " << server->error().toStdString();
        database = std::make_unique<ScratchDatabase>(GetParam(), server->login(), true);
        ASSERT_TRUE(database->isReady()) << database->error().toStdString();
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        ASSERT_TRUE(database->exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, "
                                                  "FREE_SPACE) VALUES ('%1', 1, 50000)")
                                       .arg(storage)));
        ASSERT_TRUE(database->exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, "
                                                  "TITLE_TYPE) VALUES ('STORESCU', 'outage', '127.0.0.1', 0, 15, 1)")));

        // Fills in configPath and storePort. send() and the wait for the listen line depend on
        // that port, which is 0 until here.
        ASSERT_TRUE(writeServerIni(dir.path(), database->configurationSection(20), &configPath, &storePort));
    }

    // The length of the name, not its text, goes into the UIDs, followed by a number from 1:
    // "after" with a count of 2 gives ...77.5.1 and ...77.5.2.
    QStringList objects(const QString &name, int count)
    {
        QStringList files;
        const QString folder = dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < count; ++i) {
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.77.%1.%2").arg(name.size()).arg(i + 1);
            const QString path = QStringLiteral("%1/%2.dcm").arg(folder, uid);
            EXPECT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit));
            files.append(path);
        }
        return files;
    }

    // With --no-halt storescu goes on after a refused object, so the whole batch is offered;
    // without it the first refusal would end the run and the count of refusals would fall short.
    ToolResult send(const QStringList &files)
    {
        return TestSupport::runTool(QStringLiteral("storescu"),
                                    QStringList { QStringLiteral("--no-halt"), QStringLiteral("-aet"),
                                                  QStringLiteral("STORESCU"), QStringLiteral("-aec"),
                                                  QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                                                  QString::number(storePort) }
                                        + files);
    }

    // The WARN and ERROR lines of the server's log files.
    QStringList warningLines() const
    {
        // Reads the logs from the beginning at each call, so the result is cumulative and a caller
        // has to subtract what was there earlier. Files that can't be opened are passed over.
        QStringList lines;
        QDirIterator it(dir.filePath(QStringLiteral("logs")), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
                if (line.contains(QLatin1String("WARN")) || line.contains(QLatin1String("ERROR")))
                    lines.append(line);
            }
        }
        return lines;
    }

    QTemporaryDir dir;
    std::unique_ptr<PrivateServer> server;
    std::unique_ptr<ScratchDatabase> database;
    QString storage;
    QString configPath;
    int storePort = 0;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(BothServers, OutageLogTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(OutageLogTest, OneLinePerRefusedObject)
{
    ServerProcess pacs;
    ASSERT_TRUE(pacs.startOnConfiguration(dir.path())
                && pacs.waitForOutput(QStringLiteral("listen port  %1").arg(storePort)))
        << qPrintable(pacs.output());
    // Connections of the pool are open and in use before the outage.
    ASSERT_EQ(send(objects(QStringLiteral("before"), 2)).exitCode, 0);
    // Warnings from the start and from the first two stores are kept out of the outage count by
    // cutting off this many lines below.
    const int linesBefore = warningLines().size();

    ASSERT_TRUE(server->stop()) << server->error().toStdString();
    const ToolResult refused = send(objects(QStringLiteral("during"), kRefusedObjects));

    const QStringList outageLines = warningLines().mid(linesBefore);
    EXPECT_GE(outageLines.size(), kRefusedObjects) << qPrintable(refused.output) << qPrintable(pacs.output());
    EXPECT_LE(outageLines.size(), kRefusedObjects + kStateChangeLines)
        << qPrintable(outageLines.join(QLatin1Char('\n')));
    // Exactly ten lines must be about refused objects, which leaves the rest of the 10 to 14 for
    // the connection itself.
    EXPECT_EQ(outageLines.filter(QStringLiteral("C-Store: saving file")).size(), kRefusedObjects)
        << qPrintable(refused.output);

    // The pacs process is not restarted, so the two stores that follow succeed only if it gets its
    // database connections back by itself.
    ASSERT_TRUE(server->start()) << server->error().toStdString();
    const ToolResult after = send(objects(QStringLiteral("after"), 2));
    EXPECT_EQ(after.exitCode, 0) << qPrintable(after.output);
    EXPECT_TRUE(pacs.isRunning());
}
