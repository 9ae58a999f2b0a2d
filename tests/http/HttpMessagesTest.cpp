// Requests, responses, body writers, builders and request helpers, written
// into and read from buffers.
#include "http/CrossOriginMiddleware.h"
#include "http/Forwarding.h"
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QThread>
#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace Http;

namespace {

// A response bound to a buffer, for one request of the given version/method.
struct BufferResponse
{
    // The response member is built from buffer and request before this body runs. It still answers
    // by the method and version set here, so tests may also change the request after construction,
    // up to the call that uses it.
    explicit BufferResponse(const QString &method = QStringLiteral("GET"), quint16 minor = 1)
    {
        request.method = method;
        request.httpMinor = minor;
        buffer.open(QIODevice::WriteOnly);
    }
    QByteArray written() const { return buffer.data(); }

    Request request;
    QBuffer buffer;
    // Has to stay below the two members it is built from, as members are initialised in the order
    // of declaration.
    Response response{&buffer, request};
};

// The lines that go with an allowed origin, in the order they are sent, after "Vary: Origin".
const QByteArray CorsLines = "Access-Control-Allow-Methods: GET,HEAD,PUT,PATCH,POST,DELETE\r\n"
                             "Access-Control-Allow-Headers: *\r\n"
                             "Access-Control-Expose-Headers: *\r\n";

// Replaces whatever the file held before. The file is closed when the function returns, so the
// bytes can be read at once.
QByteArray fileOf(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return bytes;
}

} // namespace

