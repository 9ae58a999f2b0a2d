// The server binary against greedy and slow clients: bodies of refused
// clients never held, large bodies kept out of memory, per-address caps on
// both HTTP ports and the DICOM listener, request heads and association
// requests that never come. Other loopback addresses play other clients:
// 127.0.0.1 is a registered workstation, 127.0.0.2 an unknown one.
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

// A connected socket from the given local address, or null.
std::unique_ptr<QTcpSocket> connectFrom(const char *from, int port)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(QString::fromLatin1(from))))
        return nullptr;
    socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket->waitForConnected(10000) ? std::move(socket) : nullptr;
}

// Whether the peer closed the socket within the time.
bool closedWithin(QTcpSocket &socket, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        socket.waitForReadyRead(100);
        socket.readAll();
    }
    return socket.state() == QAbstractSocket::UnconnectedState;
}

// One whole answer of known length read from the socket (head and body);
// what came when the time ran out.
QByteArray readAnswer(QTcpSocket &socket, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray received;
    while (clock.elapsed() < timeoutMs) {
        const int headEnd = received.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const QRegularExpression length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
            const int bodySize = length.match(QString::fromLatin1(received.left(headEnd))).captured(1).toInt();
            if (received.size() >= headEnd + 4 + bodySize)
                break;
        }
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += socket.readAll();
    }
    return received;
}

class HostileClientsTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageAndStorescu(dir.filePath("storage"), 1000000));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2));
        // A peer that takes connections (the kernel does, from its backlog) and never answers.
        ASSERT_TRUE(silentPeer.listen(QHostAddress::LocalHost));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("SILENT"), 0, 1, QStringLiteral("127.0.0.1"), silentPeer.serverPort()));
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec("SELECT ID FROM AE_TITLES WHERE AE_TITLE = 'SILENT'") && query.next());
        silentId = query.value(0).toInt();
        QString ini = serverConfiguration(dir.path(), database->configurationSection());
        ini.replace(QStringLiteral("[http_server]\n"), QStringLiteral("[http_server]\nmax_connections_per_address=4\n"));
        ini.replace(QStringLiteral("[dicom]\n"), QStringLiteral("[dicom]\nmax_associations_per_address=2\n"));
        adminPort = configuredNumber(ini, "http_server/port");
        wadoPort = configuredNumber(ini, "study_web_service\\port");
        storePort = configuredNumber(ini, "store_service\\unsecure\\port");
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        ASSERT_TRUE(waitUntilListening(wadoPort) && waitUntilListening(storePort) && waitUntilListening(adminPort))
            << qPrintable(server.output());
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate(30000);
    }

    // A sparse file of the size, for curl to upload.
    QString sparseFile(qint64 size)
    {
        const QString path = dir.filePath(QStringLiteral("body-%1.bin").arg(size));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size));
        return path;
    }

    // Runs curl while sampling the server's memory figure; the largest growth.
    qint64 peakGrowthWhile(const QStringList &curlArguments, const QByteArray &figure, CurlAnswer *answer)
    {
        const qint64 before = processMemoryBytes(server.processId(), figure);
        const QString bodyPath = dir.filePath("answer.bin");
        auto curl = startTool(QStringLiteral("curl"),
                              QStringList { "-sS", "-o", bodyPath, "-w", "%{http_code}" } + curlArguments);
        qint64 peak = before;
        // Sampled until curl ends (its process object learns of that from
        // the events the wait processes).
        waitUntil(
            [&] {
                peak = std::max(peak, processMemoryBytes(server.processId(), figure));
                return curl->state() == QProcess::NotRunning;
            },
            300000, 50);
        // The status is the last thing curl writes (-w); anything before it explains a failure.
        answer->head = QString::fromLocal8Bit(curl->readAll());
        answer->status = answer->head.right(3).toInt();
        QFile body(bodyPath);
        if (body.open(QIODevice::ReadOnly))
            answer->body = body.readAll();
        return peak - before;
    }

    int echo()
    {
        return runTool("echoscu", { "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1", QString::number(storePort) },
                       60000)
            .exitCode;
    }

    // A session cookie of the administration API, or empty.
    QString login(const QString &from = QStringLiteral("127.0.0.1"))
    {
        const CurlAnswer answer = runCurl({ "--interface", from, "-X", "POST", QStringLiteral("http://127.0.0.1:%1/v2/login?login=admin&password=admin").arg(adminPort) },
                                          dir.filePath("login.txt"));
        const QString cookie = answer.header("set-cookie").section(QLatin1Char(';'), 0, 0);
        return cookie.startsWith(QLatin1String("sid=")) ? cookie : QString();
    }

    QTemporaryDir dir;
    QTcpServer silentPeer;
    int silentId = 0;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    int adminPort = 0;
    int wadoPort = 0;
    int storePort = 0;
};

} // namespace

