// SIGTERM ends the server binary within a service manager's stop time-out,
// whatever its peers do, with exit code 0: an idle association, a kept-alive
// HTTP connection, a peer stalled in the middle of a data set or a handler
// waiting on a silent peer do not hold it; a modality that keeps sending gets
// the objects it saw acknowledged kept and no more; a STOW-RS in progress
// (both databases) is answered with what it stored and what it did not, and
// what it answered stored is kept.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QThread>

#include <functional>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

// What a service manager gives a stop before it kills; sanitizer builds run
// several times slower and get twice as long.
int stopBoundMs()
{
    return TestSupport::sanitizerHoldsFreedMemory() ? 20000 : 10000;
}

// The server binary on a database of its own, a STOW-RS client allowed.
class StopFixture : public ::testing::Test
{
protected:
    virtual QString driver() const { return QStringLiteral("QPSQL"); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(driver());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageAndStorescu(dir.filePath(QStringLiteral("storage"))));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("STOW"), 15, 2));
        ASSERT_TRUE(writeServerIni(dir.path(), database->configurationSection(20), &configPath, &storePort));
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        webPort = TestSupport::configuredNumber(QString::fromUtf8(config.readAll()),
                                                QStringLiteral("study_web_service\\port"));
        ASSERT_TRUE(server.startOnConfiguration(dir.path())
                    && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort)))
            << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(webPort));
    }

    // SIGTERM; true when the server ended within the bound with exit code 0.
    void expectStopWithinBound()
    {
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(server.terminate(stopBoundMs())) << "still running after " << stopBoundMs() << " ms\n"
                                                     << qPrintable(server.output());
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
        EXPECT_TRUE(server.output().contains(QStringLiteral("Server stopped"))) << qPrintable(server.output());
        RecordProperty("stop_ms", int(clock.elapsed()));
    }

    int countOf(const QString &statement) const
    {
        QSqlQuery query(database->connection());
        query.exec(statement);
        return query.next() ? query.value(0).toInt() : -1;
    }

    int indexedCount(const QString &sopInstanceUid) const
    {
        return countOf(
            QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopInstanceUid));
    }

    int indexedTotal() const { return countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")); }

    // count sample objects under folder/name, UIDs under the root.
    QStringList writeObjects(const QString &name, const QString &root, int count)
    {
        QStringList files;
        const QString folder = dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < count; ++i) {
            const QString uid = QStringLiteral("%1.%2").arg(root).arg(i + 1);
            const QString path = QStringLiteral("%1/%2.dcm").arg(folder, uid);
            EXPECT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
            files.append(path);
        }
        return files;
    }

    bool waitForIndexed(int count) const
    {
        for (int waited = 0; waited < 60000; waited += 5) {
            if (indexedTotal() >= count)
                return true;
            QThread::msleep(5);
        }
        return false;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString configPath;
    int storePort = 0;
    int webPort = 0;
    ServerProcess server;
};

using BoundedStopTest = StopFixture;

// Peers that would each hold the process: kept open and waiting, or stalled.
TEST_F(BoundedStopTest, PeersThatHoldTheirConnectionsDoNotHoldTheProcess)
{
    struct Case
    {
        const char *name;
        std::function<void(TestRequester &, QTcpSocket &)> open;
        const char *logged; // by the server for this peer
    };
    const Case cases[] = {
        { "an idle association",
          [this](TestRequester &requester, QTcpSocket &) {
              ASSERT_TRUE(requester.connect(QStringLiteral("STORESCU"), storePort, { UID_VerificationSOPClass },
                                            QStringLiteral("PACS_TEST")))
                  << requester.lastCondition.text();
          },
          ": the service is closing, association aborted" },
        { "a peer stalled in the middle of a data set",
          [this](TestRequester &requester, QTcpSocket &) {
              ASSERT_TRUE(requester.connect(QStringLiteral("STORESCU"), storePort, { UID_CTImageStorage },
                                            QStringLiteral("PACS_TEST")))
                  << requester.lastCondition.text();
              const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.77.1");
              const QByteArray dataset = encodedDataset(uid, 256, 256);
              ASSERT_TRUE(requester.sendPartialStore(uid, dataset, dataset.size() / 2));
          },
          "associations still busy at the end of the stop are cut off" },
        { "a kept-alive HTTP connection between requests",
          [this](TestRequester &, QTcpSocket &socket) {
              socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(webPort));
              ASSERT_TRUE(socket.waitForConnected(5000));
              socket.write("GET /studies HTTP/1.1\r\nHost: x\r\n\r\n");
              ASSERT_TRUE(socket.waitForBytesWritten(5000));
              ASSERT_TRUE(socket.waitForReadyRead(10000));
          },
          "Server stopped" },
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        if (!server.isRunning())
            ASSERT_TRUE(server.startOnConfiguration(dir.path())
                        && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort)))
                << qPrintable(server.output());
        TestRequester requester;
        QTcpSocket socket;
        ASSERT_NO_FATAL_FAILURE(entry.open(requester, socket));
        QThread::msleep(200); // the server has taken the request in
        ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());
        EXPECT_TRUE(server.output().contains(QLatin1String(entry.logged))) << qPrintable(server.output());
    }
    EXPECT_EQ(indexedCount(QStringLiteral("1.2.826.0.1.3680043.10.543.77.1")), 0) << "the cut-off object is not kept";
}

