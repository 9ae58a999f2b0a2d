// WADO-RS metadata, bulk data and frames of the real binary on PostgreSQL and
// MariaDB: answers compared by bulk_check.py with what pydicom reads in the
// files that were stored.
#include "tests/dicomweb/OrthancPeer.h"
#include "tests/dicomweb/WadoRsServiceFixture.h"
#include "tests/support/NginxProxy.h"

#include <QSet>

using namespace TestSupport;
using namespace WadoRsTesting;

namespace {

// Stores DICOM files in a running server, asks for them over HTTP and compares the answers with
// values worked out elsewhere: by Python scripts, by DCMTK or from the bytes of the source files.
// Objects get in through store or, when they are large, through placeLargeObjects, which writes
// files and index rows directly. Small answers are read whole with retrieve or curl, answers of
// GiB are only counted by countedGet, and a raw socket is used where the moment of reading
// matters. Tests that alter a stored file do so after storing it, as the index must still list it.
const char *const kCharsets = "/usr/lib/python3/dist-packages/pydicom/data/charset_files";
// The type parameter is quoted because a media type holds a slash, which an unquoted parameter
// value may not.
const char *const kOctetStream = "multipart/related; type=\"application/octet-stream\"";

class WadoRsBulkTest : public WadoRsServiceTest
{
protected:
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(wadoPort); }

    QString instancePath(const QString &file) const
    {
        // The three UIDs are read from the file itself, so a test names a file and gets the path
        // of the object stored from it.
        return QStringLiteral("/studies/%1/series/%2/instances/%3")
            .arg(uidOf(file, DCM_StudyInstanceUID), uidOf(file, DCM_SeriesInstanceUID), uidOf(file, DCM_SOPInstanceUID));
    }

    // A PDF wrapped by pdf2dcm.
    QString pdfObject()
    {
        const QString pdf = dir.filePath("report.pdf");
        QFile file(pdf);
        // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
        // Closed before the tool runs, so that the buffered bytes are on disk when pdf2dcm reads
        // them.
        file.close();
        const QString object = dir.filePath("report.dcm");
        // The object holds the document in Encapsulated Document (0042,0011) and has no Pixel
        // Data; the bulk data tests rely on both.
        const ProcessResult result = runTool("pdf2dcm", { "+pn", "REPORT^PDF", "+pi", "PDF1", pdf, object });
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return object;
    }

    // Sparse multi-frame objects of 2 MiB frames (see large_object.py), one
    // per SOP Instance UID in its transfer syntax, put in place in one series
    // by their files and index rows.
    void placeLargeObjects(const QString &study, const QString &series, const QStringList &sops,
                           const QStringList &syntaxes, int frames)
    {
        // FileGoneOnceTheAnswerIsUnderWayCutsIt builds the same path to find the files again, so
        // the folder and the OT. prefix must stay alike in both places.
        const QString folder = storage + "///" + study;
        ASSERT_TRUE(QDir().mkpath(folder));
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec("SELECT ID FROM DICOM_STORAGE_DEVICES") && query.next());
        const int device = query.value(0).toInt();
        // Study, series and objects go in from the top down, because the later inserts look up
        // their parent by UID. An INSERT whose SELECT finds no parent succeeds with no row added,
        // so a wrong order would show only later, as a 404.
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID, PID, STUDY_DATE) VALUES ('%1', '', '')")
                                   .arg(study)))
            << qPrintable(query.lastError().text());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_SERIES (STUDY_ID, SERIES_UID, SERIES_MODALITY) SELECT ID, "
                                              "'%1', 'OT' FROM DICOM_STUDIES WHERE STUDY_UID = '%2'")
                                   .arg(series, study)))
            << qPrintable(query.lastError().text());
        for (int i = 0; i < sops.size(); ++i) {
            QStringList arguments { sourceDir() + "/tests/dicomweb/large_object.py", folder + "/OT." + sops[i], study,
                                    series, sops[i], QString::number(frames) };
            // The file's encoding must match the TRANSFER_SYNTAX_UID written to its row below. Any
            // syntax but Implicit VR Little Endian gets the script's default.
            if (syntaxes[i] == QLatin1String("1.2.840.10008.1.2"))
                arguments << "--implicit";
            const ProcessResult made = runTool("/usr/bin/python3", arguments);
            ASSERT_TRUE(made.succeeded()) << qPrintable(made.output);
            // The first arg call fills %1 and %2 together; the following ones each fill the lowest
            // placeholder left, so their order is the order of %3 to %6. The row's 1024 x 1024
            // samples of 16 bits make the 2 MiB of a frame.
            ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                                                  "TRANSFER_SYNTAX_UID, STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS, "
                                                  "BITS_ALLOCATED, NUMBER_OF_FRAMES, OBJECT_NUMBER) SELECT ID, '%1', "
                                                  "'1.2.840.10008.5.1.4.1.1.7', '%2', %3, 1024, 1024, 16, %4, '%5' FROM "
                                                  "DICOM_SERIES WHERE SERIES_UID = '%6'")
                                       .arg(sops[i], syntaxes[i])
                                       .arg(device)
                                       .arg(frames)
                                       .arg(i + 1)
                                       .arg(series)))
                << qPrintable(query.lastError().text());
        }
    }

    // The multi-frame fixtures and their compressed copies.
    QStringList frameFixtures()
    {
        const QString folder = dir.filePath("frames");
        EXPECT_TRUE(QDir().mkpath(folder));
        const ProcessResult made =
            runTool("/usr/bin/python3", { sourceDir() + "/tests/dicomweb/frame_fixtures.py", folder });
        EXPECT_TRUE(made.succeeded()) << qPrintable(made.output);
        // A row is the tool, its option if it needs one, the input name and the output name. The
        // loop relies on the two names being last.
        const QList<QStringList> compressions { { "dcmcjpeg", "+e1", "frames16-jpegll.dcm", "jpegll.dcm" },
                                                { "dcmcjpls", "frames16-jpegls.dcm", "jpegls.dcm" },
                                                { "dcmcrle", "frames16-rle.dcm", "rle.dcm" },
                                                { "gdcmconv", "--j2k", "frames16-j2k.dcm", "j2k.dcm" } };
        // The uncompressed frames16.dcm has to stay first: tests take it with first() as the
        // source to convert or to compare samples with.
        QStringList files { folder + "/frames16.dcm", folder + "/bits1.dcm" };
        // Taken by value, since takeFirst and the assignments change the row. The names are
        // counted from the end because the option may be absent: for dcmcrle two entries remain,
        // and index 0 is the input.
        for (QStringList command : compressions) {
            const QString tool = command.takeFirst();
            command.last() = folder + "/" + command.last();
            command[command.size() - 2] = folder + "/" + command[command.size() - 2];
            const ProcessResult result = runTool(tool, command);
            EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
            files.append(command.last());
        }
        return files;
    }

    // The script gets the command, the server's base URL and then the files, and tells a mismatch
    // by its exit code; its output becomes the failure message. For the command "same" the first
    // entry of files is the other server's base URL.
    void check(const QString &command, const QStringList &files)
    {
        const ProcessResult result = runTool(
            "/usr/bin/python3", QStringList { sourceDir() + "/tests/dicomweb/bulk_check.py", command, base() } + files);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    }
};

