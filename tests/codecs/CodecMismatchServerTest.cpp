// The server binary over compressed objects whose stream does not hold the
// image their data set describes, stored through C-STORE as a faulty
// modality would send them, and an intact control, on both databases. Asked
// for over WADO-RS (the instance uncompressed, a frame, rendered, the
// thumbnail), WADO-URI and C-MOVE to a storescp that takes Implicit VR Little
// Endian alone, a stream that does not decode to the data set's frame is
// never answered with pixels: 404 or the path's failure status, counted
// failed by the C-MOVE and never delivered. An object missing frames is
// never converted whole; its frames that are there come back one by one. The
// control comes back equal to its original on every path.
//
// Then streams made by dcmcjpeg, dcmcjpls, gdcmconv and dcmcrle and edited
// as a hostile sender would (a few bytes claiming 32768 x 32768 in each
// codec, cut-short scans, precision 16 in a DCT stream), on every path that
// decodes, the administration API's picture, C-GET and the compression at
// level 7 included: answered as undecodable (404; 400 for WADO-URI, whatever
// the content type), never 500, never delivered, their files left as they
// are; intact objects of the same tools, and real-world JPEG streams with
// anomalies that change no sample, come back on every path equal to their
// reference decoder's decoding and are compressed.
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/MismatchedStreams.h"
#include "tests/codecs/RealWorldStreams.h"
#include "tests/codecs/ToolStreams.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/TransferSyntaxes.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace CodecTest;
using TestSupport::CurlAnswer;
using TestSupport::TestDatabase;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

// The AE title of the server's test configuration.
const QString kServerTitle = QStringLiteral("PACS_TEST");

// storescu's option proposing a file's compressed syntax.
const QMap<QString, QString> kProposals { { UID_JPEGProcess1TransferSyntax, "-xy" },
                                          { UID_JPEGProcess2_4TransferSyntax, "-xx" },
                                          { UID_JPEGProcess14SV1TransferSyntax, "-xs" },
                                          { UID_JPEGLSLosslessTransferSyntax, "-xt" },
                                          { UID_JPEG2000LosslessOnlyTransferSyntax, "-xv" },
                                          { UID_RLELosslessTransferSyntax, "-xr" } };

struct StoredCase
{
    const char *name;
    const char *uid;
    DicomTestImages::ImageSpec spec;
    StreamEdit edit;
    int framesThere = 0; // frames that still come back one by one
};

const StoredCase kControl { "intact JPEG Lossless", UID_JPEGProcess14SV1TransferSyntax, squareImage(32, 16, 12),
                            [](DcmDataset &) { return true; }, 1 };
const StoredCase kFaulty[] = {
    { "JPEG Lossless stream of 16x16, Rows and Columns 32", UID_JPEGProcess14SV1TransferSyntax, squareImage(16, 16, 12),
      saysSize(32, 32) },
    { "JPEG 2000 16-bit stream, 8 bits allocated", UID_JPEG2000LosslessOnlyTransferSyntax, squareImage(32, 16, 16),
      saysEightBits() },
    { "JPEG-LS 3 frames of 5", UID_JPEGLSLosslessTransferSyntax, squareImage(16, 16, 12, 1, 3), saysFrames(5), 3 },
};

// One object as stored and its original pixels.
struct Sent
{
    const StoredCase *stored = nullptr;
    QString file;
    QString study, series, sop;
    QString syntax; // of the file sent
    std::unique_ptr<DcmFileFormat> original;
};

const QString kExplicit = QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
const QString kUncompressedFrames
    = QStringLiteral("multipart/related; type=application/octet-stream; transfer-syntax=") + kExplicit;
const QString kUncompressedInstance
    = QStringLiteral("multipart/related; type=\"application/dicom\"; transfer-syntax=") + kExplicit;

class CodecMismatchServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageAndStorescu(dir.filePath(QStringLiteral("storage"))));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("MOVESCU")));
        received = dir.filePath(QStringLiteral("received"));
        ASSERT_TRUE(QDir().mkpath(received));
        const int destinationPort = TestSupport::freePort();
        ASSERT_TRUE(destination.start(
            QStringLiteral("storescp"),
            { "+xi", "-aet", "IMPLICIT_ONLY", "-od", received, QString::number(destinationPort) }, destinationPort));
        ASSERT_TRUE(
            database->addAeTitle(QStringLiteral("IMPLICIT_ONLY"), 15, 1, QStringLiteral("127.0.0.1"), destinationPort));

        ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(ini, QStringLiteral("study_web_service\\port"));
        adminPort = TestSupport::configuredNumber(ini, QStringLiteral("http_server/port"));
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(storePort) && TestSupport::waitUntilListening(wadoPort))
            << qPrintable(server.output());
    }

    void TearDown() override
    {
        if (server.isRunning()) {
            EXPECT_TRUE(server.terminate()) << qPrintable(server.output());
        }
    }

    // The case's object made and sent to the server through storescu.
    Sent store(const StoredCase &stored)
    {
        Sent sent;
        sent.stored = &stored;
        sent.file = dir.filePath(fileName({ QString::fromLatin1(stored.name) }) + QStringLiteral(".dcm"));
        sent.original = DicomTestImages::makeImage(stored.spec);
        DcmDataset *dataset = sent.original->getDataset();
        sent.study = DicomTestImages::stringValue(dataset, DCM_StudyInstanceUID);
        sent.series = DicomTestImages::stringValue(dataset, DCM_SeriesInstanceUID);
        sent.sop = DicomTestImages::stringValue(dataset, DCM_SOPInstanceUID);
        EXPECT_TRUE(writeMismatchedObject(*sent.original, DcmXfer(stored.uid).getXfer(), stored.edit, sent.file));
        sendToServer(sent.file, QString::fromLatin1(stored.uid));
        return sent;
    }

    // The file sent through storescu in its own syntax.
    void sendToServer(const QString &file, const QString &syntax)
    {
        const QStringList arguments { kProposals.value(syntax), "-aet", "STORESCU", "-aec", kServerTitle, "127.0.0.1",
                                      QString::number(storePort), file };
        const auto result = TestSupport::runTool(QStringLiteral("storescu"), arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    }

    // A stream made by a tool, edited, and sent to the server.
    Sent storeToolStream(const ToolStream &stream)
    {
        Sent sent;
        sent.file = dir.filePath(fileName({ QString::fromStdString(stream.name) }) + QStringLiteral(".dcm"));
        QString error;
        EXPECT_TRUE(writeToolStream(stream, sent.file, &error)) << qPrintable(error);
        auto file = DicomTestImages::load(sent.file);
        if (!file)
            return sent;
        sent.study = DicomTestImages::stringValue(file->getDataset(), DCM_StudyInstanceUID);
        sent.series = DicomTestImages::stringValue(file->getDataset(), DCM_SeriesInstanceUID);
        sent.sop = DicomTestImages::stringValue(file->getDataset(), DCM_SOPInstanceUID);
        sent.syntax = DicomNetTest::transferSyntaxOf(sent.file);
        sendToServer(sent.file, sent.syntax);
        return sent;
    }

    // The administration API's picture of the object, signed in.
    CurlAnswer adminPicture(const Sent &sent)
    {
        const QString cookies = dir.filePath(QStringLiteral("cookies"));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(adminPort);
        TestSupport::runCurl({ "-c", cookies, "-X", "POST", base + "/v2/login?login=admin&password=admin" },
                             dir.filePath(QStringLiteral("login.bin")));
        return TestSupport::runCurl({ "-b", cookies, "-H", "Accept: image/png", base + "/v2/objects/" + sent.sop },
                                    dir.filePath(QStringLiteral("picture.bin")));
    }

    // A C-GET of the one object into a folder of its own, in Implicit VR
    // Little Endian alone; the files it received.
    QStringList cGet(const Sent &sent, QString *output)
    {
        const QString folder = dir.filePath(QStringLiteral("got-") + sent.sop);
        QDir().mkpath(folder);
        const auto result = TestSupport::runTool(
            QStringLiteral("getscu"),
            { "-S", "+xi", "-aet", "MOVESCU", "-aec", kServerTitle, "-od", folder, "-k", "QueryRetrieveLevel=IMAGE",
              "-k", "StudyInstanceUID=" + sent.study, "-k", "SeriesInstanceUID=" + sent.series, "-k",
              "SOPInstanceUID=" + sent.sop, "127.0.0.1", QString::number(storePort) });
        *output = result.output;
        return QDir(folder).entryList(QDir::Files);
    }

    // The server again at compression level 7, with a window open all of
    // today and every series imported long ago, until no series is left to
    // compress.
    void compressEverySeries()
    {
        ASSERT_TRUE(database->scheduleCompressionOfEverySeries());
        ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
        QString compressing = TestSupport::withIniValue(ini, QStringLiteral("compression/level"), QStringLiteral("7"));
        compressing = TestSupport::withIniValue(compressing, QStringLiteral("workers/compression_task_count"),
                                                QStringLiteral("100"));
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), compressing)) << qPrintable(server.output());
        ASSERT_TRUE(database->waitForEverySeriesCompressed(server, 120000));
    }

    QString indexedSyntax(const Sent &sent) const
    {
        return database->indexedTransferSyntax(sent.sop);
    }

    // The object's file in the server's storage.
    QString storedFile(const Sent &sent) const
    {
        QDirIterator files(dir.filePath(QStringLiteral("storage")), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (path.endsWith(sent.sop))
                return path;
        }
        return {};
    }

    CurlAnswer get(const QString &path, const QString &accept)
    {
        return TestSupport::runCurl(
            { "-H", "Accept: " + accept, QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
            dir.filePath(QStringLiteral("body.bin")));
    }

    static QString instancePath(const Sent &sent)
    {
        return QStringLiteral("/studies/%1/series/%2/instances/%3").arg(sent.study, sent.series, sent.sop);
    }

    // The instance asked for over WADO-RS in Explicit VR Little Endian, its pixels read.
    bool instancePixels(const Sent &sent, DicomTestImages::Pixels &pixels)
    {
        const CurlAnswer instance = get(instancePath(sent), kUncompressedInstance);
        EXPECT_EQ(instance.status, 200) << qPrintable(instance.head);
        const QList<QByteArray> answered = parts(instance);
        EXPECT_EQ(answered.size(), 1);
        return answered.size() == 1 && readDicom(answered.first(), QStringLiteral("instance.dcm"), pixels);
    }

    // A DICOM file (with or without meta header) written out and its pixels read.
    static bool readDicom(const QByteArray &bytes, const QString &name, DicomTestImages::Pixels &pixels)
    {
        writeOut(name, bytes);
        auto file = DicomTestImages::load(outputFolder() + QLatin1Char('/') + name);
        QString error;
        const bool read = file && DicomTestImages::readPixels(file->getDataset(), pixels, &error);
        EXPECT_TRUE(read) << qPrintable(error);
        return read;
    }

    // An object that its reference decoder decodes whole on every path: its
    // pixels equal the reference's wherever they come back, and a picture
    // everywhere.
    void expectDecodedOnEveryPath(const ToolStream &stream, const Sent &sent)
    {
        DicomTestImages::Pixels reference, decoded;
        QString error;
        ASSERT_TRUE(decodeWithReference(stream, sent.file, reference, &error)) << qPrintable(error);
        auto original = DicomTestImages::load(sent.file);
        ASSERT_TRUE(original);
        Uint16 bitsAllocated = 0, bitsStored = 0;
        ASSERT_TRUE(original->getDataset()->findAndGetUint16(DCM_BitsAllocated, bitsAllocated).good()
                    && original->getDataset()->findAndGetUint16(DCM_BitsStored, bitsStored).good());

        ASSERT_TRUE(instancePixels(sent, decoded));
        DicomTestImages::expectSamePixels(reference, decoded);

        // Each frame alone, in the server's layout (pixel by pixel).
        const int width = bitsAllocated / 8;
        const size_t frameSamples = reference.values.size() / size_t(reference.frames);
        for (int number = 1; number <= reference.frames; ++number) {
            SCOPED_TRACE(number);
            QByteArray expected;
            for (size_t k = 0; k < frameSamples; ++k)
                expected.append(reinterpret_cast<const char *>(&reference.values[(number - 1) * frameSamples + k]),
                                width);
            const CurlAnswer frame
                = get(instancePath(sent) + QStringLiteral("/frames/%1").arg(number), kUncompressedFrames);
            ASSERT_EQ(frame.status, 200) << qPrintable(frame.head);
            ASSERT_EQ(parts(frame).size(), 1);
            EXPECT_EQ(largestSampleDifference(expected, parts(frame).first(), bitsAllocated, bitsStored), 0);
            EXPECT_EQ(get(instancePath(sent) + QStringLiteral("/frames/%1/rendered").arg(number),
                          QStringLiteral("image/jpeg"))
                          .status,
                      200);
        }
        for (const QString &resource : { QStringLiteral("/rendered"), QStringLiteral("/thumbnail") })
            EXPECT_EQ(get(instancePath(sent) + resource, QStringLiteral("image/jpeg")).status, 200)
                << qPrintable(resource);
        const QString uri = QStringLiteral("/?requestType=WADO&studyUID=%1&seriesUID=%2&objectUID=%3")
                                .arg(sent.study, sent.series, sent.sop);
        const CurlAnswer picture = get(uri + QStringLiteral("&contentType=image/jpeg"), QStringLiteral("*/*"));
        EXPECT_EQ(picture.status, 200) << qPrintable(picture.head);
        const CurlAnswer converted = get(
            uri + QStringLiteral("&contentType=application/dicom&transferSyntax=") + kExplicit, QStringLiteral("*/*"));
        ASSERT_EQ(converted.status, 200) << qPrintable(converted.head);
        ASSERT_TRUE(readDicom(converted.body, QStringLiteral("converted.dcm"), decoded));
        DicomTestImages::expectSamePixels(reference, decoded);
        EXPECT_EQ(adminPicture(sent).status, 200);

        const auto moved = move(sent);
        const QString delivered = DicomNetTest::filesByInstance(received).value(sent.sop);
        ASSERT_FALSE(delivered.isEmpty()) << "not moved\n" << qPrintable(moved.output);
        auto movedFile = DicomTestImages::load(delivered);
        ASSERT_TRUE(movedFile && DicomTestImages::readPixels(movedFile->getDataset(), decoded));
        DicomTestImages::expectSamePixels(reference, decoded);
        QString getOutput;
        const QStringList got = cGet(sent, &getOutput);
        ASSERT_EQ(got.size(), 1) << qPrintable(getOutput);
        auto gotFile
            = DicomTestImages::load(dir.filePath(QStringLiteral("got-") + sent.sop) + QLatin1Char('/') + got.first());
        ASSERT_TRUE(gotFile && DicomTestImages::readPixels(gotFile->getDataset(), decoded));
        DicomTestImages::expectSamePixels(reference, decoded);
    }

    // The parts of a multipart answer, in order.
    static QList<QByteArray> parts(const CurlAnswer &answer)
    {
        const QString boundary = QRegularExpression(QStringLiteral("boundary=\"?([^\";]+)"))
                                     .match(answer.header(QStringLiteral("content-type")))
                                     .captured(1);
        QList<QByteArray> found;
        const QByteArray delimiter = "\r\n--" + boundary.toLatin1();
        const QByteArray body = "\r\n" + answer.body;
        for (int at = body.indexOf(delimiter); !boundary.isEmpty() && at >= 0;) {
            const int start = body.indexOf("\r\n\r\n", at + delimiter.size());
            const int next = body.indexOf(delimiter, at + delimiter.size());
            if (start < 0 || next < 0)
                break;
            found << body.mid(start + 4, next - start - 4);
            at = next;
        }
        return found;
    }

    // A C-MOVE of the one object to the Implicit-only storescp.
    TestSupport::ProcessResult move(const Sent &sent)
    {
        return TestSupport::runTool(QStringLiteral("movescu"),
                                    { "-S", "-d", "-aet", "MOVESCU", "-aec", kServerTitle, "-aem", "IMPLICIT_ONLY",
                                      "-k", "QueryRetrieveLevel=IMAGE", "-k", "StudyInstanceUID=" + sent.study, "-k",
                                      "SeriesInstanceUID=" + sent.series, "-k", "SOPInstanceUID=" + sent.sop,
                                      "127.0.0.1", QString::number(storePort) });
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    TestSupport::PeerProcess destination;
    TestSupport::ServerProcess server;
    QString received;
    QString ini;
    int storePort = 0;
    int wadoPort = 0;
    int adminPort = 0;
};

// The control on every path: its pixels as sent, a picture everywhere and
// a C-MOVE that delivers it.
TEST_P(CodecMismatchServerTest, AnIntactObjectComesBackEqualOnEveryPath)
{
    const Sent sent = store(kControl);
    ASSERT_FALSE(HasFailure());
    DicomTestImages::Pixels expected;
    ASSERT_TRUE(DicomTestImages::readPixels(sent.original->getDataset(), expected));

    const CurlAnswer instance = get(instancePath(sent), kUncompressedInstance);
    ASSERT_EQ(instance.status, 200) << qPrintable(instance.head);
    ASSERT_EQ(parts(instance).size(), 1);
    writeOut(QStringLiteral("instance.dcm"), parts(instance).first());
    auto part = DicomTestImages::load(outputFolder() + QStringLiteral("/instance.dcm"));
    ASSERT_TRUE(part);
    DicomTestImages::Pixels decoded;
    ASSERT_TRUE(DicomTestImages::readPixels(part->getDataset(), decoded));
    DicomTestImages::expectSamePixels(expected, decoded);

    const CurlAnswer frame = get(instancePath(sent) + QStringLiteral("/frames/1"), kUncompressedFrames);
    ASSERT_EQ(frame.status, 200) << qPrintable(frame.head);
    ASSERT_EQ(parts(frame).size(), 1);
    EXPECT_EQ(largestSampleDifference(nativeFrame(*sent.original->getDataset(), 1), parts(frame).first(), 16, 12), 0);

    EXPECT_EQ(get(instancePath(sent) + QStringLiteral("/rendered"), QStringLiteral("image/png")).status, 200);
    EXPECT_EQ(get(instancePath(sent) + QStringLiteral("/thumbnail"), QStringLiteral("image/jpeg")).status, 200);
    const CurlAnswer uri = get(QStringLiteral("/?requestType=WADO&studyUID=%1&seriesUID=%2&objectUID=%3")
                                   .arg(sent.study, sent.series, sent.sop),
                               QStringLiteral("image/jpeg"));
    EXPECT_EQ(uri.status, 200) << qPrintable(uri.head);
    EXPECT_TRUE(uri.body.startsWith("\xFF\xD8")) << "not a JPEG picture";

    const auto moved = move(sent);
    EXPECT_EQ(moved.exitCode, 0) << qPrintable(moved.output);
    const QString delivered = DicomNetTest::filesByInstance(received).value(sent.sop);
    ASSERT_FALSE(delivered.isEmpty()) << qPrintable(moved.output + destination.output());
    EXPECT_EQ(DicomNetTest::transferSyntaxOf(delivered), QStringLiteral(UID_LittleEndianImplicitTransferSyntax));
    auto deliveredObject = DicomTestImages::load(delivered);
    ASSERT_TRUE(deliveredObject);
    ASSERT_TRUE(DicomTestImages::readPixels(deliveredObject->getDataset(), decoded));
    DicomTestImages::expectSamePixels(expected, decoded);
}

// The faulty objects: no path answers pixels a decoder did not make; the
// frames an object holds still come back one by one.
TEST_P(CodecMismatchServerTest, AStreamThatDoesNotHoldTheImageIsNeverAnsweredWithPixels)
{
    std::vector<Sent> sent;
    for (const StoredCase &stored : kFaulty)
        sent.push_back(store(stored));
    ASSERT_FALSE(HasFailure());

    for (const Sent &object : sent) {
        const int frames = object.stored->framesThere;
        SCOPED_TRACE(object.stored->name);
        const CurlAnswer instance = get(instancePath(object), kUncompressedInstance);
        EXPECT_EQ(instance.status, 404) << qPrintable(instance.head);

        // Asked for again and again: never other bytes (nor any).
        for (int round = 0; round < 3; ++round) {
            const CurlAnswer frame = get(instancePath(object) + QStringLiteral("/frames/1"), kUncompressedFrames);
            if (frames == 0) {
                EXPECT_EQ(frame.status, 404) << qPrintable(frame.head);
                continue;
            }
            ASSERT_EQ(frame.status, 200) << qPrintable(frame.head);
            ASSERT_EQ(parts(frame).size(), 1);
            EXPECT_EQ(largestSampleDifference(nativeFrame(*object.original->getDataset(), 1), parts(frame).first(),
                                              object.stored->spec.bitsAllocated, object.stored->spec.bitsStored),
                      0);
        }
        if (frames > 0) {
            EXPECT_EQ(
                get(instancePath(object) + QStringLiteral("/frames/%1").arg(frames + 1), kUncompressedFrames).status,
                404);
        }

        // A picture of each frame there is.
        const CurlAnswer rendered = get(instancePath(object) + QStringLiteral("/rendered"),
                                        QStringLiteral("multipart/related; type=\"image/png\""));
        EXPECT_EQ(rendered.status, frames == 0 ? 404 : 206) << qPrintable(rendered.head);
        EXPECT_EQ(parts(rendered).size(), frames);
        const CurlAnswer thumbnail
            = get(instancePath(object) + QStringLiteral("/thumbnail"), QStringLiteral("image/jpeg"));
        EXPECT_EQ(thumbnail.status == 200, frames > 0) << qPrintable(thumbnail.head);
        const CurlAnswer uri = get(QStringLiteral("/?requestType=WADO&studyUID=%1&seriesUID=%2&objectUID=%3")
                                       .arg(object.study, object.series, object.sop),
                                   QStringLiteral("image/jpeg"));
        EXPECT_EQ(uri.status == 200, frames > 0) << qPrintable(uri.head);

        // Counted failed, with its UID in the final response, and never delivered.
        const auto moved = move(object);
        EXPECT_TRUE(moved.output.contains(QRegularExpression(QStringLiteral("Completed Suboperations\\s*: 0"))))
            << qPrintable(moved.output);
        EXPECT_TRUE(moved.output.contains(QRegularExpression(QStringLiteral("Failed Suboperations\\s*: 1"))))
            << qPrintable(moved.output);
        EXPECT_TRUE(moved.output.contains(QStringLiteral("(0008,0058) UI [%1]").arg(object.sop)))
            << qPrintable(moved.output);
        EXPECT_TRUE(DicomNetTest::filesByInstance(received).value(object.sop).isEmpty())
            << "delivered\n"
            << qPrintable(destination.output());
    }
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.output());
}

