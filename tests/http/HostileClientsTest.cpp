// The server binary against greedy and slow clients: bodies of refused
// clients never held, large bodies kept out of memory, per-address caps on
// both HTTP ports and the DICOM listener, request heads and association
// requests that never come. Other loopback addresses play other clients:
// 127.0.0.1 is a registered workstation, 127.0.0.2 an unknown one, 127.0.0.3
// a registered one that holds its connections in hostile ways.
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
#include <QSet>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <QtEndian>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Connections the server holds open from the address on the port: its own
// ends (the port is their local one) in ESTABLISHED or CLOSE-WAIT, as
// /proc/net/tcp lists them, once accepted (those still in the listen queue
// have no inode). -1 when it cannot be read.
int serverConnectionsFrom(int port, const char *address)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // Addresses are printed as the word the network-order bytes make here.
    const quint32 ip = QHostAddress(QString::fromLatin1(address)).toIPv4Address();
    const QByteArray remote = QByteArray::number(qbswap(ip), 16).rightJustified(8, '0').toUpper();
    const QByteArray local = ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    QSet<QByteArray> inodes; // a table read while connections come and go may list one twice
    table.readLine(); // the heading
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1].endsWith(local) && fields[2].startsWith(remote + ':')
            && (fields[3] == "01" || fields[3] == "08") && fields.size() > 9 && fields[9] != "0")
            inodes.insert(fields[9]);
    }
    return inodes.size();
}

// A blocking TCP connection from the local address to the port; -1 on failure.
int rawConnectFrom(const char *from, int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(quint16(port));
    if (socket < 0 || ::inet_pton(AF_INET, from, &local.sin_addr) != 1
        || ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1
        || ::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0
        || ::connect(socket, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        if (socket >= 0)
            ::close(socket);
        return -1;
    }
    return socket;
}

// Closes with a reset, as a client gone for good does.
void resetConnection(int socket)
{
    const linger abortive { 1, 0 };
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    ::close(socket);
}

// Writes what the kernel takes at once; the bytes written.
qint64 sendWhatFits(int socket, const QByteArray &bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(socket, bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += count;
    }
    return sent;
}

// Everything the server sends until it closes (ended true) or the time runs out.
QByteArray readUntilClosed(int socket, int timeoutMs, bool *ended)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray received;
    *ended = false;
    char buffer[65536];
    while (clock.elapsed() < timeoutMs) {
        pollfd entry { socket, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const ssize_t count = ::recv(socket, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            *ended = true;
            break;
        }
        received.append(buffer, int(count));
    }
    return received;
}

// Whether the bytes hold one whole answer: a head and the body its
// Content-Length or its chunked framing announces.
bool wholeAnswer(const QByteArray &received)
{
    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QString head = QString::fromLatin1(received.left(headEnd));
    const QRegularExpressionMatch length =
        QRegularExpression(QStringLiteral("(?im)^content-length:\\s*(\\d+)")).match(head);
    if (length.hasMatch())
        return received.size() == headEnd + 4 + length.captured(1).toLongLong();
    return head.contains(QRegularExpression(QStringLiteral("(?im)^transfer-encoding:\\s*chunked")))
        && received.endsWith("\r\n0\r\n\r\n");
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
        // A client that holds its connections in hostile ways, known on both
        // kinds of port.
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("HOSTILE"), 15, 1, QStringLiteral("127.0.0.3")));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("HOSTILEWEB"), 7, 2, QStringLiteral("127.0.0.3")));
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
        while (!curl->waitForFinished(50))
            peak = std::max(peak, processMemoryBytes(server.processId(), figure));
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

    // Stores one object of 32 MiB (almost all zeros) in a study of its own
    // with storescu; false when it could not be made or stored.
    bool storeLargeObject(const QString &study, const QString &sop)
    {
        const QString generated = dir.filePath(sop + QStringLiteral(".dcm"));
        const ProcessResult made = runTool(QStringLiteral("/usr/bin/python3"),
                                           { sourceDir() + "/tests/dicomweb/large_object.py", generated, study,
                                             study + ".1", sop, "16" });
        const ProcessResult stored = runTool(QStringLiteral("storescu"), { "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1",
                                                                           QString::number(storePort), generated });
        EXPECT_TRUE(made.succeeded() && stored.succeeded()) << qPrintable(made.output + stored.output);
        return made.succeeded() && stored.succeeded();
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
    for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
        QThread::msleep(300);
        status = echo();
    }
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
    ASSERT_TRUE(storeLargeObject(study, sop));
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

