// A receiver commit that the server's stop reaches before its first file
// (it waited for the session behind an upload, say): nothing is tried, and
// the answer says so file by file, with when to come back.
#include "tests/core/CoreTestHelpers.h"

#include "exchange/ReceiverContext.h"
#include "exchange/ReceiverRequestProcessor.h"
#include "http/BodyWriter.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The fixture points the configuration at a temporary folder of the test's own and builds upload
// requests in memory. The test calls the session and the request processor directly, sending
// nothing over HTTP: it creates a session in the registry, uploads two files, commits with the
// stop flag already raised, then checks the answer's head, its body and what the session still
// holds.
class ReceiverCommitStopTest : public CoreTest::SettingsTest
{
protected:
    void SetUp() override
    {
        CoreTest::SettingsTest::SetUp();
        loadConfig("[storage]\ndcm_temporary_folder=" + dir.path().toUtf8() + "/tmp\n");
    }

    // A whole file sent under the name.
    static Http::Request upload(const QString &fileId, const QByteArray &bytes)
    {
        // There is no Content-Range header, and the length is taken from the bytes themselves, so
        // the two agree: "not read" gives 8.
        Http::Request request;
        Http::setHeader(request.headers, QStringLiteral("file-id"), fileId);
        Http::setHeader(request.headers, QStringLiteral("content-length"), QString::number(bytes.size()));
        request.body = bytes;
        return request;
    }
};

TEST_F(ReceiverCommitStopTest, ACommitReachedByTheStopBeforeItsFirstFileImportsNothingAndSaysSo)
{
    const auto registry = ContextManager<ReceiverContext>::instance();
    const std::shared_ptr<ReceiverContext> session = registry->create();
    const QStringList names { QStringLiteral("a.dcm"), QStringLiteral("b.dcm") };
    for (const QString &name : names) {
        bool closed = true;
        qint64 size = 0;
        // Only a complete file counts as pending. These bytes are no DICOM object, so a commit
        // that did try them could not import them.
        ASSERT_EQ(session->upload(upload(name, "not read"), &closed, &size), FileReceiverResult::Complete);
    }

    Http::Request commit;
    Http::setHeader(commit.headers, QStringLiteral("host"), QStringLiteral("archive:8080"));
    // The flag is true before the call, so the outcome does not depend on timing.
    commit.stopRaised = std::make_shared<const std::atomic<bool>>(true);
    Http::ResponseData answer
        = ReceiverRequestProcessor::commit(commit, { { QStringLiteral("session-id"), QString::number(session->id()) } });

    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(Http::headerValue(answer.headers, QStringLiteral("retry-after")), QStringLiteral("10"));
    // The host in the warning is the one from the request's Host header.
    EXPECT_EQ(answer.headers.value(QStringLiteral("Warning")),
              QStringLiteral("299 archive:8080 \"The server is stopping: 2 of 2 files were not imported and are not "
                             "kept: send them again\""));
    QByteArray body;
    ASSERT_TRUE(answer.bodyWriter);
    QBuffer buffer(&body);
    buffer.open(QIODevice::WriteOnly);
    // The body exists only once the writer has run, so it is collected in a buffer before it is
    // parsed.
    ASSERT_TRUE(answer.bodyWriter->write(&buffer));
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(json.value(QStringLiteral("imported")).toArray(), QJsonArray());
    const QJsonArray failed = json.value(QStringLiteral("failed")).toArray();
    // Fatal on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(failed.size(), names.size()) << body.constData();
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(failed.at(i).toObject().value(QStringLiteral("file")).toString(), names.at(i));
        EXPECT_EQ(failed.at(i).toObject().value(QStringLiteral("retry")), QJsonValue(true));
    }
    // Not tried, so not failed: still pending while the session lives.
    EXPECT_EQ(session->pendingFileNames(), names);
    EXPECT_EQ(session->failed(), QJsonArray());
    // The registry is shared through instance(), so the session is taken out of it by hand.
    registry->remove(session->id());
}

} // namespace
