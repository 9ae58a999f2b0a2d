// Every lossy encoding the server makes (JPEG baseline, extended, spectral
// selection and full progression; near-lossless JPEG-LS; JPEG 2000) over a
// table of grey and colour images: 8, 10, 12 and 16 bits, signed and
// unsigned, with and without a Rescale, MONOCHROME1 and MONOCHROME2, of IODs
// with and without a Modality LUT, and pydicom's CT_small.dcm and
// MR_small.dcm. Each result, decoded by DCMTK (its command-line decoders;
// for JPEG 2000, which it has none of, the server's codec in its codec list)
// and by GDCM, and read as a viewer reads it (through its own Rescale), gives
// back the original's values: no offset, a small mean error. Where the
// target cannot hold the values and no Modality LUT may carry them, the
// encoding is refused and the data set keeps its pixels and attributes.
// Samples that leave without their data set (frames) are read through the
// original's own attributes: each lossy JPEG encoding codes them as they are
// stored or refuses.
#include "tests/codecs/LossyValues.h"
#include "dicom/objects/SampleComparison.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecSettings.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <gtest/gtest.h>

using namespace CodecTest;
using namespace LossyValues;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

struct Target
{
    const char *name;
    E_TransferSyntax syntax;
};

// The lossy JPEG processes first.
const Target kTargets[] = {
    { "JPEG baseline", EXS_JPEGProcess1 },
    { "JPEG extended", EXS_JPEGProcess2_4 },
    { "JPEG spectral selection", EXS_JPEGProcess6_8 },
    { "JPEG full progression", EXS_JPEGProcess10_12 },
    { "JPEG-LS near-lossless", EXS_JPEGLSLossy },
    { "JPEG 2000", EXS_JPEG2000 },
};
constexpr int kJpegTargets = 4;

OFCondition encode(DcmDataset &dataset, E_TransferSyntax syntax,
                   TransferSyntaxes::ValueCoding coding = TransferSyntaxes::ValueCoding::MayRescale)
{
    // The server names no parameter for JPEG extended and spectral
    // selection: the toolkit's encoders reached with the same quality.
    if (!TransferSyntaxes::hasRepresentationParameter(syntax)) {
        if (coding == TransferSyntaxes::ValueCoding::StoredValuesOnly) {
            const StoredValuesLossyParameter quality(90);
            return dataset.chooseRepresentation(syntax, &quality);
        }
        const DJ_RPLossy quality(90);
        return dataset.chooseRepresentation(syntax, &quality);
    }
    return TransferSyntaxes::changeRepresentationWithCondition(syntax, &dataset, coding);
}

QString stringOf(DcmDataset &dataset, const DcmTagKey &tag)
{
    return DicomTestImages::stringValue(&dataset, tag);
}

void expectDecoders()
{
    ASSERT_TRUE(DicomTestImages::toolAvailable(QStringLiteral("gdcmconv"))
                && DicomTestImages::toolAvailable(QStringLiteral("dcmdjpeg")))
        << "gdcmconv (libgdcm-tools) and dcmdjpeg (dcmtk), from scripts/install-deps";
}

// The image of the table made afresh, and its values.
void makeWithValues(const Image &image, std::unique_ptr<DcmFileFormat> &file, Values &original)
{
    file = makeImage(image);
    ASSERT_TRUE(file) << "pydicom's test files are missing (install python3-pydicom)";
    QString error;
    ASSERT_TRUE(readValues(*file->getDataset(), original, &error)) << qPrintable(error);
}

// A refused encoding left the data set as it was: the same attributes and pixels.
void expectLeftAsItWas(DcmDataset &dataset, DcmDataset &before, const Values &original)
{
    for (const DcmTagKey &tag : { DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_RescaleSlope,
                                  DCM_RescaleIntercept, DCM_WindowCenter, DCM_PhotometricInterpretation })
        EXPECT_EQ(stringOf(dataset, tag), stringOf(before, tag));
    Values again;
    QString error;
    ASSERT_TRUE(DicomTestImages::decodePixels(&dataset, again.pixels, &error)) << qPrintable(error);
    DicomTestImages::expectSamePixels(original.pixels, again.pixels);
}

class LossyValuesTest : public ::testing::TestWithParam<Target>
{
};

void PrintTo(const Target &target, std::ostream *os)
{
    *os << target.name;
}

