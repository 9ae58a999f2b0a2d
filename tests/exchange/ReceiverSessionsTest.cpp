// /v2/receiver on the real server: sessions created, files sent whole and in
// chunks, committed through the incoming-object pipeline, listed, closed and
// expired; and the server killed in the middle of a commit.
#include "tests/exchange/ExchangeTestFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

using namespace AdminApi;
using namespace ExchangeTests;
using namespace TestSupport;

namespace {

// The tests drive a running server with curl and check each step from several sides: the HTTP
// answer, the session's folder on disk, the database rows and the stored files. A session is
// created first, files are uploaded under its id, and a commit moves the complete ones out of its
// folder into storage. Steps within a test build on each other, since later checks count what
// earlier uploads left in the session. Sessions and uploads outlive their answers for a moment on
// disk, so checks for removed files wait instead of looking once.
class ReceiverSessionsTest : public ExchangeTest
{
protected:
    // The folder is named after the session's id: session 7 has its files in Receiver/7 below the
    // temporary folder.
    QString receiverFolder(qint64 session) const
    {
        return temporaryFolder() + QStringLiteral("/Receiver/%1").arg(session);
    }

    // A file sent as one chunk, streamed by curl from disk (never read into
    // curl's memory).
    Answer uploadFileChunk(qint64 session, const QString &fileId, const QString &file, const QString &range)
    {
        // By itself curl sends a file given with -T as a PUT, so the method has to be named. The
        // range must cover the file's whole length, because a body that differs from its range is
        // refused with 416.
        return exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1").arg(session),
                        { QStringLiteral("-H"), QStringLiteral("File-Id: ") + fileId, QStringLiteral("-H"),
                          QStringLiteral("Content-Range: ") + range, QStringLiteral("-T"), file });
    }

    // Request bodies the HTTP layer spooled into the temporary folder and
    // still holds; every one goes with its request.
    QStringList spoolFiles() const
    {
        return QDir(temporaryFolder()).entryList({ QStringLiteral("http-body-*") }, QDir::Files | QDir::Hidden);
    }

    void expectNoSpoolFileLeft()
    {
        // The result of the wait is not used: the comparison after it decides, and on a failure it
        // prints the names that are still there.
        waitUntil([this] { return spoolFiles().isEmpty(); }, 30000, 50);
        EXPECT_EQ(spoolFiles(), QStringList());
    }

    // A session's folder goes after the answer to its DELETE or its expiry.
    bool waitUntilFolderGone(qint64 session)
    {
        // The result is returned so that the caller can report which session kept its folder.
        return waitUntil([&] { return !QFileInfo::exists(receiverFolder(session)); }, 30000, 50);
    }
};

// The letters a to z repeated. Pieces cut at 100 and 200 begin with different letters (100 % 26 =
// 22 is w, 200 % 26 = 18 is s), so chunks written in the wrong place would show in a comparison.
QByteArray patterned(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char('a' + i % 26));
    return bytes;
}

// Appends size bytes to the file in 64 KiB blocks of random bytes, each
// starting with its own number (counted on in *block), so that a block out
// of place or missing changes the hash; every hash given sees the bytes.
bool appendPattern(QFile &file, qint64 size, quint64 *block, const QList<QCryptographicHash *> &hashes)
{
    constexpr int BlockBytes = 64 * 1024;
    QByteArray bytes(BlockBytes, Qt::Uninitialized);
    QRandomGenerator random(7);
    // The fixed seed gives the same bytes in every run. The range is filled as 32-bit values,
    // 65536 / 4 = 16384 of them, which covers the block exactly.
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), BlockBytes / 4);
    // The count may end below zero, which also ends the loop; the last piece is cut to what is
    // left. 1 MiB takes 16 blocks and 400 MiB takes 6400.
    for (qint64 left = size; left > 0; left -= BlockBytes) {
        const quint64 number = (*block)++;
        // Only the first eight bytes change from block to block, so the random part is made once.
        // The counter belongs to the caller, which lets the numbering run on from one file into
        // the next.
        memcpy(bytes.data(), &number, sizeof number);
        const int piece = int(qMin<qint64>(left, BlockBytes));
        // A short write ends the run at once; the hashes then lack this piece and must not be
        // used.
        if (file.write(bytes.constData(), piece) != piece)
            return false;
        for (QCryptographicHash *hash : hashes)
            hash->addData(bytes.constData(), piece);
    }
    // Bytes still in Qt's buffer are pushed out here, so that a write error at the very end also
    // reaches the caller.
    return file.flush();
}

