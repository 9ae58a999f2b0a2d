// The server binary over multi-frame objects stored through C-STORE as a
// camera's, a converter's or a faulty encoder's: camera JPEGs (641x479,
// 4:2:0, an EXIF thumbnail each) cut into pixel items at their thumbnails'
// start and end of image and at fixed sizes, with an empty or a wrong offset
// table, three of five frames, three streams for two frames, and JPEG 2000
// in four or five items a frame; on both databases. Each frame asked for is
// that frame on every road (WADO-RS decoded, in its stored syntax, in
// JPEG-LS, rendered and its thumbnail, the WADO-URI picture, the
// administration API's picture of the first) or refused on every road (404;
// 400 for WADO-URI, which answers so whatever it cannot draw): the stored
// stream byte for byte, the decoded pixels within the codec's error of the
// stream decoded alone by another decoder, the JPEG-LS frame decoded by
// DCMTK's dcmdjpls equal to them, and each picture nearest to that frame of
// all the object's streams.
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/FrameLayouts.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace CodecTest;
using TestSupport::CurlAnswer;
using TestSupport::TestDatabase;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

const QString kServerTitle = QStringLiteral("PACS_TEST");
const QString kExplicit = QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
// Largest difference of a sample between the server's JPEG decoding and Qt's.
constexpr int kJpegDecoderTolerance = 6;

// One object stored and what each of its frames must be.
struct StoredLayout
{
    StoredLayout(FrameLayout layout, QList<QByteArray> references, QList<QByteArray> pictures, bool colour = true)
        : layout(std::move(layout)), references(std::move(references)), pictures(std::move(pictures)), colour(colour)
    {
    }

    FrameLayout layout;
    QList<QByteArray> references; // each stream's pixels decoded alone (interleaved RGB, or grey samples)
    QList<QByteArray> pictures; // each stream as 8-bit RGB, as a picture shows it
    bool colour = true;
    QString study, series, sop;
};

class FrameLayoutsServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageAndStorescu(dir.filePath(QStringLiteral("storage"))));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2));
        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(ini, QStringLiteral("study_web_service\\port"));
        adminPort = TestSupport::configuredNumber(ini, QStringLiteral("http_server/port"));
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(storePort) && TestSupport::waitUntilListening(wadoPort)
                    && TestSupport::waitUntilListening(adminPort))
            << qPrintable(server.output());
    }

    void TearDown() override
    {
        if (server.isRunning()) {
            EXPECT_TRUE(server.terminate()) << qPrintable(server.output());
        }
    }

    // The layout's object over the image's attributes, sent through storescu.
    void store(StoredLayout &stored, DcmFileFormat &image)
    {
        const auto object = makeLayoutObject(*image.getDataset(), stored.layout);
        ASSERT_TRUE(object);
        DcmDataset *dataset = object->getDataset();
        stored.study = DicomTestImages::stringValue(dataset, DCM_StudyInstanceUID);
        stored.series = DicomTestImages::stringValue(dataset, DCM_SeriesInstanceUID);
        stored.sop = DicomTestImages::stringValue(dataset, DCM_SOPInstanceUID);
        const QString file = dir.filePath(fileName({ QString::fromLatin1(stored.layout.name) }) + ".dcm");
        ASSERT_TRUE(DicomTestImages::save(*object, file, stored.layout.syntax));
        const QString proposal = stored.layout.syntax == EXS_JPEGProcess1 ? "-xy" : "-xv";
        const auto sent = TestSupport::runTool(QStringLiteral("storescu"),
                                               { proposal, "-aet", "STORESCU", "-aec", kServerTitle, "127.0.0.1",
                                                 QString::number(storePort), file });
        ASSERT_TRUE(sent.succeeded()) << qPrintable(sent.output);
    }

    CurlAnswer get(const QString &path, const QString &accept)
    {
        return TestSupport::runCurl(
            { "-H", "Accept: " + accept, QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
            dir.filePath(QStringLiteral("body.bin")));
    }

    CurlAnswer adminPicture(const StoredLayout &stored)
    {
        const QString cookies = dir.filePath(QStringLiteral("cookies"));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(adminPort);
        TestSupport::runCurl({ "-c", cookies, "-X", "POST", base + "/v2/login?login=admin&password=admin" },
                             dir.filePath(QStringLiteral("login.bin")));
        return TestSupport::runCurl({ "-b", cookies, "-H", "Accept: image/png", base + "/v2/objects/" + stored.sop },
                                    dir.filePath(QStringLiteral("picture.bin")));
    }

    static QString instancePath(const StoredLayout &stored)
    {
        return QStringLiteral("/studies/%1/series/%2/instances/%3").arg(stored.study, stored.series, stored.sop);
    }

    // A picture answered is the frame expected: of all the object's streams,
    // the one it is nearest to (each scaled to its size).
    static void expectPictureOf(const StoredLayout &stored, const CurlAnswer &answer, int expected, const char *road)
    {
        SCOPED_TRACE(road);
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        const QImage picture = QImage::fromData(answer.body);
        ASSERT_FALSE(picture.isNull());
        const QSize size = picture.size();
        // The references are drawn at the frame's size; the picture is
        // scaled onto black in its box: compare at the picture's size.
        QList<QByteArray> scaled;
        for (int k = 0; k < stored.pictures.size(); ++k) {
            const int columns = stored.colour ? kCameraSize.columns : 128;
            const int rows = stored.colour ? kCameraSize.rows : 96;
            const QImage reference(reinterpret_cast<const uchar *>(stored.pictures[k].constData()), columns, rows,
                                   columns * 3, QImage::Format_RGB888);
            QImage placed(size, QImage::Format_RGB888);
            placed.fill(Qt::black);
            const QImage fitted = reference.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                      .convertToFormat(QImage::Format_RGB888);
            for (int y = 0; y < fitted.height(); ++y) {
                const int top = (size.height() - fitted.height()) / 2;
                const int left = (size.width() - fitted.width()) / 2;
                memcpy(placed.scanLine(y + top) + 3 * left, fitted.constScanLine(y), size_t(fitted.width()) * 3);
            }
            scaled << rgbOfImage(placed);
        }
        double mean = 0;
        EXPECT_EQ(closestPicture(rgbOfImage(picture), scaled, &mean), expected) << "mean difference " << mean;
        EXPECT_LT(mean, 8) << "a picture far from every frame";
    }

    // Frame `number` of the object over every road: the frame expected, or refused on each.
    void expectFrameOnEveryRoad(const StoredLayout &s, int number, DcmFileFormat &greyImage)
    {
        SCOPED_TRACE(QStringLiteral("frame %1").arg(number).toStdString());
        const bool colour = s.colour;
        const int expected = expectedStream(s.layout, number);
        const QString frame = instancePath(s) + QStringLiteral("/frames/%1").arg(number);
        const QString decodedType
            = QStringLiteral("multipart/related; type=\"application/octet-stream\"; transfer-syntax=") + kExplicit;
        const QString storedType = colour
            ? QStringLiteral("multipart/related; type=\"image/jpeg\"; transfer-syntax=") + UID_JPEGProcess1TransferSyntax
            : QStringLiteral("multipart/related; type=\"image/jp2\"; transfer-syntax=")
                + UID_JPEG2000LosslessOnlyTransferSyntax;
        const QString jpegLsType = QStringLiteral("multipart/related; type=\"image/jls\"; transfer-syntax=")
            + UID_JPEGLSLosslessTransferSyntax;
        const QString uri = QStringLiteral("/?requestType=WADO&studyUID=%1&seriesUID=%2&objectUID=%3")
                                .arg(s.study, s.series, s.sop);

        const CurlAnswer decoded = get(frame, decodedType);
        const CurlAnswer asStored = get(frame, storedType);
        const CurlAnswer jpegLs = get(frame, jpegLsType);
        const CurlAnswer rendered = get(frame
                                            + QStringLiteral("/rendered?viewport=%1,%2")
                                                  .arg(colour ? kCameraSize.columns : 128)
                                                  .arg(colour ? kCameraSize.rows : 96),
                                        QStringLiteral("image/png"));
        const CurlAnswer thumbnail = get(frame + QStringLiteral("/thumbnail"), QStringLiteral("image/jpeg"));
        const CurlAnswer picture
            = get(uri + QStringLiteral("&contentType=image/png&frameNumber=%1").arg(number), QStringLiteral("*/*"));
        if (expected < 0) {
            for (const CurlAnswer *answer : { &decoded, &asStored, &jpegLs, &rendered, &thumbnail })
                EXPECT_EQ(answer->status, 404) << qPrintable(answer->head);
            EXPECT_EQ(picture.status, 400) << qPrintable(picture.head);
            return;
        }

        expectPictureOf(s, rendered, expected, "rendered");
        expectPictureOf(s, thumbnail, expected, "thumbnail");
        expectPictureOf(s, picture, expected, "WADO-URI");

        EXPECT_EQ(asStored.status, 200) << qPrintable(asStored.head);
        EXPECT_TRUE(onlyMultipartPart(asStored.header(QStringLiteral("content-type")), asStored.body)
                    == s.layout.streams.value(expected))
            << "the stored stream, byte for byte";

        ASSERT_EQ(decoded.status, 200) << qPrintable(decoded.head);
        const QByteArray pixels = onlyMultipartPart(decoded.header(QStringLiteral("content-type")), decoded.body);
        if (colour) {
            EXPECT_EQ(closestPicture(pixels, s.references), expected);
            const int difference = largestByteDifference(s.references.value(expected), pixels);
            EXPECT_GE(difference, 0);
            EXPECT_LE(difference, kJpegDecoderTolerance);
        } else {
            EXPECT_EQ(largestSampleDifference(s.references.value(expected), pixels, 16, 12), 0);
        }

        // The JPEG-LS frame, decoded by DCMTK's own JPEG-LS decoder, is the frame decoded.
        ASSERT_EQ(jpegLs.status, 200) << qPrintable(jpegLs.head);
        const QByteArray coded = onlyMultipartPart(jpegLs.header(QStringLiteral("content-type")), jpegLs.body);
        auto attributes = colour ? cameraImage(1) : std::make_unique<DcmFileFormat>(greyImage);
        if (colour)
            attributes->getDataset()->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        const FrameLayout alone { "alone", EXS_JPEGLSLossless, { coded }, 1, nullptr, OffsetTable::Empty, true };
        auto single = makeLayoutObject(*attributes->getDataset(), alone);
        const QString singleFile = dir.filePath(QStringLiteral("jpeg-ls-frame.dcm"));
        ASSERT_TRUE(DicomTestImages::save(*single, singleFile, EXS_JPEGLSLossless));
        DicomTestImages::Pixels byTool;
        QString error;
        ASSERT_TRUE(decodeWithTool(QStringLiteral("dcmdjpls"), {}, singleFile, byTool, &error)) << qPrintable(error);
        QByteArray toolBytes;
        for (const int32_t value : byTool.values)
            toolBytes.append(reinterpret_cast<const char *>(&value), colour ? 1 : 2);
        EXPECT_TRUE(toolBytes == pixels) << "the JPEG-LS frame holds another frame";
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    TestSupport::ServerProcess server;
    int storePort = 0;
    int wadoPort = 0;
    int adminPort = 0;
};

// 8-bit grey samples of a 16-bit frame, its own lowest to highest value
// stretched over 0..255 as a window over the frame shows it, as RGB.
QByteArray greyPicture(const QByteArray &frame)
{
    const auto *values = reinterpret_cast<const quint16 *>(frame.constData());
    const int count = frame.size() / 2;
    const quint16 low = *std::min_element(values, values + count);
    const quint16 high = *std::max_element(values, values + count);
    QByteArray rgb;
    for (int i = 0; i < count; ++i) {
        const char grey = char(high > low ? (values[i] - low) * 255 / (high - low) : 0);
        rgb.append(grey).append(grey).append(grey);
    }
    return rgb;
}

TEST_P(FrameLayoutsServerTest, EachFrameIsItselfOrRefusedOnEveryRoad)
{
    QList<CameraJpeg> camera;
    QList<QByteArray> cameraStreams, cameraPixels;
    for (int index = 0; index < 3; ++index) {
        camera << cameraJpeg(index);
        cameraStreams << camera.last().stream;
        cameraPixels << rgbOfJpeg(camera.last().stream);
        ASSERT_FALSE(cameraPixels.last().isEmpty());
    }
    const auto grey = distinctGreyImage(3);
    QList<QByteArray> greyPixels, greyPictures;
    for (int number = 1; number <= 3; ++number) {
        greyPixels << nativeFrame(*grey->getDataset(), number);
        greyPictures << greyPicture(greyPixels.last());
    }
    const QList<QByteArray> jpeg2000 = encodedFrames(*grey, EXS_JPEG2000LosslessOnly);
    ASSERT_EQ(jpeg2000.size(), 3);

    std::vector<StoredLayout> stored {
        { { "camera JPEGs cut at their thumbnails, no offset table", EXS_JPEGProcess1, cameraStreams, 3,
            cutAtThumbnail(camera, 8000), OffsetTable::Empty, true },
          cameraPixels, cameraPixels },
        { { "camera JPEGs in halves, offsets without item headers", EXS_JPEGProcess1, cameraStreams, 3, cutInto(2),
            OffsetTable::WithoutItemHeaders, true },
          cameraPixels, cameraPixels },
        { { "three camera JPEGs of five frames in 8000-byte items", EXS_JPEGProcess1, cameraStreams, 5,
            cutEvery(8000), OffsetTable::Empty, true },
          cameraPixels, cameraPixels },
        { { "three camera JPEGs for two frames", EXS_JPEGProcess1, cameraStreams, 2, cutInto(2), OffsetTable::Empty,
            false },
          cameraPixels, cameraPixels },
        { { "JPEG 2000 in four or five items a frame, no offset table", EXS_JPEG2000LosslessOnly, jpeg2000, 3,
            [](int frame, const QByteArray &stream) { return cutInto(4 + frame % 2)(frame, stream); },
            OffsetTable::Empty, true },
          greyPixels, greyPictures, false },
    };
    for (StoredLayout &layout : stored) {
        SCOPED_TRACE(layout.layout.name);
        if (layout.colour) {
            const auto image = cameraImage(layout.layout.declaredFrames);
            store(layout, *image);
        } else {
            store(layout, *grey);
        }
        ASSERT_FALSE(HasFailure());
    }

    for (const StoredLayout &s : stored) {
        SCOPED_TRACE(s.layout.name);
        for (int number = 1; number <= s.layout.declaredFrames; ++number)
            expectFrameOnEveryRoad(s, number, *grey);
        const CurlAnswer first = adminPicture(s);
        if (expectedStream(s.layout, 1) < 0) {
            EXPECT_EQ(first.status, 404) << qPrintable(first.head);
        } else {
            expectPictureOf(s, first, 0, "administration API");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FrameLayoutsServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