TEST_P(LossyValuesTest, EveryImageKeepsItsValuesOrIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(expectDecoders());
    const Target &target = GetParam();
    for (const Image &image : images()) {
        SCOPED_TRACE(image.name);
        const QString stem = fileName({ QString::fromLatin1(target.name), QString::fromLatin1(image.name) });
        const CaseWatch watch(stem);
        std::unique_ptr<DcmFileFormat> file;
        Values original;
        ASSERT_NO_FATAL_FAILURE(makeWithValues(image, file, original));
        DcmDataset &dataset = *file->getDataset();
        DcmDataset before(dataset);

        const OFCondition encoded = encode(dataset, target.syntax);
        if (image.refusedBy.contains(target.syntax)) {
            EXPECT_TRUE(encoded.bad()) << "made lossy where its values cannot be kept";
            expectLeftAsItWas(dataset, before, original);
            continue;
        }
        ASSERT_TRUE(encoded.good()) << encoded.text();
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral(".dcm");
        ASSERT_TRUE(DicomTestImages::save(*file, path, target.syntax));
        EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompression), QStringLiteral("01"));
        // The Modality LUT's output is the original's: windows and VOI LUTs stay as they were.
        EXPECT_EQ(dataset.tagExists(DCM_VOILUTSequence), before.tagExists(DCM_VOILUTSequence));
        EXPECT_EQ(stringOf(dataset, DCM_WindowCenter), stringOf(before, DCM_WindowCenter));
        EXPECT_EQ(stringOf(dataset, DCM_WindowWidth), stringOf(before, DCM_WindowWidth));
        // No Rescale where the IOD has no Modality LUT.
        if (stringOf(before, DCM_SOPClassUID) == QLatin1String(UID_MRImageStorage)) {
            EXPECT_FALSE(dataset.tagExists(DCM_RescaleSlope) || dataset.tagExists(DCM_RescaleIntercept));
        }
        const QString label = QStringLiteral("%1 in %2").arg(QString::fromLatin1(image.name), target.name);
        expectValuesKept(dcmtkDecoderFor(target.syntax), path, original, label);
        expectValuesKept(QStringLiteral("gdcmconv"), path, original, label);
        // The compression's check finds what the decoders find.
        auto written = DicomTestImages::load(path);
        ASSERT_TRUE(written);
        QString reason;
        EXPECT_TRUE(SampleComparison::keepsSamples(before, *written->getDataset(),
                                                   SampleComparison::promisedBy(target.syntax), &reason))
            << qPrintable(reason);
    }
}

// Samples that leave without their data set (the frames of a WADO-RS
// answer), read as a viewer of frames reads them: decoded, then through the
// original's own Bits Stored, Pixel Representation and Rescale. Each lossy
// JPEG encoding codes the stored values as they are, or refuses with
// EC_CodecStoredValuesNotKept and leaves the data set as it was.
// (JPEG-LS and JPEG 2000 code the values as they are: the table above.)
class LossyFramesTest : public ::testing::TestWithParam<Target>
{
};

TEST_P(LossyFramesTest, FramesCarryTheStoredValuesOrAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(expectDecoders());
    const Target &target = GetParam();
    for (const Image &image : images()) {
        SCOPED_TRACE(image.name);
        const QString stem
            = fileName({ QStringLiteral("frames"), QString::fromLatin1(target.name), QString::fromLatin1(image.name) });
        const CaseWatch watch(stem);
        std::unique_ptr<DcmFileFormat> file;
        Values original;
        ASSERT_NO_FATAL_FAILURE(makeWithValues(image, file, original));
        DcmDataset &dataset = *file->getDataset();
        DcmDataset before(dataset);
        const StoredReading reading = storedReadingOf(before);

        const OFCondition encoded = encode(dataset, target.syntax, TransferSyntaxes::ValueCoding::StoredValuesOnly);
        if (image.framesRefusedBy.contains(target.syntax)) {
            EXPECT_TRUE(encoded == EC_CodecStoredValuesNotKept) << encoded.text();
            expectLeftAsItWas(dataset, before, original);
            continue;
        }
        ASSERT_TRUE(encoded.good()) << encoded.text();
        // Nothing a reader of frames would have to be told.
        EXPECT_EQ(stringOf(dataset, DCM_RescaleSlope), stringOf(before, DCM_RescaleSlope));
        EXPECT_EQ(stringOf(dataset, DCM_RescaleIntercept), stringOf(before, DCM_RescaleIntercept));
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral(".dcm");
        ASSERT_TRUE(DicomTestImages::save(*file, path, target.syntax));
        const QString label = QStringLiteral("frames of %1 in %2").arg(QString::fromLatin1(image.name), target.name);
        expectValuesKept(dcmtkDecoderFor(target.syntax), path, original, label, &reading);
        expectValuesKept(QStringLiteral("gdcmconv"), path, original, label, &reading);
    }
}

std::string targetName(const ::testing::TestParamInfo<Target> &info)
{
    return fileName({ QString::fromLatin1(info.param.name) })
        .replace(QLatin1Char('-'), QLatin1Char('_'))
        .replace(QLatin1Char(' '), QLatin1Char('_'))
        .toStdString();
}

INSTANTIATE_TEST_SUITE_P(Targets, LossyValuesTest, ::testing::ValuesIn(kTargets), targetName);
INSTANTIATE_TEST_SUITE_P(Targets, LossyFramesTest, ::testing::ValuesIn(kTargets, kTargets + kJpegTargets), targetName);

} // namespace

// Uncompressed YBR_FULL_422 (two samples a pixel): 8-bit samples need no
// look of the guard, and the toolkit codes them as before.
TEST(LossyValues, SubsampledColourIsCodedAsBefore)
{
    auto file = DicomTestImages::load(DicomTestImages::samplePath(QStringLiteral("SC_ybr_full_422_uncompressed.dcm")));
    ASSERT_TRUE(file) << "pydicom's test files are missing (install python3-pydicom)";
    const OFCondition encoded
        = TransferSyntaxes::changeRepresentationWithCondition(EXS_JPEGProcess1, file->getDataset());
    ASSERT_TRUE(encoded.good()) << encoded.text();
    const QString path = outputFolder() + QStringLiteral("/ybr-full-422-baseline.dcm");
    ASSERT_TRUE(DicomTestImages::save(*file, path, EXS_JPEGProcess1));
    DicomTestImages::Pixels decoded;
    QString error;
    ASSERT_TRUE(DicomTestImages::decodeWithGdcm(path, outputFolder(), decoded, &error)) << qPrintable(error);
    EXPECT_EQ(decoded.rows, 100);
    EXPECT_EQ(decoded.columns, 100);
    EXPECT_EQ(decoded.samplesPerPixel, 3);
}