namespace {

// Connections of one client address held open in some hostile way: raw
// sockets, or those of a DICOM client process. Released (reset: the client
// is gone for good) when it goes.
struct HeldConnections
{
    std::vector<int> sockets;
    std::unique_ptr<QProcess> process;
    QString report; // what the DICOM client printed
    bool readsSlowly = false;

    ~HeldConnections() { release(); }
    // A slow reader takes a little of what came.
    void readALittle()
    {
        char buffer[16384];
        for (const int socket : sockets) {
            if (readsSlowly)
                ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        }
    }
    void release()
    {
        for (const int socket : sockets)
            resetConnection(socket);
        sockets.clear();
        if (process) {
            process->closeWriteChannel();
            finishTool(*process, 30000);
            process.reset();
        }
    }
};

const char *const kHostile = "127.0.0.3"; // known to the server (SetUp)

QByteArray studyRequest(const QString &study)
{
    return "GET /studies/" + study.toLatin1()
        + " HTTP/1.1\r\nHost: x\r\nAccept: multipart/related; type=\"application/dicom\"\r\n\r\n";
}

} // namespace

// One address that opens more connections than its cap and leaves them
// half-closed, unread or read slowly while the server is still answering:
// the server never holds more than the cap of them, another address is
// served meanwhile, and the first address again once its connections have
// truly ended (reset).
TEST_P(HostileClientsTest, HalfClosedOrUnreadConnectionsHoldNoMoreThanTheCap)
{
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.78.1");
    ASSERT_TRUE(storeLargeObject(study, study + QStringLiteral(".1.1")));
    const auto rawConnections = [](int port, int count, const QByteArray &request, const QByteArray &after,
                                   bool shutDown, HeldConnections &held) {
        for (int i = 0; i < count; ++i) {
            const int socket = rawConnectFrom(kHostile, port);
            ASSERT_GE(socket, 0);
            held.sockets.push_back(socket);
            sendWhatFits(socket, request);
            sendWhatFits(socket, after);
            if (shutDown)
                ::shutdown(socket, SHUT_WR);
        }
    };
    struct Case
    {
        const char *name;
        int port;
        int cap;
        std::function<void(HeldConnections &, int count)> hold;
        // A client of another address, with real tools: true when served.
        std::function<bool()> otherAddressServed;
        // A client of the hostile address: true when served.
        std::function<bool()> hostileAddressServed;
    };
    const auto curlServed = [this](const char *from, int port, const QString &path) {
        const CurlAnswer answer = runCurl({ "--interface", QString::fromLatin1(from),
                                            QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path) },
                                          dir.filePath("answer.bin"));
        return answer.status != 0;
    };
    const QString studies = QStringLiteral("/studies/") + study + QStringLiteral("/metadata");
    const QList<Case> cases = {
        { "DICOM: a C-GET of a large study, then the sending side shut down, nothing read", storePort, 2,
          [&](HeldConnections &held, int count) {
              held.process = startTool(QStringLiteral("/usr/bin/python3"),
                                       { sourceDir() + "/tests/support/half_closing_dicom.py", "127.0.0.1",
                                         QString::number(storePort), QString::fromLatin1(kHostile), "HOSTILE",
                                         "PACS_TEST", study, QString::number(count) });
              ASSERT_TRUE(held.process->waitForReadyRead(60000));
              held.report = QString::fromLatin1(held.process->readLine()).trimmed();
          },
          [&] {
              // getscu from another address takes the whole study meanwhile.
              const QString received = dir.filePath(QStringLiteral("received"));
              QDir(received).removeRecursively();
              QDir().mkpath(received);
              const ProcessResult got = runTool(QStringLiteral("getscu"),
                                                { "-aet", "STORESCU", "-aec", "PACS_TEST", "-S", "-k",
                                                  "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + study,
                                                  "-od", received, "127.0.0.1", QString::number(storePort) });
              return got.succeeded() && QDir(received).entryList(QDir::Files).size() == 1 && echo() == 0;
          },
          [&] {
              const ProcessResult echoed = runTool(QStringLiteral("/usr/bin/python3"),
                                                   { sourceDir() + "/tests/support/half_closing_dicom.py", "--echo",
                                                     "127.0.0.1", QString::number(storePort),
                                                     QString::fromLatin1(kHostile), "HOSTILE", "PACS_TEST" });
              return echoed.output.contains(QStringLiteral("accepted=1"));
          } },
        { "DICOMweb: a long answer with unread input behind it (4.5 MiB), then the sending "
          "side shut down",
          wadoPort, 4,
          [&](HeldConnections &held, int count) {
              rawConnections(wadoPort, count, studyRequest(study), QByteArray(9 * 512 * 1024, 'x'), true, held);
          },
          [&] { return curlServed("127.0.0.1", wadoPort, studies); },
          [&] { return curlServed(kHostile, wadoPort, studies); } },
        { "DICOMweb: requests pipelined and read slowly", wadoPort, 4,
          [&](HeldConnections &held, int count) {
              QByteArray pipelined;
              for (int i = 0; i < 20; ++i)
                  pipelined += studyRequest(study);
              rawConnections(wadoPort, count, pipelined, {}, false, held);
              held.readsSlowly = true;
          },
          [&] { return curlServed("127.0.0.1", wadoPort, studies); },
          [&] { return curlServed(kHostile, wadoPort, studies); } },
        { "administration: many requests pipelined, then the sending side shut down, nothing read", adminPort, 4,
          [&](HeldConnections &held, int count) {
              QByteArray pipelined;
              for (int i = 0; i < 20000; ++i)
                  pipelined += "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
              rawConnections(adminPort, count, pipelined, {}, true, held);
          },
          [&] { return curlServed("127.0.0.1", adminPort, QStringLiteral("/robots.txt")); },
          [&] { return curlServed(kHostile, adminPort, QStringLiteral("/robots.txt")); } },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        HeldConnections held;
        item.hold(held, item.cap + 3);
        if (held.process)
            EXPECT_EQ(held.report, QStringLiteral("accepted=2 rejected=3 closed=0")) << qPrintable(server.output().right(6000));
        // Those over the cap are closed on arrival; from then on the count
        // never goes over the cap.
        QElapsedTimer clock;
        clock.start();
        while (serverConnectionsFrom(item.port, kHostile) > item.cap && clock.elapsed() < 10000)
            QThread::msleep(20);
        int most = 0;
        clock.restart();
        while (clock.elapsed() < 1500) {
            held.readALittle();
            most = std::max(most, serverConnectionsFrom(item.port, kHostile));
            QThread::msleep(20);
        }
        EXPECT_LE(most, item.cap) << qPrintable(server.output().right(3000));
        EXPECT_GE(most, 1) << "the server still answers them";
        EXPECT_TRUE(item.otherAddressServed()) << qPrintable(server.output().right(3000));

        // Gone for good (reset): the address is served again.
        held.release();
        clock.restart();
        bool served = false;
        while (!served && clock.elapsed() < 20000) {
            served = item.hostileAddressServed();
            if (!served)
                QThread::msleep(200);
        }
        EXPECT_TRUE(served) << qPrintable(server.output().right(3000));
        clock.restart();
        while (serverConnectionsFrom(item.port, kHostile) > 0 && clock.elapsed() < 20000)
            QThread::msleep(50);
        EXPECT_EQ(serverConnectionsFrom(item.port, kHostile), 0);
    }
}