TEST_P(HostileClientsTest, UnknownClientsBodyIsRefusedAtTheHead)
{
    const QString body = sparseFile(1024LL * 1024 * 1024);
    CurlAnswer answer;
    QElapsedTimer clock;
    clock.start();
    // No "Expect: 100-continue": the client sends the whole body at once.
    const qint64 growth = peakGrowthWhile({ "--interface", "127.0.0.2", "-H", "Expect:", "-H",
                                            "Content-Type: application/dicom", "-X", "POST", "-T", body,
                                            QStringLiteral("http://127.0.0.1:%1/studies").arg(wadoPort) },
                                          "VmRSS", &answer);
    EXPECT_EQ(answer.status, 401) << qPrintable(answer.head) << qPrintable(server.output().right(2000));
    if (!sanitizerHoldsFreedMemory()) {
        EXPECT_LT(growth, 32LL * 1024 * 1024);
    }
    EXPECT_TRUE(QDir(dir.filePath("tmp")).isEmpty());

    // A client that sends its whole body whatever the answer: it is read and dropped.
    auto greedy = connectFrom("127.0.0.2", wadoPort);
    ASSERT_TRUE(greedy);
    const qint64 before = processMemoryBytes(server.processId(), "VmRSS");
    qint64 peak = before;
    greedy->write("POST /studies HTTP/1.1\r\nHost: x\r\nContent-Type: application/dicom\r\nContent-Length: 1073741824\r\n\r\n");
    const QByteArray mebibyte(1024 * 1024, 'x');
    QByteArray received;
    for (int i = 0; i < 1024 && greedy->state() == QAbstractSocket::ConnectedState; ++i) {
        greedy->write(mebibyte);
        while (greedy->bytesToWrite() > 4 * 1024 * 1024 && greedy->waitForBytesWritten(10000)) {
        }
        received += greedy->readAll();
        if (i % 64 == 0)
            peak = std::max(peak, processMemoryBytes(server.processId(), "VmRSS"));
    }
    greedy->waitForBytesWritten(10000);
    while (!received.contains("\r\n\r\n") && greedy->waitForReadyRead(10000))
        received += greedy->readAll();
    EXPECT_TRUE(received.startsWith("HTTP/1.1 401")) << received.left(200).constData();
    if (!sanitizerHoldsFreedMemory()) {
        EXPECT_LT(peak - before, 32LL * 1024 * 1024);
    }
    EXPECT_EQ(greedy->state(), QAbstractSocket::ConnectedState); // the framing held: the connection goes on
}