TEST_P(WadoRsBulkTest, MetadataEqualsTheStoredFilesAndItsLinksTheirValues)
{
    // Native and encapsulated pixel data, a wrapped document and three files with text in other
    // character sets, which DICOM JSON has to carry as UTF-8.
    const QStringList files { sample("CT_small.dcm"),         sample("rtdose.dcm"),
                              sample("SC_rgb_jpeg_dcmtk.dcm"), QString::fromLatin1(kCharsets) + "/chrFren.dcm",
                              QString::fromLatin1(kCharsets) + "/chrGreek.dcm", QString::fromLatin1(kCharsets) + "/chrH31.dcm",
                              pdfObject() };
    ASSERT_TRUE(store(files));
    check("metadata", files);
}

TEST_P(WadoRsBulkTest, MetadataOfAStudyLeavesUnreadableFilesOut)
{
    // Both objects lie in series .77.2 of study .77.1 and differ in their SOP Instance UID, so
    // that one can be lost while the other is still answered.
    const QString first = derived("a.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.2.1", 1);
    const QString second = derived("b.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.2.2", 2);
    ASSERT_TRUE(store({ first, second }));
    const QString study = "/studies/1.2.826.0.1.3680043.2.1125.77.1";
    Answer answer = retrieve(study + "/metadata", "application/dicom+json");
    ASSERT_EQ(answer.status, 200);
    // Looked at as text as well, because the separators are easy to get wrong once objects are
    // left out.
    EXPECT_TRUE(answer.body.startsWith("[\n{"));
    EXPECT_TRUE(answer.body.endsWith("}\n]"));
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).array().size(), 2);
    // An Accept naming nothing offered: 406; none at all, or JSON by its
    // older name: DICOM JSON.
    EXPECT_EQ(retrieve(study + "/metadata", "text/html").status, 406);
    const Answer json = retrieve(study + "/metadata", "application/json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.header("content-type"), "application/dicom+json");
    EXPECT_EQ(QJsonDocument::fromJson(json.body).array().size(), 2);
    // A header name with nothing after the colon makes curl send no Accept header at all, instead
    // of its own default.
    const Answer bare = curl(study + "/metadata", { "-H", "Accept:" });
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.header("content-type"), "application/dicom+json");

    // A file emptied in place holds no object: left out, never an empty one.
    const QString firstFile = storedFileOf("1.2.826.0.1.3680043.2.1125.77.2.1");
    // The index row stays and only the content goes, so the server finds out when it reads the
    // file.
    ASSERT_TRUE(QFile::resize(firstFile, 0));
    answer = retrieve(study + "/series/1.2.826.0.1.3680043.2.1125.77.2/metadata", "application/dicom+json");
    // 206 tells the client that the list is not complete; the one object left is still given.
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).array().size(), 1);
    // Asked for alone, the same object leaves nothing to give, so the status is 404 and not 206
    // with an empty list.
    EXPECT_EQ(
        retrieve(study + "/series/1.2.826.0.1.3680043.2.1125.77.2/instances/1.2.826.0.1.3680043.2.1125.77.2.1/metadata",
                 "application/dicom+json")
            .status,
        404);

    ASSERT_TRUE(QFile::remove(firstFile));
    answer = retrieve(study + "/series/1.2.826.0.1.3680043.2.1125.77.2/metadata", "application/dicom+json");
    EXPECT_EQ(answer.status, 206);
    const QJsonArray objects = QJsonDocument::fromJson(answer.body).array();
    ASSERT_EQ(objects.size(), 1);
    // The object left out would have come first or last; either way the list must open with an
    // object and not with a stray comma.
    EXPECT_TRUE(answer.body.startsWith("[\n{"));
    // The search tells the file is gone.
    answer = retrieve("/instances?SOPInstanceUID=1.2.826.0.1.3680043.2.1125.77.2.1", "application/dicom+json");
    ASSERT_EQ(answer.status, 200);
    // 00080056 is Instance Availability. The search still finds the index row, so the loss shows
    // in this attribute and not in the status.
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).array().at(0)["00080056"]["Value"][0].toString(), "UNAVAILABLE");
    // No file left to read: nothing found.
    answer = retrieve(study + "/series/1.2.826.0.1.3680043.2.1125.77.2/instances/1.2.826.0.1.3680043.2.1125.77.2.1/metadata",
                      "application/dicom+json");
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.isEmpty());
}