// A client that sends its request whole and then shuts its sending side down
// (`printf ... | nc -N`, scripted clients) gets its whole answer every time,
// and then the server closes; one that shuts down without a request is
// closed at once.
TEST_P(HostileClientsTest, HalfCloseAfterARequestGetsTheWholeAnswer)
{
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.79.1");
    const QString sop = study + QStringLiteral(".1.1");
    const QString object = dir.filePath(QStringLiteral("stow.dcm"));
    ASSERT_TRUE(runTool(QStringLiteral("/usr/bin/python3"),
                        { sourceDir() + "/tests/dicomweb/large_object.py", object, study, study + ".1", sop, "1" })
                    .succeeded());
    QFile objectFile(object);
    ASSERT_TRUE(objectFile.open(QIODevice::ReadOnly));
    const QByteArray stowBody = "--B\r\nContent-Type: application/dicom\r\n\r\n" + objectFile.readAll() + "\r\n--B--\r\n";
    const QByteArray stow = "POST /studies HTTP/1.1\r\nHost: x\r\nAccept: application/dicom+json\r\n"
                            "Content-Type: multipart/related; type=\"application/dicom\"; boundary=B\r\n"
                            "Content-Length: "
        + QByteArray::number(stowBody.size()) + "\r\n\r\n" + stowBody;
    struct Case
    {
        const char *name;
        int port;
        QByteArray request;
        int runs;
        QByteArray status; // of the answer; empty: none, closed at once
    };
    const QList<Case> cases = {
        { "DICOMweb search, Connection: close", wadoPort,
          "GET /studies HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 50, "HTTP/1.1 20" },
        { "DICOMweb search, kept alive", wadoPort, "GET /studies HTTP/1.1\r\nHost: x\r\n\r\n", 50, "HTTP/1.1 20" },
        { "administration file, Connection: close", adminPort,
          "GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 50, "HTTP/1.1 200" },
        { "STOW-RS", wadoPort, stow, 3, "HTTP/1.1 200" },
        { "nothing sent (administration)", adminPort, {}, 5, {} },
        { "nothing sent (DICOMweb)", wadoPort, {}, 5, {} },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        int answered = 0;
        for (int run = 0; run < item.runs; ++run) {
            const int socket = rawConnectFrom("127.0.0.1", item.port);
            ASSERT_GE(socket, 0);
            QElapsedTimer clock;
            clock.start();
            ASSERT_EQ(::send(socket, item.request.constData(), size_t(item.request.size()), MSG_NOSIGNAL),
                      item.request.size());
            ::shutdown(socket, SHUT_WR);
            bool ended = false;
            const QByteArray received = readUntilClosed(socket, 30000, &ended);
            ::close(socket);
            EXPECT_TRUE(ended) << run;
            if (item.status.isEmpty()) {
                EXPECT_TRUE(received.isEmpty()) << run;
                EXPECT_LT(clock.elapsed(), 5000) << run; // well before any time-out of the server
                continue;
            }
            if (received.startsWith(item.status) && wholeAnswer(received))
                ++answered;
            else
                ADD_FAILURE() << run << ": " << received.left(300).constData();
        }
        if (!item.status.isEmpty())
            EXPECT_EQ(answered, item.runs);
    }
    // The object sent that way is kept, and its sender was told so.
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sop))
                && query.next());
    EXPECT_EQ(query.value(0).toInt(), 1);

    // DICOM: an association request never sent, the sending side shut down:
    // closed at once.
    const int silent = rawConnectFrom("127.0.0.1", storePort);
    ASSERT_GE(silent, 0);
    QElapsedTimer clock;
    clock.start();
    ::shutdown(silent, SHUT_WR);
    bool ended = false;
    EXPECT_TRUE(readUntilClosed(silent, 10000, &ended).isEmpty());
    ::close(silent);
    EXPECT_TRUE(ended);
    EXPECT_LT(clock.elapsed(), 3000);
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
