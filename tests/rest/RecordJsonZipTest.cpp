// The record JSON writers and the streaming ZIP writer, read back by unzip
// and Python's zipfile.
#include "database/DicomObject.h"
#include "database/Series.h"
#include "database/Study.h"
#include "rest/RecordJson.h"
#include "http/BodyWriter.h"
#include "rest/ZipArchive.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// Checks how a DICOM date and time become one text, and which part decides when the input is bad.
TEST(RecordJson, FormatsSeriesDateAndTime)
{
    struct Case
    {
        const char *date;
        const char *time;
        const char *expected;
    };
    // A date that is missing, has dashes or names month 13 empties the whole result, while an
    // unusable time falls back to midnight. The time needs its seconds: 1011 counts as unusable.
    // Fractions are brought to three digits, so .123456 is cut to .123 and .5 becomes .500.
    const Case cases[] = {
        { "20240315", "101112", "2024-03-15 10:11:12.000" },
        { "20240315", "101112.123456", "2024-03-15 10:11:12.123" },
        { "20240315", "101112.5", "2024-03-15 10:11:12.500" },
        { "20240315", "", "2024-03-15 00:00:00.000" },
        { "20240315", "1011", "2024-03-15 00:00:00.000" },
        { "20240315", "2599xx", "2024-03-15 00:00:00.000" },
        { "", "101112", "" },
        { "2024-03-15", "101112", "" },
        { "20241315", "101112", "" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatDicomDateTime(QLatin1String(c.date), QLatin1String(c.time)), QLatin1String(c.expected))
            << c.date << " " << c.time;
}

// Compares whole compact JSON texts, so a renamed, added or dropped key fails the test.
// QJsonObject keeps its keys sorted, which makes the text stable.
TEST(RecordJson, WritesTheWireShapes)
{
    auto *study = new Study;
    study->studyUid = QStringLiteral("1.2.3");
    study->patientName = QStringLiteral("Doe^John");
    // The two counts differ so that a mix-up shows; imagesCount appears in the JSON as
    // objectsCount.
    study->seriesCount = 2;
    study->imagesCount = 7;
    const QByteArray studyJson = QJsonDocument(studyToJson(study)).toJson(QJsonDocument::Compact);
    EXPECT_EQ(studyJson,
              "{\"accessionNumber\":\"\",\"date\":\"\",\"description\":\"\",\"modality\":\"\",\"objectsCount\":7,"
              "\"patient\":{\"dob\":\"\",\"id\":\"\",\"name\":\"Doe^John\",\"sex\":\"\"},\"seriesCount\":2,"
              "\"time\":\"\",\"uid\":\"1.2.3\"}");

    Series series(study);
    series.uid = QStringLiteral("1.2.3.4");
    // The number is text in the record but an integer in the JSON, so 0003 becomes 3.
    series.number = QStringLiteral("0003");
    series.date = QStringLiteral("20240315");
    series.time = QStringLiteral("101112");
    series.sopClassUids = QStringList{ QStringLiteral("1.2.840.10008.5.1.4.1.1.2") };
    series.uploaded = 1;
    series.compressed = 2;
    EXPECT_EQ(QJsonDocument(seriesToJson(&series, true)).toJson(QJsonDocument::Compact),
              "{\"datetime\":\"2024-03-15 10:11:12.000\",\"description\":\"\",\"framesCount\":0,\"modality\":\"\","
              "\"number\":3,\"objectsCount\":0,\"sopClassUids\":[\"1.2.840.10008.5.1.4.1.1.2\"],"
              "\"status\":{\"compressed\":2,\"uploaded\":1},\"transferSyntaxUids\":[],\"uid\":\"1.2.3.4\"}");
    // The second argument decides whether the status object with the compressed and uploaded
    // values is written.
    EXPECT_FALSE(seriesToJson(&series, false).contains(QStringLiteral("status")));
    // Text that is no number has to give 0.
    series.number = QStringLiteral("x1");
    EXPECT_EQ(seriesToJson(&series, false).value(QStringLiteral("number")).toInt(), 0);

    // The cast names the pointer type, so the constructor taking a Series is chosen; the object is
    // written without any series behind it.
    DicomObject object(static_cast<Series *>(nullptr));
    object.sopInstanceUid = QStringLiteral("9");
    object.number = QStringLiteral("12");
    EXPECT_EQ(QJsonDocument(objectToJson(&object)).toJson(QJsonDocument::Compact),
              "{\"date\":\"\",\"number\":12,\"sopClassUid\":\"\",\"sopInstanceUid\":\"9\",\"time\":\"\","
              "\"transferSyntaxUid\":\"\"}");
}

// Gives each test a temporary folder, a way to put files in it and a check of finished archives by
// two independent readers.
class ZipWriterTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Creates missing parent folders, so names such as a/one.dcm work, and returns the full path.
    // The file is closed when the function returns, before anyone reads it.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // unzip -t and Python's zipfile: every entry's bytes against the files.
    void expectReadable(const QString &archive, const QStringList &files)
    {
        // unzip tests the stored checksums of the entries and must exit with 0; even a warning
        // gives another code.
        const auto test = TestSupport::runTool(QStringLiteral("unzip"), { QStringLiteral("-tqq"), archive }, 600000);
        EXPECT_EQ(test.exitCode, 0) << qPrintable(test.output);
        // With an empty list the check ends at unzip's own test, and the caller has to look at the
        // entries itself.
        if (files.isEmpty())
            return;
        // Entries are paired with the files by position, not by name, so the list must have the
        // order given to the archive. Every entry has to be deflated, an empty one included.
        QString script = QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                        "names = z.namelist()\nfiles = sys.argv[2:]\n"
                                        "assert len(names) == len(files), (len(names), len(files))\n"
                                        "for info, path in zip(z.infolist(), files):\n"
                                        "    assert info.compress_type == zipfile.ZIP_DEFLATED\n"
                                        "    assert z.read(info) == open(path, 'rb').read(), path\n");
        const auto check = TestSupport::runTool(QStringLiteral("python3"),
                                                QStringList{ QStringLiteral("-c"), script, archive } + files);
        EXPECT_EQ(check.exitCode, 0) << qPrintable(check.output);
    }

    QTemporaryDir dir;
};

