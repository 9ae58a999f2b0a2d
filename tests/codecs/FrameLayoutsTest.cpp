// Multi-frame objects whose frames lie in pixel items as cameras, converters
// and faulty encoders lay them out (FrameLayouts: small camera JPEGs with EXIF
// thumbnails cut at their thumbnails and at fixed sizes, JPEG 2000, JPEG-LS
// and RLE streams in several items, empty, right and wrong offset tables,
// fewer or more frames than named), taken on every road of the server that
// takes a frame: as stored, decoded, drawn, converted to another syntax and
// with the whole object. Each frame asked is that frame on every road (the
// stored stream byte for byte; its pixels within the codec's error of the
// stream decoded alone by another decoder, and nearest to it of all the
// frames) or refused on every road; the object decodes whole only when it
// holds every frame.
#include "dicom/objects/FrameConversion.h"
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/ImageLoading.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/FrameLayouts.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace CodecTest;

namespace {

// Largest difference of a sample between the server's JPEG decoding (DCMTK's
// IJG library) and Qt's (libjpeg-turbo) of the same stream: rounding in the
// inverse transform, the upsampling and the colour conversion.
constexpr int kJpegDecoderTolerance = 6;

enum class Source { Camera, Jpeg2000, JpegLs, Rle };
enum class Cutting { AtThumbnails, Halves, Every2000, FourOrFive, Thirds };

struct LayoutCase
{
    const char *name;
    Source source;
    int present; // streams in the object
    int declared; // its Number of Frames
    Cutting cutting;
    OffsetTable table;
    bool toldApart;
};

void PrintTo(const LayoutCase &c, std::ostream *out)
{
    *out << c.name;
}

const LayoutCase kLayouts[] = {
    { "camera JPEGs cut at their thumbnails, no offset table", Source::Camera, 3, 3, Cutting::AtThumbnails,
      OffsetTable::Empty, true },
    { "camera JPEGs in halves, offsets without item headers", Source::Camera, 3, 3, Cutting::Halves,
      OffsetTable::WithoutItemHeaders, true },
    { "camera JPEGs in halves, right offset table", Source::Camera, 3, 3, Cutting::Halves, OffsetTable::Right, true },
    { "camera JPEGs cut at their thumbnails, Extended Offset Table", Source::Camera, 3, 3, Cutting::AtThumbnails,
      OffsetTable::Extended, true },
    { "camera JPEGs cut at their thumbnails, wrong Extended Offset Table", Source::Camera, 3, 3,
      Cutting::AtThumbnails, OffsetTable::WrongExtended, true },
    { "three camera JPEGs of five frames in 2000-byte items", Source::Camera, 3, 5, Cutting::Every2000,
      OffsetTable::Empty, true },
    { "three camera JPEGs for two frames", Source::Camera, 3, 2, Cutting::Halves, OffsetTable::Empty, false },
    { "JPEG 2000 in four or five items a frame, no offset table", Source::Jpeg2000, 3, 3, Cutting::FourOrFive,
      OffsetTable::Empty, true },
    { "JPEG 2000 of two frames of three, offsets without item headers", Source::Jpeg2000, 2, 3, Cutting::Thirds,
      OffsetTable::WithoutItemHeaders, true },
    { "JPEG-LS in thirds, no offset table", Source::JpegLs, 3, 3, Cutting::Thirds, OffsetTable::Empty, true },
    { "RLE in halves, no offset table", Source::Rle, 3, 3, Cutting::Halves, OffsetTable::Empty, true },
};

// The frames every layout is made of, made once.
struct Sources
{
    QList<CameraJpeg> camera;
    QList<QByteArray> cameraStreams;
    QList<QByteArray> cameraPixels; // each stream decoded alone by Qt
    std::unique_ptr<DcmFileFormat> grey;
    QList<QByteArray> greyPixels;
    QMap<Source, QList<QByteArray>> greyStreams;
};

const Sources &sources()
{
    static const Sources *made = [] {
        auto *s = new Sources;
        for (int index = 0; index < 3; ++index) {
            s->camera << cameraJpeg(index, kSmallCameraSize);
            s->cameraStreams << s->camera.last().stream;
            s->cameraPixels << rgbOfJpeg(s->camera.last().stream);
        }
        s->grey = distinctGreyImage(3);
        for (int number = 1; number <= 3; ++number)
            s->greyPixels << nativeFrame(*s->grey->getDataset(), number);
        s->greyStreams[Source::Jpeg2000] = encodedFrames(*s->grey, EXS_JPEG2000LosslessOnly);
        s->greyStreams[Source::JpegLs] = encodedFrames(*s->grey, EXS_JPEGLSLossless);
        s->greyStreams[Source::Rle] = encodedFrames(*s->grey, EXS_RLELossless);
        return s;
    }();
    return *made;
}

E_TransferSyntax syntaxOf(Source source)
{
    switch (source) {
    case Source::Camera: return EXS_JPEGProcess1;
    case Source::Jpeg2000: return EXS_JPEG2000LosslessOnly;
    case Source::JpegLs: return EXS_JPEGLSLossless;
    case Source::Rle: return EXS_RLELossless;
    }
    return EXS_Unknown;
}

Cuts cutsOf(Cutting cutting)
{
    switch (cutting) {
    case Cutting::AtThumbnails: return cutAtThumbnail(sources().camera, 1500);
    case Cutting::Halves: return cutInto(2);
    case Cutting::Every2000: return cutEvery(2000);
    case Cutting::Thirds: return cutInto(3);
    case Cutting::FourOrFive:
        return [](int frame, const QByteArray &stream) { return cutInto(4 + frame % 2)(frame, stream); };
    }
    return nullptr;
}

class FrameLayoutTest : public ::testing::TestWithParam<LayoutCase>
{
protected:
    bool camera() const { return GetParam().source == Source::Camera; }