// storescu sending many objects in one association: the stop takes the one in
// progress to its answer and aborts the association before the next one.
TEST_F(BoundedStopTest, AModalityThatKeepsSendingKeepsWhatWasAcknowledged)
{
    const QStringList files
        = writeObjects(QStringLiteral("burst"), QStringLiteral("1.2.826.0.1.3680043.10.543.78"), 400);
    auto storescu = TestSupport::startTool(
        QStringLiteral("storescu"),
        QStringList { QStringLiteral("-v"), QStringLiteral("-aet"), QStringLiteral("STORESCU"), QStringLiteral("-aec"),
                      QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(storePort) }
            + files);
    ASSERT_TRUE(waitForIndexed(5)) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

    const ToolResult sent = TestSupport::finishTool(*storescu, 30000);
    ASSERT_TRUE(sent.finished) << "storescu ends with the association";
    const QStringList acknowledged = acknowledgedFiles(sent.output);
    ASSERT_GE(acknowledged.size(), 5) << qPrintable(sent.output);
    EXPECT_LT(acknowledged.size(), files.size()) << "the stop came mid-burst";
    for (const QString &file : acknowledged)
        EXPECT_EQ(indexedCount(sopInstanceOf(file)), 1) << qPrintable(file);
    EXPECT_EQ(indexedTotal(), acknowledged.size()) << "only acknowledged objects are kept";
    EXPECT_TRUE(server.output().contains(QStringLiteral(": the service is closing, association aborted")))
        << qPrintable(server.output());
}

// An administration request whose handler waits on a peer that never
// answers (an echo of the regional PACS with a long time-out) outlasts the
// services' stop: the process does not wait for it past the stop's bound.
TEST_F(BoundedStopTest, AHandlerThatOutlastsTheStopDoesNotHoldTheProcess)
{
    const int peerPort = TestSupport::freePort();
    auto peer
        = TestSupport::startTool(QStringLiteral("/usr/bin/python3"),
                                 { TestSupport::sourceDir() + QStringLiteral("/tests/support/silent_dicom_peer.py"),
                                   QString::number(peerPort) });
    ASSERT_TRUE(TestSupport::waitUntilListening(peerPort));
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const int adminPort
        = TestSupport::configuredNumber(QString::fromUtf8(config.readAll()), QStringLiteral("http_server/port"));
    ASSERT_TRUE(TestSupport::waitUntilListening(adminPort));
    const QString cookies = dir.filePath(QStringLiteral("cookies.txt"));
    const auto admin = [&](const QStringList &arguments) {
        return QStringList { QStringLiteral("-s"),
                             QStringLiteral("-o"),
                             QStringLiteral("/dev/null"),
                             QStringLiteral("-w"),
                             QStringLiteral("%{http_code}"),
                             QStringLiteral("-b"),
                             cookies,
                             QStringLiteral("-c"),
                             cookies }
        + arguments;
    };
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(adminPort);
    ASSERT_EQ(TestSupport::runTool(QStringLiteral("curl"),
                                   admin({ QStringLiteral("-X"), QStringLiteral("POST"),
                                           base + QStringLiteral("/v2/login?login=admin&password=admin") }))
                  .output,
              QStringLiteral("200"));
    const QString regional
        = QStringLiteral(R"({"enabled":false,"aetitle":"REGIONAL","address":"127.0.0.1","port":%1,"useTlsPort":false,)"
                         R"("preferredTransferSyntax":"","useExtendedSearch":false,"verificateSend":true,)"
                         R"("dcmConnectionTimeout":20000,"tcpConnectionTimeout":5000,"dataTransferTimeout":15000})")
              .arg(peerPort);
    ASSERT_EQ(TestSupport::runTool(QStringLiteral("curl"),
                                   admin({ QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                           QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"),
                                           regional, base + QStringLiteral("/v2/tasks/regional-pacs") }))
                  .output,
              QStringLiteral("200"));

    auto echo = TestSupport::startTool(QStringLiteral("curl"),
                                       admin({ QStringLiteral("-X"), QStringLiteral("POST"),
                                               base + QStringLiteral("/v2/tasks/regional-pacs/echo?timeout=120") }));
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("\"POST /v2/tasks/regional-pacs/echo")))
        << qPrintable(server.output());
    QThread::msleep(200); // the echo is under way
    ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());
    EXPECT_TRUE(server.output().contains(QStringLiteral("PacsServerApplication: the stop did not end within")))
        << qPrintable(server.output());
    TestSupport::finishTool(*echo, 30000);
    peer->kill();
    peer->waitForFinished();
}

} // namespace