const ToolStream &toolStream(const QList<const QList<ToolStream> *> &lists, const char *name)
{
    for (const QList<ToolStream> *streams : lists) {
        for (const ToolStream &stream : *streams) {
            if (stream.name == name)
                return stream;
        }
    }
    ADD_FAILURE() << "no stream " << name;
    return lists.first()->first();
}

// Every path that decodes, asked for a hostile stream of each codec and the
// JPEG scans cut short: answered as undecodable, never 500, never
// delivered; the compression leaves their files and rows as they are. The
// intact objects of the same tools and real-world JPEG streams with the
// anomalies that change no sample (pydicom's JPEG-lossy.dcm, zero bytes
// before the end marker in every frame of three, a JFIF 2.01 header,
// restart intervals) decode on every path, equal to their reference
// decoder, and are compressed.
TEST_P(CodecMismatchServerTest, HostileToolStreamsFailAndRealWorldStreamsDecodeOnEveryPath)
{
    // One of each kind (codec_tests takes the whole tables on every road in-process).
    const char *hostileNames[] = { "JPEG baseline of 1.4 KB claiming 32768 x 32768",
                                   "JPEG-LS of 40 bytes claiming 32768 x 32768",
                                   "JPEG 2000 of 300 bytes claiming 32768 x 32768",
                                   "RLE of 2 KB claiming 32768 x 32768",
                                   "JPEG lossless 16-bit scan cut short",
                                   "JPEG extended stream of precision 16",
                                   "JPEG baseline with bytes left over in a restart interval" };
    const char *intactNames[] = { "JPEG baseline",
                                  "JPEG lossless 16-bit",
                                  "JPEG-LS 16-bit",
                                  "JPEG-lossy.dcm",
                                  "dcmcjpeg baseline 8-bit of 3 frames with zero bytes before the end marker",
                                  "dcmcjpeg baseline colour with a JFIF 2.01 header",
                                  "jpegtran restart intervals baseline 8-bit with 0xFF bytes before the end marker" };
    struct Stored
    {
        const ToolStream *stream;
        Sent sent;
        QByteArray file; // as the server stored it
    };
    std::vector<Stored> hostile, intact;
    for (const char *name : hostileNames)
        hostile.push_back({ &toolStream({ &hostileToolStreams() }, name), {}, {} });
    for (const char *name : intactNames)
        intact.push_back({ &toolStream({ &intactToolStreams(), &realWorldStreams() }, name), {}, {} });
    for (std::vector<Stored> *group : { &hostile, &intact }) {
        for (Stored &stored : *group) {
            stored.sent = storeToolStream(*stored.stream);
            QFile file(storedFile(stored.sent));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << stored.stream->name << " not stored";
            stored.file = file.readAll();
        }
    }
    ASSERT_FALSE(HasFailure());

    const QString convertedToExplicit = QStringLiteral("&contentType=application/dicom&transferSyntax=") + kExplicit;
    for (const Stored &stored : hostile) {
        SCOPED_TRACE(stored.stream->name);
        const Sent &sent = stored.sent;
        const QString uri = QStringLiteral("/?requestType=WADO&studyUID=%1&seriesUID=%2&objectUID=%3")
                                .arg(sent.study, sent.series, sent.sop);
        const struct
        {
            const char *path;
            QString resource;
            QString accept;
            int status;
        } asked[] = {
            { "WADO-RS instance", instancePath(sent), kUncompressedInstance, 404 },
            { "WADO-RS frame", instancePath(sent) + "/frames/1", kUncompressedFrames, 404 },
            { "rendered", instancePath(sent) + "/rendered", "image/png", 404 },
            { "frame rendered", instancePath(sent) + "/frames/1/rendered", "image/jpeg", 404 },
            { "thumbnail", instancePath(sent) + "/thumbnail", "image/jpeg", 404 },
            { "WADO-URI picture", uri + "&contentType=image/jpeg", "*/*", 400 },
            { "WADO-URI file converted", uri + convertedToExplicit, "*/*", 400 },
        };
        for (const auto &ask : asked) {
            const CurlAnswer answer = get(ask.resource, ask.accept);
            EXPECT_EQ(answer.status, ask.status) << ask.path << "\n" << qPrintable(answer.head);
        }
        const CurlAnswer picture = adminPicture(sent);
        EXPECT_EQ(picture.status, 404) << qPrintable(picture.head);

        const auto moved = move(sent);
        EXPECT_TRUE(moved.output.contains(QRegularExpression(QStringLiteral("Failed Suboperations\\s*: 1"))))
            << qPrintable(moved.output);
        EXPECT_TRUE(DicomNetTest::filesByInstance(received).value(sent.sop).isEmpty()) << "delivered by C-MOVE";
        QString getOutput;
        EXPECT_TRUE(cGet(sent, &getOutput).isEmpty()) << "delivered by C-GET\n" << qPrintable(getOutput);
    }
    for (const Stored &stored : intact) {
        SCOPED_TRACE(stored.stream->name);
        ASSERT_NO_FATAL_FAILURE(expectDecodedOnEveryPath(*stored.stream, stored.sent));
    }

    ASSERT_NO_FATAL_FAILURE(compressEverySeries());
    for (const Stored &stored : hostile) {
        SCOPED_TRACE(stored.stream->name);
        QFile file(storedFile(stored.sent));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == stored.file) << "the compression rewrote the file";
        EXPECT_EQ(indexedSyntax(stored.sent), stored.sent.syntax);
    }
    for (const Stored &stored : intact) {
        SCOPED_TRACE(stored.stream->name);
        const E_TransferSyntax target
            = SelectTSForCompressionCommand::compressionTarget(7, DcmXfer(stored.sent.syntax.toLatin1()).getXfer());
        EXPECT_EQ(indexedSyntax(stored.sent), QString::fromLatin1(DcmXfer(target).getXferID())) << "not compressed";
        DicomTestImages::Pixels reference, decoded;
        QString error;
        ASSERT_TRUE(decodeWithReference(*stored.stream, stored.sent.file, reference, &error)) << qPrintable(error);
        ASSERT_TRUE(instancePixels(stored.sent, decoded));
        EXPECT_LE(DicomTestImages::maxAbsoluteError(reference, decoded),
                  target == EXS_JPEGLSLossy ? TransferSyntaxes::kNearLosslessDeviation : 0);
    }
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.output());
}

INSTANTIATE_TEST_SUITE_P(Servers, CodecMismatchServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
