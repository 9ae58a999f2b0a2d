// /v2/archiver on the real server: a stored study packed into a ZIP archive,
// polled, downloaded whole and by byte ranges, checked with unzip and Python's
// zipfile, and deleted.
#include "tests/exchange/ExchangeTestFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace AdminApi;
using namespace ExchangeTests;
using namespace TestSupport;

namespace {

// Drives the archive sessions over HTTP from creation to deletion. Images are stored over DICOM, a
// POST names a study or series and answers with a session id, and the archive is then written in
// the background. The result is therefore fetched only after the session has been polled out of
// "processing". The tests compare the downloaded bytes with the files in the server's storage, and
// look into the server's temporary folder to see that deletion and refusals leave nothing there.
class ArchiverSessionsTest : public ExchangeTest
{
protected:
    // The session's state once it leaves "processing" (polled).
    QJsonObject settledState(qint64 session)
    {
        // Lives outside the condition so that the last answer is what gets returned. When the wait
        // runs out it still says "processing", and the caller's check of the state fails.
        QJsonObject state;
        waitUntil(
            [&] {
                const Answer answer = exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1").arg(session));
                state = answer.object();
                // Any status but 200 ends the polling too: a session that is gone will not settle,
                // and waiting out the limit would gain nothing.
                return answer.status != 200
                    || state.value(QStringLiteral("state")).toString() != QLatin1String("processing");
            },
            60000, 100);
        return state;
    }

    qint64 createArchive(const QByteArray &body)
    {
        const Answer created = exchange(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                                        { QStringLiteral("--data-binary"), QString::fromUtf8(body) });
        // A fatal assertion is not possible in a function that returns a value. After a refusal
        // without an id the result is 0, and the caller goes on with that.
        EXPECT_EQ(created.status, 201) << qPrintable(created.head + created.body);
        // QJsonValue gives numbers as double, which holds whole numbers exactly up to 2^53.
        return qint64(created.object().value(QStringLiteral("id")).toDouble());
    }

    // Stores the images over DICOM; their files by SOP instance UID.
    QHash<QString, QString> storeStudy(const QString &study, const QStringList &series, int count)
    {
        QHash<QString, QString> files;
        // The images go to the series in turn: with two series and three images, 0 and 2 land in
        // the first and 1 in the second. The index is also the last part of the SOP instance UID,
        // from which the test works out the series again.
        for (int i = 0; i < count; ++i) {
            const QString sop = study + QStringLiteral(".9.%1").arg(i);
            const QString file = writeImage(QStringLiteral("a%1").arg(i), study, series.at(i % series.size()), sop);
            const ProcessResult stored = store(QStringLiteral("ARCHIVE_SCU"), file);
            EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);
            files.insert(sop, file);
        }
        return files;
    }
};