TEST_P(WadoRsBulkTest, BulkDataIsTheElementsValue)
{
    const QString ct = sample("CT_small.dcm");
    const QString jpeg = sample("SC_rgb_jpeg_dcmtk.dcm");
    const QString pdf = pdfObject();
    ASSERT_TRUE(store({ ct, jpeg, pdf }));

    // parts is the number of body parts expected and partType their Content-Type. Rows with
    // another status than 200 leave both empty and must have an empty body.
    struct Row
    {
        QString path;
        QString accept;
        int status;
        int parts;
        QString partType;
    };
    // Hexadecimal digits of a tag may be in either case. The refusals differ: 00100010 is in the
    // CT but is no bulk data, so 400; 00420011 is not in the CT, so 404; 7FE0001G is no tag, also
    // 404. An object without pixel data gives 404 for /bulkdata and /pixeldata, and a type not
    // offered gives 406.
    const Row rows[] = {
        { instancePath(ct) + "/bulkdata", kOctetStream, 200, 1, "application/octet-stream" },
        { instancePath(ct) + "/bulk/7FE00010", kOctetStream, 200, 1, "application/octet-stream" },
        { instancePath(ct) + "/bulk/7fe00010", kOctetStream, 200, 1, "application/octet-stream" },
        { instancePath(ct) + "/pixeldata", "multipart/related; type=\"image/png\"", 200, 1, "image/png" },
        { instancePath(ct) + "/pixeldata", "multipart/related; type=\"application/dicom\"", 406, 0, QString() },
        // Each frame of an encapsulated image is a part of its own, typed by the stored syntax.
        { instancePath(jpeg) + "/bulkdata", kOctetStream, 200, 1, "image/jpeg; transfer-syntax=1.2.840.10008.1.2.4.50" },
        { instancePath(pdf) + "/bulk/00420011", kOctetStream, 200, 1, "application/octet-stream" },
        { instancePath(ct) + "/bulk/00100010", kOctetStream, 400, 0, QString() },
        { instancePath(ct) + "/bulk/00420011", kOctetStream, 404, 0, QString() },
        { instancePath(ct) + "/bulk/7FE0001G", kOctetStream, 404, 0, QString() },
        { instancePath(pdf) + "/bulkdata", kOctetStream, 404, 0, QString() },
        { instancePath(pdf) + "/pixeldata", kOctetStream, 404, 0, QString() },
        { instancePath(ct) + "/bulkdata", "image/png", 406, 0, QString() },
        { "/studies/1.2.3/series/4.5/instances/6.7/bulkdata", kOctetStream, 404, 0, QString() },
    };
    for (const Row &row : rows) {
        const Answer answer = retrieve(row.path, row.accept);
        EXPECT_EQ(answer.status, row.status) << qPrintable(row.path) << " " << qPrintable(row.accept);
        if (row.status != 200) {
            EXPECT_TRUE(answer.body.isEmpty()) << qPrintable(row.path);
            continue;
        }
        // Counts the delimiters that open a part. The closing one has two more dashes before its
        // line end and does not match, so one part gives 1.
        EXPECT_EQ(answer.body.count("--" + answer.boundary().toLatin1() + "\r\n"), row.parts) << qPrintable(row.path);
        // Header names are case-insensitive, so both common spellings are accepted.
        EXPECT_TRUE(answer.body.contains(("Content-Type: " + row.partType + "\r\n").toLatin1())
                    || answer.body.contains(("content-type: " + row.partType + "\r\n").toLatin1()))
            << qPrintable(row.path) << "\n" << answer.body.left(300).constData();
    }
    // Left by the 00100010 row; the log prints group and element in hexadecimal without leading
    // zeros.
    EXPECT_TRUE(logText().contains("InstanceRequestProcessor (getInstancesBulkdataURI): DICOM tag (10; 10) is not pixeldata type"));
    EXPECT_TRUE(logText().contains("InstanceRequestProcessor::getInstancesBulkdata: PixelData is not found"));
}

