// Colour images in every layout the server may hold (samples by plane and by
// pixel, RGB and YBR_FULL, 8 and 16 bits, one frame and several; stored
// uncompressed or RLE) encoded into every syntax the server offers and the
// one compression level 4 writes, on each road that encodes: the WADO-RS
// part (ConvertedObjectFile), C-MOVE, C-GET and the upload
// (TransferSyntaxes::convertForDelivery) and the compression
// (changeRepresentationWithCondition, then the check before its commit).
// Every file written is decoded by GDCM (gdcmconv), which shares no code with
// the server's codecs, and compared sample by sample with the original.
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/SampleComparison.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCryptographicHash>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace CodecTest;
using DicomTestImages::ImageSpec;
using DicomTestImages::Pixels;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

// What the decoded samples must keep of the original.
enum class Fidelity {
    Exact, // every sample, and the photometric interpretation
    WithinTwo, // near-lossless JPEG-LS (NEAR 2)
    Lossy, // lossy JPEG and JPEG 2000: close to the original, never scrambled
};

struct Encoding
{
    const char *uid;
    Fidelity fidelity;
};

void PrintTo(const Encoding &encoding, std::ostream *os)
{
    *os << encoding.uid;
}

// Every offered syntax, and those compression levels 5 (JPEG full
// progression) and 4 (JPEG lossless process 14) write.
const Encoding kEncodings[] = {
    { UID_LittleEndianImplicitTransferSyntax, Fidelity::Exact },
    { UID_LittleEndianExplicitTransferSyntax, Fidelity::Exact },
    { UID_BigEndianExplicitTransferSyntax, Fidelity::Exact },
    { UID_DeflatedExplicitVRLittleEndianTransferSyntax, Fidelity::Exact },
    { UID_JPEGProcess1TransferSyntax, Fidelity::Lossy },
    { UID_JPEGProcess10_12TransferSyntax, Fidelity::Lossy },
    { UID_JPEGProcess14TransferSyntax, Fidelity::Exact },
    { UID_JPEGProcess14SV1TransferSyntax, Fidelity::Exact },
    { UID_JPEGLSLosslessTransferSyntax, Fidelity::Exact },
    { UID_JPEGLSLossyTransferSyntax, Fidelity::WithinTwo },
    { UID_JPEG2000LosslessOnlyTransferSyntax, Fidelity::Exact },
    { UID_JPEG2000TransferSyntax, Fidelity::Lossy },
    { UID_RLELosslessTransferSyntax, Fidelity::Exact },
};

// Lossy encodings keep these images (smooth gradients with a little noise)
// well above this; scrambled samples fall far below it.
constexpr double kLossyPsnrFloor = 30.0;

ImageSpec colour(const char *photometric, int planarConfiguration, int frames, int rows = 47, int columns = 61,
                 int bitsAllocated = 8, int bitsStored = 8)
{
    ImageSpec spec;
    spec.rows = rows;
    spec.columns = columns;
    spec.frames = frames;
    spec.samplesPerPixel = 3;
    spec.photometric = QString::fromLatin1(photometric);
    spec.planarConfiguration = planarConfiguration;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    spec.sopClassUid = QStringLiteral(UID_MultiframeTrueColorSecondaryCaptureImageStorage);
    spec.seed = uint32_t(rows * 131 + columns * 7 + frames * 3 + planarConfiguration + bitsStored);
    return spec;
}

struct ColourShape
{
    const char *name;
    ImageSpec spec;
};

const ColourShape kShapes[] = {
    { "3 frames of 61x47 RGB by plane", colour("RGB", 1, 3) },
    { "3 frames of 61x47 YBR_FULL by plane", colour("YBR_FULL", 1, 3) },
    { "3 frames of 61x47 RGB by pixel", colour("RGB", 0, 3) },
    { "3 frames of 61x47 YBR_FULL by pixel", colour("YBR_FULL", 0, 3) },
    { "one frame of 61x47 RGB by plane", colour("RGB", 1, 1) },
    { "3 frames of 33x21 16-bit RGB by plane", colour("RGB", 1, 3, 21, 33, 16, 16) },
    { "2 frames of 33x21 12-bit RGB by pixel", colour("RGB", 0, 2, 21, 33, 16, 12) },
};

