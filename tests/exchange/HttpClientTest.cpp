// The sender's blocking HTTP client against bytes written by a local peer,
// and the destination headers it accepts.
#include "exchange/HttpClient.h"
#include "exchange/UploadContext.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// A connected pair on 127.0.0.1: the response is written whole before the
// client reads, so one thread does both.
class ResponseBytes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        ASSERT_TRUE(listener.waitForNewConnection(5000));
        peer.reset(listener.nextPendingConnection());
    }
    // already: bytes sent before and not read yet by the client.
    void send(const QByteArray &bytes, qint64 already = 0)
    {
        peer->write(bytes);
        while (peer->bytesToWrite() > 0)
            ASSERT_TRUE(peer->waitForBytesWritten(5000));
        while (client.bytesAvailable() < already + bytes.size())
            ASSERT_TRUE(client.waitForReadyRead(5000));
    }

    QTcpServer listener;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> peer;
};

TEST_F(ResponseBytes, CrAtTheEndOfAFullLineBufferStillEndsTheLine)
{
    // The status line leaves 2030 bytes in the buffer; the header line's CR
    // then lands on the buffer's last byte and its LF comes with the next read.
    const QByteArray padded = "x-pad: " + QByteArray(2046 - 7, 'a');
    send("HTTP/1.1 200 OK\r\n" + padded + "\r\nContent-Length: 3\r\n\r\nabc");
    HttpResponseReader reader(&client);
    ASSERT_TRUE(reader.readHead());
    EXPECT_EQ(reader.status, 200u);
    EXPECT_EQ(reader.contentLength, 3);
    QByteArray body;
    ASSERT_TRUE(reader.readBody(body));
    EXPECT_EQ(body, QByteArray("abc"));
}

// A node's answer body may be of any size: only its beginning is kept, the
// rest is read and dropped, and the next answer on the connection is read
// from its first byte.
TEST_F(ResponseBytes, LargeBodiesAreReadButOnlyTheirBeginningKept)
{
    const QByteArray large(4 * 1024 * 1024, 'z');
    QByteArray chunked;
    for (int i = 0; i < 64; ++i)
        chunked += QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    // Written in pieces, each taken into the client's buffer before the next:
    // one thread both writes and reads.
    const QByteArray bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(large.size()) + "\r\n\r\n"
        + large + "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
    for (int offset = 0; offset < bytes.size(); offset += 64 * 1024)
        ASSERT_NO_FATAL_FAILURE(send(bytes.mid(offset, 64 * 1024), offset));
    HttpResponseReader reader(&client);
    ASSERT_TRUE(reader.readHead());
    QByteArray body;
    ASSERT_TRUE(reader.readBody(body));
    EXPECT_EQ(body, large.left(HttpResponseReader::kKeptBodyBytes));
    EXPECT_FALSE(reader.hasMoreBody());

    ASSERT_TRUE(reader.readHead());
    EXPECT_EQ(reader.status, 201u);
    body.clear();
    ASSERT_TRUE(reader.readBody(body));
    EXPECT_EQ(body, QByteArray(HttpResponseReader::kKeptBodyBytes, 'y'));
    EXPECT_FALSE(reader.hasMoreBody());
}