TEST_P(HostileClientsTest, LargeStowBodyWaitsOnDiskNotInMemory)
{
    // One part of 200 MiB that is no DICOM: walked from the spool file.
    const qint64 partSize = 200LL * 1024 * 1024;
    const QString path = dir.filePath("stow.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("--B\r\nContent-Type: application/dicom\r\n\r\n");
        ASSERT_TRUE(file.resize(file.size() + partSize));
        file.seek(file.size());
        file.write("\r\n--B--\r\n");
    }
    CurlAnswer answer;
    const qint64 growth = peakGrowthWhile(
        { "-H", "Expect:", "-H", "Content-Type: multipart/related; type=\"application/dicom\"; boundary=B",
          "-H", "Accept: application/dicom+json", "--data-binary", "@" + path,
          QStringLiteral("http://127.0.0.1:%1/studies").arg(wadoPort) },
        "RssAnon", &answer);
    EXPECT_EQ(answer.status, 409) << answer.body.constData(); // the one part failed
    if (!sanitizerHoldsFreedMemory()) {
        EXPECT_LT(growth, 32LL * 1024 * 1024);
    }
    // The spooled body went with its request.
    QThread::msleep(500);
    EXPECT_TRUE(QDir(dir.filePath("tmp")).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}

TEST_P(HostileClientsTest, PerAddressCapsLetAnotherAddressIn)
{
    for (const int port : { adminPort, wadoPort }) {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(connectFrom("127.0.0.1", port));
            ASSERT_TRUE(held.back()) << port;
            // An answer: the server took the connection in (kept alive).
            held.back()->write("GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(held.back()->waitForReadyRead(10000)) << port << qPrintable(server.output().right(3000));
            held.back()->readAll();
        }
        auto over = connectFrom("127.0.0.1", port);
        ASSERT_TRUE(over);
        EXPECT_TRUE(closedWithin(*over, 10000)) << port << qPrintable(server.output().right(3000));
        const CurlAnswer other = runCurl({ "--interface", "127.0.0.2", QStringLiteral("http://127.0.0.1:%1/robots.txt").arg(port) },
                                         dir.filePath("robots.txt"));
        EXPECT_NE(other.status, 0) << port; // answered (by the front-end, or 401 on DICOMweb)
        for (const auto &socket : held)
            EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState) << port;
    }

    // DICOM: two silent connections take 127.0.0.1's share; another address
    // still gets in, and 127.0.0.1 again once they are gone.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 2; ++i)
        silent.push_back(connectFrom("127.0.0.1", storePort));
    QThread::msleep(300);
    EXPECT_NE(echo(), 0);
    EXPECT_TRUE(server.waitForOutput("associations of 127.0.0.1 are open (dicom/max_associations_per_address)", 10000));
    std::vector<std::unique_ptr<QTcpSocket>> others;
    for (int i = 0; i < 2; ++i)
        others.push_back(connectFrom("127.0.0.2", storePort));
    silent.clear();
    // Their slots are given back once the server has seen them close (later
    // on a loaded machine).
    int status = -1;
    waitUntil(
        [&] {
            status = echo();
            return status == 0;
        },
        30000, 300);
    EXPECT_EQ(status, 0) << qPrintable(server.output().right(3000));
}

TEST_P(HostileClientsTest, SlowHeadsAndSilentAssociationsAreDroppedInTime)
{
    auto slow = connectFrom("127.0.0.1", adminPort);
    ASSERT_TRUE(slow);
    auto silent = connectFrom("127.0.0.1", storePort);
    ASSERT_TRUE(silent);
    QElapsedTimer clock;
    clock.start();
    const QByteArray head = "GET /robots.txt HTTP/1.1\r\nX-Slow: " + QByteArray(100, 'a');
    int sent = 0;
    // One byte a second: each byte is progress, but the head never ends.
    while (slow->state() == QAbstractSocket::ConnectedState && sent < head.size() && clock.elapsed() < 30000) {
        slow->write(head.constData() + sent++, 1);
        slow->waitForBytesWritten(1000);
        if (!slow->waitForDisconnected(1000))
            slow->readAll();
    }
    EXPECT_EQ(slow->state(), QAbstractSocket::UnconnectedState);
    EXPECT_LT(clock.elapsed(), 15000);
    // The association request that never came: dropped after a few seconds.
    EXPECT_TRUE(closedWithin(*silent, 1000));
    EXPECT_EQ(echo(), 0);
}

