// Connections parsing and answering over a buffer, with the test chains.
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Http;
using HttpTest::Answer;

namespace {

// Feeds raw bytes to a Connection through receive() and reads what it answers from the QBuffer it
// writes to. The server holds the middleware chains and is set up once per test; reconnect() puts
// a new connection and a new buffer in front of it, so a table of cases can start each row from a
// clean state while files and chains stay.
class BufferConnection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One call makes both folders. "sub" has to exist before index.html is written, since
        // QFile makes no folders; "empty" stays without an index.html for the 404 case of
        // StaticFiles.
        QDir(root.path()).mkpath(QStringLiteral("sub/empty"));
        // The letters repeat after 26 bytes, so a range that starts one byte off gives a different
        // body: byte 0 is 'A', byte 9 is 'J'.
        for (int i = 0; i < 100; ++i)
            hundred += char('A' + i % 26);
        writeFile(QStringLiteral("data.bin"), hundred);
        writeFile(QStringLiteral("sub/index.html"), "<html></html>");
        HttpTest::addTestChains(server, root.path());
        reconnect();
    }

    // A fresh connection with an empty output.
    void reconnect()
    {
        // exchange() and the tests read the answers through this pointer, so it has to be replaced
        // together with the connection.
        output = new QBuffer;
        output->open(QIODevice::WriteOnly);
        connection = std::make_unique<Connection>(output);
        // The chains run inside receive(): the headers chain can refuse a request before its body
        // is taken, the request chain makes the answer.
        connection->setChains([this](const Request &r, Response &s) { return server.runHeadersChain(r, s); },
                              [this](const Request &r, Response &s) { return server.runRequestChain(r, s); });
    }

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(root.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }

    // Returns all answers since the buffer was last empty, not only those to these bytes: a second
    // call on the same connection gives the earlier answers first.
    QList<Answer> exchange(const QByteArray &bytes)
    {
        connection->receive(bytes);
        return HttpTest::splitAnswers(output->data());
    }

    QTemporaryDir root;
    QByteArray hundred;
    Server server;
    QBuffer *output = nullptr;
    // Declared after the server, so it is destroyed before it: the chains it was given call into
    // that server.
    std::unique_ptr<Connection> connection;
};

// Appended to another request, this shows whether the connection still reads on: it gives a second
// answer, or none if the connection closed.
const QByteArray HelloRequest = "GET /hello/ann HTTP/1.1\r\nHost: x\r\n\r\n";

} // namespace

// The GET starts right after the fifth body byte, with nothing between them, so it is only found
// if the body ends exactly where Content-Length says.
TEST_F(BufferConnection, TwoRequestsInOneWriteAreAnsweredInOrder)
{
    const QList<Answer> answers =
        exchange("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst" + HelloRequest);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].body, "first");
    EXPECT_EQ(answers[1].body, "hello ann ");
    EXPECT_FALSE(connection->isClosed());
}

TEST_F(BufferConnection, RequestSplitAnywhereParsesAlike)
{
    const QByteArray request = "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nX-Long-Name: value\r\n\r\nabc";
    // Starts at 1 and stops before the full size, so neither half is empty. The cut falls once at
    // each place: inside the method, a header name, between CR and LF, and within "abc". All
    // rounds share one connection, so each also needs the one before to have ended properly.
    for (int cut = 1; cut < request.size(); ++cut) {
        // Emptying the byte array leaves the buffer's position at its old end; without the seek
        // the next answer would not start at byte 0.
        output->buffer().clear();
        output->seek(0);
        connection->receive(request.left(cut));
        connection->receive(request.mid(cut));
        const QList<Answer> answers = HttpTest::splitAnswers(output->data());
        ASSERT_EQ(answers.size(), 1) << cut;
        EXPECT_EQ(answers[0].body, "abc") << cut;
    }
}

TEST_F(BufferConnection, GarbageClosesWithoutAnswerAndTwoErrorLines)
{
    // Has to exist before the bytes are sent, since the lines are logged while receive() runs.
    HttpTest::MessageCapture capture;
    EXPECT_TRUE(exchange("\x01\x02 not http at all\r\n\r\n").isEmpty());
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(capture.contains(QStringLiteral("http_parser error: HPE_INVALID_METHOD")));
    EXPECT_TRUE(capture.contains(QStringLiteral("rx data size:")));
}