TEST_P(WadoRsBulkTest, FramesAreOnePartEach)
{
    // The list covers native, 1-bit and compressed frames. Conversions are checked on its first
    // file alone, the uncompressed one.
    QStringList files = frameFixtures();
    files << sample("rtdose.dcm") << sample("CT_small.dcm") << sample("SC_rgb_jpeg_dcmtk.dcm");
    ASSERT_TRUE(store(files));
    check("frames", files);
    check("conversions", { files.first() });
}

// A viewer asking frames of an uncompressed image as image/jpeg in any
// transfer syntax (dicomweb-client's transferSyntaxUID '*') gets JPEG
// bitstreams that dcmdjpeg decodes to the stored samples, as without the
// parameter; application/octet-stream in any syntax gets the stored frames.
TEST_P(WadoRsBulkTest, FramesOfAnImageTypeInAnySyntaxAreOfThatType)
{
    const QString frames16 = frameFixtures().first();
    ASSERT_TRUE(store({ frames16 }));
    // An empty transfer syntax stands for a request without that parameter.
    const struct
    {
        const char *mediaType;
        const char *transferSyntax;
    } asks[] = { { "image/jpeg", "*" }, { "image/jpeg", "" }, { "application/octet-stream", "*" } };
    for (const auto &ask : asks) {
        SCOPED_TRACE(std::string(ask.mediaType) + " in " + ask.transferSyntax);
        // The slash and the star are replaced so that an ask gives a single folder name of its
        // own: image/jpeg with * ends in client-image-jpeg-any.
        const QString out = dir.filePath(QStringLiteral("client-%1-%2").arg(ask.mediaType).arg(ask.transferSyntax))
                                .replace('/', '-')
                                .replace('*', "any");
        const QString folder = dir.filePath(QFileInfo(out).fileName());
        ASSERT_TRUE(QDir().mkpath(folder));
        const ProcessResult read = runTool(
            "node", { sourceDir() + "/tests/dicomweb/js/frames.js", base(), uidOf(frames16, DCM_StudyInstanceUID),
                      uidOf(frames16, DCM_SeriesInstanceUID), uidOf(frames16, DCM_SOPInstanceUID), "2,4",
                      ask.mediaType, ask.transferSyntax, folder });
        ASSERT_TRUE(read.succeeded()) << qPrintable(read.output);
        ASSERT_TRUE(read.output.contains("{\"frames\":2}")) << qPrintable(read.output);
        // The files are numbered by their place in the answer, not by frame number: frame-0 holds
        // frame 2 and frame-1 holds frame 4.
        const QStringList parts { folder + "/frame-0.bin", folder + "/frame-1.bin" };
        if (QByteArray(ask.mediaType) == "image/jpeg") {
            const ProcessResult decoded = runTool(
                "/usr/bin/python3", QStringList { sourceDir() + "/tests/dicomweb/jpeg_frames_check.py", frames16, "2,4" }
                                        + parts);
            EXPECT_TRUE(decoded.succeeded()) << qPrintable(decoded.output);
        } else {
            // pixels points into the dataset of stored, which therefore has to live until the
            // comparisons are done.
            DcmFileFormat stored;
            ASSERT_TRUE(stored.loadFile(frames16.toLocal8Bit().constData()).good());
            const Uint8 *pixels = nullptr;
            unsigned long length = 0;
            ASSERT_TRUE(stored.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
            // The fixture has four frames of equal size, so a quarter of the value is one frame.
            const int frameSize = int(length / 4);
            for (int i = 0; i < 2; ++i) {
                QFile part(parts[i]);
                ASSERT_TRUE(part.open(QIODevice::ReadOnly));
                // Frame numbers start at 1 and offsets at 0: frame 2 begins one frame size into
                // the value, frame 4 three.
                const int number = i == 0 ? 2 : 4;
                EXPECT_TRUE(part.readAll()
                            == QByteArray(reinterpret_cast<const char *>(pixels) + (number - 1) * frameSize, frameSize))
                    << "frame " << number;
            }
        }
    }
    // The parts' own types, for every image type the frames resource offers.
    check("conversions", { frames16 });
}

// Orthanc holding the same files gives the same frame bytes (it cannot
// decode JPEG 2000: those only as stored; it refuses 1-bit frames).
TEST_P(WadoRsBulkTest, FramesEqualOrthancs)
{
    if (!OrthancPeer::installed())
        GTEST_SKIP() << "Orthanc is not installed";
    OrthancPeer orthanc(dir.filePath("orthanc-peer"));
    ASSERT_TRUE(orthanc.running) << qPrintable(orthanc.output);
    // Drops bits1.dcm, the 1-bit fixture, and keeps frames16.dcm with its compressed copies.
    QStringList files = frameFixtures().filter(QRegularExpression("frames16|jpeg|rle|j2k"));
    files << sample("rtdose.dcm") << sample("CT_small.dcm");
    ASSERT_TRUE(store(files));
    // The same files go to both servers before the comparison; this call sends them to the peer's
    // own DICOM port.
    ASSERT_TRUE(store(files, "ORTHANC", orthanc.dicomPort));
    // The peer's base URL goes in front of the files, where the script expects it for this
    // command.
    check("same", QStringList { orthanc.base() } + files);
}

TEST_P(WadoRsBulkTest, FrameListsAndFramesBeyondTheLast)
{
    const QString dose = sample("rtdose.dcm"); // 15 frames
    ASSERT_TRUE(store({ dose }));
    struct Row
    {
        const char *frames;
        int status;
        int parts;
    };
    // Any order; a repeat or a piece that is no frame number is 400; a frame
    // the instance lacks 404, nothing read.
    const Row rows[] = {
        { "3,1", 200, 2 },  { "x", 400, 0 },  { ",", 400, 0 }, { "1,x,3", 400, 0 }, { "14,16", 404, 0 },
        { "16", 404, 0 },   { "0", 400, 0 },  { "2,2", 400, 0 }, { "15,1,14", 200, 3 },
        { "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", 404, 0 },
    };
    for (const Row &row : rows) {
        const Answer answer = retrieve(instancePath(dose) + "/frames/" + row.frames, kOctetStream);
        EXPECT_EQ(answer.status, row.status) << row.frames;
        if (row.parts > 0)
            EXPECT_EQ(answer.body.count("--" + answer.boundary().toLatin1() + "\r\n"), row.parts) << row.frames;
        else
            EXPECT_TRUE(answer.body.isEmpty()) << row.frames;
    }
    // No Accept header: any type, the default.
    const Answer bare = curl(instancePath(dose) + "/frames/1", { "-H", "Accept:" });
    EXPECT_EQ(bare.status, 200);
    EXPECT_TRUE(bare.header("content-type").startsWith("multipart/related; type=application/octet-stream"));
    EXPECT_EQ(retrieve("/studies/1.2/series/3.4/instances/5.6/frames/1", kOctetStream).status, 404);
    // image/png is not offered: not acceptable.
    EXPECT_EQ(retrieve(instancePath(dose) + "/frames/1", "multipart/related; type=\"image/png\"").status, 406);
}

// "<status> <bytes>" of a GET whose body curl counts and throws away. A few
// GiB may take minutes on a busy machine or in a sanitizer build.
QStringList countedGet(const QString &url, const QString &accept)
{
    // The limit is 900000 ms, a quarter of an hour. The body goes to /dev/null, so the test does
    // not hold GiB in its own memory.
    const ProcessResult fetched = runTool("curl", { "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                                    "-H", "Accept: " + accept, url },
                                          900000);
    EXPECT_TRUE(fetched.succeeded()) << qPrintable(fetched.output);
    // Gives two entries when curl worked; callers check the size before they index, as a failed
    // run may print less.
    return fetched.output.trimmed().split(' ');
}

// 2.5 GiB uncompressed multi-frame objects, one in Explicit VR and one in
// Implicit VR Little Endian: their frames, their bulk data and the objects
// themselves are served from the file (the implicit one converted while it
// goes out), every frame of one request included; the server's memory stays
// small.
TEST_P(WadoRsBulkTest, ObjectsOverTwoGibibytes)
{
    const QString study = QStringLiteral("1.2.826.0.1.3680043.2.1125.80.1");
    const QString series = study + ".1";
    const QStringList sops { series + ".1", series + ".2" };
    const QStringList syntaxes { "1.2.840.10008.1.2.1", "1.2.840.10008.1.2" };
    // 1281 x 2 MiB is 2686451712 bytes, above the 2147483647 a signed 32-bit length or offset can
    // hold, so frames near the end lie beyond that limit.
    const int frames = 1281; // 2 MiB each
    // A fatal assertion inside the helper only leaves the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(placeLargeObjects(study, series, sops, syntaxes, frames));
    const QString object = "/studies/" + study + "/series/" + series + "/instances/" + sops[0];
    const QString implicitObject = "/studies/" + study + "/series/" + series + "/instances/" + sops[1];
    // Widened before multiplying, since the product does not fit in an int.
    const qint64 value = qint64(frames) * 2 * 1024 * 1024;

    // Frames from the start, the middle and the end of the value: each 2 MiB, its own marker first.
    for (const int number : { 1, 65, 1281 }) {
        const Answer answer = retrieve(object + "/frames/" + QString::number(number), kOctetStream);
        ASSERT_EQ(answer.status, 200) << number;
        // The part's content starts after the blank line that ends its headers and stops before
        // the line break belonging to the closing delimiter.
        const int start = answer.body.indexOf("\r\n\r\n") + 4;
        const int end = answer.body.lastIndexOf("\r\n--");
        EXPECT_EQ(end - start, 2 * 1024 * 1024) << number;
        // The marker is the frame number cut to one byte: 65 stays 65, 1281 becomes 1.
        EXPECT_EQ(answer.body.mid(start, 8), QByteArray(8, char(number % 256))) << number;
    }
    EXPECT_EQ(retrieve(object + "/frames/1282", kOctetStream).status, 404);
    // One missing frame refuses the whole request, even though frame 1 could be read.
    EXPECT_EQ(retrieve(object + "/frames/1,1282", kOctetStream).status, 404);

    // Every frame in one request, and the whole value, counted on the way and
    // thrown away.
    QStringList everyFrame;
    for (int number = 1; number <= frames; ++number)
        everyFrame << QString::number(number);
    for (const QString &resource :
         { QStringLiteral("/bulkdata"), QStringLiteral("/bulk/7FE00010"), "/frames/" + everyFrame.join(',') }) {
        // The size curl reports is that of the body alone, without the HTTP head.
        const QStringList figures = countedGet(base() + object + resource, kOctetStream);
        ASSERT_EQ(figures.size(), 2);
        // Only the start of the resource is printed, because the list of all frames runs to
        // thousands of characters.
        EXPECT_EQ(figures[0], "200") << qPrintable(resource.left(20));
        EXPECT_GT(figures[1].toLongLong(), value) << qPrintable(resource.left(20));
        // Boundaries and part headers come on top of the value. 200 bytes for each frame allow
        // 256200 in all, far less than one frame sent twice would add.
        EXPECT_LT(figures[1].toLongLong(), value + frames * 200) << qPrintable(resource.left(20));
    }
    // The implicit object as Explicit VR Little Endian: every element's head
    // grows, the value goes as it is.
    const QStringList figures = countedGet(base() + implicitObject, kDicomAccept);
    ASSERT_EQ(figures.size(), 2);
    EXPECT_EQ(figures[0], "200");
    EXPECT_GT(figures[1].toLongLong(), value);
    // Everything around the value, longer element heads included, has to fit in 4096 bytes, so
    // padding or a repeated piece of the value would show.
    EXPECT_LT(figures[1].toLongLong(), value + 4096);

    // Peak resident memory of the server: far below the value's size.
    QFile status(QStringLiteral("/proc/%1/status").arg(server.processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(status.readAll());
    // VmHWM is the highest resident size since the process started, in KiB, so it covers all the
    // requests above and not just the last.
    const qint64 peakKiB = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+)")).match(text).captured(1).toLongLong();
    // A pattern that does not match gives 0, which would pass the upper limit below.
    EXPECT_GT(peakKiB, 0);
    if (!sanitizerHoldsFreedMemory()) {
        // 512 x 1024 KiB is 512 MiB, about a fifth of one object's value.
        EXPECT_LT(peakKiB, 512 * 1024) << qPrintable(text);
    }
}

// A stored file that goes, or is cut short, once its answer is under way
// (the head sent) cuts the connection: the parts before it arrive whole,
// then nothing that looks whole: no part of the gone file, no closing
// boundary, fewer bytes than announced or no last chunk; the log names the
// file. The objects (64 MiB each) are larger than the socket buffers hold,
// so the server is still sending the first when the client has the head.
TEST_P(WadoRsBulkTest, FileGoneOnceTheAnswerIsUnderWayCutsIt)
{
    const QString explicitSyntax = QStringLiteral("1.2.840.10008.1.2.1");
    const QString converted = QString(kDicomAccept) + "; transfer-syntax=" + explicitSyntax;
    const int frames = 32;
    QStringList everyFrame;
    for (int number = 1; number <= frames; ++number)
        everyFrame << QString::number(number);
    // SecondGone removes a file the server has yet to reach; FirstCutShort shortens the one it is
    // sending.
    enum class Change { SecondGone, FirstCutShort };
    const struct
    {
        const char *name;
        bool frames; // every frame of the first object, else the series
        QString accept;
        Change change;
    } cases[] = {
        { "as stored, next file gone", false, kDicomAccept, Change::SecondGone },
        { "as stored, file under way cut short", false, kDicomAccept, Change::FirstCutShort },
        { "converted, next file gone", false, converted, Change::SecondGone },
        { "converted, file under way cut short", false, converted, Change::FirstCutShort },
        { "frames, file under way cut short", true, kOctetStream, Change::FirstCutShort },
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new number for each round gives the case its own study, because the cases share one
        // database and storage and leave damaged files behind.
        const QString study = QStringLiteral("1.2.826.0.1.3680043.2.1125.81.%1").arg(++round);
        const QString series = study + ".1";
        const QStringList sops { series + ".1", series + ".2" };
        ASSERT_NO_FATAL_FAILURE(placeLargeObjects(study, series, sops, { explicitSyntax, explicitSyntax }, frames));
        const QString changed = storage + "///" + study + "/OT." + sops[c.change == Change::SecondGone ? 1 : 0];
        QString path = "/studies/" + study + "/series/" + series;
        if (c.frames)
            path += "/instances/" + sops[0] + "/frames/" + everyFrame.join(',');

        QTcpSocket client;
        // With a small read buffer the client stops taking data, the socket buffers fill and the
        // server has to wait in the middle of the first object. Without it the whole answer could
        // arrive before the file is changed.
        client.setReadBufferSize(32 * 1024);
        client.connectToHost("127.0.0.1", quint16(wadoPort));
        ASSERT_TRUE(client.waitForConnected(10000));
        client.write(("GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept: " + c.accept + "\r\n\r\n").toUtf8());
        QByteArray received;
        // Reads only until the head is complete; a wait of 20 seconds without data also ends the
        // loop, and the check after it then fails.
        while (!received.contains("\r\n\r\n") && client.waitForReadyRead(20000))
            received += client.read(32 * 1024);
        // The status is already sent as 200 here, so a later failure can only be told by how the
        // connection ends.
        ASSERT_TRUE(received.startsWith("HTTP/1.1 200 ")) << received.left(300).constData();
        // Must come after the head has arrived. 1 MiB is less than one frame, so a shortened file
        // lacks nearly all of what was announced.
        ASSERT_TRUE(c.change == Change::SecondGone ? QFile::remove(changed) : QFile::resize(changed, 1024 * 1024));
        // 0 lifts the limit, so the server can go on and run into the change.
        client.setReadBufferSize(0);
        // Ends when the server closes the connection or after 20 seconds of silence; the state
        // checked below tells the two apart.
        while (client.waitForReadyRead(20000))
            received += client.readAll();
        // Takes what came in together with the close, which the loop may not have read.
        received += client.readAll();

        EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState) << "the connection stayed open";
        const int headEnd = received.indexOf("\r\n\r\n") + 4;
        const QString head = QString::fromLatin1(received.left(headEnd));
        const QString boundary = QRegularExpression(QStringLiteral("boundary=([A-Za-z0-9]+)")).match(head).captured(1);
        ASSERT_FALSE(boundary.isEmpty()) << qPrintable(head);
        // The delimiter with dashes at both ends would tell a client that the multipart body is
        // complete.
        EXPECT_FALSE(received.contains("--" + boundary.toLatin1() + "--"));
        // The flags make the header name case-insensitive and let ^ match at the start of any line
        // of the head.
        const QString length
            = QRegularExpression(QStringLiteral("(?im)^content-length: *(\\d+)")).match(head).captured(1);
        // The two framings show a cut differently: a chunked body lacks the zero-length last
        // chunk, a body with a length has fewer bytes than that length.
        if (length.isEmpty()) {
            EXPECT_TRUE(head.contains(QLatin1String("Transfer-Encoding: chunked"), Qt::CaseInsensitive));
            EXPECT_FALSE(received.endsWith("\r\n0\r\n\r\n"));
        } else {
            EXPECT_LT(received.size() - headEnd, length.toLongLong());
        }
        // The second object's part must not have begun: its file is gone, or the connection was
        // cut while the first was being sent.
        EXPECT_FALSE(received.contains("name=\"" + sops[1].toLatin1() + "\""));
        EXPECT_TRUE(logText().contains("OT." + sops[c.change == Change::SecondGone ? 1 : 0]));
    }
}

// The raw Pixel Data value of a native file.
QByteArray pixelBytes(const QString &path)
{
    DcmFileFormat file;
    const Uint16 *words = nullptr;
    unsigned long count = 0;
    // The value is looked up only once the file has loaded. Either failure gives an empty array,
    // which the callers' size checks turn into a failed test.
    if (file.loadFile(path.toLocal8Bit().constData()).bad()
        || file.getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).bad())
        return QByteArray();
    // The count is in 16-bit words, hence twice as many bytes. The bytes are copied, because words
    // points into file, which is destroyed on return.
    return QByteArray(reinterpret_cast<const char *>(words), int(count * 2));
}

// A file that cannot be opened gives an empty array, just like an empty file.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Behind nginx serving DICOMweb under /dicom-web/ from the trusted proxy
// address, the npm dicomweb-client follows every RetrieveURL of the searches
// and every BulkDataURI of the metadata: each leads through the proxy and
// answers.
TEST_P(WadoRsBulkTest, ClientFollowsEveryLinkThroughNginx)
{
    if (!NginxProxy::installed())
        GTEST_SKIP() << "nginx is not installed: scripts/install-deps installs nginx-light";
    const QString dose = sample("rtdose.dcm");
    const QString pdf = pdfObject();
    const QStringList files { dose, sample("CT_small.dcm"), sample("JPEG2000.dcm"), pdf };
    ASSERT_TRUE(store(files));
    NginxProxy proxy(dir.filePath("nginx"), wadoPort, QStringLiteral("127.0.0.4"));
    ASSERT_TRUE(proxy.running) << qPrintable(proxy.output());

    const ProcessResult result = runTool("node", { sourceDir() + "/tests/dicomweb/js/follow.js", proxy.base() });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    // Takes the first output line with a brace, as the tool may print others. Without one,
    // value(0) is an empty string, which parses to an empty object, and the counts below fail.
    const QString line = result.output.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("{")).value(0);
    const QJsonObject followed = QJsonDocument::fromJson(line.toUtf8()).object();
    EXPECT_TRUE(followed.value("failed").toArray().isEmpty()) << qPrintable(line);

    // Sets, because files may share a study or series and a shared one is listed once.
    QSet<QString> studies, series;
    for (const QString &file : files) {
        studies.insert(uidOf(file, DCM_StudyInstanceUID));
        series.insert(uidOf(file, DCM_SeriesInstanceUID));
    }
    EXPECT_EQ(followed.value("studies").toInt(), studies.size());
    const QStringList retrieveUrls = followed.value("retrieveUrls").toVariant().toStringList();
    // One link for each distinct study and series and one for each instance; four files in four
    // studies of one series each would give 12.
    EXPECT_EQ(retrieveUrls.size(), studies.size() + series.size() + files.size()) << qPrintable(line);
    for (const QString &link : retrieveUrls)
        EXPECT_TRUE(link.startsWith(proxy.base() + "/studies/")) << qPrintable(link);

    // One link per stored pixel data or document; each gave its value.
    const QJsonObject bulk = followed.value("bulk").toObject();
    // The keys are the links followed and the values the number of bytes received. All four files
    // hold one bulk value, the PDF its document and the others their pixel data.
    EXPECT_EQ(bulk.size(), files.size()) << qPrintable(line);
    for (const QString &link : bulk.keys())
        EXPECT_TRUE(link.startsWith(proxy.base() + "/studies/")) << qPrintable(link);
    // The dose is native, so the size received must equal the stored value exactly; for the
    // document it is enough that bytes came.
    EXPECT_EQ(bulk.value(proxy.base() + instancePath(dose) + "/bulk/7FE00010").toInt(), pixelBytes(dose).size());
    EXPECT_GT(bulk.value(proxy.base() + instancePath(pdf) + "/bulk/00420011").toInt(), 0);
}

