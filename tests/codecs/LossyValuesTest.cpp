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
#include "dicom/objects/SampleComparison.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>

using namespace CodecTest;
using DicomTestImages::ImageSpec;
using DicomTestImages::Pixels;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

struct Target
{
    const char *name;
    E_TransferSyntax syntax;
    const char *dcmtkDecoder; // DCMTK's command-line decoder; none for JPEG 2000
};

const Target kTargets[] = {
    { "JPEG baseline", EXS_JPEGProcess1, "dcmdjpeg" },
    { "JPEG extended", EXS_JPEGProcess2_4, "dcmdjpeg" },
    { "JPEG spectral selection", EXS_JPEGProcess6_8, "dcmdjpeg" },
    { "JPEG full progression", EXS_JPEGProcess10_12, "dcmdjpeg" },
    { "JPEG-LS near-lossless", EXS_JPEGLSLossy, "dcmdjpls" },
    { "JPEG 2000", EXS_JPEG2000, nullptr },
};

const QList<E_TransferSyntax> kLossyJpeg { EXS_JPEGProcess1, EXS_JPEGProcess2_4, EXS_JPEGProcess6_8,
                                           EXS_JPEGProcess10_12 };
const QList<E_TransferSyntax> kBaseline { EXS_JPEGProcess1 };

struct Rescale
{
    const char *slope;
    const char *intercept;
};

struct Image
{
    const char *name;
    ImageSpec spec; // unless sample names one of pydicom's files
    const char *sample = nullptr;
    const char *sopClass = UID_MRImageStorage;
    Rescale rescale = { nullptr, nullptr };
    // The encodings that must refuse the image (the others must keep its values).
    QList<E_TransferSyntax> refusedBy;
};

ImageSpec grey(int bitsAllocated, int bitsStored, int pixelRepresentation, int64_t lowest, int64_t highest,
               const char *photometric = "MONOCHROME2", int frames = 1)
{
    ImageSpec spec;
    spec.rows = 48;
    spec.columns = 64;
    spec.frames = frames;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    spec.pixelRepresentation = pixelRepresentation;
    spec.lowest = lowest;
    spec.highest = highest;
    spec.photometric = QString::fromLatin1(photometric);
    spec.seed = uint32_t(bitsStored * 31 + pixelRepresentation * 7 + frames + uint32_t(highest));
    return spec;
}

ImageSpec rgb(int bitsAllocated, int bitsStored)
{
    ImageSpec spec = grey(bitsAllocated, bitsStored, 0, 0, 0, "RGB", 2);
    spec.samplesPerPixel = 3;
    return spec;
}

QList<E_TransferSyntax> operator+(QList<E_TransferSyntax> a, E_TransferSyntax b)
{
    a.append(b);
    return a;
}

// MR has no Modality LUT; CT, PET and Secondary Capture have one (PET with an
// intercept of 0). The toolkit's near-lossless JPEG-LS encoder takes no
// signed samples.
const Image kImages[] = {
    { "8-bit grey 5..241", grey(8, 8, 0, 5, 241), nullptr, UID_SecondaryCaptureImageStorage, {}, {} },
    { "8-bit MONOCHROME1, 2 frames", grey(8, 8, 0, 0, 0, "MONOCHROME1", 2), nullptr, UID_MRImageStorage, {}, {} },
    { "10-bit unsigned MR", grey(16, 10, 0, 0, 0), nullptr, UID_MRImageStorage, {}, kBaseline },
    { "12-bit unsigned MR MONOCHROME1 100..3880", grey(16, 12, 0, 100, 3880, "MONOCHROME1"), nullptr,
      UID_MRImageStorage, {}, kBaseline },
    { "12-bit unsigned CT, Rescale -1024", grey(16, 12, 0, 0, 0), nullptr, UID_CTImageStorage, { "1", "-1024" },
      {} },
    { "12-bit signed MR", grey(16, 12, 1, 0, 0), nullptr, UID_MRImageStorage, {}, kLossyJpeg + EXS_JPEGLSLossy },
    { "12-bit signed CT, Rescale 0.5 and 20", grey(16, 12, 1, 0, 0, "MONOCHROME2", 2), nullptr, UID_CTImageStorage,
      { "0.5", "20" }, { EXS_JPEGLSLossy } },
    { "16-bit unsigned MR", grey(16, 16, 0, 0, 0), nullptr, UID_MRImageStorage, {}, kLossyJpeg },
    { "16-bit unsigned Secondary Capture 27..55428", grey(16, 16, 0, 27, 55428), nullptr,
      UID_SecondaryCaptureImageStorage, {}, {} },
    { "16-bit signed MR 0..3000", grey(16, 16, 1, 0, 3000), nullptr, UID_MRImageStorage, {},
      { EXS_JPEGProcess1, EXS_JPEGLSLossy } },
    { "16-bit signed PET 0..30000, Rescale 0.25", grey(16, 16, 1, 0, 30000), nullptr,
      UID_PositronEmissionTomographyImageStorage, { "0.25", "0" }, { EXS_JPEGLSLossy } },
    { "16-bit signed PET -500..30000", grey(16, 16, 1, -500, 30000), nullptr,
      UID_PositronEmissionTomographyImageStorage, { "1", "0" }, kLossyJpeg + EXS_JPEGLSLossy },
    { "8-bit RGB, 2 frames", rgb(8, 8), nullptr, UID_MultiframeTrueColorSecondaryCaptureImageStorage, {}, {} },
    { "16-bit RGB, 2 frames", rgb(16, 16), nullptr, UID_MultiframeTrueColorSecondaryCaptureImageStorage, {},
      kLossyJpeg },
    { "CT_small.dcm", {}, "CT_small.dcm", nullptr, {}, { EXS_JPEGLSLossy } },
    { "MR_small.dcm", {}, "MR_small.dcm", nullptr, {}, { EXS_JPEGProcess1, EXS_JPEGLSLossy } },
};