TEST(HttpResponse, EmptyAnswerHasStatusAndZeroLength)
{
    BufferResponse out;
    ASSERT_TRUE(out.response.send(ResponseData(200)));
    // Without a body the length is still stated, so the client of a kept connection knows that the
    // answer is over.
    EXPECT_EQ(out.written(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpResponse, CrossOriginLinesOnlyForTheAllowedOrigin)
{
    BufferResponse out;
    out.response.allowOrigin(QStringLiteral("https://viewer.example"));
    ASSERT_TRUE(out.response.send(ResponseData(200)));
    EXPECT_EQ(out.written(), "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://viewer.example\r\n"
                             "Vary: Origin\r\n" + CorsLines + "Content-Length: 0\r\n\r\n");
    // The next message of the connection starts without it.
    out.response.reset();
    // The position is moved back as well, so the second answer starts at byte 0 of the emptied
    // buffer.
    out.buffer.buffer().clear();
    out.buffer.seek(0);
    ASSERT_TRUE(out.response.send(ResponseData(204)));
    EXPECT_FALSE(out.written().contains("Access-Control"));
}

TEST(HttpResponse, HandlerHeadersComeSorted)
{
    BufferResponse out;
    // This origin is missing from the expected bytes: the handler sets Access-Control-Allow-Origin
    // itself, and its value is the one sent, without the Vary and the other cross-origin lines.
    out.response.allowOrigin(QStringLiteral("https://other"));
    ResponseData data = okText(QStringLiteral("hi"));
    addHeader(data.headers, QStringLiteral("Content-Range"), QStringLiteral("bytes 0-1/2"));
    addHeader(data.headers, QStringLiteral("ACCESS-Control-Allow-Origin"), QStringLiteral("https://viewer"));
    // The value is split at the comma into two items. Each gets a line of its own, the one added
    // last first: "b", then "a".
    addHeader(data.headers, QStringLiteral("X-Items"), QStringLiteral("a, b"));
    // Not among the expected lines: this header does not go out when a handler sets it.
    addHeader(data.headers, QStringLiteral("Access-Control-Allow-Credentials"), QStringLiteral("true"));
    ASSERT_TRUE(out.response.send(std::move(data)));
    // Names are written in one spelling whatever the handler used ("ACCESS-Control-Allow-Origin"
    // becomes "Access-Control-Allow-Origin"), and Content-Length comes after the sorted lines.
    EXPECT_EQ(out.written(), QByteArray("HTTP/1.1 200 OK\r\n"
                                        "Access-Control-Allow-Origin: https://viewer\r\n"
                                        "Content-Range: bytes 0-1/2\r\n"
                                        "Content-Type: text/plain; charset=UTF-8\r\n"
                                        "X-Items: b\r\nX-Items: a\r\n"
                                        "Content-Length: 2\r\n\r\nhi"));
}

TEST(HttpResponse, VersionIsEchoedAndSecondSendWritesNothing)
{
    HttpTest::MessageCapture capture;
    BufferResponse out(QStringLiteral("GET"), 0);
    ASSERT_TRUE(out.response.send(notFound()));
    const QByteArray first = out.written();
    EXPECT_TRUE(first.startsWith("HTTP/1.0 404 Not Found\r\n"));
    // The refused second answer returns false and leaves the bytes of the first untouched; mixed
    // in, it would be read as the answer to the next request.
    EXPECT_FALSE(out.response.send(ok()));
    EXPECT_EQ(out.written(), first);
    EXPECT_TRUE(capture.contains(QStringLiteral("response is already sent")));
}

// A buffer that notes the size of every write it receives.
class WriteCountingBuffer : public QBuffer
{
public:
    QList<qint64> writes;

protected:
    // QIODevice hands what is written to the device to this method, so the list shows how the
    // response divided its output.
    qint64 writeData(const char *data, qint64 length) override
    {
        writes << length;
        return QBuffer::writeData(data, length);
    }
};

// A small body leaves in the same write as its head: written apart, the
// body of a kept-alive connection waits for the peer's delayed
// acknowledgement of the head.
TEST(HttpResponse, SmallBodyLeavesInOneWriteWithItsHead)
{
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        qint64 fileSize; // negative: a body in memory of that many bytes
        bool oneWrite;
    };
    // The limit itself still counts as small: a file of CoalescedBodyLimit bytes goes out with its
    // head, one byte more does not. The negative size selects a body of 15 bytes in memory.
    const Case cases[] = {
        {"1 KiB file", 1024, true},
        {"empty file", 0, true},
        {"file at the limit", CoalescedBodyLimit, true},
        {"file over the limit", CoalescedBodyLimit + 1, false},
        {"JSON in memory", -15, true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Request request;
        request.method = QStringLiteral("GET");
        request.httpMinor = 1;
        WriteCountingBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        Response response(&buffer, request);
        ResponseData data(200);
        // Gives the real body length for both kinds of case, as the sign only chooses where the
        // body lies.
        const qint64 size = qAbs(item.fileSize);
        const QByteArray bytes(int(size), 'b');
        if (item.fileSize >= 0) {
            const QString path = dir.filePath(QString::fromLatin1(item.name));
            fileOf(path, bytes);
            ASSERT_TRUE(FileBodyWriter::create(data, path));
        } else {
            ByteArrayBodyWriter::create(data, bytes);
        }
        ASSERT_TRUE(response.send(std::move(data)));
        // send() may return with part of the body still to go; each pumpBody() moves it on until
        // nothing is pending. Without the loop the larger file could be compared half written.
        while (response.isBodyPending())
            ASSERT_TRUE(response.pumpBody());
        EXPECT_TRUE(buffer.data().endsWith("Content-Length: " + QByteArray::number(size) + "\r\n\r\n" + bytes));
        // Only "one write or more" is checked; into how many pieces a larger body falls is left
        // open.
        EXPECT_EQ(buffer.writes.size() == 1, item.oneWrite) << buffer.writes.size();
    }
}

TEST(HttpResponse, StatusTexts)
{
    // A code without a text of its own, such as 418, gives the bare number.
    const QList<QPair<int, QString>> cases = {
        {200, "200 OK"}, {206, "206 Partial Content"}, {405, "405 Method Not Allowed"}, {411, "411 Length Required"},
        {413, "413 Payload Too Large"}, {416, "416 Range Not Satisfiable"}, {507, "507 Insufficient Storage"},
        {250, "250 Requested MailAction Ok"}, {418, "418"}};
    for (const auto &item : cases)
        EXPECT_EQ(statusText(item.first), item.second) << item.first;
}

TEST(HttpResponse, HeadAnswerCarriesTheHeadOnly)
{
    BufferResponse out(QStringLiteral("HEAD"));
    ASSERT_TRUE(out.response.send(okText(QStringLiteral("twelve bytes"))));
    // "twelve bytes" has 12 characters: the length is that of the body a GET would get, though
    // none of it follows.
    EXPECT_TRUE(out.written().endsWith("Content-Length: 12\r\n\r\n"));
}

TEST(HttpResponse, HeaderWithLineBreakBecomes500)
{
    HttpTest::MessageCapture capture;
    BufferResponse out;
    ResponseData data = okText(QStringLiteral("body"));
    // Written as it stands, this value would end the Location line and start a Set-Cookie line.
    // The whole answer is replaced by a 500, so neither the header nor the body of the handler
    // goes out.
    addHeader(data.headers, QStringLiteral("Location"), QStringLiteral("/x\r\nSet-Cookie: evil=1"));
    out.response.send(std::move(data));
    EXPECT_TRUE(out.written().startsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_FALSE(out.written().contains("evil"));
    EXPECT_TRUE(capture.contains(QStringLiteral("line break")));
}

namespace {
// A negative size means that the length is not known. The writer has nothing to write and is at
// its end from the start, so the size alone decides what the answer becomes.
class UnknownSizeWriter : public BodyWriter
{
public:
    qint64 size() const override { return -1; }
    bool writeSome(QIODevice *, qint64) override { return true; }
    bool atEnd() const override { return true; }
};
} // namespace

TEST(HttpResponse, BodyOfUnknownSizeNotChunkedAnswers500)
{
    HttpTest::MessageCapture capture;
    BufferResponse out;
    ResponseData data(200);
    // The writer is set directly, without anything that marks the body as chunked. With neither a
    // length nor chunks the client could not tell where the body ends, so a 500 goes out instead.
    data.bodyWriter = std::make_unique<UnknownSizeWriter>();
    out.response.send(std::move(data));
    EXPECT_TRUE(out.written().startsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_TRUE(capture.contains(QStringLiteral("failed to determine response body size")));
}

TEST(HttpResponse, LargeSizesAreAnnouncedIn64Bits)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 3 GiB is 3221225472, above 2147483647, the largest signed 32-bit number; a size kept in an
    // int would come out wrong.
    ASSERT_TRUE(file.resize(3LL * 1024 * 1024 * 1024)); // sparse
    file.close();
    ResponseData data(200);
    ASSERT_TRUE(FileBodyWriter::create(data, path));
    EXPECT_EQ(data.bodyWriter->size(), 3LL * 1024 * 1024 * 1024);
    ResponseData folder(200);
    EXPECT_FALSE(FileBodyWriter::create(folder, dir.path())); // a folder is no file body
    QList<MultipartPart> parts{{HeaderMap(), QStringLiteral("B"), path, QByteArray()}};
    // The multipart size counts the file and, on top of it, the delimiters and blank lines around
    // it, so it has to be larger than the file alone.
    EXPECT_GT(MultipartBodyWriter(parts).size(), 3LL * 1024 * 1024 * 1024);
}

TEST(HttpResponse, ChunkedBodyIsFramed)
{
    BufferResponse out;
    ResponseData data(200);
    int calls = 0;
    // The producer adds to the piece it is given, sets finished with its last piece, and returns
    // true as long as nothing went wrong.
    ChunkedBodyWriter::create(data, [&calls](QByteArray &piece, bool &finished) {
        piece += ++calls == 1 ? "hello " : "world";
        finished = calls == 2;
        return true;
    });
    ASSERT_TRUE(out.response.send(std::move(data)));
    EXPECT_TRUE(out.written().contains("Transfer-Encoding: chunked\r\n"));
    EXPECT_FALSE(out.written().contains("Content-Length"));
    // The two pieces are joined into one chunk: "hello " and "world" are 11 bytes, b in
    // hexadecimal. The chunk of size 0 ends the body.
    EXPECT_TRUE(out.written().endsWith("\r\n\r\nb\r\nhello world\r\n0\r\n\r\n"));
}

// Made on a pool thread; written whole into a buffer, which has no
// connection to wake: taking a piece waits for it (the two pieces then make
// one chunk). A failing producer leaves the body without its last chunk, so
// the client sees it broke off; what was made before goes out.
TEST(HttpResponse, BackgroundChunkedBodyIsFramedAsItIsMade)
{
    const struct
    {
        const char *name;
        int failAt; // the call that fails; 0 none
        QByteArray ending;
    } cases[] = { { "complete", 0, "chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n" },
                  { "broken off", 2, "chunked\r\n\r\n6\r\nhello \r\n" } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BufferResponse out;
        ResponseData data(200);
        int calls = 0;
        // Filled in by the producer, to show after the send that it ran on a thread other than
        // this one.
        QThread *maker = nullptr;
        BackgroundChunkedBodyWriter::create(data, [&](QByteArray &piece, bool &finished) {
            maker = QThread::currentThread();
            // Returning false reports the failure. In the second case this happens on call 2,
            // after "hello " was already made.
            if (++calls == c.failAt)
                return false;
            // Makes the producer slower than the writer, so that the writer really has to wait for
            // a piece.
            QThread::msleep(50);
            piece += calls == 1 ? "hello " : "world";
            finished = calls == 2;
            return true;
        });
        out.response.send(std::move(data));
        EXPECT_TRUE(out.written().contains("Transfer-Encoding: chunked\r\n"));
        // Broken off, the body ends with the 6-byte chunk "hello " and no chunk of size 0, which
        // is how the client can tell.
        EXPECT_TRUE(out.written().endsWith(c.ending)) << out.written().constData();
        EXPECT_NE(maker, QThread::currentThread());
        // After a broken-off body the connection cannot carry another answer, since the client is
        // still waiting for the next chunk.
        EXPECT_EQ(out.response.closeAfterAnswer(), c.failAt != 0);
    }
}

TEST(HttpMultipart, OnePartOfThreeBytesIs43Bytes)
{
    MultipartPart part;
    part.boundary = QStringLiteral("B");
    part.data = "abc";
    addHeader(part.headers, QStringLiteral("content-type"), QStringLiteral("text/plain"));
    MultipartBodyWriter writer({part});
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(writer.write(&buffer));
    EXPECT_EQ(buffer.data(), "--B\r\nContent-Type: text/plain\r\n\r\nabc\r\n--B--");
    EXPECT_EQ(writer.size(), 43);
}

// A stored value with a line break must not write header lines of its own
// into the answer: the parts are refused, the answer becomes a bare 500.
TEST(HttpMultipart, PartHeaderWithLineBreakIsRefused)
{
    HttpTest::MessageCapture capture;
    // A full line break, a bare LF and a bare CR at the very end are all refused.
    for (const QString &value : { QStringLiteral("1.2\r\nX-Injected: yes"), QStringLiteral("1.2\nX"),
                                  QStringLiteral("1.2\r") }) {
        MultipartPart good;
        good.boundary = QStringLiteral("B");
        good.data = "one";
        MultipartPart bad = good;
        addHeader(bad.headers, QStringLiteral("content-location"), value);
        ResponseData data(200);
        // The faulty part comes second, so the check has to cover all parts before the first one
        // is sent; the good part must not go out either.
        MultipartBodyWriter::create(data, { good, bad });
        // The refusal shows as a negative size, the same sign as a body of unknown length, and so
        // leads to the same 500.
        EXPECT_LT(data.bodyWriter->size(), 0);
        BufferResponse out;
        ASSERT_TRUE(out.response.send(std::move(data)));
        EXPECT_TRUE(out.written().startsWith("HTTP/1.1 500")) << out.written().constData();
        EXPECT_FALSE(out.written().contains("X-Injected")) << out.written().constData();
        EXPECT_FALSE(out.written().contains("one"));
    }
    EXPECT_TRUE(capture.contains(QStringLiteral("multipart part header with a line break refused: content-location")));
}

TEST(HttpMultipart, FilePartsSpanSeveralPiecesAndEmptyPartsStayEmpty)
{
    QTemporaryDir dir;
    QByteArray content;
    // Running numbers hardly repeat over a stretch, so a piece that is lost, doubled or swapped
    // changes the bytes. The length goes past three full pieces, so the last read is a short one.
    for (int i = 0; content.size() < 3 * BodyPieceSize + 1234; ++i)
        content += QByteArray::number(i) + ',';
    fileOf(dir.filePath("a"), content);
    QList<MultipartPart> parts;
    parts << MultipartPart{HeaderMap(), QStringLiteral("X"), dir.filePath("a"), QByteArray()};
    // With neither a file path nor data the part is empty, but it keeps its delimiter, its blank
    // line and the line break after the body.
    parts << MultipartPart{HeaderMap(), QStringLiteral("X"), QString(), QByteArray()}; // empty part
    parts << MultipartPart{HeaderMap(), QStringLiteral("X"), QString(), QByteArray("tail")};
    MultipartBodyWriter writer(parts);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(writer.write(&buffer));
    EXPECT_EQ(buffer.data(), "--X\r\n\r\n" + content + "\r\n--X\r\n\r\n\r\n--X\r\n\r\ntail\r\n--X--");
    // size() is what Content-Length announces, so it has to match the bytes written exactly, for
    // parts from files and from memory alike.
    EXPECT_EQ(writer.size(), buffer.data().size());
}

// A value inside a large stored file goes out as a window of the file.
TEST(HttpMultipart, FileWindowPartsSendTheirBytesOnly)
{
    QTemporaryDir dir;
    QByteArray content;
    for (int i = 0; content.size() < 2 * BodyPieceSize + 999; ++i)
        content += QByteArray::number(i) + ';';
    fileOf(dir.filePath("w"), content);
    MultipartPart window{HeaderMap(), QStringLiteral("X"), dir.filePath("w"), QByteArray()};
    window.fileOffset = 1000;
    // 17 bytes longer than one piece, so the window takes more than one read and the last one must
    // stop inside the file instead of running on.
    window.fileLength = BodyPieceSize + 17;
    MultipartPart tail{HeaderMap(), QStringLiteral("X"), dir.filePath("w"), QByteArray()};
    // fileLength is left alone here, which means up to the end of the file: the last 5 bytes.
    tail.fileOffset = content.size() - 5; // to the end of the file
    MultipartBodyWriter writer({window, tail});
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(writer.write(&buffer));
    // The delimiters follow right after the window's last byte; nothing of the file outside the
    // two windows may appear.
    EXPECT_EQ(buffer.data(), "--X\r\n\r\n" + content.mid(1000, BodyPieceSize + 17) + "\r\n--X\r\n\r\n"
                                 + content.right(5) + "\r\n--X--");
    EXPECT_EQ(writer.size(), buffer.data().size());
}

// A part whose file is gone, cut short or replaced by the time it is sent
// breaks the body off: the parts before it are whole, then nothing (no
// empty or partial part that looks whole, no closing delimiter), so the
// client sees the answer incomplete.
TEST(HttpMultipart, FileThatCannotBeSentWholeBreaksTheBodyOff)
{
    const QByteArray content(3 * int(BodyPieceSize), 'x');
    using Change = std::function<void(const QString &path)>;
    const Change remove = [](const QString &path) { QFile::remove(path); };
    // Each case fills in exactly one of the three moments. The others are empty functions, which
    // test as false below and are skipped.
    const struct
    {
        const char *name;
        Change beforeMeasuring;
        Change beforeWriting;
        Change whileSending; // after its first piece went out
        const char *warning;
    } cases[] = {
        { "gone before the body was measured", remove, nullptr, nullptr, "Server can't open the file for reading: " },
        { "gone after the body was measured", nullptr, remove, nullptr, "Server can't open the file for reading: " },
        { "cut short after the body was measured", nullptr, [](const QString &path) { QFile::resize(path, 100); },
          nullptr, "Server can't read the file: " },
        { "replaced by a longer file", nullptr, [&](const QString &path) { fileOf(path, content + "more"); }, nullptr,
          "Server can't read the file: " },
        { "cut short while it is sent", nullptr, nullptr,
          [](const QString &path) { QFile::resize(path, BodyPieceSize + 10); }, "Server can't read the file: " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTest::MessageCapture capture;
        QTemporaryDir dir;
        const QString path = dir.filePath("object");
        fileOf(path, content);
        if (c.beforeMeasuring)
            c.beforeMeasuring(path);
        QList<MultipartPart> parts;
        parts << MultipartPart { HeaderMap(), QStringLiteral("X"), QString(), QByteArray("one") };
        parts << MultipartPart { HeaderMap(), QStringLiteral("X"), path, QByteArray() };
        addHeader(parts.last().headers, QStringLiteral("content-disposition"), QStringLiteral("object"));
        parts << MultipartPart { HeaderMap(), QStringLiteral("X"), QString(), QByteArray("three") };
        // Building the writer is the moment of measuring: a change made before this line meets a
        // writer that never saw the file whole, a later one contradicts the size it noted.
        MultipartBodyWriter writer(parts);
        if (c.beforeWriting)
            c.beforeWriting(path);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        bool written = true;
        if (c.whileSending) {
            // One step of at most BodyPieceSize bytes puts the first part and the beginning of the
            // file out, so the change below meets a part already under way. The file is then cut
            // to one piece and 10 bytes, less than the three pieces announced.
            ASSERT_TRUE(writer.writeSome(&buffer, BodyPieceSize));
            c.whileSending(path);
        }
        // The loop stops at the first failed step as well as at the end of the body.
        while (written && !writer.atEnd())
            written = writer.writeSome(&buffer, BodyPieceSize);
        EXPECT_FALSE(written);
        // A writer that has failed also reports its end, so atEnd() alone does not mean success;
        // the return value of writeSome() has to be looked at.
        EXPECT_TRUE(writer.atEnd());
        const QByteArray body = buffer.data();
        EXPECT_TRUE(body.startsWith("--X\r\n\r\none\r\n")) << body.left(64).constData();
        // Only a file that went wrong while it was sent had its part begun.
        if (c.whileSending) {
            EXPECT_TRUE(body.contains("Content-Disposition: object"));
        } else {
            // The file is checked before its part is begun, so not even the delimiter or the
            // header lines of that part are there.
            EXPECT_EQ(body, "--X\r\n\r\none\r\n");
        }
        EXPECT_FALSE(body.contains("three"));
        EXPECT_FALSE(body.endsWith("--X--"));
        // Fewer bytes than announced: this is what lets the client notice that the answer is
        // incomplete.
        EXPECT_LT(body.size(), writer.size());
        EXPECT_TRUE(capture.contains(QString::fromLatin1(c.warning) + path));
    }
}

// A file cut short at any moment, between the check of its size and the
// start of its part included, never yields a body that looks whole: it is
// broken off, or every announced byte went out. (Another thread cuts the
// file and lengthens it again all along.)
TEST(HttpMultipart, FileCutShortAtAnyMomentNeverLooksWhole)
{
    HttpTest::MessageCapture capture; // a warning for every body broken off
    QTemporaryDir dir;
    const QString path = dir.filePath("object");
    const qint64 announced = 4 * BodyPieceSize;
    fileOf(path, QByteArray(int(announced), 'x'));
    std::atomic<bool> done { false };
    std::thread cutter([&] {
        // Opened without truncating or creating, so the file keeps its bytes until the loop
        // starts. The two calls in the loop switch its length between one piece and four.
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        while (file >= 0 && !done) {
            EXPECT_EQ(::ftruncate(file, off_t(BodyPieceSize)), 0);
            EXPECT_EQ(::ftruncate(file, off_t(announced)), 0);
        }
        if (file >= 0)
            ::close(file);
    });
    int whole = 0;
    int brokenOff = 0;
    // Stops at the first round that fails, instead of repeating the same failure hundreds of
    // times.
    for (int round = 0; round < 500 && !HasFailure(); ++round) {
        MultipartPart part { HeaderMap(), QStringLiteral("X"), path, QByteArray() };
        // States the length expected of the file, whatever length the other thread has given it at
        // this moment.
        part.fileSize = announced;
        MultipartBodyWriter writer({ part });
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        bool written = true;
        while (written && !writer.atEnd())
            written = writer.writeSome(&buffer, BodyPieceSize);
        if (written) {
            ++whole;
            // Only the length is compared: a file that is lengthened again reads as zero bytes
            // past the cut, so the content of a whole body may differ from what was first written.
            EXPECT_EQ(buffer.size(), writer.size()) << "round " << round;
        } else {
            ++brokenOff;
            EXPECT_FALSE(buffer.data().endsWith("--X--")) << "round " << round;
        }
    }
    // Has to be set before join(), or the other thread would go on for ever.
    done = true;
    cutter.join();
    // The two counts depend on how the threads happen to meet, so they are printed and not
    // checked.
    std::printf("%d bodies whole, %d broken off\n", whole, brokenOff);
}

// A streamed multipart body whose next part cannot be made, or whose part
// body fails to read, sends what was made and then breaks off: no closing
// delimiter, no last chunk, and the connection is to close.
TEST(HttpMultipart, StreamedPartThatCannotBeMadeBreaksTheBodyOff)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("object");
    fileOf(path, QByteArray(int(BodyPieceSize) + 100, 'y'));
    const struct
    {
        const char *name;
        bool bodyFails; // else next() fails
    } cases[] = { { "next part cannot be made", false }, { "part body cut short while it is read", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResponseData data(200);
        // Shared, so that copies of the callable below still count together.
        auto calls = std::make_shared<int>(0);
        // Call 1 makes the part "one". Call 2 either fails or hands over a file as the body, and
        // any call after that fails, so in neither case is the end of the parts ever reported.
        createStreamedMultipart(data, QStringLiteral("X"),
                                [&c, calls, path](MultipartPart &part, std::unique_ptr<PartBody> &body) {
                                    part.boundary = QStringLiteral("X");
                                    if (++*calls == 1) {
                                        part.data = "one";
                                        return NextPartResult::Made;
                                    }
                                    if (!c.bodyFails || *calls > 2)
                                        return NextPartResult::Failed;
                                    // Opened while the file is still BodyPieceSize + 100 bytes
                                    // long; the cut to 10 bytes comes after that, so the body can
                                    // no longer deliver what it announced.
                                    body = FilePartBody::open(path);
                                    QFile::resize(path, 10); // shorter than the size it announced
                                    return NextPartResult::Made;
                                });
        BufferResponse out;
        ASSERT_TRUE(out.response.send(std::move(data)));
        const QByteArray written = out.written();
        // The line break before "--X" ends the line with the chunk size; the first part is sent
        // whole although the second one fails.
        EXPECT_TRUE(written.contains("\r\n--X\r\n\r\none\r\n")) << written.constData();
        EXPECT_FALSE(written.contains("--X--"));
        // A last chunk would tell the client that the body is complete.
        EXPECT_FALSE(written.endsWith("0\r\n\r\n"));
        EXPECT_TRUE(out.response.closeAfterAnswer());
    }
}

TEST(HttpHeaders, ValueAsSentJoinsItemsInArrivalOrder)
{
    Request request;
    addHeader(request.headers, QStringLiteral("Accept"), QStringLiteral("image/jpeg, image/png"));
    addHeader(request.headers, QStringLiteral("accept"), QStringLiteral("application/dicom"));
    // Asked on the header map, the function gives only the item added last. Asked on the request,
    // as in the next line, it gives all items joined with ", ". Names are compared without regard
    // to case in both.
    EXPECT_EQ(headerValue(request.headers, QStringLiteral("ACCEPT")), QStringLiteral("application/dicom"));
    EXPECT_EQ(headerValue(request, QStringLiteral("Accept")), QStringLiteral("image/jpeg, image/png, application/dicom"));
    EXPECT_EQ(headerValue(request, QStringLiteral("missing")), QString());
}

TEST(HttpQuery, ItemsAreSplitBeforeDecoding)
{
    Request request;
    // The encoded "&" and "=" in the first value must not split it, so decoding comes after the
    // splitting. "+" stays a plus sign. An item without "=" and one with nothing behind it both
    // have an empty value. The last item has a name and a value encoded as UTF-8.
    request.target = "/studies?PatientName=A%26B%3DC&x=1+2&flag&empty=&%C3%A9=%C3%A9";
    const QueryItems items = queryItems(request);
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], qMakePair(QStringLiteral("PatientName"), QStringLiteral("A&B=C")));
    EXPECT_EQ(items[1], qMakePair(QStringLiteral("x"), QStringLiteral("1+2")));
    EXPECT_EQ(items[2], qMakePair(QStringLiteral("flag"), QString()));
    EXPECT_EQ(items[3], qMakePair(QStringLiteral("empty"), QString()));
    EXPECT_EQ(items[4], qMakePair(QStringLiteral("é"), QStringLiteral("é")));
}

TEST(HttpBuilders, BodiesAndContentTypes)
{
    BufferResponse empty;
    // Without a text there is no body, so no Content-Type either; the length of 0 is still stated.
    empty.response.send(badRequest());
    EXPECT_FALSE(empty.written().toLower().contains("content-type"));
    EXPECT_TRUE(empty.written().contains("Content-Length: 0\r\n"));
    BufferResponse text;
    text.response.send(badRequest(QStringLiteral("no")));
    EXPECT_TRUE(text.written().contains("Content-Type: text/plain; charset=UTF-8\r\n"));
    EXPECT_TRUE(text.written().startsWith("HTTP/1.1 400 Bad Request"));
    BufferResponse json;
    json.response.send(okJsonObject(QJsonObject{{"a", 1}}));
    // JSON is written indented by four spaces and ends with a line break, which counts as part of
    // the body.
    EXPECT_TRUE(json.written().endsWith("\r\n\r\n{\n    \"a\": 1\n}\n"));
    EXPECT_TRUE(json.written().contains("Content-Type: application/json; charset=UTF-8\r\n"));
}

TEST(HttpBuilders, ParseJsonBody)
{
    struct Case
    {
        QByteArray body;
        QStringList required;
        int status;
        QByteArray answerBody;
        bool emptyResult;
    };
    // An empty or broken body is a 400 without a text. If fields are missing, the first one in the
    // order asked for is named: with only "port" given it is "address". An array passes when
    // nothing is required, but gives an empty object.
    const QList<Case> cases = {
        {"", {"address"}, 400, "", true},
        {"{", {}, 400, "", true},
        {"{}", {"address"}, 400, "request json has no address", true},
        {"{\"port\": 1}", {"address", "port"}, 400, "request json has no address", true},
        {"[1, 2]", {}, 200, "", true},
        {"{\"address\": \"x\"}", {"address"}, 200, "", false},
    };
    for (const Case &item : cases) {
        Request request;
        request.body = item.body;
        // Starts as a 200; parseJsonBody() changes it only on an error. The status therefore tells
        // success from failure, not the object, which is also empty for the accepted "[1, 2]".
        ResponseData response(200);
        const QJsonObject object = parseJsonBody(request, item.required, &response);
        EXPECT_EQ(response.status, item.status) << item.body.constData();
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        // Writes the body alone, without a response head; the unchanged 200 has a writer too, one
        // that writes nothing.
        response.bodyWriter->write(&buffer);
        EXPECT_EQ(buffer.data(), item.answerBody) << item.body.constData();
        EXPECT_EQ(object.isEmpty(), item.emptyResult) << item.body.constData();
    }
}

TEST(HttpRange, Values)
{
    struct Case
    {
        QString value;
        bool valid, present, bytes, startEmpty, endEmpty;
        qint64 first, last;
    };
    // In "bytes=-500" the start is empty and last() holds 500, a number of bytes counted from the
    // end and not a position. An end left out reads as 0, so isEndEmpty() has to be asked before
    // last() is used. 99999999999 needs more than 32 bits and is accepted; twenty nines exceed 64
    // bits and are invalid. Several ranges in one value are invalid. No value at all is valid but
    // not present.
    const QList<Case> cases = {
        {"items=0-9", true, true, false, false, false, 0, 9},
        {"items=5-", true, true, false, false, true, 5, 0},
        {"items=-", true, true, false, true, true, 0, 0},
        {"bytes=-500", true, true, true, true, false, 0, 500},
        {"bytes=10-10", true, true, true, false, false, 10, 10},
        {"items=9-3", false, true, false, false, false, 9, 3},
        {"items=-1-5", false, true, false, false, false, 0, 0},
        {"pages=0-9", false, true, false, false, false, 0, 0},
        {"=0-9", false, true, false, false, false, 0, 0},
        {"bytes=0-99999999999", true, true, true, false, false, 0, 99999999999},
        {"bytes=0-99999999999999999999", false, true, true, false, false, 0, 0},
        {"bytes=0-1, 5-6", false, true, false, false, false, 0, 0},
        {"", true, false, false, false, false, 0, 0},
    };
    for (const Case &item : cases) {
        const Range range = Range::parse(item.value);
        EXPECT_EQ(range.isValid(), item.valid) << qPrintable(item.value);
        EXPECT_EQ(range.isPresent(), item.present) << qPrintable(item.value);
        // For an invalid value the remaining columns are not checked, so the numbers in those rows
        // mean nothing.
        if (!item.valid)
            continue;
        EXPECT_EQ(range.isBytes(), item.bytes) << qPrintable(item.value);
        EXPECT_EQ(range.isStartEmpty(), item.startEmpty) << qPrintable(item.value);
        EXPECT_EQ(range.isEndEmpty(), item.endEmpty) << qPrintable(item.value);
        EXPECT_EQ(range.first(), item.first) << qPrintable(item.value);
        EXPECT_EQ(range.last(), item.last) << qPrintable(item.value);
    }
}

TEST(HttpMultipartRelated, Bodies)
{
    struct Case
    {
        const char *name;
        QString contentType;
        bool withLength;
        QByteArray body;
        QList<QByteArray> parts;
    };
    // Text before the first delimiter belongs to no part and is skipped.
    const QByteArray crlf = "preamble\r\n--XY\r\nContent-Type: application/dicom\r\n\r\nfirst\r\n"
                            "--XY\r\nContent-Type: application/dicom\r\n\r\nsecond\r\n--XY--\r\n";
    // A part ends at the next delimiter, unless it states a Content-Length: then its 4 bytes may
    // even read "--XY". A part that never ends, or claims 40 bytes where 2 are left, is dropped
    // while the parts before it are kept. "--XYZ" only begins like a delimiter and stays part of
    // the body. A request without a length, without a boundary or of another multipart type gives
    // no parts.
    const QList<Case> cases = {
        {"crlf", "multipart/related; type=\"application/dicom\"; boundary=XY", true, crlf, {"first", "second"}},
        {"quoted boundary", "Multipart/Related; boundary=\"XY\"", true, crlf, {"first", "second"}},
        {"bare LF", "multipart/related; boundary=XY", true, "--XY\nA: b\n\none\n--XY\n\ntwo\n--XY--", {"one", "two"}},
        {"part length", "multipart/related; boundary=XY", true,
         "--XY\r\nContent-Length: 4\r\n\r\n--XY\r\n--XY--", {"--XY"}},
        {"no request length", "multipart/related; boundary=XY", false, crlf, {}},
        {"not related", "multipart/mixed; boundary=XY", true, crlf, {}},
        {"no boundary", "multipart/related; type=a/b", true, crlf, {}},
        {"unterminated part", "multipart/related; boundary=XY", true, "--XY\r\n\r\nfirst\r\n--XY\r\n\r\nlost", {"first"}},
        {"head never ends", "multipart/related; boundary=XY", true, "--XY\r\nA: b\r\n", {}},
        {"part length too long", "multipart/related; boundary=XY", true, "--XY\r\nContent-Length: 40\r\n\r\nab", {}},
        {"lookalike delimiter", "multipart/related; boundary=XY", true, "--XY\r\n\r\na\r\n--XYZ\r\n--XY--", {"a\r\n--XYZ"}},
    };
    for (const Case &item : cases) {
        Request request;
        addHeader(request.headers, QStringLiteral("Content-Type"), item.contentType);
        if (item.withLength)
            addHeader(request.headers, QStringLiteral("Content-Length"), QString::number(item.body.size()));
        request.body = item.body;
        const QList<MultipartPart> parts = parseMultipartRelated(request);
        // Fatal, because the loop below reads both lists by the same index.
        ASSERT_EQ(parts.size(), item.parts.size()) << item.name;
        for (int i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].data, item.parts[i]) << item.name;
            EXPECT_EQ(parts[i].boundary, QStringLiteral("XY")) << item.name;
            // Parsed parts hold their bytes in memory; the file path is only used for parts read
            // from a file.
            EXPECT_TRUE(parts[i].filePath.isEmpty());
        }
    }
}