// One session serves the whole test. The refused uploads must leave no pending entry behind,
// because the last steps expect exactly three names: the chunked file, c and the generated one.
TEST_P(ReceiverSessionsTest, CreateAndChunkedUploads)
{
    // The text is added to the server's configuration, so it has to open its own section. The
    // limit of 1 MiB lets a body of one byte more reach the 413 case below.
    startExchangeServer(QStringLiteral("\n[import]\nchunk_size=1\n"));
    // A fatal assertion inside a helper only leaves the helper, so the test has to ask for it and
    // stop by itself. Otherwise each request that follows would fail against a server that is not
    // there.
    ASSERT_FALSE(HasFatalFailure());

    // The media type is written in mixed case and with a parameter, and must still be taken as
    // JSON.
    const Answer created = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                                    { QStringLiteral("-H"), QStringLiteral("Content-Type: Application/JSON; charset=UTF-8"),
                                      QStringLiteral("--data-binary"), QStringLiteral(R"({"expectedSize": 250})") });
    ASSERT_EQ(created.status, 201) << qPrintable(created.head + created.body);
    const QJsonObject body = created.object();
    // JSON numbers are held as doubles in Qt; ids are exact in them up to 2^53.
    const qint64 session = qint64(body.value(QStringLiteral("id")).toDouble());
    EXPECT_GT(session, 0);
    EXPECT_EQ(body.value(QStringLiteral("chunkSize")).toInt(), 1);
    EXPECT_EQ(created.header(QStringLiteral("location")),
              QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2").arg(httpPort).arg(session));

    // One request body that must not create a session, with the status that tells why; the name
    // labels a failure.
    struct Refusal
    {
        const char *name;
        QString contentType;
        QString body;
        int status;
    };
    // The order of meaning is 415 for the media type, 507 for a size that is valid but too large
    // for the disk, and 400 for a size that is no positive whole number. 1099511627776 is 2^40, so
    // that case needs a disk with less than 1 TiB to offer. 1e30 is a whole number too, but far
    // beyond 64 bits.
    const QList<Refusal> refusals = {
        { "text/plain", QStringLiteral("text/plain"), QStringLiteral(R"({"expectedSize": 1})"), 415 },
        { "more than the disk holds", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": 1099511627776})"), 507 },
        { "no expectedSize", QStringLiteral("application/json"), QStringLiteral("{}"), 400 },
        { "not JSON", QStringLiteral("application/json"), QStringLiteral("{"), 400 },
        { "expectedSize 1e30", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": 1e30})"), 400 },
        { "expectedSize a text", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": "huge"})"), 400 },
        { "expectedSize negative", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": -5})"), 400 },
        { "expectedSize zero", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": 0})"), 400 },
        { "expectedSize a fraction", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": 1.5})"), 400 },
        { "expectedSize an object", QStringLiteral("application/json"), QStringLiteral(R"({"expectedSize": {}})"), 400 },
    };
    for (const Refusal &refusal : refusals) {
        const Answer answer = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                                       { QStringLiteral("-H"), QStringLiteral("Content-Type: ") + refusal.contentType,
                                         QStringLiteral("--data-binary"), refusal.body });
        EXPECT_EQ(answer.status, refusal.status) << refusal.name;
    }

    // Three chunks of one file, in order.
    const QByteArray whole = patterned(250);
    const QString fileId = QStringLiteral("chunked.dcm");
    // Both ends of a range are inclusive: 0-99 is 100 bytes, and the last chunk 200-249 is 50.
    // Each chunk has to start where the file on disk ends.
    EXPECT_EQ(uploadChunk(session, fileId, whole.mid(0, 100), QStringLiteral("bytes 0-99/250")).status, 200);
    EXPECT_EQ(uploadChunk(session, fileId, whole.mid(100, 100), QStringLiteral("bytes 100-199/250")).status, 200);
    EXPECT_TRUE(listOf(session, QStringLiteral("pending")).isEmpty()) << "a file counts only when complete";
    EXPECT_EQ(uploadChunk(session, fileId, whole.mid(200, 50), QStringLiteral("bytes 200-249/250")).status, 200);
    // Now that byte 249 has arrived the file is complete and is listed, here without naming a
    // type.
    EXPECT_EQ(listOf(session, QString()), QJsonArray { fileId });
    EXPECT_EQ(fileBytes(receiverFolder(session) + QLatin1Char('/') + fileId), whole);

    // A chunk that must be refused; the bytes and the range are given apart so that they can
    // disagree.
    struct ChunkCase
    {
        const char *name;
        QString fileId;
        QByteArray bytes;
        QString range;
        int status;
    };
    // A header that cannot be read, or a name that is not allowed, gives 400; a readable range
    // that does not fit gives 416. The repeated chunk starts at 100 while the file already has 250
    // bytes. The last case has the right length, 3000000099 - 3000000000 + 1 = 100, so only its
    // start is wrong for a file with nothing in it, and that start does not fit a signed 32-bit
    // number.
    const QList<ChunkCase> chunkCases = {
        { "a chunk again", fileId, whole.mid(100, 100), QStringLiteral("bytes 100-199/250"), 416 },
        { "past the total", QStringLiteral("b"), patterned(100), QStringLiteral("bytes 0-99/50"), 416 },
        { "with an equals sign", QStringLiteral("b"), patterned(100), QStringLiteral("bytes=0-99/250"), 400 },
        { "body shorter than its range", QStringLiteral("c"), patterned(80), QStringLiteral("bytes 0-99/250"), 416 },
        { "body longer than its range", QStringLiteral("c"), patterned(120), QStringLiteral("bytes 0-99/250"), 416 },
        { "a File-Id outside the folder", QStringLiteral("../x"), patterned(100), QStringLiteral("bytes 0-99/250"), 400 },
        { "a File-Id with a colon", QStringLiteral("c:x"), patterned(100), QStringLiteral("bytes 0-99/250"), 400 },
        { "a start past 2^31", QStringLiteral("d"), patterned(100), QStringLiteral("bytes 3000000000-3000000099/3000000100"), 416 },
    };
    for (const ChunkCase &chunk : chunkCases)
        EXPECT_EQ(uploadChunk(session, chunk.fileId, chunk.bytes, chunk.range).status, chunk.status) << chunk.name;
    // A refused chunk tells how much of the file is there.
    const Answer again = uploadChunk(session, fileId, whole.mid(100, 100), QStringLiteral("bytes 100-199/250"));
    EXPECT_EQ(again.status, 416);
    // The star stands for no range, and the number is the size on disk. For this complete file it
    // equals the total; the check for c below tells the two apart.
    EXPECT_EQ(again.header(QStringLiteral("content-range")), QStringLiteral("bytes */250"));
    EXPECT_EQ(fileBytes(receiverFolder(session) + QLatin1Char('/') + fileId), whole) << "file unchanged";
    // An empty c is accepted here, but no byte of the two refused bodies may have been kept. The
    // resumed upload below depends on it, since it starts c again from 0.
    EXPECT_FALSE(QFileInfo::exists(receiverFolder(session) + QStringLiteral("/c"))
                 && QFileInfo(receiverFolder(session) + QStringLiteral("/c")).size() > 0);
    // Seen from the session's folder, "../x" would have landed here.
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + QStringLiteral("/Receiver/x")));
    EXPECT_EQ(listOf(session, QStringLiteral("pending")), QJsonArray { fileId });

    // The rest of a file resumes from its size, which HEAD tells; its
    // chunks all announce the total of the first.
    EXPECT_EQ(uploadChunk(session, QStringLiteral("c"), patterned(100), QStringLiteral("bytes 0-99/150")).status, 200);
    // With -I curl knows that no body follows. With the method name alone it would wait for the
    // bytes that Content-Length announces.
    const Answer head = exchange(QStringLiteral("HEAD"), QStringLiteral("/v2/receiver/%1").arg(session),
                                 { QStringLiteral("-I"), QStringLiteral("-H"), QStringLiteral("File-Id: c") });
    EXPECT_EQ(head.status, 200);
    // The offset is the next byte to send: 100 bytes are there, so the next range begins at 100.
    EXPECT_EQ(head.header(QStringLiteral("upload-offset")), QStringLiteral("100"));
    EXPECT_EQ(exchange(QStringLiteral("HEAD"), QStringLiteral("/v2/receiver/%1").arg(session),
                       { QStringLiteral("-I"), QStringLiteral("-H"), QStringLiteral("File-Id: nothing") }).status,
              404);
    // Start and length are right for c, which has 100 bytes; only the total differs, 400 where the
    // first chunk said 150.
    const Answer otherTotal = uploadChunk(session, QStringLiteral("c"), patterned(50), QStringLiteral("bytes 100-149/400"));
    EXPECT_EQ(otherTotal.status, 416);
    // The answer carries 100, the bytes on disk, and neither of the two totals.
    EXPECT_EQ(otherTotal.header(QStringLiteral("content-range")), QStringLiteral("bytes */100"));
    // The same 50 bytes with the first total are taken, so the refusal did not spoil the upload.
    EXPECT_EQ(uploadChunk(session, QStringLiteral("c"), patterned(50), QStringLiteral("bytes 100-149/150")).status, 200);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The list follows the order of the uploads.
    EXPECT_EQ(listOf(session, QStringLiteral("pending")), (QJsonArray { fileId, QStringLiteral("c") }));

    // Bodies above import/chunk_size MiB, and requests without a login, go no further.
    EXPECT_EQ(uploadChunk(session, QStringLiteral("big"), QByteArray(1024 * 1024 + 1, 'x'),
                          QStringLiteral("bytes 0-1048576/2000000")).status, 413);
    // curl is run directly here, without a login cookie. The body is thrown away and -w prints the
    // status code, so the output is just that number.
    const ProcessResult anonymous = runTool(
        QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                  QStringLiteral("%{http_code}"), QStringLiteral("-X"), QStringLiteral("POST"),
                                  QStringLiteral("--data-binary"), QStringLiteral("x"),
                                  QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2").arg(httpPort).arg(session) });
    EXPECT_EQ(anonymous.output, QStringLiteral("401"));
    // Without Content-Length (a chunked request body) the length is required.
    const Answer unsized = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1").arg(session),
                                    { QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                      QStringLiteral("--data-binary"), QStringLiteral("abc") });
    EXPECT_EQ(unsized.status, 411);
    // The refusal by size must come before the file is created.
    EXPECT_FALSE(QFileInfo::exists(receiverFolder(session) + QStringLiteral("/big")));

    // A whole file without a File-Id gets a generated name.
    const QString plain = path(QStringLiteral("plain.bin"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(patterned(10));
    file.close();
    EXPECT_EQ(uploadWhole(session, plain).status, 200);
    const QJsonArray pending = listOf(session, QStringLiteral("pending"));
    // Fatal, because the next line reads the third entry.
    ASSERT_EQ(pending.size(), 3);
    // The generated name is 32 characters long and comes last, after the chunked file and c.
    EXPECT_EQ(pending.at(2).toString().size(), 32);

    // The type is compared with its case: "committed" is accepted elsewhere in these tests,
    // "Committed" is not.
    const Answer wrongType = exchange(QStringLiteral("GET"), QStringLiteral("/v2/receiver/%1?type=Committed").arg(session));
    EXPECT_EQ(wrongType.status, 400);
    EXPECT_EQ(wrongType.body, QStringLiteral("Incorrect type parameter specified."));
    // An id that is no number is answered like one that does not exist, with 404 and not 400.
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/receiver/abc")).status, 404);
}

// Five complete files give each page the same total of 5, and their names follow the upload order,
// so a wrong page shows in its names.
TEST_P(ReceiverSessionsTest, ListPages)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const qint64 session = createReceiver();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(uploadChunk(session, QStringLiteral("f%1").arg(i), patterned(10), QStringLiteral("bytes 0-9/10")).status, 200);

    // A request range and the page it must give; an empty range means that no Range header is
    // sent.
    struct PageCase
    {
        QString range;
        int status;
        QString contentRange;
        QStringList names;
    };
    // A page is cut at the end of the list: 3-10 of five items becomes 3-4. One that starts beyond
    // the end, 7-9, is no error but an empty 200 with "items 0/5". Without a range the whole list
    // comes with 200 and a star. A foreign unit or a reversed range gives 416.
    const QList<PageCase> cases = {
        { QStringLiteral("items=0-1"), 206, QStringLiteral("items 0-1/5"), { "f0", "f1" } },
        { QStringLiteral("items=3-10"), 206, QStringLiteral("items 3-4/5"), { "f3", "f4" } },
        { QStringLiteral("items=7-9"), 200, QStringLiteral("items 0/5"), {} },
        { QString(), 200, QStringLiteral("items */5"), { "f0", "f1", "f2", "f3", "f4" } },
        { QStringLiteral("bytes=0-1"), 416, QString(), {} },
        { QStringLiteral("items=5-2"), 416, QString(), {} },
    };
    for (const PageCase &page : cases) {
        QStringList extra;
        if (!page.range.isEmpty())
            extra << QStringLiteral("-H") << QStringLiteral("Range: ") + page.range;
        const Answer answer = exchange(QStringLiteral("GET"), QStringLiteral("/v2/receiver/%1").arg(session), extra);
        EXPECT_EQ(answer.status, page.status) << qPrintable(page.range);
        // The table has no page for a refused range, so the checks below do not apply. For the
        // foreign unit the answer must also name the unit that is accepted.
        if (page.status == 416) {
            if (page.range.startsWith(QLatin1String("bytes"))) {
                EXPECT_EQ(answer.header(QStringLiteral("accept-ranges")), QStringLiteral("items"));
            }
            continue;
        }
        EXPECT_EQ(answer.header(QStringLiteral("content-range")), page.contentRange) << qPrintable(page.range);
        // The arrays are compared whole, so order and missing or extra names count as well.
        EXPECT_EQ(QJsonDocument::fromJson(answer.body.toUtf8()).array(), QJsonArray::fromStringList(page.names))
            << qPrintable(page.range);
    }
}