std::unique_ptr<DcmFileFormat> makeImage(const Image &image)
{
    if (image.sample)
        return DicomTestImages::load(DicomTestImages::samplePath(QString::fromLatin1(image.sample)));
    auto file = DicomTestImages::makeImage(image.spec);
    DcmDataset *dataset = file->getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, image.sopClass);
    if (image.rescale.slope) {
        dataset->putAndInsertString(DCM_RescaleSlope, image.rescale.slope);
        dataset->putAndInsertString(DCM_RescaleIntercept, image.rescale.intercept);
    }
    if (image.spec.samplesPerPixel == 1) {
        dataset->putAndInsertString(DCM_WindowCenter, "300\\1200");
        dataset->putAndInsertString(DCM_WindowWidth, "800\\2400");
    }
    return file;
}

// The values of a decoded image as a viewer reads them: through the Rescale,
// and YBR_FULL as RGB.
struct Values
{
    Pixels pixels;
    double slope = 1.0;
    double intercept = 0.0;

    double at(size_t index) const { return pixels.values[index] * slope + intercept; }
};

void readRescale(DcmItem &item, Values &values)
{
    if (item.findAndGetFloat64(DCM_RescaleSlope, values.slope).bad())
        values.slope = 1.0;
    if (item.findAndGetFloat64(DCM_RescaleIntercept, values.intercept).bad())
        values.intercept = 0.0;
}

bool readValues(DcmDataset &dataset, Values &values, QString *error)
{
    if (!DicomTestImages::readPixels(&dataset, values.pixels, error))
        return false;
    DicomTestImages::convertYbrFullToRgb(values.pixels);
    readRescale(dataset, values);
    return true;
}

bool readValues(const QString &file, Values &values, QString *error)
{
    auto loaded = DicomTestImages::load(file);
    if (!loaded) {
        *error = QStringLiteral("not readable: ") + file;
        return false;
    }
    return readValues(*loaded->getDataset(), values, error);
}

// The errors of the worst frame: mean signed and mean absolute.
struct Errors
{
    double meanSigned = 0.0;
    double meanAbsolute = 0.0;
    double range = 0.0;
};

Errors errorsOf(const Values &original, const Values &decoded)
{
    Errors worst;
    const size_t count = original.pixels.values.size();
    double lowest = original.at(0), highest = original.at(0);
    for (size_t i = 0; i < count; ++i) {
        lowest = std::min(lowest, original.at(i));
        highest = std::max(highest, original.at(i));
    }
    worst.range = highest - lowest;
    const size_t perFrame = count / size_t(original.pixels.frames);
    for (size_t first = 0; first < count; first += perFrame) {
        double signedSum = 0.0, absoluteSum = 0.0;
        for (size_t i = first; i < first + perFrame; ++i) {
            signedSum += decoded.at(i) - original.at(i);
            absoluteSum += std::fabs(decoded.at(i) - original.at(i));
        }
        if (std::fabs(signedSum) / perFrame > std::fabs(worst.meanSigned))
            worst.meanSigned = signedSum / perFrame;
        worst.meanAbsolute = std::max(worst.meanAbsolute, absoluteSum / perFrame);
    }
    return worst;
}