enum class Source { Uncompressed, Rle };

const char *sourceName(Source source)
{
    return source == Source::Rle ? "stored RLE" : "stored uncompressed";
}

// Lossy JPEG codes 8-bit samples (baseline) or up to 12 (full
// progression): the toolkit's encoder refuses wider ones or brings them down
// (the codec tests cover that).
bool leftOut(const ImageSpec &spec, E_TransferSyntax syntax)
{
    return (syntax == EXS_JPEGProcess1 && spec.bitsStored > 8)
        || (syntax == EXS_JPEGProcess10_12 && spec.bitsStored > 12);
}

// The image written as the stored object: uncompressed, or RLE made by the
// test (each frame's segments in the order the data set describes).
QString writeSource(const ImageSpec &spec, Source source, const QString &path)
{
    auto image = DicomTestImages::makeImage(spec);
    DcmDataset &dataset = *image->getDataset();
    E_TransferSyntax syntax = EXS_LittleEndianExplicit;
    if (source == Source::Rle) {
        QList<QByteArray> frames;
        for (int number = 1; number <= spec.frames; ++number)
            frames << rleFrame(rleSegments(nativeFrame(dataset, number), spec.samplesPerPixel, spec.bitsAllocated,
                                           spec.planarConfiguration == 1));
        EXPECT_TRUE(putFrameFragments(dataset, EXS_RLELossless, frames));
        syntax = EXS_RLELossless;
    }
    EXPECT_TRUE(DicomTestImages::save(*image, path, syntax));
    return path;
}

Uint16 planarConfigurationOf(DcmDataset &dataset)
{
    Uint16 value = 0;
    return dataset.findAndGetUint16(DCM_PlanarConfiguration, value).good() ? value : 0;
}

// YBR_FULL values of any Bits Stored as RGB (ITU-R BT.601, rounded,
// clamped); other images stay as they are.
void ybrFullToRgb(Pixels &pixels)
{
    if (pixels.photometric != QLatin1String("YBR_FULL") || pixels.samplesPerPixel != 3)
        return;
    const double centre = double(1 << (pixels.bitsStored - 1));
    const double top = double((1 << pixels.bitsStored) - 1);
    auto clamp = [top](double value) { return int32_t(std::min(top, std::max(0.0, std::round(value)))); };
    for (size_t i = 0; i + 2 < pixels.values.size(); i += 3) {
        const double y = pixels.values[i], cb = pixels.values[i + 1] - centre, cr = pixels.values[i + 2] - centre;
        pixels.values[i] = clamp(y + 1.402 * cr);
        pixels.values[i + 1] = clamp(y - 0.344136 * cb - 0.714136 * cr);
        pixels.values[i + 2] = clamp(y + 1.772 * cb);
    }
    pixels.photometric = QStringLiteral("RGB");
}

// Both as RGB values where one of them is YBR_FULL.
void bringToOneColourModel(Pixels &expected, Pixels &decoded)
{
    if (expected.photometric != decoded.photometric) {
        ybrFullToRgb(expected);
        ybrFullToRgb(decoded);
    }
}

// What decoding a written file depends on: its syntax, the image pixel
// attributes and the pixel data (native bytes or coded frames).
QByteArray decodedKey(DcmDataset &dataset)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(DcmXfer(dataset.getOriginalXfer()).getXferID());
    for (const DcmTagKey &tag : { DCM_PhotometricInterpretation, DCM_PlanarConfiguration, DCM_BitsAllocated,
                                  DCM_BitsStored, DCM_NumberOfFrames, DCM_Rows, DCM_Columns })
        hash.addData(DicomTestImages::stringValue(&dataset, tag).toLatin1() + '|');
    if (DcmXfer(dataset.getOriginalXfer()).isEncapsulated()) {
        for (const QByteArray &fragment : frameFragments(dataset))
            hash.addData(fragment);
    } else {
        hash.addData(nativePixelBytes(dataset));
    }
    return hash.result();
}