TEST_P(HostileClientsTest, EchoToASilentPeerDelaysNoOtherRequest)
{
    const QString cookie = login();
    ASSERT_FALSE(cookie.isEmpty());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(adminPort);
    QElapsedTimer echoClock;
    echoClock.start();
    auto echo = startTool(QStringLiteral("curl"), { "-s", "-X", "POST", "-H", "Cookie: " + cookie,
                                                    QStringLiteral("%1/v2/aetitles/%2/echo?timeout=20").arg(base).arg(silentId) });
    QThread::msleep(300);
    // Every worker thread of the server gets one of them, the echo's too.
    for (int i = 0; i < 16; ++i) {
        QElapsedTimer clock;
        clock.start();
        const CurlAnswer about = runCurl({ "-H", "Cookie: " + cookie, base + "/v2/about" }, dir.filePath("about.json"));
        EXPECT_EQ(about.status, 200) << i;
        EXPECT_LT(clock.elapsed(), 2000) << i;
    }
    EXPECT_LT(echoClock.elapsed(), 19000); // all of them while the echo still waited
    const ProcessResult echoed = finishTool(*echo, 60000);
    EXPECT_TRUE(echoed.output.contains(QRegularExpression(QStringLiteral("\"success\"\\s*:\\s*false"))))
        << qPrintable(echoed.output);
}