// The npm dicomweb-client searches, reads metadata, follows a BulkDataURI and
// retrieves frames unchanged.
TEST_P(WadoRsBulkTest, DicomWebClientSearchesAndReadsBulkData)
{
    const QString dose = sample("rtdose.dcm");
    const QString jpeg = sample("SC_rgb_jpeg_dcmtk.dcm");
    const QStringList files { dose, sample("CT_small.dcm"), sample("MR_small.dcm"), jpeg };
    ASSERT_TRUE(store(files));
    const QString out = dir.filePath("client");
    ASSERT_TRUE(QDir().mkpath(out));
    // The first three UIDs name the dose, whose frames 1 and 3 are asked for; the last three name
    // the JPEG image, of which one frame is read.
    const ProcessResult result = runTool(
        "node", { sourceDir() + "/tests/dicomweb/js/search.js", base(), uidOf(dose, DCM_StudyInstanceUID),
                  uidOf(dose, DCM_SeriesInstanceUID), uidOf(dose, DCM_SOPInstanceUID), "1,3", out,
                  uidOf(jpeg, DCM_StudyInstanceUID), uidOf(jpeg, DCM_SeriesInstanceUID), uidOf(jpeg, DCM_SOPInstanceUID) });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    const QString line = result.output.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("{")).value(0);
    const QJsonObject answers = QJsonDocument::fromJson(line.toUtf8()).object();
    QStringList studies;
    for (const QString &file : files)
        studies.append(uidOf(file, DCM_StudyInstanceUID));
    // The expected list has one entry per study in text order, to compare with the script's list
    // as it stands.
    studies.removeDuplicates();
    studies.sort();
    EXPECT_EQ(answers.value("studies").toVariant().toStringList(), studies) << qPrintable(line);
    EXPECT_EQ(answers.value("series").toVariant().toStringList(), QStringList { uidOf(dose, DCM_SeriesInstanceUID) });
    EXPECT_EQ(answers.value("instances").toVariant().toStringList(), QStringList { uidOf(dose, DCM_SOPInstanceUID) });
    EXPECT_EQ(answers.value("metadata").toInt(), 1);

    const QByteArray pixels = pixelBytes(dose);
    // 10 rows x 10 columns x 4 bytes make 400 bytes a frame, and 15 frames 6000. The size is
    // asserted first, so that the slices below lie inside the value.
    const int frameSize = 10 * 10 * 4;
    ASSERT_EQ(pixels.size(), 15 * frameSize);
    EXPECT_EQ(answers.value("bulk").toInt(), 1);
    EXPECT_TRUE(fileBytes(out + "/bulk-0.bin") == pixels);
    ASSERT_EQ(answers.value("frames").toInt(), 2);
    EXPECT_TRUE(fileBytes(out + "/frame-0.bin") == pixels.mid(0, frameSize));
    // The second file is frame 3, the second one asked for, which starts at byte 800.
    EXPECT_TRUE(fileBytes(out + "/frame-1.bin") == pixels.mid(2 * frameSize, frameSize));

    // The JPEG frame as stored, as pydicom cuts it out of the pixel sequence.
    ASSERT_EQ(answers.value("jpegFrames").toInt(), 1);
    const QString expected = out + "/expected.jpg";
    // The generator takes the number of frames, 1 here, and its first result is the bitstream
    // without the item headers around it, which is what the server has to send.
    const ProcessResult cut = runTool(
        "/usr/bin/python3", { "-c",
                              "import sys, pydicom\n"
                              "from pydicom.encaps import generate_pixel_data_frame\n"
                              "data = pydicom.dcmread(sys.argv[1]).PixelData\n"
                              "open(sys.argv[2], 'wb').write(next(generate_pixel_data_frame(data, 1)))\n",
                              jpeg, expected });
    ASSERT_TRUE(cut.succeeded()) << qPrintable(cut.output);
    EXPECT_TRUE(fileBytes(out + "/jpeg-0.bin") == fileBytes(expected));
}

// Runs the tests above once for each driver that TestDatabase::drivers() returns. The fixture is
// parameterised, so without this line none of them would run.
INSTANTIATE_TEST_SUITE_P(Servers, WadoRsBulkTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
