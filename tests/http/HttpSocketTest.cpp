// An Http::Server on its own thread, driven over real sockets.
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Http;
using HttpTest::Answer;
using HttpTest::ServerThread;

namespace {

const QByteArray HelloRequest = "GET /hello/ann HTTP/1.1\r\nHost: x\r\n\r\n";

// Short limits so that the time-out cases end quickly.
HttpTest::ServerOptions shortTimeouts()
{
    HttpTest::ServerOptions options;
    options.timeouts.idleMs = 1500;
    options.timeouts.stallMs = 500;
    return options;
}

HttpTest::ServerOptions withOptions(int maxConnections, const QStringList &trustedProxies = {},
                                    const QString &staticRoot = {})
{
    HttpTest::ServerOptions options;
    options.maxConnections = maxConnections;
    options.trustedProxies = trustedProxies;
    options.staticRoot = staticRoot;
    return options;
}

bool connectTo(QTcpSocket &socket, const ServerThread &server, const char *from = nullptr)
{
    if (from && !socket.bind(QHostAddress(QString::fromLatin1(from))))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    return socket.waitForConnected(10000);
}

// Everything the server sends until it closes (or is silent for 5 s).
QByteArray readUntilClosed(QTcpSocket &client)
{
    QByteArray received;
    while (client.waitForReadyRead(5000))
        received += client.readAll();
    return received + client.readAll();
}

} // namespace

TEST(HttpSocket, TwoRequestsInOneWrite)
{
    ServerThread server;
    ASSERT_TRUE(server.isListening());
    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, server));
    client.write("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none" + HelloRequest);
    const QList<Answer> answers = HttpTest::readAnswers(client, 2);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].body, "one");
    EXPECT_EQ(answers[1].body, "hello ann 127.0.0.1");
}

TEST(HttpSocket, ConnectionsGoToTheWorkersInTurn)
{
    ServerThread server;
    const int workers = server.workerThreadCount();
    for (int i = 0; i <= workers; ++i) {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write("GET /thread HTTP/1.1\r\n\r\n");
        const QList<Answer> answers = HttpTest::readAnswers(client, 1);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].body, "HTTP worker " + QByteArray::number(i % workers)) << i;
    }
}

TEST(HttpSocket, RequestSentByteByByte)
{
    ServerThread server;
    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, server));
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1); // one segment per byte
    const QByteArray request = "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nX-A: b\r\n\r\nbody";
    for (char byte : request) {
        client.write(&byte, 1);
        client.waitForBytesWritten(1000);
        QThread::usleep(200);
    }
    const QList<Answer> answers = HttpTest::readAnswers(client, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].body, "body");
}

TEST(HttpSocket, ForwardedClientOnlyBehindTrustedProxies)
{
    const QByteArray request = "GET /hello/ann HTTP/1.1\r\nX-Forwarded-For: 6.6.6.6, 10.0.0.5\r\n\r\n";
    for (const bool trusted : {false, true}) {
        ServerThread server(withOptions(1024, trusted ? QStringList{"127.0.0.1"} : QStringList()));
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(request);
        const QList<Answer> answers = HttpTest::readAnswers(client, 1);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].body, trusted ? "hello ann 10.0.0.5" : "hello ann 127.0.0.1");
    }
}

TEST(HttpSocket, GarbageAndUpgradeClose)
{
    struct Case
    {
        QByteArray bytes;
        int answers;
        const char *line;
    };
    const QList<Case> cases = {
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 tls hello\r\n\r\n", 0, "http_parser error"},
        {"GET /hello/a HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n" + HelloRequest, 1, "upgrade requested"},
    };
    for (const Case &item : cases) {
        HttpTest::MessageCapture capture;
        ServerThread server;
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(item.bytes);
        const QByteArray received = readUntilClosed(client);
        EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState) << item.line;
        EXPECT_EQ(HttpTest::splitAnswers(received).size(), item.answers) << item.line;
        EXPECT_TRUE(capture.contains(QString::fromLatin1(item.line)));
    }
}

TEST(HttpSocket, StalledHeadAndIdleConnectionsAreDropped)
{
    ServerThread server(shortTimeouts());
    QTcpSocket stalled;
    ASSERT_TRUE(connectTo(stalled, server));
    stalled.write("GET /hello/ann HTTP/1.1\r\nHost: x");
    EXPECT_TRUE(HttpTest::waitForClose(stalled));

    QTcpSocket idle;
    ASSERT_TRUE(connectTo(idle, server));
    idle.write(HelloRequest);
    EXPECT_EQ(HttpTest::readAnswers(idle, 1).size(), 1);
    EXPECT_TRUE(HttpTest::waitForClose(idle));
}