TEST_P(HostileClientsTest, LargeZipDownloadDelaysNoOtherRequest)
{
    // One stored object of 32 MiB, almost all zeros, and 63 more rows of its
    // series whose files are hard links to it: 2 GiB to deflate (seconds of
    // work) for 32 MiB on disk.
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.77.1");
    const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.77.1.1.1");
    const QString generated = dir.filePath("large.dcm");
    ASSERT_TRUE(runTool(QStringLiteral("/usr/bin/python3"), { sourceDir() + "/tests/dicomweb/large_object.py", generated, study,
                                                     study + ".1", sop, "16" })
                    .succeeded());
    const ProcessResult stored = runTool(QStringLiteral("storescu"), { "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1",
                                                                       QString::number(storePort), generated });
    ASSERT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    QStringList files;
    for (QDirIterator it(dir.filePath("storage"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files.append(it.next());
    ASSERT_EQ(files.size(), 1);
    const QString folder = QFileInfo(files.first()).path();
    QSqlQuery query(database->connection());
    for (int i = 2; i <= 64; ++i) {
        const QString copy = QStringLiteral("%1.%2").arg(sop.chopped(2)).arg(i);
        ASSERT_EQ(::link(QFile::encodeName(files.first()).constData(),
                         QFile::encodeName(folder + QStringLiteral("/OT.") + copy).constData()),
                  0);
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                                              "TRANSFER_SYNTAX_UID, STORAGE_DEVICE_ID) SELECT SERIES_ID, '%1', SOP_CLASS_UID, "
                                              "TRANSFER_SYNTAX_UID, STORAGE_DEVICE_ID FROM DICOM_OBJECTS "
                                              "WHERE SOP_INSTANCE_UID = '%2'")
                                   .arg(copy, sop)))
            << qPrintable(query.lastError().text());
    }
    // Sixteen kept-alive connections of eight other clients, each signed
    // in: consecutive connections go to consecutive worker threads, so one
    // of them at least shares its worker with the download.
    std::vector<std::pair<std::unique_ptr<QTcpSocket>, QString>> others;
    for (int i = 0; i < 8; ++i) {
        const QString address = QStringLiteral("127.0.0.%1").arg(10 + i);
        const QString otherCookie = login(address);
        ASSERT_FALSE(otherCookie.isEmpty()) << qPrintable(address);
        for (int j = 0; j < 2; ++j)
            others.emplace_back(nullptr, otherCookie);
    }
    const QString cookie = login();
    ASSERT_FALSE(cookie.isEmpty());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(adminPort);
    const QString zipPath = dir.filePath("study.zip");
    // A client that reads slowly.
    auto download = startTool(QStringLiteral("curl"), { "-s", "-o", zipPath, "-w", "%{http_code}", "--limit-rate", "1m",
                                                        "-H", "Cookie: " + cookie, "-H", "Accept: application/zip",
                                                        base + "/v2/studies/" + study });
    QThread::msleep(300);
    for (size_t i = 0; i < others.size(); ++i) {
        others[i].first = connectFrom(qPrintable(QStringLiteral("127.0.0.%1").arg(10 + i / 2)), adminPort);
        ASSERT_TRUE(others[i].first);
    }
    // Requests one after the other while the archive is on its way; with
    // the archive made on the worker thread, the one sharing it stalls for
    // a second at a time.
    int rounds = 0;
    qint64 slowest = 0;
    QElapsedTimer downloadClock;
    downloadClock.start();
    while (download->state() != QProcess::NotRunning && downloadClock.elapsed() < 60000) {
        for (auto &other : others) {
            QElapsedTimer clock;
            clock.start();
            other.first->write("GET /v2/about HTTP/1.1\r\nHost: x\r\nCookie: " + other.second.toLatin1() + "\r\n\r\n");
            const QByteArray answer = readAnswer(*other.first, 30000);
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).constData();
            slowest = std::max(slowest, clock.elapsed());
        }
        ++rounds;
        download->waitForFinished(20);
    }
    EXPECT_GE(rounds, 3);
    EXPECT_LT(slowest, 500) << rounds << " rounds";
    const ProcessResult downloaded = finishTool(*download, 300000);
    EXPECT_EQ(downloaded.output, QStringLiteral("200"));
    // Every entry holds the bytes of the stored file of its name.
    const QString script = QStringLiteral(
        "import os, sys, zipfile\n"
        "folder = sys.argv[2]\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert sorted(z.namelist()) == sorted(os.listdir(folder)), z.namelist()\n"
        "stored = {}\n"
        "for name in z.namelist():\n"
        "    path = os.path.join(folder, name)\n"
        "    inode = os.stat(path).st_ino\n"
        "    if inode not in stored:\n"
        "        stored[inode] = open(path, 'rb').read()\n"
        "    assert z.read(name) == stored[inode], name\n"
        "print(len(z.namelist()))\n");
    const ProcessResult check = runTool(QStringLiteral("/usr/bin/python3"), { "-c", script, zipPath, folder }, 300000);
    EXPECT_TRUE(check.succeeded()) << qPrintable(check.output);
    EXPECT_EQ(check.output.trimmed(), QStringLiteral("64"));
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileClientsTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