TEST_P(ReceiverSessionsTest, CommitImportsWholeFilesOnly)
{
    // Lenient loading elsewhere: received files must still read to their end.
    startExchangeServer(QStringLiteral("strict_standard=false\n"));
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.1");
    const QStringList series { study + QStringLiteral(".1"), study + QStringLiteral(".2") };
    QStringList files;
    QStringList sops;
    for (int i = 0; i < 3; ++i) {
        sops << study + QStringLiteral(".1.%1").arg(i);
        // Images 0 and 2 go into the first series and image 1 into the second, so the commit has
        // to group two series of unequal size. The instance UIDs are made in ascending order,
        // which the sorted comparison below relies on.
        files << writeImage(QStringLiteral("image%1").arg(i), study, series.at(i % 2), sops.last());
    }
    const qint64 session = createReceiver();
    // One file in two chunks, the others whole.
    const QByteArray first = fileBytes(files.at(0));
    // The size is needed for the ranges: a file of 5000 bytes would be sent as 0-999/5000 and
    // 1000-4999/5000.
    const qint64 size = first.size();
    ASSERT_EQ(uploadChunk(session, QStringLiteral("one"), first.left(1000),
                          QStringLiteral("bytes 0-999/%1").arg(size)).status, 200);
    ASSERT_EQ(uploadChunk(session, QStringLiteral("one"), first.mid(1000),
                          QStringLiteral("bytes 1000-%1/%2").arg(size - 1).arg(size)).status, 200);
    ASSERT_EQ(uploadWhole(session, files.at(1), QStringLiteral("two")).status, 200);
    ASSERT_EQ(uploadWhole(session, files.at(2)).status, 200);

    // 204 means that everything pending was imported, so there is no list to answer with. The
    // session stays open: it is listed and committed again below.
    EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(session)).status, 204);
    EXPECT_TRUE(listOf(session, QStringLiteral("pending")).isEmpty());
    EXPECT_TRUE(listOf(session, QStringLiteral("failed")).isEmpty());
    const QJsonArray committed = listOf(session, QStringLiteral("committed"));
    // The three files belong to one study, so there is one entry, however many series it has.
    ASSERT_EQ(committed.size(), 1);
    const QJsonObject studyJson = committed.at(0).toObject();
    EXPECT_EQ(studyJson.value(QStringLiteral("uid")).toString(), study);
    const QJsonArray seriesJson = studyJson.value(QStringLiteral("series")).toArray();
    ASSERT_EQ(seriesJson.size(), 2);
    QStringList committedSops;
    for (const QJsonValue &oneSeries : seriesJson) {
        EXPECT_TRUE(series.contains(oneSeries.toObject().value(QStringLiteral("uid")).toString()));
        for (const QJsonValue &object : oneSeries.toObject().value(QStringLiteral("objects")).toArray())
            committedSops << object.toObject().value(QStringLiteral("sopInstanceUid")).toString();
    }
    // The objects come grouped by series, not in the order of the uploads, so they are sorted
    // before the comparison.
    committedSops.sort();
    EXPECT_EQ(committedSops, sops);

    // Stored as sent, and found over DICOM.
    const QHash<QString, QString> stored = storedFiles();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fileBytes(stored.value(sops.at(i))), fileBytes(files.at(i))) << qPrintable(sops.at(i));
    // The query goes to the server's DICOM port. 0010,0020, the Patient ID, is sent without a
    // value, which asks the server to return it.
    const ProcessResult found = runTool(QStringLiteral("findscu"),
                                        { QStringLiteral("-S"), QStringLiteral("-aec"), QStringLiteral("PACS_TEST"),
                                          QStringLiteral("-k"), QStringLiteral("0008,0052=STUDY"), QStringLiteral("-k"),
                                          QStringLiteral("0020,000d=") + study, QStringLiteral("-k"), QStringLiteral("0010,0020"),
                                          QStringLiteral("127.0.0.1"), QString::number(storePort) });
    EXPECT_TRUE(found.output.contains(QStringLiteral("EXCH-1"))) << qPrintable(found.output);

    // The counts are those of what the commit imported.
    EXPECT_EQ(studyJson.value(QStringLiteral("seriesCount")).toInt(), 2);
    EXPECT_EQ(studyJson.value(QStringLiteral("objectsCount")).toInt(), 3);
    // The counts of the series must add up to that of the study: 2 + 1 = 3.
    int seriesObjects = 0;
    for (const QJsonValue &oneSeries : seriesJson)
        seriesObjects += oneSeries.toObject().value(QStringLiteral("objectsCount")).toInt();
    EXPECT_EQ(seriesObjects, 3);

    // Nothing pending: a conflict with the session's state, nothing imported.
    EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(session)).status, 409);
    // The refused second commit must not have added rows.
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);

    // A file cut short in its pixel data: failed, nothing of it kept.
    const QString cutSop = study + QStringLiteral(".1.9");
    // Only the end is cut off, so the UIDs at the front can still be read. The loss shows only
    // when the file is read through, which the commit has to do in spite of the lenient setting.
    const QString cut = writeImage(QStringLiteral("cut"), study, series.at(0), cutSop);
    {
        QFile file(cut);
        ASSERT_TRUE(file.resize(file.size() - 3000));
    }
    ASSERT_EQ(uploadWhole(session, cut, QStringLiteral("cut.dcm")).status, 200);
    // The same files again still leave one row per instance.
    ASSERT_EQ(uploadWhole(session, files.at(1), QStringLiteral("two")).status, 200);
    // One file imported and one failed make 207. The file sent again counts as imported, although
    // its instance is already stored.
    EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(session)).status, 207);
    EXPECT_EQ(listOf(session, QStringLiteral("failed")), QJsonArray { QStringLiteral("cut.dcm") });
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(cutSop)),
              QStringList { QStringLiteral("0") });
    // The storage is checked as well as the rows, since a file left there without a row would not
    // show in the index.
    EXPECT_FALSE(storedFiles().contains(cutSop));
    // Two counts together show it: three different UIDs and three rows, so no instance has a
    // second row.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(DISTINCT SOP_INSTANCE_UID) FROM DICOM_OBJECTS")).value(0).toInt(), 3);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);

    // Every file left the session folder: it goes with the session, the
    // temporary folder stays.
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(session)).status, 204);
    EXPECT_TRUE(waitUntilFolderGone(session));
    EXPECT_TRUE(QFileInfo(temporaryFolder()).isDir());
}