// Decodes the file with a decoder that shares no code with the server's:
// GDCM, but DCMTK's dcmdrle for RLE (GDCM 3.0 gives the samples of 16-bit
// colour RLE frames in the wrong order, whoever encoded them).
bool decodeIndependently(const QString &file, Pixels &pixels, QString *error)
{
    auto written = DicomTestImages::load(file);
    if (!written || written->getDataset()->getOriginalXfer() != EXS_RLELossless)
        return DicomTestImages::decodeWithGdcm(file, outputFolder(), pixels, error);
    return decodeWithTool(QStringLiteral("dcmdrle"), {}, file, pixels, error);
}

class ColourLayoutTest : public ::testing::TestWithParam<Encoding>
{
protected:
    void SetUp() override { ASSERT_TRUE(device.isValid()); }

    E_TransferSyntax syntax() const { return DcmXfer(GetParam().uid).getXfer(); }

    // The file as GDCM decodes it, against the original's samples.
    void expectGdcmDecodes(const QString &file, const Pixels &original)
    {
        auto written = DicomTestImages::load(file);
        ASSERT_TRUE(written);
        DcmDataset &dataset = *written->getDataset();
        ASSERT_EQ(dataset.getOriginalXfer(), syntax());
        // A JPEG or JPEG-LS stream keeps each pixel's samples together: the
        // data set must say so. (The JPEG 2000 codec keeps the data set's
        // Planar Configuration, which its own decoder restores; other
        // decoders do not read it for that syntax.)
        const DcmXfer xfer(syntax());
        if (xfer.isEncapsulated() && syntax() != EXS_RLELossless && syntax() != EXS_JPEG2000LosslessOnly
            && syntax() != EXS_JPEG2000) {
            EXPECT_EQ(planarConfigurationOf(dataset), 0);
        }
        // Pixel data a road wrote the same as another did is decoded once.
        const QByteArray key = decodedKey(dataset);
        if (decodedAlready.contains(key))
            return;
        decodedAlready.insert(key);
        Pixels decoded;
        QString error;
        ASSERT_TRUE(decodeIndependently(file, decoded, &error)) << qPrintable(error);
        ASSERT_EQ(decoded.frames, original.frames);
        ASSERT_EQ(decoded.rows, original.rows);
        ASSERT_EQ(decoded.columns, original.columns);
        ASSERT_EQ(decoded.samplesPerPixel, original.samplesPerPixel);
        switch (GetParam().fidelity) {
        case Fidelity::Exact:
            EXPECT_EQ(decoded.photometric, original.photometric);
            DicomTestImages::expectSamePixels(original, decoded);
            break;
        case Fidelity::WithinTwo:
            EXPECT_EQ(decoded.photometric, original.photometric);
            EXPECT_LE(DicomTestImages::maxAbsoluteError(original, decoded), 2);
            break;
        case Fidelity::Lossy: {
            Pixels expected = original;
            bringToOneColourModel(expected, decoded);
            EXPECT_EQ(decoded.photometric, expected.photometric);
            EXPECT_GE(DicomTestImages::psnr(expected, decoded), kLossyPsnrFloor);
            break;
        }
        }
    }

    // A data set encoded in place still describes the pixels it keeps:
    // decoded again, it gives back the original (lossless encodings keep
    // the pixels they were made from).
    void expectDescribesItsPixels(DcmDataset &dataset, const Pixels &original)
    {
        if (GetParam().fidelity != Fidelity::Exact)
            return;
        Pixels again;
        QString error;
        ASSERT_TRUE(DicomTestImages::decodePixels(&dataset, again, &error)) << qPrintable(error);
        EXPECT_EQ(again.photometric, original.photometric);
        DicomTestImages::expectSamePixels(original, again);
    }

    void wadoRs(const QString &stem, const QString &source, const Pixels &original)
    {
        SCOPED_TRACE("WADO-RS part");
        const auto object = ConversionTest::storedObject(device.path(), source);
        ASSERT_TRUE(object);
        ConvertedObjectFile part;
        ASSERT_TRUE(part.open(object, syntax())) << qPrintable(part.errorText());
        ASSERT_EQ(part.transferSyntax(), syntax());
        QByteArray whole;
        while (!part.atEnd())
            ASSERT_TRUE(part.read(whole, 1 << 20)) << qPrintable(part.errorText());
        const QString file = stem + QStringLiteral("-part.dcm");
        writeOut(file, whole);
        expectGdcmDecodes(outputFolder() + QLatin1Char('/') + file, original);
    }