// The values decoded from the file by the decoder, against the original's,
// within the lossy bound; the errors printed for the record.
void expectValuesKept(const QString &decoder, const QString &file, const Values &original, const QString &label)
{
    SCOPED_TRACE(decoder.toStdString());
    Values decoded;
    QString error;
    bool read = false;
    if (decoder == QLatin1String("gdcmconv")) {
        read = DicomTestImages::decodeWithGdcm(file, outputFolder(), decoded.pixels, &error);
        DicomTestImages::convertYbrFullToRgb(decoded.pixels);
        // GDCM's output keeps the attributes: the Rescale is the file's.
        auto loaded = DicomTestImages::load(file);
        read = read && loaded;
        if (read)
            readRescale(*loaded->getDataset(), decoded);
    } else if (decoder.isEmpty()) {
        auto loaded = DicomTestImages::load(file);
        read = loaded && loaded->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()
            && readValues(*loaded->getDataset(), decoded, &error);
    } else {
        const QString decodedFile = file + QStringLiteral(".") + decoder + QStringLiteral(".dcm");
        const auto run = DicomTestImages::runTool(decoder, { file, decodedFile });
        error = run.output;
        read = run.exitCode == 0 && readValues(decodedFile, decoded, &error);
    }
    ASSERT_TRUE(read) << qPrintable(error);
    ASSERT_EQ(decoded.pixels.rows, original.pixels.rows);
    ASSERT_EQ(decoded.pixels.columns, original.pixels.columns);
    ASSERT_EQ(decoded.pixels.frames, original.pixels.frames);
    ASSERT_EQ(decoded.pixels.values.size(), original.pixels.values.size());
    EXPECT_EQ(decoded.pixels.photometric, original.pixels.photometric);
    const Errors errors = errorsOf(original, decoded);
    const double step = std::max(std::fabs(decoded.slope), std::fabs(original.slope));
    const double allowedSigned = std::max(SampleComparison::kLossyMeanSignedShare * errors.range,
                                          SampleComparison::kLossyMeanSignedSteps * step);
    const double steps = original.pixels.samplesPerPixel > 1 ? SampleComparison::kLossyColourMeanAbsoluteSteps
                                                             : SampleComparison::kLossyMeanAbsoluteSteps;
    const double allowedAbsolute = std::max(SampleComparison::kLossyMeanAbsoluteShare * errors.range, steps * step);
    EXPECT_LE(std::fabs(errors.meanSigned), allowedSigned) << "an offset";
    EXPECT_LE(errors.meanAbsolute, allowedAbsolute);
    std::cout << qPrintable(label) << ", " << qPrintable(decoder.isEmpty() ? QStringLiteral("codec list") : decoder)
              << ": mean error " << errors.meanSigned << ", mean absolute error " << errors.meanAbsolute << " ("
              << 100.0 * errors.meanAbsolute / std::max(errors.range, 1.0) << " % of the range " << errors.range
              << "), Rescale " << decoded.slope << " " << decoded.intercept << std::endl;
}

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
    for (const Image &image : kImages) {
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
        // The Modality LUT's output is the original's: windows stay as they were.
        EXPECT_EQ(stringOf(dataset, DCM_WindowCenter), stringOf(before, DCM_WindowCenter));
        EXPECT_EQ(stringOf(dataset, DCM_WindowWidth), stringOf(before, DCM_WindowWidth));
        // No Rescale where the IOD has no Modality LUT.
        if (stringOf(before, DCM_SOPClassUID) == QLatin1String(UID_MRImageStorage)) {
            EXPECT_FALSE(dataset.tagExists(DCM_RescaleSlope) || dataset.tagExists(DCM_RescaleIntercept));
        }
        const QString label = QStringLiteral("%1 in %2").arg(QString::fromLatin1(image.name), target.name);
        expectValuesKept(target.dcmtkDecoder ? QString::fromLatin1(target.dcmtkDecoder) : QString(), path, original,
                         label);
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