// A commit in which some files cannot be imported answers file by file:
// what was imported, what was not and why; the good files are stored, the
// others leave nothing behind. When no file can be, 422 with the same list.
TEST_P(ReceiverSessionsTest, CommitAnswersForEveryFile)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.6");
    const QString series = study + QStringLiteral(".1");
    // An object stored already, under its own series.
    const QString storedSop = study + QStringLiteral(".2.1");
    // This session only prepares the stored object, which the file moved.dcm conflicts with later.
    const qint64 first = createReceiver();
    ASSERT_EQ(uploadWhole(first, writeImage(QStringLiteral("stored"), study, study + QStringLiteral(".2"), storedSop))
                  .status,
              200);
    ASSERT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(first)).status, 204);

    // A file that cannot be imported, the name it is sent under and the exact reason the answer
    // must give.
    struct BadFile
    {
        QString name;
        QString file;
        QString reason;
    };
    // The two blocks below end before the first upload, so the files are closed and complete on
    // disk when curl reads them.
    const QString garbage = path(QStringLiteral("garbage.bin"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(patterned(4000));
    }
    const QString cut = writeImage(QStringLiteral("cut"), study, series, study + QStringLiteral(".1.9"));
    {
        QFile file(cut);
        ASSERT_TRUE(file.resize(file.size() - 3000));
    }
    // The answer must list the failures in this order, because the loop below compares them by
    // index. The moved file carries the UID of the stored object but names series .1, while the
    // object is stored under .2.
    const QList<BadFile> badFiles = {
        { QStringLiteral("garbage.dcm"), garbage, QStringLiteral("data set cannot be parsed") },
        { QStringLiteral("cut.dcm"), cut, QStringLiteral("data set cannot be parsed") },
        { QStringLiteral("no-sop.dcm"), writeImage(QStringLiteral("no-sop"), study, series, QString()),
          QStringLiteral("Study, Series or SOP Instance UID missing") },
        { QStringLiteral("moved.dcm"), writeImage(QStringLiteral("moved"), study, series, storedSop),
          QStringLiteral("SOP Instance UID is stored under another series or study") },
    };
    const QStringList goodSops { series + QStringLiteral(".1"), series + QStringLiteral(".2") };

    // Good files first and last, the bad ones between.
    const qint64 mixed = createReceiver();
    // With a good file at each end, the test shows that a failure neither stops the commit nor
    // undoes what came before it.
    ASSERT_EQ(uploadWhole(mixed, writeImage(QStringLiteral("good1"), study, series, goodSops.at(0)),
                          QStringLiteral("good-1.dcm")).status,
              200);
    for (const BadFile &bad : badFiles)
        ASSERT_EQ(uploadWhole(mixed, bad.file, bad.name).status, 200) << qPrintable(bad.name);
    ASSERT_EQ(uploadWhole(mixed, writeImage(QStringLiteral("good2"), study, series, goodSops.at(1)),
                          QStringLiteral("good-2.dcm")).status,
              200);
    const Answer answer = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(mixed));
    EXPECT_EQ(answer.status, 207) << qPrintable(answer.head + answer.body);
    // The imported files keep their upload order, with the failures between them left out. The
    // outer parentheses protect the commas from the macro.
    EXPECT_EQ(answer.object().value(QStringLiteral("imported")).toArray(),
              (QJsonArray { QJsonObject { { "file", "good-1.dcm" }, { "sopInstanceUid", goodSops.at(0) } },
                            QJsonObject { { "file", "good-2.dcm" }, { "sopInstanceUid", goodSops.at(1) } } }));
    const QJsonArray failed = answer.object().value(QStringLiteral("failed")).toArray();
    ASSERT_EQ(failed.size(), badFiles.size()) << qPrintable(answer.body);
    QJsonArray failedNames;
    for (int i = 0; i < badFiles.size(); ++i) {
        const QJsonObject entry = failed.at(i).toObject();
        EXPECT_EQ(entry.value(QStringLiteral("file")).toString(), badFiles.at(i).name);
        EXPECT_EQ(entry.value(QStringLiteral("reason")).toString(), badFiles.at(i).reason) << qPrintable(badFiles.at(i).name);
        // Sending the same bytes again cannot help here. After a server stop, where the file was
        // not tried, the same field is true.
        EXPECT_EQ(entry.value(QStringLiteral("retry")), QJsonValue(false)) << qPrintable(badFiles.at(i).name);
        failedNames.append(badFiles.at(i).name);
    }
    // The session's list holds names only; the reasons are in the commit's answer.
    EXPECT_EQ(listOf(mixed, QStringLiteral("failed")), failedNames);
    EXPECT_TRUE(listOf(mixed, QStringLiteral("pending")).isEmpty());

    // The good files stored, the bad ones not; the moved object still once,
    // under its own series.
    const QHash<QString, QString> stored = storedFiles();
    for (const QString &sop : goodSops)
        EXPECT_TRUE(stored.contains(sop)) << qPrintable(sop);
    // The two good files and the one stored at the start.
    EXPECT_EQ(stored.size(), 3);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);
    // The join goes from the object's row to its series. Exactly one result, with the old series,
    // shows that the object was neither moved nor doubled.
    EXPECT_EQ(column(QStringLiteral("SELECT s.SERIES_UID FROM DICOM_OBJECTS o JOIN DICOM_SERIES s ON s.ID = o.SERIES_ID "
                                    "WHERE o.SOP_INSTANCE_UID = '%1'")
                         .arg(storedSop)),
              QStringList { study + QStringLiteral(".2") });

    // Nothing importable: 422 with the list, nothing stored.
    const qint64 allBad = createReceiver();
    for (const BadFile &bad : badFiles)
        ASSERT_EQ(uploadWhole(allBad, bad.file, bad.name).status, 200) << qPrintable(bad.name);
    const Answer refused = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(allBad));
    // The status changes from 207 to 422 only because nothing was imported; the body keeps its
    // form, with an empty list of imported files.
    EXPECT_EQ(refused.status, 422) << qPrintable(refused.head + refused.body);
    EXPECT_EQ(refused.object().value(QStringLiteral("imported")).toArray(), QJsonArray());
    EXPECT_EQ(refused.object().value(QStringLiteral("failed")).toArray().size(), badFiles.size());
    EXPECT_EQ(listOf(allBad, QStringLiteral("failed")), failedNames);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);
    EXPECT_EQ(storedFiles().size(), 3);
}