TEST_P(ArchiverSessionsTest, StudyArchiveDownloadedWholeAndByRanges)
{
    startExchangeServer();
    // A fatal failure while starting the server returns only from that helper, so it has to be
    // checked before any request is sent.
    ASSERT_FALSE(HasFatalFailure());
    const Answer none = exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver"));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(none.body.toUtf8()), QJsonDocument(QJsonArray())) << "an array, also when empty";

    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.2");
    const QStringList series { study + QStringLiteral(".1"), study + QStringLiteral(".2") };
    const QHash<QString, QString> sent = storeStudy(study, series, 3);

    const Answer created = exchange(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                                    { QStringLiteral("--data-binary"), QStringLiteral(R"({"studyUid": "%1"})").arg(study) });
    ASSERT_EQ(created.status, 201) << qPrintable(created.body);
    const qint64 session = qint64(created.object().value(QStringLiteral("id")).toDouble());
    EXPECT_EQ(created.object().value(QStringLiteral("filesCount")).toInt(), 3);
    // The header holds an absolute address that ends in the same id as the body.
    EXPECT_EQ(created.header(QStringLiteral("location")),
              QStringLiteral("http://127.0.0.1:%1/v2/archiver/%2").arg(httpPort).arg(session));
    const QJsonObject state = settledState(session);
    ASSERT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished")) << qPrintable(server.output());
    EXPECT_EQ(state.value(QStringLiteral("filesProcessed")).toInt(), 3);

    const QString archive = path(QStringLiteral("whole.zip"));
    const Answer whole = download(QStringLiteral("/v2/archiver/%1/result").arg(session), archive);
    ASSERT_EQ(whole.status, 200);
    const qint64 size = QFileInfo(archive).size();
    // A whole download is a plain 200, yet it names the total size, with "*" in place of a range.
    EXPECT_EQ(whole.header(QStringLiteral("content-range")), QStringLiteral("bytes */%1").arg(size));
    EXPECT_EQ(whole.header(QStringLiteral("content-type")), QStringLiteral("application/zip"));
    EXPECT_EQ(whole.header(QStringLiteral("content-disposition")),
              QStringLiteral("attachment; filename=\"%1_%2.zip\"").arg(session).arg(study));

    // The -t option unpacks every entry in memory and compares its checksum, so it finds damaged
    // data as well as a broken directory.
    const ProcessResult tested = runTool(QStringLiteral("unzip"), { QStringLiteral("-t"), archive });
    EXPECT_TRUE(tested.succeeded()) << qPrintable(tested.output);
    // Names "<series UID>/<file>", flagged as UTF-8.
    const ProcessResult names = runTool(
        QStringLiteral("python3"),
        { QStringLiteral("-c"),
          QStringLiteral("import sys, zipfile\n"
                         "for info in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         "    print(info.filename, info.flag_bits & 0x800, info.CRC != 0)\n"),
          archive });
    ASSERT_TRUE(names.succeeded()) << qPrintable(names.output);
    // Each line holds the name, the masked flag and the checksum test. 0x800 is 2048, the ZIP flag
    // for UTF-8 names, so a good entry ends in "2048 True".
    QStringList expectedNames;
    // The last part of the UID modulo 2 gives the series: a UID ending in .9.2 gives 0, the first
    // series.
    for (const QString &sop : sent.keys())
        expectedNames << QStringLiteral("%1/CT.%2 2048 True").arg(series.at(sop.section(QLatin1Char('.'), -1).toInt() % 2), sop);
    expectedNames.sort();
    QStringList listed = names.output.trimmed().split(QLatin1Char('\n'));
    // The order of the entries in the archive is left open, so both lists are sorted.
    listed.sort();
    EXPECT_EQ(listed, expectedNames);
    const QString extracted = path(QStringLiteral("extracted"));
    ASSERT_TRUE(runTool(QStringLiteral("unzip"), { QStringLiteral("-q"), archive, QStringLiteral("-d"), extracted }).succeeded());
    const QHash<QString, QString> stored = storedFiles();
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        const QString file = extracted + QLatin1Char('/') + series.at(it.key().section(QLatin1Char('.'), -1).toInt() % 2)
            + QStringLiteral("/CT.") + it.key();
        // The reference is the file in the server's storage, not the one that was sent.
        EXPECT_EQ(sha256Of(file), sha256Of(stored.value(it.key()))) << qPrintable(file);
    }

    // Byte ranges.
    const QString piece = path(QStringLiteral("piece.bin"));
    const Answer first = download(QStringLiteral("/v2/archiver/%1/result").arg(session), piece,
                                  { QStringLiteral("-H"), QStringLiteral("Range: bytes=0-99") });
    EXPECT_EQ(first.status, 206);
    // Both ends of a range are included, so 0-99 is 100 bytes.
    EXPECT_EQ(QFileInfo(piece).size(), 100);
    EXPECT_EQ(first.header(QStringLiteral("content-range")), QStringLiteral("bytes 0-99/%1").arg(size));
    QByteArray joined;
    // The last request usually reaches past the end and must be cut there, not refused: for a size
    // of 2500, the range 2000-2999 returns 500 bytes. A gap or an overlap between pieces would
    // show in the joined bytes.
    for (qint64 start = 0; start < size; start += 1000) {
        const Answer part = download(QStringLiteral("/v2/archiver/%1/result").arg(session), piece,
                                     { QStringLiteral("-H"), QStringLiteral("Range: bytes=%1-%2").arg(start).arg(start + 999) });
        EXPECT_EQ(part.status, 206);
        joined += fileBytes(piece);
    }
    EXPECT_EQ(joined, fileBytes(archive));
    const Answer rest = download(QStringLiteral("/v2/archiver/%1/result").arg(session), piece,
                                 { QStringLiteral("-H"), QStringLiteral("Range: bytes=100-") });
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(fileBytes(piece), fileBytes(archive).mid(100));
    // A suffix range: the last bytes.
    const Answer tail = download(QStringLiteral("/v2/archiver/%1/result").arg(session), piece,
                                 { QStringLiteral("-H"), QStringLiteral("Range: bytes=-100") });
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(fileBytes(piece), fileBytes(archive).right(100));
    // For a size of 5000 this reads "bytes 4900-4999/5000": the suffix is answered with its real
    // positions.
    EXPECT_EQ(tail.header(QStringLiteral("content-range")), QStringLiteral("bytes %1-%2/%3").arg(size - 100).arg(size - 1).arg(size));
    // A suffix longer than the file means the whole file, still answered with 206.
    const Answer longTail = download(QStringLiteral("/v2/archiver/%1/result").arg(session), piece,
                                     { QStringLiteral("-H"), QStringLiteral("Range: bytes=-%1").arg(size + 50) });
    EXPECT_EQ(longTail.status, 206);
    EXPECT_EQ(fileBytes(piece), fileBytes(archive));
    // A suffix of zero bytes selects nothing, so it cannot be satisfied. The 416 names the size,
    // from which a client can form a valid range.
    const Answer noTail = exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(session),
                                   { QStringLiteral("-H"), QStringLiteral("Range: bytes=-0") });
    EXPECT_EQ(noTail.status, 416);
    EXPECT_EQ(noTail.header(QStringLiteral("content-range")), QStringLiteral("bytes */%1").arg(size));
    // A unit other than bytes is refused here, not ignored in favour of the whole file.
    const Answer items = exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(session),
                                  { QStringLiteral("-H"), QStringLiteral("Range: items=0-9") });
    EXPECT_EQ(items.status, 416);
    // Positions count from 0, so the last byte is at size - 1 and a start equal to the size is
    // already past the end.
    const Answer past = exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(session),
                                 { QStringLiteral("-H"), QStringLiteral("Range: bytes=%1-").arg(size) });
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header(QStringLiteral("content-range")), QStringLiteral("bytes */%1").arg(size));

    // The list, then the deletion with the archive and its folder.
    const QJsonArray sessions = QJsonDocument::fromJson(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver")).body.toUtf8()).array();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions.at(0).toObject().value(QStringLiteral("id")).toInt(), session);
    const QString folder = temporaryFolder() + QStringLiteral("/Archiver/%1").arg(session);
    // Seen before the deletion, so that its absence afterwards proves something.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/archiver/%1").arg(session)).status, 204);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(session)).status, 404);
    // The second deletion finds no session, which shows that the first removed the session as well
    // as its files.
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/archiver/%1").arg(session)).status, 404);
}

