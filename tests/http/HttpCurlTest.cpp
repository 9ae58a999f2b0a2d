// curl as the client of a test server: ranges, HEAD, uploads, 404/405, OPTIONS.
#include "tests/http/HttpTestSupport.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using HttpTest::Answer;

namespace {

// Runs the real curl against a server listening on the loopback address, one server thread per
// test. The server's static root is the temporary folder, so a test can put a file there and ask
// for it by name; curl() turns what the program printed into answers.
class CurlClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 1000; ++i)
            content += char('a' + i % 26);
        QFile file(root.filePath(QStringLiteral("page.txt")));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        // Closed before the server starts, so all 1000 bytes are in the file when it is first
        // read.
        file.close();
        HttpTest::ServerOptions options;
        options.staticRoot = root.path();
        // 64 MiB leaves room for the 5 MiB upload test.
        options.bodyLimit = 64 * 1024 * 1024;
        server = std::make_unique<HttpTest::ServerThread>(options);
        // A fatal failure in SetUp() keeps the test body from running, so no test talks to a
        // server that is not there.
        ASSERT_TRUE(server->isListening());
    }

    QString url(const QString &path) const
    {
        // The path goes in last, so a percent sign in it is not taken for a place marker.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(path);
    }

    // curl -s -i with the given arguments; the answers it printed.
    QList<Answer> curl(const QStringList &arguments)
    {
        // "-i" prints the response heads, which splitAnswers() needs; the time limit ends a
        // transfer that hangs.
        const TestSupport::ProcessResult result =
            TestSupport::runTool(QStringLiteral("curl"), QStringList{"-s", "-i", "--max-time", "60"} + arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return HttpTest::splitAnswers(result.output.toUtf8());
    }

    QTemporaryDir root;
    QByteArray content;
    std::unique_ptr<HttpTest::ServerThread> server;
};

} // namespace

TEST_F(CurlClient, StaticRanges)
{
    struct Case
    {
        QString range;
        int status;
        QByteArray body, contentRange;
    };
    // The file ends at byte 999. "500-2000" starts inside it but ends beyond, and is refused like
    // "2000-", which starts beyond it; a range that is no range at all is a 400.
    const QList<Case> cases = {
        {"", 200, content, ""},
        {"bytes=0-9", 206, content.left(10), "bytes 0-9/1000"},
        {"bytes=990-", 206, content.mid(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, content.right(5), "bytes 995-999/1000"},
        {"bytes=500-2000", 416, "", "bytes */1000"},
        {"bytes=2000-", 416, "", "bytes */1000"},
        {"bytes=abc", 400, "invalid range", ""},
    };
    for (const Case &item : cases) {
        QStringList arguments{url("/page.txt")};
        if (!item.range.isEmpty())
            arguments << "-H" << "Range: " + item.range;
        const QList<Answer> answers = curl(arguments);
        ASSERT_EQ(answers.size(), 1) << qPrintable(item.range);
        EXPECT_EQ(answers[0].status(), item.status) << qPrintable(item.range);
        EXPECT_EQ(answers[0].body, item.body) << qPrintable(item.range);
        EXPECT_EQ(answers[0].header("Content-Range"), item.contentRange) << qPrintable(item.range);
    }
}

TEST_F(CurlClient, HeadGivesTheHeadersOnly)
{
    // "-I" makes curl send HEAD. The length is that of the whole file, yet the output ends with
    // the blank line after the head.
    const TestSupport::ProcessResult result =
        TestSupport::runTool(QStringLiteral("curl"), {"-s", "-I", "--max-time", "20", url("/page.txt")});
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_TRUE(result.output.startsWith(QStringLiteral("HTTP/1.1 200 OK")));
    EXPECT_TRUE(result.output.contains(QStringLiteral("Content-Length: 1000\r\n")));
    EXPECT_TRUE(result.output.endsWith(QStringLiteral("\r\n\r\n")));
}

TEST_F(CurlClient, LargeUploadGetsContinueAtOnce)
{
    const QString path = root.filePath(QStringLiteral("upload.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5 * 1024 * 1024, 'u'));
    file.close();
    // curl waits up to a second for "100 Continue" before a large body; the
    // verbose log shows that the server sent it.
    const TestSupport::ProcessResult result = TestSupport::runTool(
        QStringLiteral("curl"), {"-s", "-v", "--max-time", "60", "--data-binary", "@" + path, url("/upload")});
    // On failure only the beginning of the long verbose log is shown.
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output.left(2000));
    EXPECT_TRUE(result.output.contains(QStringLiteral("Expect: 100-continue")));
    EXPECT_TRUE(result.output.contains(QStringLiteral("< HTTP/1.1 100 Continue")));
    EXPECT_TRUE(result.output.contains(QStringLiteral("< HTTP/1.1 200 OK")));
    // The answer's body is the number of bytes received: 5 * 1024 * 1024 = 5242880.
    EXPECT_TRUE(result.output.endsWith(QStringLiteral("5242880"))) << qPrintable(result.output.right(200));
}

TEST_F(CurlClient, NotFoundMethodNotAllowedAndOptions)
{
    QList<Answer> answers = curl({url("/nowhere")});
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 404);

    // The path is known and only the method is not, hence 405 and not 404.
    answers = curl({"-X", "PUT", url("/hello/ann")});
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 405);
    QList<QByteArray> allow;
    // Several Allow lines are expected, so each is collected, in the order sent.
    for (const QByteArray &line : answers[0].headerLines) {
        if (line.toLower().startsWith("allow:"))
            allow << line;
    }
    EXPECT_EQ(allow, (QList<QByteArray> { "Allow: HEAD", "Allow: GET", "Allow: DELETE" }));

    answers = curl({"-X", "OPTIONS", "-H", "Origin: https://viewer", url("/hello/ann")});
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].status(), 200);
    EXPECT_EQ(answers[0].header("Access-Control-Allow-Origin"), ""); // no origin is allowed by default
    EXPECT_EQ(answers[0].header("Access-Control-Allow-Credentials"), "");
}
