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
#include "tests/codecs/LossyValues.h"
#include "dicom/objects/SampleComparison.h"
#include "dicom/objects/TransferSyntaxes.h"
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

const Target kTargets[] = {
    { "JPEG baseline", EXS_JPEGProcess1 },
    { "JPEG extended", EXS_JPEGProcess2_4 },
    { "JPEG spectral selection", EXS_JPEGProcess6_8 },
    { "JPEG full progression", EXS_JPEGProcess10_12 },
    { "JPEG-LS near-lossless", EXS_JPEGLSLossy },
    { "JPEG 2000", EXS_JPEG2000 },
};

OFCondition encode(DcmDataset &dataset, E_TransferSyntax syntax)
{
    // The server names no parameter for JPEG extended and spectral
    // selection: the toolkit's encoders reached with the same quality.
    if (!TransferSyntaxes::hasRepresentationParameter(syntax)) {
        const DJ_RPLossy quality(90);
        return dataset.chooseRepresentation(syntax, &quality);
    }
    return TransferSyntaxes::changeRepresentationWithCondition(syntax, &dataset);
}

QString stringOf(DcmDataset &dataset, const DcmTagKey &tag)
{
    return DicomTestImages::stringValue(&dataset, tag);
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
    ASSERT_TRUE(DicomTestImages::toolAvailable(QStringLiteral("gdcmconv"))
                && DicomTestImages::toolAvailable(QStringLiteral("dcmdjpeg")))
        << "gdcmconv (libgdcm-tools) and dcmdjpeg (dcmtk), from scripts/install-deps";
    const Target &target = GetParam();
    for (const Image &image : images()) {
        SCOPED_TRACE(image.name);
        const QString stem = fileName({ QString::fromLatin1(target.name), QString::fromLatin1(image.name) });
        const CaseWatch watch(stem);
        auto file = makeImage(image);
        ASSERT_TRUE(file) << "pydicom's test files are missing (install python3-pydicom)";
        DcmDataset &dataset = *file->getDataset();
        Values original;
        QString error;
        ASSERT_TRUE(readValues(dataset, original, &error)) << qPrintable(error);
        DcmDataset before(dataset);

        const OFCondition encoded = encode(dataset, target.syntax);
        if (image.refusedBy.contains(target.syntax)) {
            EXPECT_TRUE(encoded.bad()) << "made lossy where its values cannot be kept";
            // Left as it was: the same attributes and pixels.
            for (const DcmTagKey &tag : { DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_RescaleSlope,
                                          DCM_RescaleIntercept, DCM_WindowCenter, DCM_PhotometricInterpretation })
                EXPECT_EQ(stringOf(dataset, tag), stringOf(before, tag));
            Values again;
            ASSERT_TRUE(DicomTestImages::decodePixels(&dataset, again.pixels, &error)) << qPrintable(error);
            DicomTestImages::expectSamePixels(original.pixels, again.pixels);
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

INSTANTIATE_TEST_SUITE_P(Targets, LossyValuesTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             return fileName({ QString::fromLatin1(info.param.name) })
                                 .replace(QLatin1Char('-'), QLatin1Char('_'))
                                 .replace(QLatin1Char(' '), QLatin1Char('_'))
                                 .toStdString();
                         });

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