TEST_P(ArchiverSessionsTest, RefusalsAndFailures)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    struct Refusal
    {
        // Printed when a check fails, to tell which body was let through.
        const char *name;
        QByteArray body;
    };
    const QList<Refusal> refusals = {
        { "an array", "[]" },
        { "an empty object", "{}" },
        { "no UID", R"({"studyUid": ""})" },
        { "not JSON", "{" },
        { "a UID with CR and LF", R"({"studyUid": "1.2.3\r\nX-Injected: yes"})" },
    };
    // The escapes in the last body are JSON escapes, so the parsed UID holds a real CR and LF. The
    // UID becomes part of the file name in the content-disposition header, where a line break
    // would begin another header.
    for (const Refusal &refusal : refusals) {
        EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                           { QStringLiteral("--data-binary"), QString::fromUtf8(refusal.body) }).status, 400)
            << refusal.name;
    }

    // A study or series with no stored object: refused with a reason, and
    // no session or folder is left (the UID names places outside the folders).
    for (const QByteArray &unknown : { QByteArray(R"({"seriesUid": "../../x\"y"})"),
                                       QByteArray(R"({"studyUid": "1.2.826.0.1.3680043.10.43.404"})") }) {
        const Answer refused = exchange(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                                        { QStringLiteral("--data-binary"), QString::fromUtf8(unknown) });
        // These bodies are well formed, so the answer is 404 and not the 400 of the malformed ones
        // above.
        EXPECT_EQ(refused.status, 404) << unknown.constData();
        EXPECT_FALSE(refused.body.isEmpty());
    }
    EXPECT_EQ(QJsonDocument::fromJson(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver")).body.toUtf8()),
              QJsonDocument(QJsonArray()));
    // Seen from a session's folder, Archiver/<id>, the path ../../x leads to x directly in the
    // temporary folder.
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + QStringLiteral("/x")));

    // A stored file gone before the archive is written.
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.3");
    const QString file = writeImage(QStringLiteral("gone"), study, study + QStringLiteral(".1"), study + QStringLiteral(".1.1"));
    ASSERT_TRUE(store(QStringLiteral("ARCHIVE_SCU"), file).succeeded());
    // A finished archive that is gone from disk is a failure, not an empty answer.
    const qint64 finished = createArchive(QStringLiteral(R"({"studyUid": "%1"})").arg(study).toUtf8());
    ASSERT_EQ(settledState(finished).value(QStringLiteral("state")).toString(), QStringLiteral("finished"));
    // The session id appears twice: session 4 has its archive at Archiver/4/4_<study>.zip.
    ASSERT_TRUE(QFile::remove(temporaryFolder() + QStringLiteral("/Archiver/%1/%1_%2.zip").arg(finished).arg(study)));
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(finished)).status, 500);

    const QHash<QString, QString> stored = storedFiles();
    // Only the file goes; the server still knows the object. The next session is therefore created
    // with 201 and fails later, while the archive is being written.
    ASSERT_TRUE(QFile::remove(stored.value(study + QStringLiteral(".1.1"))));
    const qint64 failed = createArchive(QStringLiteral(R"({"studyUid": "%1"})").arg(study).toUtf8());
    const QJsonObject state = settledState(failed);
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(state.value(QStringLiteral("cause")).toString(), QStringLiteral("File not loaded"));
    // A failed session still exists but has no result, hence 204. A deleted session gives 404, and
    // a finished one whose archive is missing gives 500.
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1/result").arg(failed)).status, 204);
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/archiver/%1").arg(failed)).status, 204);
    // Failure alone does not end a session: it is deleted like a finished one, and its folder must
    // be gone afterwards.
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + QStringLiteral("/Archiver/%1").arg(failed)));
}

// Both tests run once for each database driver in the list.
INSTANTIATE_TEST_SUITE_P(Servers, ArchiverSessionsTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