TEST_F(ResponseBytes, StatusLinesAndHeaderForms)
{
    struct Case
    {
        QByteArray response;
        bool parsed;
        unsigned int status;
        qint64 contentLength;
        bool keepAlive; // the connection serves the next request
    };
    const std::vector<Case> cases {
        { "HTTP/1.0 404\r\n\r\n", true, 404, -1, false },
        { "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:7\r\n\r\n", true, 200, 7, true },
        { "HTTP/1.1 200 OK\r\ncontent-length: many\r\n\r\n", true, 200, -1, false },
        { "ICY 200 OK\r\n\r\n", false, 0, -1, false },
        { "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, 200, -1, false },
        // What the node says of the connection.
        { "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true, 200, 0, false },
        { "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n", true, 200, 0, false },
        { "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, 0, false },
        { "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", true, 200, 0, true },
        // Without length or chunks the body ends with the connection.
        { "HTTP/1.1 200 OK\r\n\r\n", true, 200, -1, false },
        { "HTTP/1.1 204 No Content\r\n\r\n", true, 204, 0, true },
        // Interim answers are passed over.
        { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, 0, true },
    };
    for (const Case &one : cases) {
        send(one.response);
        HttpResponseReader reader(&client);
        EXPECT_EQ(reader.readHead(), one.parsed) << one.response.constData();
        if (one.parsed) {
            EXPECT_EQ(reader.status, one.status) << one.response.constData();
            EXPECT_EQ(reader.contentLength, one.contentLength) << one.response.constData();
            EXPECT_EQ(reader.keepAlive, one.keepAlive) << one.response.constData();
        }
        client.readAll(); // what a failed head left behind
    }
}

// A body without length or chunks is whatever comes before the node closes.
TEST_F(ResponseBytes, BodyEndedByTheConnectionsEnd)
{
    send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nstored");
    peer->disconnectFromHost();
    HttpResponseReader reader(&client);
    ASSERT_TRUE(reader.readHead());
    EXPECT_TRUE(reader.hasMoreBody());
    QByteArray body;
    ASSERT_TRUE(reader.readBody(body));
    EXPECT_EQ(body, QByteArray("stored"));
    EXPECT_FALSE(reader.keepAlive);
}

// A connection that ends before any byte of the answer: the client can tell
// it from one that ends within the answer.
TEST_F(ResponseBytes, EndBeforeAnyByteOfTheAnswer)
{
    peer->disconnectFromHost();
    HttpResponseReader silent(&client);
    EXPECT_FALSE(silent.readHead());
    EXPECT_TRUE(silent.errorFlag);
    EXPECT_FALSE(silent.anyByteRead());
    EXPECT_EQ(silent.errorText(), QStringLiteral("the node closed the connection without answering"));
}

TEST_F(ResponseBytes, EndWithinTheAnswer)
{
    send("HTTP/1.1 200 OK\r\nContent-");
    peer->disconnectFromHost();
    HttpResponseReader cut(&client);
    EXPECT_FALSE(cut.readHead());
    EXPECT_TRUE(cut.errorFlag);
    EXPECT_TRUE(cut.anyByteRead());
}

TEST(SenderHeaders, TokensOnlyAndNoControlCharacters)
{
    QByteArray lines;
    QString refused;
    ASSERT_TRUE(SenderRequest::headerLinesOf(
        { { QStringLiteral("X-B"), QStringLiteral("2") }, { QStringLiteral("A"), QStringLiteral("one two") } }, lines, refused));
    EXPECT_EQ(lines, QByteArray("A: one two\r\nX-B: 2\r\n"));

    const std::vector<QJsonObject> refusals {
        { { QStringLiteral("X-A"), QStringLiteral("a\r\nInjected: 1") } },
        { { QStringLiteral("Bad Name"), QStringLiteral("x") } },
        { { QStringLiteral("X:Y"), QStringLiteral("x") } },
        { { QStringLiteral("Content-Length"), QStringLiteral("5") } },
        { { QStringLiteral("X-Tab"), QStringLiteral("a\tb") } },
    };
    for (const QJsonObject &headers : refusals) {
        EXPECT_FALSE(SenderRequest::headerLinesOf(headers, lines, refused)) << qPrintable(headers.keys().value(0));
        EXPECT_FALSE(refused.contains(QLatin1Char('\r')));
    }
}

TEST(SenderHttpTarget, HostCarriesAPortOtherThan80)
{
    EXPECT_EQ(SenderHttp::hostValue(QUrl(QStringLiteral("http://node.example/x"))), QByteArray("node.example"));
    EXPECT_EQ(SenderHttp::hostValue(QUrl(QStringLiteral("http://node.example:80/x"))), QByteArray("node.example"));
    EXPECT_EQ(SenderHttp::hostValue(QUrl(QStringLiteral("http://node.example:8080/x"))), QByteArray("node.example:8080"));
    EXPECT_EQ(SenderHttp::requestTarget(QUrl(QStringLiteral("http://node.example"))), QByteArray("/?"));
    EXPECT_EQ(SenderHttp::requestTarget(QUrl(QStringLiteral("http://n/a%20b?q=1"))), QByteArray("/a%20b?q=1"));
}

} // namespace
