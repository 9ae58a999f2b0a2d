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
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/MismatchedStreams.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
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
const QMap<QString, QString> kProposals { { UID_JPEGProcess14SV1TransferSyntax, "-xs" },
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
    std::unique_ptr<DcmFileFormat> original;
};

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

        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(ini, QStringLiteral("study_web_service\\port"));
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
        const QStringList arguments { kProposals.value(QString::fromLatin1(stored.uid)),
                                      "-aet",
                                      "STORESCU",
                                      "-aec",
                                      kServerTitle,
                                      "127.0.0.1",
                                      QString::number(storePort),
                                      sent.file };
        const auto result = TestSupport::runTool(QStringLiteral("storescu"), arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return sent;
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
    int storePort = 0;
    int wadoPort = 0;
};

const QString kExplicit = QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
const QString kUncompressedFrames
    = QStringLiteral("multipart/related; type=application/octet-stream; transfer-syntax=") + kExplicit;
const QString kUncompressedInstance
    = QStringLiteral("multipart/related; type=\"application/dicom\"; transfer-syntax=") + kExplicit;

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

INSTANTIATE_TEST_SUITE_P(Servers, CodecMismatchServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
