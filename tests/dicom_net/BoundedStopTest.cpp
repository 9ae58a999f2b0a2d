// SIGTERM ends the server binary within a service manager's stop time-out,
// whatever its peers do, with exit code 0: an idle association, a kept-alive
// HTTP connection, a peer stalled in the middle of a data set or a handler
// waiting on a silent peer do not hold it; a modality that keeps sending gets
// the objects it saw acknowledged kept and no more; a STOW-RS in progress
// (both databases) is answered with what it stored and what it did not, and
// what it answered stored is kept; a C-MOVE or C-GET in progress (both
// databases) gets its final response with the counts of what its
// destination received.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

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
    // The AE titles a test's peers need, before the server starts.
    virtual void addAeTitles() { }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(driver());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageAndStorescu(dir.filePath(QStringLiteral("storage"))));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("STOW"), 15, 2));
        ASSERT_NO_FATAL_FAILURE(addAeTitles());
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

    void startAgainWhenStopped()
    {
        if (server.isRunning())
            return;
        ASSERT_TRUE(server.startOnConfiguration(dir.path())
                    && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort)))
            << qPrintable(server.output());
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
        return TestSupport::waitUntil([&] { return indexedTotal() >= count; }, 60000, 5);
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
        ASSERT_NO_FATAL_FAILURE(startAgainWhenStopped());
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

// A STOW-RS of many objects cut by SIGTERM, on both databases.
class StowStopTest : public StopFixture, public ::testing::WithParamInterface<QString>
{
protected:
    QString driver() const override { return GetParam(); }

    // The body file of a STOW-RS of count small objects.
    QString writeStowBody(int count, QStringList *files)
    {
        *files = writeObjects(QStringLiteral("stow"), QStringLiteral("1.2.826.0.1.3680043.10.543.79"), count);
        const QString path = dir.filePath(QStringLiteral("stow.bin"));
        QFile body(path);
        EXPECT_TRUE(body.open(QIODevice::WriteOnly) && body.write(stowBody(*files)) > 0);
        return path;
    }

    // curl POSTing the body (verbose: its head and the answer's are in its
    // output), the answer's body into answerPath.
    std::unique_ptr<QProcess> startStow(const QString &bodyPath, const QString &answerPath,
                                        const QStringList &extra = {})
    {
        return TestSupport::startTool(
            QStringLiteral("curl"),
            QStringList { QStringLiteral("-v"), QStringLiteral("-s"), QStringLiteral("-o"), answerPath,
                          QStringLiteral("-w"), QStringLiteral("status %{http_code}\n"), QStringLiteral("-H"),
                          QStringLiteral("Content-Type: multipart/related; type=\"application/dicom\"; "
                                         "boundary=stowboundary"),
                          QStringLiteral("-H"), QStringLiteral("Accept: application/dicom+json"), QStringLiteral("-H"),
                          QStringLiteral("Expect: 100-continue"), QStringLiteral("--data-binary"),
                          QStringLiteral("@") + bodyPath }
                + extra + QStringList { QStringLiteral("http://127.0.0.1:%1/studies").arg(webPort) });
    }

    // The SOP Instance UIDs (or, with a member, that member's values) of the
    // items of a sequence of the answer.
    static QStringList itemValues(const QJsonObject &answer, const char *sequence, const char *member = "00081155")
    {
        QStringList values;
        for (const QJsonValue &item : answer.value(QLatin1String(sequence)).toObject().value("Value").toArray()) {
            const QJsonValue value
                = item.toObject().value(QLatin1String(member)).toObject().value("Value").toArray().first();
            values.append(value.isString() ? value.toString() : QString::number(value.toInt()));
        }
        return values;
    }