    void delivery(const QString &stem, const QString &source, const Pixels &original)
    {
        SCOPED_TRACE("C-MOVE, C-GET and upload");
        auto file = DicomTestImages::load(source);
        ASSERT_TRUE(file);
        const OFCondition converted = TransferSyntaxes::convertForDelivery(file->getDataset(), syntax());
        ASSERT_TRUE(converted.good()) << converted.text();
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-delivered.dcm");
        ASSERT_TRUE(DicomTestImages::save(*file, path, syntax()));
        expectGdcmDecodes(path, original);
        expectDescribesItsPixels(*file->getDataset(), original);
    }

    void compression(const QString &stem, const QString &source, const Pixels &original)
    {
        SCOPED_TRACE("compression");
        auto file = DicomTestImages::load(source);
        ASSERT_TRUE(file);
        // As the compression task changes it: from the stored syntax at once.
        const OFCondition converted = TransferSyntaxes::changeRepresentationWithCondition(syntax(), file->getDataset());
        ASSERT_TRUE(converted.good()) << converted.text();
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-compressed.dcm");
        ASSERT_TRUE(DicomTestImages::save(*file, path, syntax()));
        expectGdcmDecodes(path, original);
        // The check before the commit finds what GDCM finds.
        auto stored = DicomTestImages::load(source);
        auto written = DicomTestImages::load(path);
        ASSERT_TRUE(stored && written);
        QString reason;
        EXPECT_TRUE(SampleComparison::keepsSamples(*stored->getDataset(), *written->getDataset(),
                                                   SampleComparison::promisedBy(syntax()), &reason))
            << qPrintable(reason);
    }

    QTemporaryDir device;
    QSet<QByteArray> decodedAlready;
};

TEST_P(ColourLayoutTest, EveryRoadGivesBackTheSamplesOfEveryColourLayout)
{
    ASSERT_TRUE(DicomTestImages::toolAvailable(QStringLiteral("gdcmconv"))
                && DicomTestImages::toolAvailable(QStringLiteral("dcmdrle")))
        << "gdcmconv (libgdcm-tools) and dcmdrle (dcmtk), from scripts/install-deps, decode what the server wrote";
    for (const ColourShape &shape : kShapes) {
        for (Source source : { Source::Uncompressed, Source::Rle }) {
            SCOPED_TRACE(shape.name);
            SCOPED_TRACE(sourceName(source));
            const QString stem = fileName({ QString::fromLatin1(GetParam().uid), QString::fromLatin1(shape.name),
                                            QString::fromLatin1(sourceName(source)) });
            if (leftOut(shape.spec, syntax()))
                continue;
            const CaseWatch watch(stem);
            auto image = DicomTestImages::makeImage(shape.spec);
            Pixels original;
            ASSERT_TRUE(DicomTestImages::readPixels(image->getDataset(), original));
            const QString sourceFile = writeSource(
                shape.spec, source, outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm"));
            wadoRs(stem, sourceFile, original);
            delivery(stem, sourceFile, original);
            compression(stem, sourceFile, original);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, ColourLayoutTest, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding> &info) {
                             return fileName({ QString::fromLatin1(info.param.uid) })
                                 .replace(QLatin1Char('.'), QLatin1Char('_'))
                                 .toStdString();
                         });

TEST(ColourLayoutEncodings, EveryOfferedSyntaxIsInTheTable)
{
    for (const QString &uid : TransferSyntaxes::supportedTransferSyntaxes()) {
        const bool listed = std::any_of(std::begin(kEncodings), std::end(kEncodings),
                                        [&](const Encoding &encoding) { return uid == QLatin1String(encoding.uid); });
        EXPECT_TRUE(listed) << uid.toStdString();
    }
}

} // namespace