TEST(HttpSocket, HeadTricklingInIsDroppedAtItsDeadline)
{
    HttpTest::ServerOptions options;
    options.timeouts.headMs = 1000;
    ServerThread server(options);
    QTcpSocket slow;
    ASSERT_TRUE(connectTo(slow, server));
    slow.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QElapsedTimer clock;
    clock.start();
    // A byte every 100 ms: each byte is progress, but the head never ends.
    const QByteArray head = "GET /hello/ann HTTP/1.1\r\nX-Long: " + QByteArray(200, 'a');
    int sent = 0;
    while (slow.state() == QAbstractSocket::ConnectedState && sent < head.size() && clock.elapsed() < 10000) {
        slow.write(head.constData() + sent++, 1);
        slow.waitForBytesWritten(100);
        slow.waitForDisconnected(100);
    }
    EXPECT_EQ(slow.state(), QAbstractSocket::UnconnectedState);
    EXPECT_LT(clock.elapsed(), 3000);

    QTcpSocket other; // the deadline is per request: a prompt one is answered
    ASSERT_TRUE(connectTo(other, server));
    other.write(HelloRequest);
    EXPECT_EQ(HttpTest::readAnswers(other, 1).value(0).status(), 200);
}

TEST(HttpSocket, OversizedHeadsAndOtherVersionsAreAnsweredThenClosed)
{
    const QList<QPair<QByteArray, QByteArray>> cases = {
        {"GET /" + QByteArray(40 * 1024, 'u') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        {"GET /hello/a HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /hello/a HTTP/1.1\r\n" + QByteArray("X-Many: 0123456789abcdef\r\n").repeated(3000) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /hello/a HTTP/9.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /hello/a HTTP/1.2\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /" + QByteArray(30 * 1024, 'u') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    ServerThread server;
    for (const auto &item : cases) {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(item.first);
        const QList<Answer> answers = HttpTest::readAnswers(client, 1);
        ASSERT_EQ(answers.size(), 1) << item.second.constData();
        EXPECT_EQ(answers[0].statusLine, item.second);
        if (answers[0].status() != 404) {
            EXPECT_TRUE(HttpTest::waitForClose(client, 10000)) << item.second.constData();
        }
    }
}

// A request whose framing the parser refuses is told so before the close;
// a request answered before it on the connection keeps its answer.
TEST(HttpSocket, MalformedFramingIsAnswered400ThenClosed)
{
    const QByteArray post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const QByteArray chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const QList<QPair<QByteArray, QList<int>>> cases = {
        {post + "Content-Length: 12x\r\n\r\n0123456789ab", {400}},
        {post + "Content-Length: -1\r\n\r\n", {400}},
        {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {400}},
        {post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", {400}},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", {400}},
        {chunked + "zz\r\nabcd\r\n0\r\n\r\n", {400}},
        {chunked + "4\r\nabcd\r\n-1\r\n", {400}},
        {chunked + "ffffffffffffffffff\r\n", {400}},
        {HelloRequest + post + "Content-Length: x\r\n\r\n", {200, 400}},
    };
    ServerThread server;
    for (const auto &item : cases) {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(item.first);
        const QByteArray received = readUntilClosed(client);
        EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState) << item.first.constData();
        const QList<Answer> answers = HttpTest::splitAnswers(received);
        QList<int> statuses;
        for (const Answer &answer : answers)
            statuses << answer.status();
        EXPECT_EQ(statuses, item.second) << item.first.constData();
        EXPECT_TRUE(received.contains("HTTP/1.1 400 Bad Request\r\n")) << item.first.constData();
    }
}

TEST(HttpSocket, OneAddressCannotTakeEverySlot)
{
    HttpTest::MessageCapture capture;
    HttpTest::ServerOptions options;
    options.maxConnectionsPerAddress = 3;
    ServerThread server(options);
    QTcpSocket held[3];
    for (QTcpSocket &client : held) {
        ASSERT_TRUE(connectTo(client, server, "127.0.0.1"));
        client.write(HelloRequest);
        ASSERT_EQ(HttpTest::readAnswers(client, 1).size(), 1);
    }
    QTcpSocket fourth;
    ASSERT_TRUE(connectTo(fourth, server, "127.0.0.1"));
    EXPECT_TRUE(HttpTest::waitForClose(fourth, 10000));
    EXPECT_TRUE(capture.contains(QStringLiteral("too many open connections from 127.0.0.1")));

    QTcpSocket otherAddress;
    ASSERT_TRUE(connectTo(otherAddress, server, "127.0.0.2"));
    otherAddress.write(HelloRequest);
    EXPECT_EQ(HttpTest::readAnswers(otherAddress, 1).value(0).body, "hello ann 127.0.0.2");

    held[0].disconnectFromHost(); // a slot given back is taken again
    ASSERT_TRUE(HttpTest::waitForClose(held[0]));
    QElapsedTimer clock;
    clock.start();
    bool answered = false;
    while (!answered && clock.elapsed() < 10000) {
        QTcpSocket again;
        ASSERT_TRUE(connectTo(again, server, "127.0.0.1"));
        again.write(HelloRequest);
        answered = HttpTest::readAnswers(again, 1).size() == 1;
    }
    EXPECT_TRUE(answered);
}

// A client that closes as soon as it has connected (a readiness check),
// before its connection listens on its worker thread: the connection ends as
// soon as it listens, instead of holding its place until the idle timeout.
TEST(HttpSocket, AConnectionWhoseClientClosedBeforeItListenedEnds)
{
    TestSupport::LoopbackConnection pair;
    ASSERT_TRUE(pair.isValid());
    Http::Connection *connection = Http::Connection::fromDescriptor(std::exchange(pair.server, -1));
    ASSERT_TRUE(connection);
    QPointer<Http::Connection> alive(connection);
    TestSupport::LoopbackConnection::closeEnd(pair.client);
    QThread::msleep(50); // the end has reached the socket
    int ended = 0;
    QObject::connect(connection, &Http::Connection::disconnected, [&ended] { ++ended; });
    connection->startListening();
    QElapsedTimer clock;
    clock.start();
    while (ended == 0 && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ended, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    delete alive.data();
}

// A client whose connection is gone both ways (reset) and that opens the next
// at once is not refused for the one it reset, even while that connection's
// worker thread is too busy to see it end. One that only shut its sending
// side down still holds its slot until the server has closed it: an answer
// may still be on its way.
TEST(HttpSocket, AConnectionItsClientResetCountsNoMoreAgainstTheCap)
{
    HttpTest::ServerOptions options;
    options.maxConnectionsPerAddress = 2;
    ServerThread server(options);
    HttpTest::WorkerHold hold;
    // Consecutive connections go to consecutive worker threads: one held
    // request on each (from addresses of their own) keeps them all busy.
    const int workers = server.workerThreadCount();
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    for (int i = 0; i < workers; ++i) {
        holders.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectTo(*holders.back(), server, qPrintable(QStringLiteral("127.0.0.%1").arg(10 + i))));
        holders.back()->write("GET /held HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(holders.back()->waitForBytesWritten(1000));
    }
    ASSERT_TRUE(hold.waitUntilHolding(workers));

    QTcpSocket reset;
    QTcpSocket kept;
    ASSERT_TRUE(connectTo(reset, server, "127.0.0.1"));
    ASSERT_TRUE(connectTo(kept, server, "127.0.0.1"));
    const linger abortive { 1, 0 };
    ASSERT_EQ(::setsockopt(int(reset.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
    reset.abort();
    QTcpSocket next;
    ASSERT_TRUE(connectTo(next, server, "127.0.0.1"));
    // Not closed on arrival, as one over the cap is.
    EXPECT_FALSE(HttpTest::waitForClose(next, 500));
    // The two connections of the address still alive hold its cap.
    QTcpSocket over;
    ASSERT_TRUE(connectTo(over, server, "127.0.0.1"));
    EXPECT_TRUE(HttpTest::waitForClose(over, 10000));

    // Another address: a half-closed connection still counts.
    QTcpSocket halfClosed;
    QTcpSocket other;
    ASSERT_TRUE(connectTo(halfClosed, server, "127.0.0.2"));
    ASSERT_TRUE(connectTo(other, server, "127.0.0.2"));
    ASSERT_EQ(::shutdown(int(halfClosed.socketDescriptor()), SHUT_WR), 0);
    QTcpSocket refused;
    ASSERT_TRUE(connectTo(refused, server, "127.0.0.2"));
    EXPECT_TRUE(HttpTest::waitForClose(refused, 10000));

    next.write(HelloRequest);
    kept.write(HelloRequest);
    hold.release();
    EXPECT_EQ(HttpTest::readAnswers(next, 1).value(0).body, "hello ann 127.0.0.1");
    EXPECT_EQ(HttpTest::readAnswers(kept, 1).value(0).body, "hello ann 127.0.0.1");
    for (const auto &holder : holders)
        EXPECT_EQ(HttpTest::readAnswers(*holder, 1).value(0).body, "released");
    // Its worker free again, the server closes the half-closed connection,
    // which had no request, and its slot serves the next client.
    EXPECT_TRUE(HttpTest::waitForClose(halfClosed, 10000));
    QTcpSocket after;
    ASSERT_TRUE(connectTo(after, server, "127.0.0.2"));
    after.write(HelloRequest);
    EXPECT_EQ(HttpTest::readAnswers(after, 1).value(0).body, "hello ann 127.0.0.2");
}

// A client that shuts its sending side down (a half-close) is answered the
// requests it sent, each whole and in order, and then the server closes; with
// no request under way the server closes at once.
TEST(HttpSocket, AHalfClosedClientGetsItsAnswersThenTheServerCloses)
{
    struct Case
    {
        const char *name;
        QByteArray sent;
        QList<QByteArray> bodies; // of the answers, in order
    };
    const QList<Case> cases = {
        { "one request", HelloRequest, { "hello ann 127.0.0.1" } },
        { "two requests pipelined", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none" + HelloRequest,
          { "one", "hello ann 127.0.0.1" } },
        { "a request answered off the worker thread", "GET /slow HTTP/1.1\r\n\r\n", { "" } },
        { "a body made in the background", "GET /made-slowly/3 HTTP/1.1\r\n\r\n",
          { "piece 1;piece 2;piece 3;" } },
        { "Connection: close", "GET /hello/ann HTTP/1.1\r\nConnection: close\r\n\r\n", { "hello ann 127.0.0.1" } },
        { "nothing", {}, {} },
        { "half a head", "GET /hello/ann HTTP/1.1\r\nHost:", {} },
        { "a request, then half a body", HelloRequest + "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\none",
          { "hello ann 127.0.0.1" } },
    };
    ServerThread server; // idle and stall limits far beyond the waits here
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(item.sent);
        ASSERT_TRUE(item.sent.isEmpty() || client.waitForBytesWritten(1000));
        ASSERT_EQ(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
        // Everything until the server closes (20 s at most: long after the
        // answers on a loaded machine, long before the idle limit).
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        while (client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
            client.waitForReadyRead(100);
            received += client.readAll();
        }
        received += client.readAll();
        EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
        QList<QByteArray> bodies;
        int at = 0;
        while (at < received.size()) {
            const int headEnd = received.indexOf("\r\n\r\n", at);
            ASSERT_GT(headEnd, 0) << received.constData();
            const QByteArray head = received.mid(at, headEnd - at);
            ASSERT_TRUE(head.startsWith("HTTP/1.1 200")) << head.constData();
            at = headEnd + 4;
            QByteArray body;
            if (head.contains("Transfer-Encoding: chunked")) {
                for (;;) {
                    const int lineEnd = received.indexOf("\r\n", at);
                    ASSERT_GT(lineEnd, 0) << received.constData();
                    bool ok = false;
                    const int size = received.mid(at, lineEnd - at).toInt(&ok, 16);
                    ASSERT_TRUE(ok) << received.constData();
                    body += received.mid(lineEnd + 2, size);
                    at = lineEnd + 2 + size + 2;
                    if (size == 0)
                        break;
                }
            } else {
                const int lengthAt = head.toLower().indexOf("content-length: ");
                ASSERT_GE(lengthAt, 0) << head.constData();
                const int size = head.mid(lengthAt + 16).split('\r').first().toInt();
                body = received.mid(at, size);
                ASSERT_EQ(body.size(), size) << "cut short";
                at += size;
            }
            bodies.append(body);
        }
        ASSERT_EQ(bodies.size(), item.bodies.size()) << received.constData();
        for (int i = 0; i < bodies.size(); ++i) {
            if (!item.bodies[i].isEmpty())
                EXPECT_EQ(bodies[i], item.bodies[i]);
        }
    }
    QElapsedTimer clock;
    clock.start();
    while (server.openConnections() != 0 && clock.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_EQ(server.openConnections(), 0);
}

TEST(HttpSocket, LargeBodiesWaitInTheSpoolFolder)
{
    QTemporaryDir spool;
    HttpTest::ServerOptions options;
    options.bodyLimit = 64 * 1024 * 1024;
    options.spoolFolder = spool.path();
    ServerThread server(options);
    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, server));
    const QByteArray small(1000, 's');
    const QByteArray large(10 * 1024 * 1024 + 1, 'l');
    client.write("POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + small);
    EXPECT_EQ(HttpTest::readAnswers(client, 1).value(0).body, "1000");
    client.write("POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 + QByteArray::number(large.size(), 16) + "\r\n" + large + "\r\n0\r\n\r\n");
    EXPECT_EQ(HttpTest::readAnswers(client, 1).value(0).body, "10485761 spooled");
    client.write("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(HttpTest::readAnswers(client, 1).value(0).body, "hello");
    // The spooled body went with its request.
    EXPECT_TRUE(QDir(spool.path()).isEmpty());
}

namespace {

// Sends the request (a second one waits behind it) on a connection of the
// first worker thread, then checks that another connection of that thread is
// answered meanwhile; the first connection, its answers still to come.
std::unique_ptr<QTcpSocket> expectNeighbourAnsweredDuring(const ServerThread &server, const QByteArray &request)
{
    const int workers = server.workerThreadCount();
    // Connection 0 and connection "workers" share the first worker thread.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i <= workers; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        EXPECT_TRUE(connectTo(*clients.back(), server));
    }
    QTcpSocket &neighbour = *clients.back();
    clients.front()->write(request + HelloRequest);
    // Without an event loop the socket sends only when asked to.
    EXPECT_TRUE(clients.front()->waitForBytesWritten(1000));
    QThread::msleep(100);
    QElapsedTimer clock;
    clock.start();
    neighbour.write("GET /thread HTTP/1.1\r\n\r\n");
    const QList<Answer> neighbourAnswers = HttpTest::readAnswers(neighbour, 1);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(neighbourAnswers.value(0).body, "HTTP worker 0");
    return std::move(clients.front());
}

} // namespace

TEST(HttpSocket, SlowHandlerDelaysNoOtherConnectionOfItsWorker)
{
    ServerThread server;
    const std::unique_ptr<QTcpSocket> slowClient = expectNeighbourAnsweredDuring(server, "GET /slow HTTP/1.1\r\n\r\n");
    QTcpSocket &slow = *slowClient;
    const QList<Answer> slowAnswers = HttpTest::readAnswers(slow, 2);
    ASSERT_EQ(slowAnswers.size(), 2);
    EXPECT_FALSE(slowAnswers[0].body.startsWith("HTTP worker"));
    EXPECT_EQ(slowAnswers[1].body, "hello ann 127.0.0.1"); // in order, on the same connection
}

TEST(HttpSocket, BodyMadeSlowlyDelaysNoOtherConnectionOfItsWorker)
{
    ServerThread server;
    const std::unique_ptr<QTcpSocket> slowClient = expectNeighbourAnsweredDuring(server, "GET /made-slowly/5 HTTP/1.1\r\n\r\n");
    QTcpSocket &slow = *slowClient;
    // The whole body in its chunks, then the next answer, in order.
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (!received.contains("hello ann 127.0.0.1") && clock.elapsed() < 10000) {
        slow.waitForReadyRead(100);
        received += slow.readAll();
    }
    ASSERT_TRUE(received.contains("Transfer-Encoding: chunked\r\n")) << received.constData();
    int pos = received.indexOf("\r\n\r\n") + 4;
    QByteArray body;
    while (true) {
        const int lineEnd = received.indexOf("\r\n", pos);
        ASSERT_GT(lineEnd, 0) << received.constData();
        bool ok = false;
        const int size = received.mid(pos, lineEnd - pos).toInt(&ok, 16);
        ASSERT_TRUE(ok) << received.constData();
        pos = lineEnd + 2 + size + 2;
        if (size == 0)
            break;
        body += received.mid(lineEnd + 2, size);
    }
    EXPECT_EQ(body, "piece 1;piece 2;piece 3;piece 4;piece 5;");
    EXPECT_TRUE(received.mid(pos).startsWith("HTTP/1.1 200 OK")) << received.constData();
}

// The client leaves while its body is being made: the making stops once the
// server sees it gone (a closed client looks half-closed until the next
// piece sent to it is refused), and the connection goes.
TEST(HttpSocket, ClientGoneDuringABackgroundBodyStopsItsMaking)
{
    ServerThread server;
    // The count is the process's: earlier tests (or runs, when repeated) made pieces too.
    const int madeBefore = HttpTest::madeSlowlyPieces();
    {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write("GET /made-slowly/50 HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(client.waitForBytesWritten(1000));
        ASSERT_TRUE(client.waitForReadyRead(5000)); // the head and the first piece
    }
    QElapsedTimer clock;
    clock.start();
    while (server.openConnections() != 0 && clock.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(server.openConnections(), 0);
    // The piece at hand may still come (300 ms each, later on a loaded
    // machine); then none for 1.5 s, five pieces' time.
    int made = HttpTest::madeSlowlyPieces() - madeBefore;
    QElapsedTimer quiet;
    quiet.start();
    clock.restart();
    while (quiet.elapsed() < 1500 && clock.elapsed() < 15000) {
        QThread::msleep(50);
        const int now = HttpTest::madeSlowlyPieces() - madeBefore;
        if (now != made) {
            made = now;
            quiet.restart();
        }
    }
    // Stopped well before the body's 50 pieces (how many came before the
    // server saw its client gone depends on the machine's load).
    EXPECT_GE(quiet.elapsed(), 1500) << "still making pieces";
    EXPECT_LT(made, 40);
}

TEST(HttpSocket, ClientGoneBeforeTheSlowAnswerLeavesNothingBehind)
{
    ServerThread server;
    {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write("GET /slow HTTP/1.1\r\n\r\n");
        client.waitForBytesWritten(1000);
        QThread::msleep(100);
    }
    QThread::msleep(2000); // the answer comes for a connection that is gone
    QElapsedTimer clock;
    clock.start();
    while (server.openConnections() != 0 && clock.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_EQ(server.openConnections(), 0);
}

TEST(HttpSocket, ConnectionCloseAndHttp10CloseAfterTheAnswer)
{
    ServerThread server;
    const QList<QPair<QByteArray, QByteArray>> cases = {
        {"GET /hello/a HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /hello/a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
    };
    for (const auto &item : cases) {
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, server));
        client.write(item.first);
        const QList<Answer> answers = HttpTest::readAnswers(client, 1);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].statusLine, item.second);
        EXPECT_TRUE(HttpTest::waitForClose(client, 10000)) << item.first.constData();
    }
}

// The process's stop: a request whose body is still arriving is answered 503
// at once, and the rest of its body is read and dropped, so that a client
// still sending reads that answer and then the end of the connection; a
// handler at work sees the stop and ends, and its answer, the last of its
// connection, says so.
TEST(HttpSocket, AStopAnswersTheRequestsInProgressThenCloses)
{
    HttpTest::ServerOptions options;
    options.bodyLimit = 64 * 1024 * 1024;
    ServerThread server(options);
    QTcpSocket uploading;
    QTcpSocket working;
    QTcpSocket idle;
    ASSERT_TRUE(connectTo(uploading, server) && connectTo(working, server) && connectTo(idle, server));
    uploading.write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n" + QByteArray(65536, 'a'));
    ASSERT_TRUE(uploading.waitForBytesWritten(5000));
    working.write("GET /until-stop HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(working.waitForBytesWritten(5000));
    QThread::msleep(200); // both requests are in
    server.beginStop();

    // The uploading client goes on sending until it sees the answer, as curl does.
    QByteArray received;
    for (int round = 0; round < 200 && !received.contains("\r\n\r\n"); ++round) {
        if (uploading.state() == QAbstractSocket::ConnectedState)
            uploading.write(QByteArray(65536, 'b'));
        uploading.waitForReadyRead(50);
        received += uploading.readAll();
    }
    const QList<Answer> refused = HttpTest::splitAnswers(received);
    ASSERT_EQ(refused.size(), 1) << received.constData();
    EXPECT_EQ(refused[0].status(), 503);
    EXPECT_EQ(refused[0].header("Retry-After"), "10");
    EXPECT_EQ(refused[0].header("Connection"), "close");
    EXPECT_TRUE(HttpTest::waitForClose(uploading, 10000));

    const QList<Answer> worked = HttpTest::readAnswers(working, 1);
    ASSERT_EQ(worked.size(), 1);
    EXPECT_EQ(worked[0].body, "stopped");
    EXPECT_EQ(worked[0].header("Connection"), "close");
    EXPECT_TRUE(HttpTest::waitForClose(working, 10000));
    EXPECT_TRUE(HttpTest::waitForClose(idle, 10000)) << "a connection between requests closes at once";
}

TEST(HttpSocket, ConnectionsOverTheCapAreClosedAtOnce)
{
    HttpTest::MessageCapture capture;
    ServerThread server(withOptions(2));
    QTcpSocket first, second, third;
    for (QTcpSocket *client : {&first, &second}) {
        ASSERT_TRUE(connectTo(*client, server));
        client->write(HelloRequest);
        ASSERT_EQ(HttpTest::readAnswers(*client, 1).size(), 1);
    }
    ASSERT_TRUE(connectTo(third, server));
    third.write(HelloRequest);
    EXPECT_TRUE(HttpTest::waitForClose(third, 10000));
    EXPECT_TRUE(capture.contains(QStringLiteral("too many open connections")));
    first.write(HelloRequest); // the others still work
    EXPECT_EQ(HttpTest::readAnswers(first, 1).size(), 1);
}

TEST(HttpSocket, LargeFileReadSlowlyArrivesWholeWithLittleMemory)
{
    QTemporaryDir root;
    const qint64 size = 1024LL * 1024 * 1024;
    {
        QFile file(root.filePath(QStringLiteral("big.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("start");
        ASSERT_TRUE(file.resize(size - 3)); // sparse in between
        file.seek(size - 3);
        file.write("end");
    }
    ServerThread server(withOptions(1024, {}, root.path()));
    const qint64 before = HttpTest::residentBytes();
    QTcpSocket client;
    client.setReadBufferSize(64 * 1024);
    ASSERT_TRUE(connectTo(client, server));
    client.write("GET /big.bin HTTP/1.1\r\n\r\n" + HelloRequest);
    QByteArray head;
    while (!head.contains("\r\n\r\n") && client.waitForReadyRead(10000))
        head += client.read(4096);
    const int headEnd = head.indexOf("\r\n\r\n") + 4;
    ASSERT_GT(headEnd, 4);
    EXPECT_TRUE(head.contains("Content-Length: 1073741824\r\n"));
    QByteArray first = head.mid(headEnd);
    qint64 received = first.size();
    qint64 peak = before;
    QByteArray last;
    while (received < size) {
        if (client.bytesAvailable() == 0 && !client.waitForReadyRead(20000))
            break;
        const QByteArray piece = client.read(qMin<qint64>(64 * 1024, size - received));
        if (first.size() < 5)
            first += piece.left(5);
        received += piece.size();
        last = (last + piece).right(3);
        if ((received & 0xFFFFFF) < piece.size())
            peak = qMax(peak, HttpTest::residentBytes());
    }
    EXPECT_EQ(received, size);
    EXPECT_TRUE(first.startsWith("start"));
    EXPECT_EQ(last, "end");
    RecordProperty("growthKiB", int((peak - before) / 1024));
    if (!HttpTest::sanitizerHoldsFreedMemory()) {
        EXPECT_LT(peak - before, 48LL * 1024 * 1024) << "grew by " << (peak - before) / 1024 << " KiB";
    }
    // The request behind the body was held back, then answered.
    const QList<Answer> answers = HttpTest::readAnswers(client, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].body, "hello ann 127.0.0.1");
}

// A pipelined request whose start came with the one before and whose rest
// arrives while that one's answer is still leaving is answered once that
// answer is out (not left unread until the stall limit).
TEST(HttpSocket, PipelinedRequestSplitAcrossTheAnswerBeforeIsAnswered)
{
    QTemporaryDir root;
    const qint64 size = 64LL * 1024 * 1024; // more than the kernel buffers hold
    {
        QFile file(root.filePath(QStringLiteral("big.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
    }
    ServerThread server(withOptions(1024, {}, root.path()));
    QTcpSocket client;
    client.setReadBufferSize(64 * 1024);
    ASSERT_TRUE(connectTo(client, server));
    const QByteArray second = "POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecond";
    for (const int split : {10, int(second.size()) - 3}) { // in the head, in the body
        SCOPED_TRACE(split);
        client.write("GET /big.bin HTTP/1.1\r\n\r\n" + second.left(split));
        ASSERT_TRUE(client.waitForBytesWritten(10000));
        QByteArray head;
        while (!head.contains("\r\n\r\n") && client.waitForReadyRead(10000))
            head += client.read(1024);
        ASSERT_TRUE(head.contains("Content-Length: 67108864\r\n")) << head.constData();
        // The first answer is on its way; the rest of the second request follows.
        client.write(second.mid(split));
        ASSERT_TRUE(client.waitForBytesWritten(10000));
        qint64 received = head.size() - (head.indexOf("\r\n\r\n") + 4);
        while (received < size) {
            if (client.bytesAvailable() == 0 && !client.waitForReadyRead(20000))
                break;
            received += client.read(qMin<qint64>(64 * 1024, size - received)).size();
        }
        ASSERT_EQ(received, size);
        const QList<Answer> answers = HttpTest::readAnswers(client, 1);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].body, "second");
    }
}

// Files of a multipart body go straight from the file to the socket while a
// slow reader holds the kernel's buffers full; the bytes are those the same
// parts give when written into a buffer, and the request behind is answered.
TEST(HttpSocket, MultipartFilesReadSlowlyArriveAsWrittenToABuffer)
{
    QTemporaryDir root;
    const qint64 sizes[] = { 7 * 1024 * 1024 + 13, 0, 300 * 1024, 9 * 1024 * 1024 + 1 };
    for (size_t i = 0; i < std::size(sizes); ++i) {
        QFile file(root.filePath(QStringLiteral("part%1.bin").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(int(sizes[i]), '\0');
        for (int at = 0; at < bytes.size(); ++at)
            bytes[at] = char((at * 7 + int(i)) % 253);
        file.write(bytes);
    }
    QByteArray expected;
    {
        QBuffer buffer(&expected);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(MultipartBodyWriter(HttpTest::folderParts(root.path())).write(&buffer));
    }
    ServerThread server(withOptions(1024, {}, root.path()));
    QTcpSocket client;
    client.setReadBufferSize(32 * 1024);
    ASSERT_TRUE(connectTo(client, server));
    client.write("GET /multipart HTTP/1.1\r\n\r\n" + HelloRequest);
    QByteArray received;
    while (client.waitForReadyRead(20000)) {
        received += client.read(32 * 1024);
        if (received.size() >= expected.size() + 200 && received.endsWith("127.0.0.1"))
            break;
        QThread::usleep(200); // a reader slower than the sender
    }
    const QList<Answer> answers = HttpTest::splitAnswers(received);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].header("Content-Length").toLongLong(), expected.size());
    EXPECT_TRUE(answers[0].body == expected) << answers[0].body.size() << " bytes instead of " << expected.size();
    EXPECT_EQ(answers[1].body, "hello ann 127.0.0.1");
}

// A file of a multipart answer that is gone or cut short once the answer is
// under way cuts the connection: the client gets fewer bytes than announced
// and no closing delimiter, never a part that looks whole.
TEST(HttpSocket, MultipartFileGoneOnceUnderWayCutsTheConnection)
{
    const struct
    {
        const char *name;
        bool cutFirst; // else the second file goes
    } cases[] = { { "next file gone", false }, { "file under way cut short", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        // Larger than the kernel's socket buffers: the server is still
        // sending it when the client has the head.
        QFile first(root.filePath(QStringLiteral("part0.bin")));
        ASSERT_TRUE(first.open(QIODevice::WriteOnly) && first.resize(64 * 1024 * 1024)); // sparse
        first.close();
        QFile second(root.filePath(QStringLiteral("part1.bin")));
        ASSERT_TRUE(second.open(QIODevice::WriteOnly) && second.write("second file") > 0);
        second.close();
        ServerThread server(withOptions(1024, {}, root.path()));
        QTcpSocket client;
        client.setReadBufferSize(32 * 1024);
        ASSERT_TRUE(connectTo(client, server));
        client.write("GET /multipart HTTP/1.1\r\n\r\n");
        QByteArray received;
        while (!received.contains("\r\n\r\n") && client.waitForReadyRead(20000))
            received += client.read(32 * 1024);
        ASSERT_TRUE(c.cutFirst ? QFile::resize(first.fileName(), 1024 * 1024) : QFile::remove(second.fileName()));
        client.setReadBufferSize(0);
        received += readUntilClosed(client);
        EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
        const QList<Answer> answers = HttpTest::splitAnswers(received);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].status(), 200);
        const QByteArray body = received.mid(received.indexOf("\r\n\r\n") + 4);
        EXPECT_LT(body.size(), answers[0].header("Content-Length").toLongLong());
        EXPECT_FALSE(body.contains("Content-Disposition: part1.bin"));
        EXPECT_FALSE(body.contains("last part"));
        EXPECT_FALSE(body.contains("--folder--"));
    }
}

namespace {

// A non-blocking socket connecting to the port of this machine; -1 when the
// connect was refused at once.
int startConnecting(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0
        && errno != EINPROGRESS) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// How many of the sockets are connected within the time.
int connectedWithin(const std::vector<int> &sockets, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<pollfd> waiting;
    for (const int socket : sockets)
        waiting.push_back({ socket, POLLOUT, 0 });
    int connected = 0;
    while (!waiting.empty() && clock.elapsed() < timeoutMs) {
        if (::poll(waiting.data(), nfds_t(waiting.size()), 100) <= 0)
            continue;
        for (auto at = waiting.begin(); at != waiting.end();) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (at->revents && ::getsockopt(at->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                ++connected;
                at = waiting.erase(at);
            } else {
                at->revents = 0;
                ++at;
            }
        }
    }
    return connected;
}

} // namespace

// A burst of new connections while the server takes none (its thread busy):
// the kernel establishes every one of them in the listen queue (Qt's own
// listen queues 50, the others waited on SYNs sent again), and each is served
// once the server accepts again.
TEST(HttpSocket, BurstOfNewConnectionsWaitsInTheListenQueue)
{
    HttpTest::ServerOptions options;
    options.maxConnectionsPerAddress = 256;
    ServerThread server(options);
    ASSERT_TRUE(server.isListening());
    QSemaphore held;
    auto released = std::make_shared<QSemaphore>();
    server.post([&held, released] {
        held.release();
        released->acquire();
    });
    held.acquire();
    // The server's thread goes on whichever way the test leaves.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [released](void *) { released->release(); });
    constexpr int burst = 128;
    std::vector<int> sockets;
    for (int i = 0; i < burst; ++i) {
        const int socket = startConnecting(server.port());
        ASSERT_GE(socket, 0) << i;
        sockets.push_back(socket);
    }
    const int connected = connectedWithin(sockets, 10000);
    released->release();
    EXPECT_EQ(connected, burst);

    const QByteArray request = "GET /hello/ann HTTP/1.1\r\nConnection: close\r\n\r\n";
    int answered = 0;
    for (const int socket : sockets) {
        pollfd writable { socket, POLLOUT, 0 };
        if (::poll(&writable, 1, 10000) == 1 && ::write(socket, request.constData(), size_t(request.size())) == request.size()) {
            QByteArray answer;
            char bytes[4096];
            pollfd readable { socket, POLLIN, 0 };
            while (::poll(&readable, 1, 10000) == 1) {
                const ssize_t count = ::read(socket, bytes, sizeof(bytes));
                if (count <= 0)
                    break;
                answer.append(bytes, int(count));
            }
            answered += answer.endsWith("hello ann 127.0.0.1") ? 1 : 0;
        }
        ::close(socket);
    }
    EXPECT_EQ(answered, burst);
}