TEST_P(ReceiverSessionsTest, ClosedAndExpiredSessionsAnswerNotFound)
{
    // The short timeout lets a session expire while the test waits.
    startExchangeServer(QStringLiteral("\n[import]\nsession_timeout=2\n"));
    ASSERT_FALSE(HasFatalFailure());

    // Ids are shared with the archiver sessions (one made and dropped in between).
    const qint64 before = createReceiver();
    const Answer archive = exchange(QStringLiteral("POST"), QStringLiteral("/v2/archiver"),
                                    { QStringLiteral("--data-binary"), QStringLiteral(R"({"seriesUid": "1.2.3.404"})") });
    // The archiver refuses the unknown series, but the attempt still uses up an id.
    ASSERT_EQ(archive.status, 404) << qPrintable(archive.body);
    const qint64 closed = createReceiver();
    // The refused archiver session took before + 1, so the next receiver gets before + 2. If the
    // two kinds counted apart, this would be before + 1.
    EXPECT_EQ(closed, before + 2);
    // A shared number range does not make the sessions interchangeable: the id of a receiver means
    // nothing to the archiver.
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/archiver/%1").arg(closed)).status, 404);

    ASSERT_EQ(uploadChunk(closed, QStringLiteral("a"), patterned(10), QStringLiteral("bytes 0-9/10")).status, 200);
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(closed)).status, 204);

    const qint64 expired = createReceiver();
    // Only 10 of 20 bytes are sent, so the session expires with an unfinished file in its folder;
    // the deleted one held a complete file.
    ASSERT_EQ(uploadChunk(expired, QStringLiteral("a"), patterned(10), QStringLiteral("bytes 0-9/20")).status, 200);
    QThread::msleep(4000); // two seconds of idleness and a sweep
    // Both ways of ending a session must look the same from outside, so each kind of request is
    // tried on both.
    for (const qint64 session : { closed, expired }) {
        EXPECT_EQ(uploadChunk(session, QStringLiteral("b"), patterned(10), QStringLiteral("bytes 0-9/10")).status, 404);
        EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/receiver/%1").arg(session)).status, 404);
        EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(session)).status, 404);
        EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(session)).status, 404);
        // The refused upload must not bring the folder of a session that is gone back with a new
        // file.
        EXPECT_FALSE(QFileInfo::exists(receiverFolder(session) + QStringLiteral("/b"))) << session;
    }
    // Files never imported go with their session at once, whether deleted or
    // expired; the temporary folder stays.
    for (const qint64 session : { closed, expired })
        EXPECT_TRUE(waitUntilFolderGone(session)) << session;
    EXPECT_TRUE(QFileInfo(temporaryFolder()).isDir());
}