TEST_F(ZipWriterTest, ArchivesFilesByNameWithEqualBytes)
{
    QByteArray random;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        random.append(char((i * 7919) ^ (i >> 7)));
    // Two files share the base name one.dcm and one file is empty; all three must come out as
    // entries of their own.
    const QStringList files{ write(QStringLiteral("a/one.dcm"), random), write(QStringLiteral("b/one.dcm"), "same name"),
                             write(QStringLiteral("empty.dcm"), QByteArray()) };
    const QString archive = dir.filePath(QStringLiteral("out.zip"));
    ASSERT_TRUE(createZipArchive(archive, files, QString()));
    expectReadable(archive, files);

    // Bare names joined to a folder without its trailing separator.
    ASSERT_TRUE(createZipArchive(archive, { QStringLiteral("empty.dcm") }, dir.path()));
    // The same archive path is used again, so this also shows that the earlier three entries were
    // replaced and not added to.
    expectReadable(archive, { files.last() });
    // unzip calls an empty archive a warning: Python reads it.
    ASSERT_TRUE(createZipArchive(archive, {}, QString()));
    const auto empty = TestSupport::runTool(
        QStringLiteral("python3"),
        { QStringLiteral("-c"), QStringLiteral("import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))"),
          archive });
    EXPECT_EQ(empty.output.trimmed(), QStringLiteral("0"));
}

// The first file exists, so the failure comes from the second; no partial archive may stay behind.
TEST_F(ZipWriterTest, MissingFileLeavesNoArchive)
{
    const QString archive = dir.filePath(QStringLiteral("out.zip"));
    EXPECT_FALSE(createZipArchive(archive, { write(QStringLiteral("x.dcm"), "x"), dir.filePath("missing.dcm") }, {}));
    EXPECT_FALSE(QFile::exists(archive));
}

TEST_F(ZipWriterTest, ReadFailureAfterTheHeadLeavesTheChunkedBodyUnfinished)
{
    // A file that goes between the check and its turn in the archive.
    auto producer = std::make_shared<ZipFilesProducer>(
        QStringList{ write(QStringLiteral("first.dcm"), QByteArray(300000, 'x')), dir.filePath("gone.dcm") });
    // The writer pulls its pieces from the producer through this function. Capturing the shared
    // pointer keeps the producer alive as long as the writer holds the function.
    Http::ChunkedBodyWriter writer([producer](QByteArray &piece, bool &finished) { return producer->next(piece, finished); });
    QBuffer sent;
    ASSERT_TRUE(sent.open(QIODevice::WriteOnly));
    bool ok = true;
    // Ends either on a failed write or at the end of the body; the expectation below accepts just
    // the failure.
    while (ok && !writer.atEnd())
        ok = writer.writeSome(&sent, 64 * 1024);
    EXPECT_FALSE(ok);
    // The zero-length chunk is what marks a chunked body as complete. Without it the client can
    // tell that the archive was cut off.
    EXPECT_FALSE(sent.data().endsWith("0\r\n\r\n"));
}

TEST_F(ZipWriterTest, SeventyThousandEntriesTakeZip64Records)
{
    const QString path = write(QStringLiteral("tiny.dcm"), "tiny");
    QStringList files;
    // The count passes 65535, the most a classic ZIP end record can hold. The same path is listed
    // again and again, and repeats must stay separate entries.
    for (int i = 0; i < 70000; ++i)
        files.append(path);
    const QString archive = dir.filePath(QStringLiteral("many.zip"));
    ASSERT_TRUE(createZipArchive(archive, files, QString()));
    expectReadable(archive, {});
    const auto count = TestSupport::runTool(
        QStringLiteral("python3"),
        { QStringLiteral("-c"), QStringLiteral("import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))"),
          archive });
    EXPECT_EQ(count.output.trimmed(), QStringLiteral("70000"));
}

TEST_F(ZipWriterTest, EntryOverFourGibibytes)
{
    // A sparse file: no disk space, 4 GiB + 5 bytes of zeros with a tail.
    const QString path = dir.filePath(QStringLiteral("big.dcm"));
    {
        // The inner block closes the file before the archive reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The cast makes the product 64-bit; 4 GiB does not fit an int. Seeking past the end and
        // writing there leaves the hole.
        ASSERT_TRUE(file.seek(qint64(4) * 1024 * 1024 * 1024));
        file.write("tail!");
    }
    const QString archive = dir.filePath(QStringLiteral("big.zip"));
    ASSERT_TRUE(createZipArchive(archive, { path, write(QStringLiteral("after.dcm"), "after") }, QString()));
    expectReadable(archive, {});
    const auto sizes = TestSupport::runTool(
        QStringLiteral("python3"),
        { QStringLiteral("-c"),
          QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                         "print([i.file_size for i in z.infolist()], z.read('after.dcm'))"),
          archive });
    // 4294967296 + 5 = 4294967301, which is above the 32-bit limit of 4294967295. Reading
    // after.dcm shows that an entry behind the large one is still found.
    EXPECT_EQ(sizes.output.trimmed(), QStringLiteral("[4294967301, 5] b'after'"));
}

} // namespace