TEST_F(BufferConnection, ErrorDumpIsShortAndMasksSecrets)
{
    // The first two lines take 77 bytes and the filler 1000, so the dump has to be cut to stay
    // within 256, and both secrets lie in the part that is kept.
    const QByteArray dump = maskedDump("GET /v2/login?user=a&password=hunter2 HTTP/1.1\r\nCookie: session=abc123; x=y\r\n"
                                       + QByteArray(1000, 'z'));
    EXPECT_LE(dump.size(), 256);
    EXPECT_FALSE(dump.contains("hunter2"));
    EXPECT_FALSE(dump.contains("abc123"));
    // Cookie names stay readable and each value becomes "***", whatever its length.
    EXPECT_TRUE(dump.contains("Cookie: session=***; x=***"));
}

// The upgrade is not carried out: the request gets its ordinary 200, not a 101. The request sent
// after it stays unanswered, because bytes that follow an upgrade need not be HTTP.
TEST_F(BufferConnection, UpgradeIsAnsweredThenClosed)
{
    HttpTest::MessageCapture capture;
    const QList<Answer> answers =
        exchange("GET /hello/ann HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + HelloRequest);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 200);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(capture.contains(QStringLiteral("upgrade requested")));
}

TEST_F(BufferConnection, CloseRequestsAndVersions)
{
    struct Case
    {
        QByteArray request;
        QByteArray statusLine;
        bool closed;
    };
    // HTTP/1.1 keeps the connection unless told "close", HTTP/1.0 closes it unless told
    // "keep-alive". The status line repeats the version of the request.
    const QList<Case> cases = {
        {"GET /hello/a HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"GET /hello/a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
        {"GET /hello/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", false},
        {"GET /hello/a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
    };
    for (const Case &item : cases) {
        reconnect();
        const QList<Answer> answers = exchange(item.request + HelloRequest);
        ASSERT_GE(answers.size(), 1);
        EXPECT_EQ(answers[0].statusLine, item.statusLine);
        EXPECT_EQ(connection->isClosed(), item.closed) << item.request.constData();
        // The request sent behind each case is answered only if the connection stayed open, so the
        // count confirms what isClosed() says.
        EXPECT_EQ(answers.size(), item.closed ? 1 : 2) << item.request.constData();
    }
}

TEST_F(BufferConnection, DeclaredBodyOverTheLimitIs413AndTheBodyDropped)
{
    // The length is known, so the 1001 refused bytes can be counted off and the next request is
    // found at its first byte. That is why the connection can stay open here, unlike with the
    // chunked body below.
    const QList<Answer> answers =
        exchange("POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + QByteArray(1001, 'x') + HelloRequest);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].status(), 413);
    EXPECT_EQ(answers[1].body, "hello ann ");
}

TEST_F(BufferConnection, ChunkedBodyOverTheLimitIs413AndCloses)
{
    QByteArray request = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 190 is 400. Three chunks make 1200 bytes, and as no length is
    // announced the limit is only passed while the body is being read.
    for (int i = 0; i < 3; ++i)
        request += "190\r\n" + QByteArray(400, 'x') + "\r\n";
    const QList<Answer> answers = exchange(request + "0\r\n\r\n" + HelloRequest);
    // The one answer is the 413; the request after the last chunk is not read any more.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 413);
    EXPECT_TRUE(connection->isClosed());
}

namespace {

// Requests with "X-Anonymous" may send 10 bytes at most, whatever the size
// limit after it allows (as the administration server bounds requests
// without a session).
class AnonymousBound : public HeadersMiddleware
{
public:
    MiddlewareResult handle(const Request &request, Response &response) override
    {
        // A missing header and one with an empty value are treated alike: no bound is set.
        if (!headerValue(request.headers, QStringLiteral("x-anonymous")).isEmpty())
            response.limitBody(10);
        // Setting the bound does not end the chain; the middlewares behind it still run and may
        // set their own, larger limit.
        return MiddlewareResult::Continue;
    }
};

} // namespace

TEST(BodyLimit, SmallerBoundOfAnEarlierMiddlewareHolds)
{
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
        bool closed;
    };
    // Two chunks of 5 and 6 bytes, so 11 in all: one more than the bound of 10, without a length
    // that says so beforehand.
    const QByteArray eleven = "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    // A declared length is refused with the connection kept, an undeclared one closes it. Exactly
    // 10 bytes still pass, and without the header the same 11 bytes are accepted, so the 413 comes
    // from the bound and not from the server's own limit.
    const QList<Case> cases = {
        { "declared over the bound", "X-Anonymous: 1\r\nContent-Length: 11\r\n\r\nhello world", 413, false },
        { "undeclared over the bound", "X-Anonymous: 1\r\n" + eleven, 413, true },
        { "within the bound", "X-Anonymous: 1\r\nContent-Length: 10\r\n\r\nhelloworld", 200, false },
        { "without the bound", "Content-Length: 11\r\n\r\nhello world", 200, false },
        { "undeclared without the bound", eleven, 200, false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Server server;
        // Added before the test chains so that it runs first; the limit set after it must not
        // widen its bound.
        server.addHeadersMiddleware(std::make_unique<AnonymousBound>());
        HttpTest::addTestChains(server);
        auto *output = new QBuffer;
        output->open(QIODevice::WriteOnly);
        Connection connection(output);
        connection.setChains([&](const Request &r, Response &s) { return server.runHeadersChain(r, s); },
                             [&](const Request &r, Response &s) { return server.runRequestChain(r, s); });
        connection.receive("POST /echo HTTP/1.1\r\n" + item.request);
        const QList<Answer> answers = HttpTest::splitAnswers(output->data());
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].status(), item.status);
        EXPECT_EQ(connection.isClosed(), item.closed);
    }
}

TEST_F(BufferConnection, ExpectContinue)
{
    // Only the head is sent; the interim 100 has to come before any body byte does. splitAnswers()
    // counts it as an answer of its own.
    QList<Answer> answers = exchange("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 100 Continue");
    answers = exchange("ok");
    // The output was not emptied, so answer 0 is still the 100 and answer 1 the final one.
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[1].body, "ok");

    reconnect(); // refused at headers-complete: no 100, and the connection closes
    // Nobody can tell whether the client still sends the 5000 bytes after a refusal, so bytes that
    // come next could be body or a new request; closing settles that.
    answers = exchange("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 413);
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(BufferConnection, MethodsOfKnownPaths)
{
    QList<Answer> answers = exchange("POST /hello/ann HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 405);
    QList<QByteArray> allow;
    // The methods come as one Allow line each, so the lines are collected by hand, and their order
    // is checked as well.
    for (const QByteArray &line : answers[0].headerLines) {
        if (line.toLower().startsWith("allow:"))
            allow << line;
    }
    EXPECT_EQ(allow, (QList<QByteArray> { "Allow: HEAD", "Allow: GET", "Allow: DELETE" }));

    // Two requests in one write, on the connection that just answered 405. That answer is still in
    // the buffer, so OPTIONS is answer 1 and the unknown path answer 2.
    answers = exchange("OPTIONS /hello/ann HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers[1].status(), 200);
    EXPECT_EQ(answers[1].header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(answers[2].status(), 404);
}

// HEAD of a GET route: the GET's head, Content-Length included, and no body,
// so the answer of the next request follows the head at once. A body made in
// the background is not made at all.
TEST_F(BufferConnection, HeadIsAnsweredAsGetWithoutTheBody)
{
    for (const QByteArray &path :
         { QByteArray("/hello/ann"), QByteArray("/multipart"), QByteArray("/made-slowly/3") }) {
        SCOPED_TRACE(path.constData());
        reconnect();
        // The count is taken before the HEAD and compared after it, since the counter keeps what
        // earlier requests added.
        const int piecesBefore = HttpTest::madeSlowlyPieces();
        exchange("HEAD " + path + " HTTP/1.1\r\n\r\n" + HelloRequest);
        const QByteArray bytes = output->data();
        // The head is cut off at the first blank line by hand: its Content-Length announces bytes
        // that do not follow, and the next answer begins there. The 4 added below keeps the blank
        // line with the head.
        const int headEnd = bytes.indexOf("\r\n\r\n");
        ASSERT_GT(headEnd, 0);
        const QList<Answer> head = HttpTest::splitAnswers(bytes.left(headEnd + 4));
        ASSERT_EQ(head.size(), 1);
        EXPECT_EQ(head[0].status(), 200);
        const QList<Answer> next = HttpTest::splitAnswers(bytes.mid(headEnd + 4));
        ASSERT_EQ(next.size(), 1);
        EXPECT_EQ(next[0].body, "hello ann ");
        // Has to be checked before the GET below, which does ask for the body.
        EXPECT_EQ(HttpTest::madeSlowlyPieces(), piecesBefore);

        reconnect();
        QList<Answer> get = exchange("GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_GE(get.size(), 1);
        QList<QByteArray> getLines = get[0].headerLines;
        QList<QByteArray> headLines = head[0].headerLines;
        // Both lists are sorted because only the set of lines has to agree, not their order.
        std::sort(getLines.begin(), getLines.end());
        std::sort(headLines.begin(), headLines.end());
        EXPECT_EQ(headLines, getLines);
        // Equal lines alone would also pass if both answers lacked any framing, so one of the two
        // headers must be there.
        EXPECT_FALSE(head[0].header("Content-Length").isEmpty() && head[0].header("Transfer-Encoding").isEmpty());
    }
}

// Only chunked is decoded: a body under any other coding, also one the
// parser would take as chunked ("gzip, chunked"), is refused with 501 before
// it is read, and the connection ends, the bytes after it unread.
TEST_F(BufferConnection, TransferCodingsOtherThanChunked)
{
    struct Case
    {
        QByteArray version;
        QByteArray codingLines;
        int status;
    };
    const QList<Case> cases = {
        { "1.1", "Transfer-Encoding: chunked\r\n", 200 },
        { "1.1", "Transfer-Encoding: Chunked \r\n", 200 },
        { "1.1", "Transfer-Encoding: gzip\r\n", 501 },
        { "1.1", "Transfer-Encoding: gzip, chunked\r\n", 501 },
        { "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501 },
        { "1.1", "Transfer-Encoding: identity\r\n", 501 },
        { "1.1", "Transfer-Encoding: chunked, x-unknown\r\n", 501 },
        { "1.1", "Transfer-Encoding: chunked;q=1\r\n", 501 },
        // Beside a length (as curl sends a coding it was handed), before it
        // or after it: the coding is what the answer names.
        { "1.1", "Transfer-Encoding: gzip\r\nContent-Length: 10\r\n", 501 },
        { "1.1", "Content-Length: 10\r\nTransfer-Encoding: gzip\r\n", 501 },
        // Framing that stays faulty: chunked twice, a coding in HTTP/1.0,
        // chunked beside a length.
        { "1.1", "Transfer-Encoding: chunked, chunked\r\n", 400 },
        { "1.0", "Transfer-Encoding: chunked\r\n", 400 },
        { "1.0", "Transfer-Encoding: gzip\r\nContent-Length: 10\r\n", 400 },
        { "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 400 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.codingLines.constData());
        reconnect();
        // The coding lines end in their own line break, so the one added here closes the head. The
        // same chunked "abc" follows in all cases; where the coding is refused, neither it nor the
        // request behind it may produce a second answer.
        const QList<Answer> answers = exchange("POST /echo HTTP/" + item.version + "\r\n" + item.codingLines
                                               + "\r\n3\r\nabc\r\n0\r\n\r\n" + HelloRequest);
        ASSERT_GE(answers.size(), 1);
        EXPECT_EQ(answers[0].status(), item.status);
        const bool accepted = item.status == 200;
        EXPECT_EQ(answers[0].body, accepted ? QByteArray("abc") : QByteArray());
        EXPECT_EQ(connection->isClosed(), !accepted);
        EXPECT_EQ(answers.size(), accepted ? 2 : 1);
    }
}

TEST_F(BufferConnection, StaticFiles)
{
    struct Case
    {
        QByteArray method, path, range;
        int status;
        QByteArray body, contentRange;
    };
    // The last byte of the file is number 99. A range that ends at 100 is refused with 416 instead
    // of being shortened, while a suffix of 500 is shortened to the whole file. An end before its
    // start is a 400. ".." is resolved first and gives 403 only if the path leaves the root. A
    // folder stands for its index.html, or 404 if it has none.
    const QList<Case> cases = {
        {"GET", "/data.bin", "", 200, hundred, ""},
        {"POST", "/data.bin", "", 200, hundred, ""},
        {"GET", "/data.bin", "bytes=0-9", 206, hundred.left(10), "bytes 0-9/100"},
        {"GET", "/data.bin", "bytes=5-", 206, hundred.mid(5), "bytes 5-99/100"},
        {"GET", "/data.bin", "bytes=-10", 206, hundred.right(10), "bytes 90-99/100"},
        {"GET", "/data.bin", "bytes=-500", 206, hundred, "bytes 0-99/100"},
        {"GET", "/data.bin", "items=0-4", 206, hundred.left(5), "bytes 0-4/100"},
        {"GET", "/data.bin", "bytes=0-100", 416, "", "bytes */100"},
        {"GET", "/data.bin", "bytes=100-", 416, "", "bytes */100"},
        {"GET", "/data.bin", "bytes=9-3", 400, "invalid range", ""},
        {"GET", "/sub/../data.bin", "", 200, hundred, ""},
        {"GET", "/../data.bin", "", 403, "", ""},
        {"GET", "/sub/../../data.bin", "", 403, "", ""},
        {"GET", "/sub", "", 200, "<html></html>", ""},
        {"GET", "/sub/empty", "", 404, "", ""},
        {"GET", "/missing.txt", "", 404, "", ""},
    };
    for (const Case &item : cases) {
        reconnect();
        // The zero length makes the POST complete without a body; the GETs carry it as well.
        QByteArray request = item.method + ' ' + item.path + " HTTP/1.1\r\nContent-Length: 0\r\n";
        if (!item.range.isEmpty())
            request += "Range: " + item.range + "\r\n";
        const QList<Answer> answers = exchange(request + "\r\n");
        ASSERT_EQ(answers.size(), 1) << item.path.constData();
        EXPECT_EQ(answers[0].status(), item.status) << item.path.constData() << item.range.constData();
        EXPECT_EQ(answers[0].body, item.body) << item.path.constData() << item.range.constData();
        EXPECT_EQ(answers[0].header("content-range"), item.contentRange) << item.range.constData();
    }
}

TEST_F(BufferConnection, StaticFileHeadersAndHead)
{
    QList<Answer> answers = exchange("HEAD /data.bin HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].header("Content-Length"), "100");
    EXPECT_TRUE(output->data().endsWith("\r\n\r\n")); // no body after the head
    EXPECT_EQ(answers[0].header("content-type"), "application/octet-stream");
    reconnect();
    answers = exchange("GET /sub/index.html HTTP/1.1\r\n\r\n");
    // The empty answer in front moves the real one to index 1.
    answers.prepend(Answer());
    EXPECT_EQ(answers[1].header("content-type"), "text/html");
    EXPECT_EQ(answers[1].body, "<html></html>");
    // Day, month name, year, time and zone offset, with no weekday in front; exactMatch() lets
    // nothing else stand around them.
    EXPECT_TRUE(QRegExp("\\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")
                    .exactMatch(QString::fromLatin1(answers[1].header("last-modified"))))
        << answers[1].header("last-modified").constData();
}

TEST(HttpMime, Types)
{
    // The ending is compared without regard to case ("s.CSS"), and it is taken from the file name
    // only: the dot in "dir.d/noext" belongs to the folder, so that file gets the general type.
    const QList<QPair<QString, QString>> cases = {
        {"a/index.html", "text/html"},  {"app.js", "application/javascript"}, {"s.CSS", "text/css"},
        {"x.json", "application/json"}, {"i.svg", "image/svg+xml"},           {"i.png", "image/png"},
        {"favicon.ico", "image/vnd.microsoft.icon"}, {"f.woff", "font/woff"}, {"f.woff2", "font/woff2"},
        {"r.txt", "text/plain"},        {"dir.d/noext", "application/octet-stream"}};
    for (const auto &item : cases)
        EXPECT_EQ(mimeTypeForFile(item.first), item.second) << qPrintable(item.first);
}