namespace {

// Requests sent as fast as the server answers them, for a while: on a few
// kept-alive connections, many in one write, or each on a connection of its
// own. Answers of the expected status are counted.
struct Flood
{
    int answers = 0;
    int expected = 0;
    qint64 elapsedMs = 0;
};

int countOf(const QByteArray &stream, const QByteArray &part)
{
    int count = 0;
    for (int at = stream.indexOf(part); at >= 0; at = stream.indexOf(part, at + part.size()))
        ++count;
    return count;
}

Flood flood(int port, const QByteArray &request, int status, int seconds, bool connectionPerRequest)
{
    const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(status) + ' ';
    Flood result;
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QTcpSocket> kept;
    while (clock.elapsed() < seconds * 1000) {
        const int batch = connectionPerRequest ? 1 : 128;
        if (!kept || kept->state() != QAbstractSocket::ConnectedState)
            kept = connectFrom("127.0.0.1", port);
        if (!kept)
            break;
        QByteArray requests;
        for (int i = 0; i < batch; ++i)
            requests += request;
        if (connectionPerRequest)
            requests.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n");
        kept->write(requests);
        QByteArray received;
        while (countOf(received, "HTTP/1.1 ") < batch && kept->waitForReadyRead(5000))
            received += kept->readAll();
        received += kept->readAll();
        result.answers += countOf(received, "HTTP/1.1 ");
        result.expected += countOf(received, statusLine);
        if (connectionPerRequest)
            kept.reset();
    }
    result.elapsedMs = clock.elapsed();
    return result;
}

// The server binary at the tests' level (DEBUG) with no DICOMweb client
// registered: 127.0.0.1 is unknown there.
class RefusalFloodTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(QStringLiteral("QPSQL"));
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        const QString ini = serverConfiguration(dir.path(), database->configurationSection());
        adminPort = configuredNumber(ini, "http_server/port");
        wadoPort = configuredNumber(ini, "study_web_service\\port");
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        ASSERT_TRUE(waitUntilListening(wadoPort) && waitUntilListening(adminPort)) << qPrintable(server.output());
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate(30000);
    }

    QByteArray logText() const { return logFilesText(dir.filePath("logs")); }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    int adminPort = 0;
    int wadoPort = 0;
};

} // namespace

TEST_F(RefusalFloodTest, RefusalsOfOneAddressWriteLinesByTheTimeNotByTheRequest)
{
    // Five failed sign-ins lock the address: every later one is a 429.
    for (int i = 0; i < 5; ++i)
        runCurl({ "-X", "POST", QStringLiteral("http://127.0.0.1:%1/v2/login?login=admin&password=guess").arg(adminPort) },
                dir.filePath("login.txt"));
    struct Case
    {
        const char *name;
        int port;
        QByteArray request;
        int status;
        bool connectionPerRequest;
    };
    const QList<Case> cases = {
        { "unknown DICOMweb client", wadoPort, "GET /studies HTTP/1.1\r\nHost: x\r\n\r\n", 401, false },
        { "unknown DICOMweb client, a connection per request", wadoPort, "GET /studies HTTP/1.1\r\nHost: x\r\n\r\n", 401,
          true },
        { "sign-in while locked", adminPort,
          "POST /v2/login?login=admin&password=guess HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 429, false },
        { "administration request without a session", adminPort,
          "GET /v2/about HTTP/1.1\r\nHost: x\r\nCookie: sid=00000000-0000-0000-0000-000000000000\r\n\r\n", 401, false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const int linesBefore = countOf(logText(), "\n");
        const Flood result = flood(item.port, item.request, item.status, 6, item.connectionPerRequest);
        QThread::msleep(200); // the last lines reach the file
        const int lines = countOf(logText(), "\n") - linesBefore;
        // A few lines per address and kind of line every 5 s (the refusal,
        // the connection ends), however many requests came meanwhile.
        const int bound = 20 * int(result.elapsedMs / 5000 + 1);
        EXPECT_EQ(result.expected, result.answers);
        EXPECT_GT(result.answers, 4 * bound) << "too few requests to tell";
        EXPECT_LE(lines, bound) << result.answers << " requests";
    }
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("WadoRightsCheckerMiddleware: ")) << "a count of the refusals left out";
    EXPECT_TRUE(log.contains("LoginLockMiddleware: ")) << "a count of the refusals left out";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("checkSession: \\d+ more refusals from 127.0.0.1 not logged"))
                    .match(QString::fromUtf8(log))
                    .hasMatch());
    // The first refusals of each kind in full.
    EXPECT_TRUE(log.contains("WADO Connection from 127.0.0.1 can not find in accepted AETitle"));
    EXPECT_TRUE(log.contains("LoginLockMiddleware: POST /v2/login?login=admin&password=*** from 127.0.0.1 refused (429)"));
    EXPECT_TRUE(log.contains("checkSession: there no session for ip 127.0.0.1"));
}