    // The frame's pixels as the stream decoded alone gives them.
    const QList<QByteArray> &references() const
    {
        return camera() ? sources().cameraPixels : sources().greyPixels;
    }

    // A road's pixels of frame `number` are those of stream `expected`:
    // nearest to it of all the streams, and within the codec's error.
    void expectFrame(const QByteArray &pixels, int expected, const char *road) const
    {
        SCOPED_TRACE(road);
        if (camera()) {
            EXPECT_EQ(closestPicture(pixels, references()), expected);
            const int difference = largestByteDifference(references().value(expected), pixels);
            EXPECT_GE(difference, 0);
            EXPECT_LE(difference, kJpegDecoderTolerance);
        } else {
            EXPECT_EQ(largestSampleDifference(references().value(expected), pixels, 16, 12), 0);
        }
    }
};

TEST_P(FrameLayoutTest, EachFrameIsItselfOrRefusedOnEveryRoad)
{
    const LayoutCase &c = GetParam();
    const CaseWatch watch(fileName({ QStringLiteral("layout"), QString::fromLatin1(c.name) }));
    const Sources &made = sources();
    FrameLayout layout { c.name, syntaxOf(c.source), {}, c.declared, cutsOf(c.cutting), c.table, c.toldApart };
    const QList<QByteArray> &streams = camera() ? made.cameraStreams : made.greyStreams.value(c.source);
    ASSERT_GE(streams.size(), c.present);
    ASSERT_EQ(references().size(), streams.size());
    layout.streams = streams.mid(0, c.present);
    std::unique_ptr<DcmFileFormat> image
        = camera() ? cameraImage(c.declared, kSmallCameraSize) : std::make_unique<DcmFileFormat>(*made.grey);
    auto object = makeLayoutObject(*image->getDataset(), layout);
    ASSERT_TRUE(object);
    const QString file = outputFolder() + QLatin1Char('/') + fileName({ QString::fromLatin1(c.name) })
        + QStringLiteral(".dcm");
    ASSERT_TRUE(DicomTestImages::save(*object, file, layout.syntax));

    QTemporaryDir device;
    const auto stored = ConversionTest::storedObject(device.path(), file);
    ASSERT_TRUE(stored);
    StoredObjectFile storedFile;
    QString error;
    ASSERT_TRUE(storedFile.open(stored->filePath(), &error) && storedFile.load(&error)) << qPrintable(error);
    DcmDataset &dataset = *storedFile.fileFormat()->getDataset();
    FrameExtractor frames(dataset);
    ASSERT_TRUE(frames.isValid()) << qPrintable(frames.errorText());
    EXPECT_EQ(frames.holdsEveryFrame(), c.toldApart && c.present == c.declared);

    // The whole object converted another way: only when it holds every frame.
    const ConversionTest::Conversion whole = ConversionTest::convert(stored, EXS_JPEGLSLossless);
    EXPECT_EQ(whole.succeeded, c.toldApart && c.present == c.declared);
    auto delivered = DicomTestImages::load(file);
    ASSERT_TRUE(delivered);
    const bool decodedWhole
        = TransferSyntaxes::convertForDelivery(delivered->getDataset(), EXS_LittleEndianImplicit).good();
    EXPECT_EQ(decodedWhole, c.toldApart && c.present == c.declared);

    for (int number = 1; number <= c.declared + 1; ++number) {
        SCOPED_TRACE(QStringLiteral("frame %1").arg(number).toStdString());
        const int expected = expectedStream(layout, number);
        const bool found = expected >= 0;

        QByteArray bytes;
        EXPECT_EQ(frames.storedFrame(number, bytes), found) << qPrintable(frames.errorText());
        if (found) {
            EXPECT_TRUE(bytes == layout.streams[expected]) << "the stored stream, byte for byte";
        }

        QByteArray decoded;
        EXPECT_EQ(frames.decodedFrame(number, decoded), found) << qPrintable(frames.errorText());
        if (found) {
            expectFrame(decoded, expected, "decoded");
            writeOut(fileName({ QString::fromLatin1(c.name), QString::number(number) }) + QStringLiteral(".raw"),
                     decoded);
        }

        if (number <= c.declared) {
            DcmFileFormat pictureFile;
            ASSERT_TRUE(readDcmFileFormat(stored->filePath(), pictureFile));
            ImageLoadError loadError = ImageLoadError::None;
            const bool drawn = loadObjectFrame(*stored, pictureFile, number - 1, &loadError);
            EXPECT_EQ(drawn, found) << int(loadError);
            if (drawn && found) {
                ASSERT_EQ(stored->frames.size(), 1);
                expectFrame(stored->frames.first()->pixels, expected, "picture");
            } else if (!found) {
                EXPECT_EQ(loadError, ImageLoadError::Undecodable);
            }
        }

        // Frames in another syntax: taken from the whole object converted,
        // or converted alone when the object misses frames.
        QByteArray converted;
        bool convertedFound = false;
        if (whole.succeeded) {
            FrameExtractor convertedFrames(*whole.fileFormat->getDataset());
            convertedFound = convertedFrames.storedFrame(number, converted);
        } else {
            convertedFound = convertFrameAlone(dataset, frames, number, EXS_JPEGLSLossless,
                                               TransferSyntaxes::ValueCoding::StoredValuesOnly, converted, error);
        }
        EXPECT_EQ(convertedFound, found) << qPrintable(error);
        if (convertedFound && found) {
            // The converted frame decoded alone is the frame decoded.
            FrameLayout alone { "alone", EXS_JPEGLSLossless, { converted }, 1, nullptr, OffsetTable::Empty, true };
            DcmDataset attributes(whole.succeeded ? *whole.fileFormat->getDataset() : dataset);
            if (camera())
                attributes.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
            auto single = makeLayoutObject(attributes, alone);
            FrameExtractor singleFrame(*single->getDataset());
            QByteArray again;
            ASSERT_TRUE(singleFrame.decodedFrame(1, again)) << qPrintable(singleFrame.errorText());
            EXPECT_TRUE(again == decoded) << "converted frame " << number << " decodes to another frame";
        }

        if (decodedWhole && found) {
            EXPECT_TRUE(nativeFrame(*delivered->getDataset(), number) == decoded) << "whole object, frame " << number;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                             return fileName({ QString::fromLatin1(info.param.name) })
                                 .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"))
                                 .toStdString();
                         });

} // namespace