TEST(HttpMultipartRelated, PartHeadersAreLowerCasedWithoutSpaces)
{
    Request request;
    addHeader(request.headers, QStringLiteral("Content-Type"), QStringLiteral("multipart/related; boundary=B"));
    request.body = "--B\r\nContent-Type: application/dicom; transfer-syntax=1.2\r\n\r\nx\r\n--B--";
    addHeader(request.headers, QStringLiteral("Content-Length"), QString::number(request.body.size()));
    const QList<MultipartPart> parts = parseMultipartRelated(request);
    ASSERT_EQ(parts.size(), 1);
    // The space after the semicolon is gone, so a caller that looks for ";transfer-syntax=" finds
    // it however the client spaced the value.
    EXPECT_EQ(headerValue(parts[0].headers, QStringLiteral("content-type")),
              QStringLiteral("application/dicom;transfer-syntax=1.2"));
}

TEST(HttpClientAddress, ProxyChains)
{
    struct Case
    {
        const char *name;
        QList<QPair<QString, QString>> headers;
        QStringList trusted;
        QString expected;
    };
    const QList<Case> cases = {
        {"nothing", {}, {}, ""},
        {"one entry", {{"X-Forwarded-For", "10.0.0.5"}}, {"10.0.0.1"}, "10.0.0.5"},
        {"spoofed left entry", {{"X-Forwarded-For", "6.6.6.6, 10.0.0.5"}}, {"10.0.0.1"}, "10.0.0.5"},
        {"two trusted proxies", {{"X-Forwarded-For", "6.6.6.6, 10.0.0.5, 10.0.0.2"}}, {"10.0.0.1", "10.0.0.2"}, "10.0.0.5"},
        {"two header lines", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", " 10.0.0.9 "}}, {}, "10.0.0.9"},
        {"all trusted", {{"X-Forwarded-For", "10.0.0.2, 10.0.0.1"}}, {"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
        {"forwarded", {{"Forwarded", "for=10.0.0.7;proto=http"}}, {}, "10.0.0.7"},
        {"forwarded chain", {{"Forwarded", "for=6.6.6.6, for=\"[2001:db8::1]:4711\""}}, {}, "\"[2001:db8::1]:4711\""},
        {"forwarded without for", {{"Forwarded", "proto=https"}}, {}, ""},
    };
    for (const Case &item : cases) {
        HeaderMap headers;
        for (const auto &header : item.headers)
            addHeader(headers, header.first, header.second);
        EXPECT_EQ(clientAddress(headers, item.trusted), item.expected) << item.name;
    }
}

TEST(HttpRoutes, Matching)
{
    struct Case
    {
        QString pattern, path;
        RouteMatch match;
        PathParameters parameters;
    };
    const QList<Case> cases = {
        {"/v2/aetitles/{aetitle-id}", "/v2/aetitles/STORE1", RouteMatch::Match, {{"aetitle-id", "STORE1"}}},
        {"/v2/aetitles/{aetitle-id}", "/v2/aetitles/", RouteMatch::NoMatch, {}},
        {"/v2/aetitles/{aetitle-id}", "/v2/aetitles/STORE1/", RouteMatch::NoMatch, {}},
        {"/v2/aetitles/{aetitle-id}/echo", "/v2/aetitles//echo", RouteMatch::Match, {{"aetitle-id", ""}}},
        {"/v2/*", "/v2/", RouteMatch::PrefixMatch, {}},
        {"/v2/*", "/v2/studies/1/series", RouteMatch::PrefixMatch, {}},
        {"/v2/*", "/v2", RouteMatch::NoMatch, {}},
        {"/v2/Studies", "/v2/studies", RouteMatch::NoMatch, {}},
        {"/a/{x}/b/{x}", "/a/1/b/2", RouteMatch::Match, {{"x", "2"}}},
        {"/a/{x", "/a/1", RouteMatch::NoMatch, {}},
        {"/a/{x}/b", "/a/1/c", RouteMatch::NoMatch, {}},
        {"/a/{x}/*", "/a/1/c", RouteMatch::PrefixMatch, {{"x", "1"}}},
        {"/studies/{study}/series/{series}", "/studies/1.2/series/3.4", RouteMatch::Match,
         {{"study", "1.2"}, {"series", "3.4"}}},
    };
    for (const Case &item : cases) {
        PathParameters parameters;
        // Trying several patterns one after the other with the same parameter object therefore
        // leaves no values of a failed attempt, even where "/a/{x}/b" had already taken its x.
        EXPECT_EQ(matchRoute(item.pattern, item.path, parameters), item.match) << qPrintable(item.path);
        // A route that does not match leaves nothing behind.
        EXPECT_EQ(parameters, item.match == RouteMatch::NoMatch ? PathParameters() : item.parameters)
            << qPrintable(item.path);
    }
    QStringList values;
    // This form gives the values by position, without the placeholder names.
    EXPECT_EQ(matchRoutePattern("/s/{a}/t/{b}", "/s/1/t/2", values), RouteMatch::Match);
    EXPECT_EQ(values, (QStringList{"1", "2"}));
}

TEST(HttpLog, QueryShownOnlyWhenAskedAndPasswordsNever)
{
    Request request;
    request.method = QStringLiteral("GET");
    request.target = "/v2/login?user=admin&password=secret";
    request.url = QUrl(QString::fromUtf8(request.target));
    EXPECT_EQ(LogMiddleware::logText(request, false, false), QStringLiteral("GET /v2/login"));
    const QString withQuery = LogMiddleware::logText(request, true, false);
    // The name of the parameter stays in the line and only its value is hidden.
    EXPECT_TRUE(withQuery.startsWith(QStringLiteral("GET /v2/login?user=admin&password=")));
    EXPECT_FALSE(withQuery.contains(QStringLiteral("secret")));
    request.body = "note";
    addHeader(request.headers, QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
    // The third argument asks for the body, which goes on a line of its own after the request.
    EXPECT_TRUE(LogMiddleware::logText(request, false, true).endsWith(QStringLiteral("\nnote")));
}

TEST(CrossOrigin, OtherSitesPagesAreKeptOut)
{
    using Refuse = CrossOriginMiddleware::Refuse;
    struct Case
    {
        Refuse refuse;
        const char *method;
        const char *origin;
        const char *referer;
        int status; // 0: passes on
        const char *allowed;
    };
    const Case cases[] = {
        {Refuse::AllRequests, "GET", nullptr, nullptr, 0, ""},                      // curl, a modality
        {Refuse::AllRequests, "GET", "http://evil.example:9000", nullptr, 403, ""},
        {Refuse::AllRequests, "GET", "http://pacs:8010", nullptr, 0, ""},           // same origin
        {Refuse::AllRequests, "POST", "https://viewer.example", nullptr, 0, "https://viewer.example"},
        {Refuse::AllRequests, "POST", "https://viewer.example:8443", nullptr, 403, ""}, // exact origins only
        {Refuse::AllRequests, "OPTIONS", "http://evil.example", nullptr, 403, ""},   // preflight
        {Refuse::AllRequests, "GET", "null", nullptr, 403, ""},
        {Refuse::StateChanging, "GET", "http://evil.example", nullptr, 0, ""},
        {Refuse::StateChanging, "POST", "http://evil.example", nullptr, 403, ""},
        {Refuse::StateChanging, "DELETE", nullptr, "http://pacs:9999/form.html", 403, ""},
        {Refuse::StateChanging, "PUT", nullptr, "http://pacs:8010/settings?x=1", 0, ""},
        {Refuse::StateChanging, "POST", "null", nullptr, 403, ""},
        {Refuse::StateChanging, "OPTIONS", "http://evil.example", nullptr, 403, ""},
        {Refuse::StateChanging, "POST", "https://viewer.example", nullptr, 0, "https://viewer.example"},
    };
    for (const bool trusted : {true, false}) {
        // Behind a reverse proxy that names the browser's host apart: believed
        // only from a trusted proxy.
        CrossOriginMiddleware middleware({}, {QStringLiteral("pacs.example")}, Refuse::StateChanging);
        BufferResponse out(QStringLiteral("POST"));
        out.request.viaTrustedProxy = trusted;
        // The Host header names the address between proxy and server. It does not fit the Origin,
        // so without a trusted proxy the POST is refused; with one, X-Forwarded-Host takes its
        // place and fits.
        addHeader(out.request.headers, QStringLiteral("Host"), QStringLiteral("127.0.0.1:8000"));
        addHeader(out.request.headers, QStringLiteral("X-Forwarded-Host"), QStringLiteral("pacs.example"));
        addHeader(out.request.headers, QStringLiteral("Origin"), QStringLiteral("https://pacs.example"));
        middleware.handle(out.request, out.response);
        EXPECT_EQ(out.response.isSent(), !trusted);
    }
    for (const Case &c : cases) {
        const QString label = QStringLiteral("%1 %2 %3").arg(QLatin1String(c.method), QLatin1String(c.origin),
                                                             QLatin1String(c.referer));
        CrossOriginMiddleware middleware({QStringLiteral("https://viewer.example")}, {QStringLiteral("pacs")}, c.refuse);
        BufferResponse out(QString::fromLatin1(c.method));
        addHeader(out.request.headers, QStringLiteral("Host"), QStringLiteral("pacs:8010"));
        if (c.origin)
            addHeader(out.request.headers, QStringLiteral("Origin"), QString::fromLatin1(c.origin));
        if (c.referer)
            addHeader(out.request.headers, QStringLiteral("Referer"), QString::fromLatin1(c.referer));
        // This header makes the OPTIONS request a preflight for a POST. It is refused for a
        // foreign origin under both settings, although OPTIONS itself changes nothing.
        if (QLatin1String(c.method) == QLatin1String("OPTIONS"))
            addHeader(out.request.headers, QStringLiteral("Access-Control-Request-Method"), QStringLiteral("POST"));
        const MiddlewareResult result = middleware.handle(out.request, out.response);
        if (c.status == 0) {
            EXPECT_FALSE(out.response.isSent()) << qPrintable(label);
            EXPECT_FALSE(result.abort) << qPrintable(label);
            // The middleware only notes the allowed origin on the response; an answer has to be
            // sent for the line to show. value(0) gives an empty answer instead of failing if
            // nothing was written.
            out.response.send(ResponseData(200));
            EXPECT_EQ(HttpTest::splitAnswers(out.written()).value(0).header("Access-Control-Allow-Origin"), c.allowed)
                << qPrintable(label);
        } else {
            EXPECT_EQ(HttpTest::splitAnswers(out.written()).value(0).status(), c.status) << qPrintable(label);
        }
    }
}

// DNS rebinding: a page whose own name now points at the server addresses
// it under that name. Browsers (Origin, Referer or Sec-Fetch-*) must use one
// of the server's names; other clients are not judged by the name they use.
TEST(CrossOrigin, BrowsersMustAddressTheServerByItsOwnNames)
{
    using Refuse = CrossOriginMiddleware::Refuse;
    const QString machine = QHostInfo::localHostName();
    QString machineAddress;
    // Ends with the last IPv4 address that is not a loopback one, or with an empty string on a
    // machine without any; its case is then left out below.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol)
            machineAddress = address.toString();
    }
    struct Case
    {
        QString host;
        const char *browserHeader; // "Name: value"; null: no browser
        int status;                // 0: passes on
        QString forwardedHost = {};
        bool trusted = false;
    };
    const QList<Case> cases {
        {"evil.example:8010", "Sec-Fetch-Site: same-origin", 403},
        {"evil.example:8010", "Origin: http://evil.example:8010", 403},
        {"evil.example:8010", "Referer: http://evil.example:8010/viewer.html", 403},
        {"evil.example:8000", "Sec-Fetch-Mode: navigate", 403},
        {"evil.example:8010", "Sec-Fetch-Dest: image", 403},
        {"evil.example:8010", nullptr, 0}, // curl, a script, a modality
        // A same-origin GET of a page over plain http without a Referer: only
        // its browser's User-Agent tells it.
        {"evil.example:8010",
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
         403},
        {"evil.example:8010", "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", 403},
        {"evil.example:8010", "User-Agent: Mozilla/5.0 (Linux x64) node.js/20.20.2 v8/11.3.244.8", 0}, // dicomweb-client
        {"evil.example:8010", "User-Agent: curl/7.88.1", 0},
        {"", "Sec-Fetch-Site: same-origin", 403},
        {"localhost:8010", "Sec-Fetch-Site: same-origin", 0},
        {"LocalHost.:8010", "Sec-Fetch-Site: same-origin", 0},
        {"127.0.0.1:8010", "Sec-Fetch-Site: same-origin", 0},
        {"127.0.0.53", "Sec-Fetch-Site: same-origin", 0},
        {"[::1]:8010", "Sec-Fetch-Site: same-origin", 0},
        {"pacs.example.org:8010", "Sec-Fetch-Site: same-origin", 0},
        {"PACS.Example.Org.", "Sec-Fetch-Site: same-origin", 0},
        {"viewer-alias.example", "Sec-Fetch-Site: same-origin", 0},
        {"10.1.2.3:8010", "Sec-Fetch-Site: same-origin", 0},
        {"203.0.113.9:8010", "Sec-Fetch-Site: same-origin", 403},
        {"www.pacs.example.org", "Sec-Fetch-Site: same-origin", 403},
        {"pacs.example.org.evil.example", "Sec-Fetch-Site: same-origin", 403},
        {machine + ":8010", "Sec-Fetch-Site: same-origin", 0},
        // Behind a proxy: the host the browser asked the proxy for.
        {"127.0.0.1:8000", "Sec-Fetch-Mode: navigate", 0, "pacs.example.org", true},
        {"127.0.0.1:8000", "Sec-Fetch-Mode: navigate", 403, "evil.example", true},
        {"evil.example:8000", "Sec-Fetch-Mode: navigate", 403, "pacs.example.org", false},
        {"127.0.0.1:8000", "Sec-Fetch-Mode: navigate", 0, "evil.example", false},
    };
    // A copy, because the row for the machine's address is only known at run time and the table is
    // constant.
    QList<Case> all = cases;
    if (!machineAddress.isEmpty())
        all.append({machineAddress + ":8010", "Sec-Fetch-Site: same-origin", 0});
    // The requests are all GETs and have the same outcome under both settings: the check of the
    // name does not depend on whether a request changes anything.
    for (const Refuse refuse : {Refuse::AllRequests, Refuse::StateChanging}) {
        // The names are given with a leading space, capitals and a final dot on purpose:
        // configured names have to be normalised like the Host header they are compared with.
        CrossOriginMiddleware middleware({}, {QStringLiteral(" pacs.example.org"), QStringLiteral("Viewer-Alias.example."),
                                              QStringLiteral("10.1.2.3")},
                                         refuse);
        for (const Case &c : all) {
            const QString label = c.host + QLatin1Char(' ') + QLatin1String(c.browserHeader) + QLatin1Char(' ')
                                  + c.forwardedHost;
            BufferResponse out(QStringLiteral("GET"));
            out.request.viaTrustedProxy = c.trusted;
            // An empty host stands for a request without the header, which a browser is refused
            // for.
            if (!c.host.isEmpty())
                addHeader(out.request.headers, QStringLiteral("Host"), c.host);
            if (!c.forwardedHost.isEmpty())
                addHeader(out.request.headers, QStringLiteral("X-Forwarded-Host"), c.forwardedHost);
            if (c.browserHeader) {
                const QString header = QString::fromLatin1(c.browserHeader);
                addHeader(out.request.headers, header.section(QLatin1Char(':'), 0, 0),
                          header.section(QLatin1Char(':'), 1).trimmed());
            }
            const MiddlewareResult result = middleware.handle(out.request, out.response);
            if (c.status == 0) {
                EXPECT_FALSE(out.response.isSent()) << qPrintable(label);
                continue;
            }
            EXPECT_TRUE(result.abort) << qPrintable(label);
            const auto answer = HttpTest::splitAnswers(out.written()).value(0);
            EXPECT_EQ(answer.status(), c.status) << qPrintable(label);
            // The refusal carries a plain text, so whoever opens the page sees a reason and not an
            // empty window.
            EXPECT_TRUE(answer.header("Content-Type").startsWith("text/plain")) << qPrintable(label);
        }
    }
    // A page of the server's own name is its own origin; that of another
    // name the server answers to is not.
    CrossOriginMiddleware middleware({}, {QStringLiteral("pacs.example.org"), QStringLiteral("alias.example")},
                                     Refuse::AllRequests);
    // The second value says whether a refusal is expected. Both names belong to the server, but
    // the request went to pacs.example.org, so a page from alias.example is of another origin.
    for (const auto &origin : {std::make_pair("http://pacs.example.org:8010", false),
                               std::make_pair("http://alias.example:8010", true)}) {
        BufferResponse out(QStringLiteral("GET"));
        addHeader(out.request.headers, QStringLiteral("Host"), QStringLiteral("pacs.example.org:8010"));
        addHeader(out.request.headers, QStringLiteral("Origin"), QLatin1String(origin.first));
        middleware.handle(out.request, out.response);
        EXPECT_EQ(out.response.isSent(), origin.second) << origin.first;
    }
}

TEST(Forwarding, HostSchemeAndPrefixComeFromATrustedProxyOnly)
{
    struct Case
    {
        const char *name;
        QList<QPair<QString, QString>> headers;
        bool trusted;
        QString host, scheme, prefix;
    };
    // For a trusted proxy, Forwarded goes before the X-Forwarded headers, and of several values
    // the right-most counts, being the one the nearest proxy added. A forwarded host with a slash
    // or a quote in it is passed over and Host is used. If that is unusable too, the result is
    // empty. The scheme is lower-cased, and anything unknown becomes "http". The prefix loses its
    // final slash.
    const Case cases[] = {
        {"direct", {{"Host", "pacs:8010"}}, false, "pacs:8010", "http", ""},
        {"forwarding headers from a client",
         {{"Host", "pacs:8010"}, {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "https"},
          {"X-Forwarded-Prefix", "/dicom-web"}, {"Forwarded", "host=other.example;proto=https"}},
         false, "pacs:8010", "http", ""},
        {"X-Forwarded from a proxy",
         {{"Host", "127.0.0.1:8010"}, {"X-Forwarded-Host", "pacs.example"}, {"X-Forwarded-Proto", "HTTPS"},
          {"X-Forwarded-Prefix", "/dicom-web"}},
         true, "pacs.example", "https", "/dicom-web"},
        {"Forwarded before X-Forwarded",
         {{"Host", "127.0.0.1:8010"}, {"Forwarded", "for=1.2.3.4;host=\"viewer.example:8443\";proto=https"},
          {"X-Forwarded-Host", "pacs.example"}, {"X-Forwarded-Proto", "http"}},
         true, "viewer.example:8443", "https", ""},
        {"the right-most value", {{"X-Forwarded-Host", "client-said.example, pacs.example"},
                                  {"X-Forwarded-Prefix", "/client, /dicom-web/"}},
         true, "pacs.example", "http", "/dicom-web"},
        {"a host that is no host", {{"Host", "127.0.0.1:8010"}, {"X-Forwarded-Host", "evil/path\"x"}}, true,
         "127.0.0.1:8010", "http", ""},
        {"no usable host at all", {{"Host", "a b"}}, false, "", "http", ""},
        {"an unknown scheme", {{"X-Forwarded-Proto", "gopher"}}, true, "", "http", ""},
        {"a deeper prefix", {{"X-Forwarded-Prefix", "/pacs/dicom-web"}}, true, "", "http", "/pacs/dicom-web"},
    };
    for (const Case &c : cases) {
        Request request;
        request.viaTrustedProxy = c.trusted;
        for (const auto &header : c.headers)
            addHeader(request.headers, header.first, header.second);
        EXPECT_EQ(requestedHost(request), c.host) << c.name;
        EXPECT_EQ(requestedScheme(request), c.scheme) << c.name;
        EXPECT_EQ(forwardedPrefix(request), c.prefix) << c.name;
    }
    // Prefixes that are no plain absolute path are not taken.
    for (const char *prefix : {"dicom-web", "/", "//", "/a//b", "/a/../b", "/..", "/./a", "/a b", "/a?b=1", "/a#b",
                               "/a\\b", "/a\"b", "http://evil.example/x"}) {
        Request request;
        request.viaTrustedProxy = true;
        // Inserted as a single value under the lower-case name, so each prefix reaches the check
        // exactly as written.
        request.headers.insert(QStringLiteral("x-forwarded-prefix"), QString::fromLatin1(prefix));
        EXPECT_EQ(forwardedPrefix(request), QString()) << prefix;
    }
    // Port, final dot, capitals and the brackets of an IPv6 address are removed. "::1" without
    // brackets is an address as a whole, so its last group must not be taken for a port.
    EXPECT_EQ(hostName(QStringLiteral("Pacs.Example.:8010")), QStringLiteral("pacs.example"));
    EXPECT_EQ(hostName(QStringLiteral("[::1]:8010")), QStringLiteral("::1"));
    EXPECT_EQ(hostName(QStringLiteral("::1")), QStringLiteral("::1"));
    EXPECT_EQ(hostName(QStringLiteral("10.0.0.5")), QStringLiteral("10.0.0.5"));
}

TEST(CrossOrigin, OriginOfUrl)
{
    // Port 80 is the default of http and is left out, as browsers do in the Origin header, so that
    // both spellings compare equal; 8443 is not the default of https and stays. Host names are
    // lower-cased, path and query dropped.
    EXPECT_EQ(originOfUrl(QStringLiteral("http://Pacs:80/a?b")), QStringLiteral("http://pacs"));
    EXPECT_EQ(originOfUrl(QStringLiteral("https://pacs:8443/")), QStringLiteral("https://pacs:8443"));
    // Anything that is not an http or https address gives an empty string.
    EXPECT_EQ(originOfUrl(QStringLiteral("ftp://pacs/")), QString());
    EXPECT_EQ(originOfUrl(QStringLiteral("not a url")), QString());
}