// Bodies above the size the HTTP layer keeps in memory wait in its spool
// file; the receiver takes them from there: a whole file (linked into the
// session's folder), the first chunk of a file, and a later chunk (copied
// onto the file's end). What is committed is stored byte for byte.
TEST_P(ReceiverSessionsTest, SpooledBodiesCommittedAsSent)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.5");
    const QString series = study + QStringLiteral(".1");
    QStringList sops;
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        sops << series + QStringLiteral(".%1").arg(i);
        // 1600 x 1600 16-bit pixels: 5 MB, beyond the 4 MiB kept in memory.
        files << writeImage(QStringLiteral("large%1").arg(i), study, series, sops.last(), 1600);
        // This guards the test itself. The pixels alone take 1600 x 1600 x 2 = 5120000 bytes
        // against a limit of 4194304; with smaller files the bodies would stay in memory and the
        // spool file would go untested.
        ASSERT_GT(QFileInfo(files.last()).size(), 4 * 1024 * 1024);
    }
    const qint64 session = createReceiver();

    // A whole file under a generated name.
    ASSERT_EQ(uploadWhole(session, files.at(0)).status, 200);
    // A small first chunk held in memory, then the spooled rest.
    const QByteArray second = fileBytes(files.at(1));
    // 1000 bytes stay in memory, while the rest, still above 5 MB, is spooled and has to be added
    // to the file that is already there.
    ASSERT_EQ(uploadChunk(session, QStringLiteral("second"), second.left(1000),
                          QStringLiteral("bytes 0-999/%1").arg(second.size())).status, 200);
    ASSERT_EQ(uploadChunk(session, QStringLiteral("second"), second.mid(1000),
                          QStringLiteral("bytes 1000-%1/%2").arg(second.size() - 1).arg(second.size())).status, 200);
    // A spooled first chunk, then a small last one.
    const QByteArray third = fileBytes(files.at(2));
    // 4194404 bytes, just above the limit, so this first chunk is spooled. The rest of the file,
    // about 1 MB, stays in memory.
    const int cut = 4 * 1024 * 1024 + 100;
    ASSERT_EQ(uploadChunk(session, QStringLiteral("third"), third.left(cut),
                          QStringLiteral("bytes 0-%1/%2").arg(cut - 1).arg(third.size())).status, 200);
    // The same spooled chunk again is refused and changes nothing.
    const Answer again = uploadChunk(session, QStringLiteral("third"), third.left(cut),
                                     QStringLiteral("bytes 0-%1/%2").arg(cut - 1).arg(third.size()));
    EXPECT_EQ(again.status, 416);
    // The file has exactly the first chunk, so the answer gives 4194404 as its size. The last
    // chunk starts there.
    EXPECT_EQ(again.header(QStringLiteral("content-range")), QStringLiteral("bytes */%1").arg(cut));
    ASSERT_EQ(uploadChunk(session, QStringLiteral("third"), third.mid(cut),
                          QStringLiteral("bytes %1-%2/%3").arg(cut).arg(third.size() - 1).arg(third.size())).status, 200);

    const QJsonArray pending = listOf(session, QStringLiteral("pending"));
    ASSERT_EQ(pending.size(), 3);
    // The first file was sent without a name, so its name is taken from the list; it was uploaded
    // first and stands first.
    EXPECT_EQ(sha256Of(receiverFolder(session) + QLatin1Char('/') + pending.at(0).toString()), sha256Of(files.at(0)));
    EXPECT_EQ(sha256Of(receiverFolder(session) + QStringLiteral("/second")), sha256Of(files.at(1)));
    EXPECT_EQ(sha256Of(receiverFolder(session) + QStringLiteral("/third")), sha256Of(files.at(2)));
    // Only the received files are in the session's folder, nothing else.
    EXPECT_EQ(QDir(receiverFolder(session)).entryList(QDir::Files | QDir::Hidden).size(), 3);
    // Checked before the commit too: once the session's folder has the bytes, the spool file's own
    // name must go, whether it was linked or copied.
    expectNoSpoolFileLeft();

    EXPECT_EQ(exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(session)).status, 204);
    const QHash<QString, QString> stored = storedFiles();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(stored.contains(sops.at(i))) << qPrintable(sops.at(i));
        // The hashes are compared again after the commit, because the file is moved from the
        // session's folder into storage in between.
        EXPECT_EQ(sha256Of(stored.value(sops.at(i))), sha256Of(files.at(i))) << qPrintable(sops.at(i));
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);
    // Every imported file left the session's folder, and no spool file stayed.
    EXPECT_EQ(QDir(receiverFolder(session)).entryList(QDir::Files | QDir::Hidden), QStringList());
    expectNoSpoolFileLeft();
    // The commit emptied the folder but did not remove it; that happens with the session.
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(session)).status, 204);
    EXPECT_TRUE(waitUntilFolderGone(session));
    expectNoSpoolFileLeft();
}