    // After a restart and its garbage pass: every referenced object is indexed
    // with its file, as sent, and every stored file is an indexed object's.
    void expectReferencedKept(const QStringList &referenced, const QStringList &files)
    {
        ServerProcess restarted;
        ASSERT_TRUE(restarted.startOnConfiguration(dir.path())
                    && restarted.waitForOutput(QStringLiteral("listen port  %1").arg(storePort)))
            << qPrintable(restarted.output());
        EXPECT_TRUE(TestSupport::waitUntil(
            [this] { return countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")) == 0; }, 30000, 50))
            << "the garbage pass after the restart";
        const QMap<QString, QString> stored = filesByInstance(dir.filePath(QStringLiteral("storage")));
        QMap<QString, QString> sent;
        for (const QString &file : files)
            sent.insert(sopInstanceOf(file), file);
        for (const QString &uid : referenced) {
            EXPECT_EQ(indexedCount(uid), 1) << qPrintable(uid);
            ASSERT_TRUE(stored.contains(uid)) << "referenced but not kept: " << qPrintable(uid);
            EXPECT_TRUE(normalisedDataset(stored.value(uid)) == normalisedDataset(sent.value(uid))) << qPrintable(uid);
        }
        for (const QString &uid : stored.keys())
            EXPECT_EQ(indexedCount(uid), 1) << "a file without its row: " << qPrintable(uid);
        EXPECT_EQ(stored.size(), indexedTotal());
        EXPECT_TRUE(restarted.terminate());
    }
};

// The body is in and its parts are being stored when SIGTERM comes: the store
// stops between two objects and answers 202 with the objects it stored
// (Referenced SOP Sequence) and every other one, named, as not stored for
// want of resources (0xA700), so its client knows what to send again; the
// answer closes the connection and the process ends within the bound.
TEST_P(StowStopTest, AStoreCutByTheStopAnswersWhatItStoredAndWhatItDidNot)
{
    QStringList files;
    const QString bodyPath = writeStowBody(1000, &files);
    const QString answerPath = dir.filePath(QStringLiteral("answer.json"));
    auto curl = startStow(bodyPath, answerPath);
    ASSERT_TRUE(waitForIndexed(5)) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

    const ToolResult answered = TestSupport::finishTool(*curl, 30000);
    ASSERT_TRUE(answered.output.contains(QStringLiteral("status 202"))) << qPrintable(answered.output);
    EXPECT_TRUE(answered.output.contains(QStringLiteral("< Connection: close"))) << qPrintable(answered.output);
    EXPECT_TRUE(answered.output.contains(QRegularExpression(
        QStringLiteral("< Warning: 299 127\\.0\\.0\\.1:\\d+ \"The server is stopping: \\d+ of 1000 instances were "
                       "not stored and may be sent again\""))))
        << qPrintable(answered.output);
    QFile answerFile(answerPath);
    ASSERT_TRUE(answerFile.open(QIODevice::ReadOnly));
    const QJsonObject answer = QJsonDocument::fromJson(answerFile.readAll()).object();
    const QStringList referenced = itemValues(answer, "00081199");
    const QStringList failed = itemValues(answer, "00081198");
    EXPECT_FALSE(referenced.isEmpty());
    EXPECT_FALSE(failed.isEmpty()) << "the stop came mid-store";
    const QStringList reasons = itemValues(answer, "00081198", "00081197");
    EXPECT_EQ(reasons.size(), failed.size());
    EXPECT_EQ(reasons.count(QString::number(0xA700)), reasons.size()) << "each may be sent again";
    QStringList sent;
    for (const QString &file : files)
        sent << sopInstanceOf(file);
    EXPECT_EQ(QSet<QString>(referenced.begin(), referenced.end()) + QSet<QString>(failed.begin(), failed.end()),
              QSet<QString>(sent.begin(), sent.end()))
        << "every part is answered, by its UIDs";
    EXPECT_EQ(referenced.size() + failed.size(), sent.size());
    EXPECT_TRUE(server.output().contains(QStringLiteral("PacsServerApplication: the stop took")))
        << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(expectReferencedKept(referenced, files));
}

// The body is still arriving when SIGTERM comes: nothing of it was taken,
// and the client hears so at once (503, Retry-After, Connection: close)
// while it is still sending, rather than losing its connection when the
// stop's bound ends.
TEST_P(StowStopTest, AStoreStillArrivingIsRefusedAtOnce)
{
    QStringList files;
    const QString bodyPath = writeStowBody(400, &files);
    const QString answerPath = dir.filePath(QStringLiteral("answer.json"));
    auto curl = startStow(bodyPath, answerPath, { QStringLiteral("--limit-rate"), QStringLiteral("100K") });
    QString output;
    TestSupport::waitUntil(
        [&] {
            curl->waitForReadyRead(100);
            output += QString::fromLocal8Bit(curl->readAll());
            return output.contains(QStringLiteral("< HTTP/1.1 100 Continue"));
        },
        30000, 1);
    ASSERT_TRUE(output.contains(QStringLiteral("< HTTP/1.1 100 Continue"))) << qPrintable(output);
    QThread::msleep(300); // some of the body is in
    ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

    output += TestSupport::finishTool(*curl, 30000).output;
    EXPECT_TRUE(output.contains(QStringLiteral("status 503"))) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("< Retry-After: 10"))) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("< Connection: close"))) << qPrintable(output);
    EXPECT_TRUE(server.output().contains(QStringLiteral("not taken: the server is stopping")))
        << qPrintable(server.output());
    EXPECT_EQ(indexedTotal(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, StowStopTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

// A C-MOVE or a C-GET of a study in progress when SIGTERM comes, on both
// databases: it ends between two sub-operations with its final response,
// whose counts agree with what the destination received, and the requester
// releases the association.
class RetrieveStopTest : public StopFixture, public ::testing::WithParamInterface<QString>
{
protected:
    static constexpr int kObjects = 400;
    static constexpr const char *kRequester = "REQUESTER";

    // A move destination: storescp with its arguments, on the port, or
    // behind a slow link on the port that passes its answers at the rate
    // (bytes a second).
    struct Destination
    {
        QString title;
        QStringList storescpArguments;
        int linkRate;
        int port;
    };

    // What the requester (movescu or getscu, -d) saw of the final response.
    struct FinalResponse
    {
        bool received = false;
        QString status; // "0xa702"
        int completed = -1;
        int failed = -1;
        int warning = -1;
        QStringList failedUids; // of a C-MOVE's identifier
    };

    QString driver() const override { return GetParam(); }

    void addAeTitles() override
    {
        ASSERT_TRUE(database->addAeTitle(QLatin1String(kRequester), AETitle::GetMove));
        for (const Destination &destination : destinations)
            ASSERT_TRUE(database->addAeTitle(destination.title, 0, AETitle::Dicom, QStringLiteral("127.0.0.1"),
                                             destination.port));
    }

    // One study of kObjects objects, archived through storescu.
    void archiveStudy()
    {
        objects = TestSupport::writeStudy(dir.filePath(QStringLiteral("study")), kStudyUid, 4, kObjects / 4,
                                          EXS_LittleEndianExplicit, 64, 64);
        QStringList files;
        for (const TestSupport::SampleObject &object : qAsConst(objects))
            files.append(object.path);
        const ToolResult stored = storeFiles(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"), files);
        ASSERT_TRUE(stored.succeeded()) << qPrintable(stored.output);
        ASSERT_EQ(indexedTotal(), kObjects);
    }

    // A relay toward the port on the loopback address whose answers crawl.
    static void startSlowLink(TestSupport::PeerProcess *link, int port, int targetPort, int rate)
    {
        ASSERT_TRUE(link->start(QStringLiteral("/usr/bin/python3"),
                                { TestSupport::sourceDir() + QStringLiteral("/tests/support/slow_link.py"),
                                  QString::number(port), QString::number(targetPort), QString::number(rate) },
                                port));
    }

    // Starts the destination's storescp (and its link), receiving into folder.
    static void startDestination(const Destination &destination, const QString &folder,
                                 TestSupport::PeerProcess *storescp, TestSupport::PeerProcess *link)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        const int storescpPort = destination.linkRate > 0 ? TestSupport::freePort() : destination.port;
        ASSERT_TRUE(
            storescp->start(QStringLiteral("storescp"),
                            QStringList { QStringLiteral("-aet"), destination.title, QStringLiteral("-od"), folder }
                                + destination.storescpArguments + QStringList { QString::number(storescpPort) },
                            storescpPort));
        if (destination.linkRate > 0) {
            ASSERT_NO_FATAL_FAILURE(startSlowLink(link, destination.port, storescpPort, destination.linkRate));
        }
    }

    // movescu or getscu toward the port, the study asked for, debug output.
    std::unique_ptr<QProcess> startRequester(const QString &tool, int port, const QStringList &arguments) const
    {
        return TestSupport::startTool(
            tool,
            QStringList { QStringLiteral("-d"), QStringLiteral("-S"), QStringLiteral("-aet"), QLatin1String(kRequester),
                          QStringLiteral("-aec"), QStringLiteral("PACS_TEST") }
                + arguments
                + QStringList { QStringLiteral("-k"), QStringLiteral("QueryRetrieveLevel=STUDY"), QStringLiteral("-k"),
                                QStringLiteral("StudyInstanceUID=") + kStudyUid, QStringLiteral("127.0.0.1"),
                                QString::number(port) });
    }

    // Waits until the folder holds count files or the tool has ended.
    static void waitForFiles(const QString &folder, int count, QProcess &tool)
    {
        QElapsedTimer clock;
        clock.start();
        while (TestSupport::filesUnder(folder).size() < count && tool.state() != QProcess::NotRunning
               && clock.elapsed() < 60000)
            tool.waitForFinished(5);
    }

    // The last C-MOVE or C-GET response that the tool's debug output shows.
    static FinalResponse finalResponse(const QString &output)
    {
        FinalResponse final;
        const int start = output.lastIndexOf(QRegularExpression(QStringLiteral("Message Type\\s*: C-(MOVE|GET) RSP")));
        if (start < 0)
            return final;
        const QString message = output.mid(start);
        const auto number = [&message](const char *label) {
            const QRegularExpressionMatch match
                = QRegularExpression(QLatin1String(label) + QStringLiteral(" Suboperations\\s*: (\\d+)"))
                      .match(message);
            return match.hasMatch() ? match.captured(1).toInt() : -1;
        };
        final.completed = number("Completed");
        final.failed = number("Failed");
        final.warning = number("Warning");
        final.status
            = QRegularExpression(QStringLiteral("DIMSE Status\\s*: (0x[0-9a-f]{4})")).match(message).captured(1);
        final.received = !final.status.isEmpty() && final.status != QLatin1String("0xff00");
        const QString list
            = QRegularExpression(QStringLiteral("\\(0008,0058\\) UI \\[([^\\]]*)\\]")).match(message).captured(1);
        if (!list.isEmpty())
            final.failedUids = list.split(QLatin1Char('\\'));
        return final;
    }

    // The final response is a failure for the sub-operations the stop left
    // (0xA702), its counts those of the files the destination received, and
    // the requester released the association after it.
    void expectFinalResponseMatching(const ToolResult &requester, const QStringList &receivedFiles, bool someReceived)
    {
        ASSERT_TRUE(requester.finished);
        const FinalResponse final = finalResponse(requester.output);
        ASSERT_TRUE(final.received) << qPrintable(requester.output.right(3000));
        EXPECT_EQ(final.status, QStringLiteral("0xa702"));
        EXPECT_EQ(final.completed, receivedFiles.size()) << "the counts are those of what the destination received";
        EXPECT_EQ(final.completed + final.failed + final.warning, kObjects);
        EXPECT_GT(final.failed, 0) << "the stop came before the last object";
        if (someReceived) {
            EXPECT_GE(final.completed, 10) << "the stop came once objects went out";
        }
        EXPECT_TRUE(requester.output.contains(QStringLiteral("Releasing Association")))
            << qPrintable(requester.output.right(3000));
        EXPECT_FALSE(requester.output.contains(QStringLiteral("Abort"), Qt::CaseInsensitive))
            << qPrintable(requester.output.right(3000));
        EXPECT_TRUE(server.output().contains(QStringLiteral(" sub-operations not performed. Sending FAILURE status")))
            << qPrintable(server.output().right(5000));
        EXPECT_FALSE(server.output().contains(QStringLiteral("still busy at the end of the stop")))
            << "the association ended before the stop's cut";
    }

    const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.10.543.80");
    QList<TestSupport::SampleObject> objects;
    // A destination that answers each object (plain, Implicit VR only, or
    // over a slow link), and one whose answer outlasts the stop's grace.
    QList<Destination> destinations {
        { QStringLiteral("STORESCP"), {}, 0, TestSupport::freePort() },
        { QStringLiteral("STORESCP_XI"), { QStringLiteral("+xi") }, 0, TestSupport::freePort() },
        { QStringLiteral("SLOW_LINK"), {}, 2000, TestSupport::freePort() },
        { QStringLiteral("SLOW_STORE"),
          { QStringLiteral("--sleep-during"), QStringLiteral("30") },
          0,
          TestSupport::freePort() },
    };
};

// movescu moving the study to storescp when SIGTERM comes: the move ends
// with its final response, whose Failed SOP Instance UID List names every
// object the destination did not receive. An object whose answer outlasts
// the stop's grace is counted failed and the move answered all the same.
TEST_P(RetrieveStopTest, AMoveInProgressEndsWithItsFinalResponse)
{
    ASSERT_NO_FATAL_FAILURE(archiveStudy());
    for (const Destination &destination : qAsConst(destinations)) {
        SCOPED_TRACE(qPrintable(destination.title));
        const bool answersInTime = destination.title != QLatin1String("SLOW_STORE");
        ASSERT_NO_FATAL_FAILURE(startAgainWhenStopped());
        const QString folder = dir.filePath(QStringLiteral("received-") + destination.title);
        TestSupport::PeerProcess storescp;
        TestSupport::PeerProcess link;
        ASSERT_NO_FATAL_FAILURE(startDestination(destination, folder, &storescp, &link));
        auto movescu
            = startRequester(QStringLiteral("movescu"), storePort, { QStringLiteral("-aem"), destination.title });
        if (answersInTime)
            waitForFiles(folder, 10, *movescu);
        else if (server.waitForOutput(QStringLiteral(" C-Move: try to move to ") + destination.title))
            QThread::msleep(1000); // the first object has gone out and waits for its answer
        ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

        const ToolResult moved = TestSupport::finishTool(*movescu, 30000);
        const QStringList received = TestSupport::filesUnder(folder);
        ASSERT_NO_FATAL_FAILURE(expectFinalResponseMatching(moved, received, answersInTime));
        QSet<QString> notReceived;
        for (const TestSupport::SampleObject &object : qAsConst(objects))
            notReceived.insert(object.sopInstanceUid);
        for (const QString &file : received)
            notReceived.remove(sopInstanceOf(file));
        const QStringList failedUids = finalResponse(moved.output).failedUids;
        EXPECT_EQ(QSet<QString>(failedUids.begin(), failedUids.end()), notReceived);
        EXPECT_EQ(failedUids.size(), notReceived.size());
        if (!answersInTime) {
            EXPECT_TRUE(server.output().contains(QStringLiteral("via C-MOVE failed: the server is stopping")))
                << qPrintable(server.output().right(5000));
        }
    }
}

// getscu fetching the study, directly or over a slow link, when SIGTERM
// comes: the get ends with its final response after the object under way.
TEST_P(RetrieveStopTest, AGetInProgressEndsWithItsFinalResponse)
{
    ASSERT_NO_FATAL_FAILURE(archiveStudy());
    for (const int linkRate : { 0, 300000 }) {
        SCOPED_TRACE(linkRate);
        ASSERT_NO_FATAL_FAILURE(startAgainWhenStopped());
        const QString folder = dir.filePath(QStringLiteral("got-%1").arg(linkRate));
        ASSERT_TRUE(QDir().mkpath(folder));
        TestSupport::PeerProcess link;
        int port = storePort;
        if (linkRate > 0) {
            port = TestSupport::freePort();
            ASSERT_NO_FATAL_FAILURE(startSlowLink(&link, port, storePort, linkRate));
        }
        auto getscu = startRequester(QStringLiteral("getscu"), port, { QStringLiteral("-od"), folder });
        waitForFiles(folder, 10, *getscu);
        ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

        const ToolResult got = TestSupport::finishTool(*getscu, 30000);
        ASSERT_NO_FATAL_FAILURE(expectFinalResponseMatching(got, TestSupport::filesUnder(folder), true));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RetrieveStopTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