// A 400 MiB chunk, as the whole of a file and as the rest of one, is put on
// disk without the server's resident memory growing with it; the received
// files hash as sent.
TEST_P(ReceiverSessionsTest, LargeChunkKeepsMemoryFlat)
{
    // The limit of 1 MiB from the first test would refuse these chunks with 413, so it is not set
    // here.
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    constexpr qint64 HeadBytes = 1024 * 1024;
    constexpr qint64 TailBytes = 400LL * 1024 * 1024;
    // The allowance is less than a tenth of the chunk: a server that held the whole body in memory
    // even once would exceed it many times over.
    constexpr qint64 AllowedGrowth = 32LL * 1024 * 1024;
    const QString head = path(QStringLiteral("head.bin"));
    const QString tail = path(QStringLiteral("tail.bin"));
    // The hashes are made while the files are written. One sees both files in sequence, for the
    // upload in two parts, and the other sees the tail alone.
    QCryptographicHash headAndTail(QCryptographicHash::Sha256);
    QCryptographicHash tailOnly(QCryptographicHash::Sha256);
    {
        // The counter runs on across both files: the head has blocks 0 to 15 and the tail starts
        // at 16, so the joined file repeats no number. The end of this block closes both files
        // before they are sent.
        quint64 block = 0;
        QFile headFile(head);
        QFile tailFile(tail);
        ASSERT_TRUE(headFile.open(QIODevice::WriteOnly) && tailFile.open(QIODevice::WriteOnly));
        ASSERT_TRUE(appendPattern(headFile, HeadBytes, &block, { &headAndTail }));
        ASSERT_TRUE(appendPattern(tailFile, TailBytes, &block, { &headAndTail, &tailOnly }));
    }
    const qint64 pid = server.processId();
    const qint64 session = createReceiver();
    // Growth of the peak resident size over the size before the upload.
    const auto upload = [&](const QString &fileId, const QString &file, const QString &range) {
        const qint64 before = processMemoryBytes(pid, "VmRSS");
        ASSERT_GT(before, 0);
        // The peak is a high-water mark that never falls by itself. Without the reset the second
        // upload would be measured against the peak of the first or of the start-up.
        ASSERT_TRUE(resetPeakMemory(pid));
        const Answer answer = uploadFileChunk(session, fileId, file, range);
        EXPECT_EQ(answer.status, 200) << qPrintable(fileId + QLatin1Char(' ') + answer.head);
        // Read after the answer, when the whole chunk has been received; the mark still shows a
        // peak that has passed by then.
        const qint64 peak = processMemoryBytes(pid, "VmHWM");
        std::printf("%s: server resident %lld KiB before, peak %lld KiB while receiving\n", qPrintable(fileId),
                    before / 1024, peak / 1024);
        // Under such a sanitizer freed memory stays with the process, so the growth says nothing
        // about buffering. The figures are still printed.
        if (!TestSupport::sanitizerHoldsFreedMemory()) {
            EXPECT_LT(peak - before, AllowedGrowth)
                << qPrintable(fileId) << ": resident " << before / 1024 << " KiB before, peak " << peak / 1024 << " KiB";
        }
    };

    // The chunk is a whole file by itself, 0-419430399/419430400.
    upload(QStringLiteral("whole"), tail, QStringLiteral("bytes 0-%1/%2").arg(TailBytes - 1).arg(TailBytes));
    // The head is sent without measuring, since 1 MiB lies far below the allowance. It already
    // announces the total of both parts, 420478976, because later chunks have to repeat it.
    ASSERT_EQ(uploadFileChunk(session, QStringLiteral("appended"), head,
                              QStringLiteral("bytes 0-%1/%2").arg(HeadBytes - 1).arg(HeadBytes + TailBytes)).status,
              200);
    // The tail starts at 1048576, where the head ended, and runs to 420478975.
    upload(QStringLiteral("appended"), tail,
           QStringLiteral("bytes %1-%2/%3").arg(HeadBytes).arg(HeadBytes + TailBytes - 1).arg(HeadBytes + TailBytes));
    // Both have been sent and their hashes are known, so more than 400 MiB of disk is freed before
    // the received files are read.
    QFile::remove(head);
    QFile::remove(tail);

    EXPECT_EQ(listOf(session, QStringLiteral("pending")), (QJsonArray { QStringLiteral("whole"), QStringLiteral("appended") }));
    // The received file is hashed from disk and compared with the hash taken while the source was
    // written, so the source is not needed any more.
    EXPECT_EQ(sha256Of(receiverFolder(session) + QStringLiteral("/whole")), tailOnly.result().toHex());
    EXPECT_EQ(sha256Of(receiverFolder(session) + QStringLiteral("/appended")), headAndTail.result().toHex());
    expectNoSpoolFileLeft();
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/receiver/%1").arg(session)).status, 204);
    EXPECT_TRUE(waitUntilFolderGone(session));
}

// SIGKILL in the middle of a commit, then a restart: the index and the storage
// devices agree, and every stored file is the one that was sent.
TEST_P(ReceiverSessionsTest, KilledDuringCommit)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.4");
    // Maps each instance UID to the file it was sent from, for the comparison after the restart.
    QHash<QString, QString> sent;
    const qint64 session = createReceiver();
    // 200 files in four series of 50 make the commit long enough to be stopped in the middle.
    for (int i = 0; i < 200; ++i) {
        const QString sop = study + QStringLiteral(".1.%1").arg(i);
        const QString file = writeImage(QStringLiteral("k%1").arg(i), study, study + QStringLiteral(".%1").arg(i % 4), sop);
        sent.insert(sop, file);
        ASSERT_EQ(uploadWhole(session, file).status, 200);
    }
    // The commit runs in a process of its own, because the test has to watch the database and kill
    // the server while the request is still open.
    std::unique_ptr<QProcess> commit = startTool(
        QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("Cookie: master=") + masterCookie,
                                  QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2/commit").arg(httpPort).arg(session) });
    // Killed once the import is under way, well before its end.
    waitUntil([&] { return count(QStringLiteral("DICOM_OBJECTS")) >= 20; }, 30000, 5);
    ASSERT_TRUE(server.kill());
    // curl ends once its connection breaks. Its result is not checked, because a killed server has
    // no answer to give.
    finishTool(*commit);
    const int indexedAtKill = count(QStringLiteral("DICOM_OBJECTS"));
    // This also catches a wait that ran out before 20 rows were there.
    EXPECT_GE(indexedAtKill, 20);
    EXPECT_LT(indexedAtKill, 200) << "the kill came after the commit";

    restartExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    // Read again after the restart, so that rows and files are compared in the same state of the
    // server.
    const QStringList indexed = column(QStringLiteral("SELECT SOP_INSTANCE_UID FROM DICOM_OBJECTS"));
    // The start-up garbage pass removes what was placed without its rows.
    const QHash<QString, QString> stored = storedFilesDownTo(indexed.size());
    for (const QString &sop : indexed) {
        // First direction: each row has its file, and the bytes are those that were sent, so no
        // half-written file is indexed.
        ASSERT_TRUE(stored.contains(sop)) << qPrintable(sop);
        EXPECT_EQ(fileBytes(stored.value(sop)), fileBytes(sent.value(sop))) << qPrintable(sop);
    }
    // Second direction: the lists must be equal, so no file is left without a row. The keys of a
    // hash come in no fixed order, so both sides are sorted.
    QStringList storedUids = stored.keys();
    storedUids.sort();
    QStringList indexedUids = indexed;
    indexedUids.sort();
    EXPECT_EQ(storedUids, indexedUids) << "a stored file without its row";
    // Nothing of the session is left in the temporary folder.
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + QStringLiteral("/Receiver")));
}

// Each TEST_P above runs once for each database driver the list returns, with the driver's name in
// the test's name. Without this line the tests would be compiled but not run.
INSTANTIATE_TEST_SUITE_P(Servers, ReceiverSessionsTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
