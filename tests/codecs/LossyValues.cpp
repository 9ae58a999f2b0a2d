/*
 * Supplies lossy-encoding tests with original images and judges what comes back from the encoders.
 * A test takes a table entry and has its data set built; the uncompressed pixels are read into
 * Values, which keeps stored samples and Rescale apart until a sample is asked for. The encoded
 * file is then decoded along one of three routes, brought into the same form and compared with the
 * original frame by frame against the limits of SampleComparison. If a StoredReading is given, the
 * decoded samples are reinterpreted through it first. The route without an external decoder needs
 * the codecs registered in this process beforehand.
 */
#include "tests/codecs/LossyValues.h"

#include "dicom/objects/SampleComparison.h"
#include "tests/codecs/CodecTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

using DicomTestImages::ImageSpec;

namespace LossyValues {

namespace {

// Globals of one source file are initialised from top to bottom, so this list and kBaseline must
// stay above kImages, which copies them into its entries.
const QList<E_TransferSyntax> kLossyJpeg { EXS_JPEGProcess1, EXS_JPEGProcess2_4, EXS_JPEGProcess6_8,
                                           EXS_JPEGProcess10_12 };
const QList<E_TransferSyntax> kBaseline { EXS_JPEGProcess1 };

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
    // The seed depends on the arguments alone, so an entry gets the same one on each run: 8-bit
    // grey 5..241 gives 8 * 31 + 0 + 1 + 241 = 490. The lowest value takes no part, so the PET
    // images 0..30000 and -500..30000 share a seed.
    spec.seed = uint32_t(bitsStored * 31 + pixelRepresentation * 7 + frames + uint32_t(highest));
    return spec;
}

ImageSpec rgb(int bitsAllocated, int bitsStored)
{
    ImageSpec spec = grey(bitsAllocated, bitsStored, 0, 0, 0, "RGB", 2);
    spec.samplesPerPixel = 3;
    return spec;
}

// Lets a table entry extend a shared list in place. The list is taken by value, so kLossyJpeg
// itself keeps its four syntaxes while the result has five.
QList<E_TransferSyntax> operator+(QList<E_TransferSyntax> a, E_TransferSyntax b)
{
    a.append(b);
    return a;
}

// MR has no Modality LUT; CT, PET and Secondary Capture have one (PET with an
// intercept of 0). The toolkit's near-lossless JPEG-LS encoder takes no
// signed samples. As frames, only the stored values go, as they are, into
// the 8 bits of baseline or the 12 of the other processes (8 for Bits Stored
// up to 8), and only where Bits Stored keeps every bit of the decoded sample
// below its sign bit: the values of every image reach the top of its range.
const QList<Image> kImages {
    { "8-bit grey 5..241", grey(8, 8, 0, 5, 241), nullptr, UID_SecondaryCaptureImageStorage, {}, {}, {} },
    { "8-bit MONOCHROME1, 2 frames", grey(8, 8, 0, 0, 0, "MONOCHROME1", 2), nullptr, UID_MRImageStorage, {}, {}, {} },
    { "8-bit signed MR 0..120",
      grey(8, 8, 1, 0, 120),
      nullptr,
      UID_MRImageStorage,
      {},
      { EXS_JPEGLSLossy },
      kLossyJpeg },
    { "8-bit signed Secondary Capture -100..100",
      grey(8, 8, 1, -100, 100),
      nullptr,
      UID_SecondaryCaptureImageStorage,
      {},
      { EXS_JPEGLSLossy },
      kLossyJpeg },
    { "10-bit unsigned MR", grey(16, 10, 0, 0, 0), nullptr, UID_MRImageStorage, {}, kBaseline, kLossyJpeg },
    { "12-bit unsigned MR MONOCHROME1 100..3880",
      grey(16, 12, 0, 100, 3880, "MONOCHROME1"),
      nullptr,
      UID_MRImageStorage,
      {},
      kBaseline,
      kBaseline },
    { "12-bit unsigned CT, Rescale -1024",
      grey(16, 12, 0, 0, 0),
      nullptr,
      UID_CTImageStorage,
      { "1", "-1024" },
      {},
      kBaseline },
    { "12-bit signed MR",
      grey(16, 12, 1, 0, 0),
      nullptr,
      UID_MRImageStorage,
      {},
      kLossyJpeg + EXS_JPEGLSLossy,
      kLossyJpeg },
    { "12-bit signed CT, Rescale 0.5 and 20",
      grey(16, 12, 1, 0, 0, "MONOCHROME2", 2),
      nullptr,
      UID_CTImageStorage,
      { "0.5", "20" },
      { EXS_JPEGLSLossy },
      kLossyJpeg },
    { "16-bit unsigned MR", grey(16, 16, 0, 0, 0), nullptr, UID_MRImageStorage, {}, kLossyJpeg, kLossyJpeg },
    { "16-bit unsigned Secondary Capture 27..55428",
      grey(16, 16, 0, 27, 55428),
      nullptr,
      UID_SecondaryCaptureImageStorage,
      {},
      {},
      kLossyJpeg },
    { "16-bit signed MR 0..3000",
      grey(16, 16, 1, 0, 3000),
      nullptr,
      UID_MRImageStorage,
      {},
      { EXS_JPEGProcess1, EXS_JPEGLSLossy },
      kBaseline },
    { "16-bit signed PET 0..30000, Rescale 0.25",
      grey(16, 16, 1, 0, 30000),
      nullptr,
      UID_PositronEmissionTomographyImageStorage,
      { "0.25", "0" },
      { EXS_JPEGLSLossy },
      kLossyJpeg },
    { "16-bit signed PET -500..30000",
      grey(16, 16, 1, -500, 30000),
      nullptr,
      UID_PositronEmissionTomographyImageStorage,
      { "1", "0" },
      kLossyJpeg + EXS_JPEGLSLossy,
      kLossyJpeg },
    { "8-bit RGB, 2 frames", rgb(8, 8), nullptr, UID_MultiframeTrueColorSecondaryCaptureImageStorage, {}, {}, {} },
    { "16-bit RGB, 2 frames",
      rgb(16, 16),
      nullptr,
      UID_MultiframeTrueColorSecondaryCaptureImageStorage,
      {},
      kLossyJpeg,
      kLossyJpeg },
    { "CT_small.dcm", {}, "CT_small.dcm", nullptr, {}, { EXS_JPEGLSLossy }, kBaseline },
    { "MR_small.dcm", {}, "MR_small.dcm", nullptr, {}, { EXS_JPEGProcess1, EXS_JPEGLSLossy }, kBaseline },
};

} // namespace

const QList<Image> &images()
{
    // The reference stays valid for the rest of the run, but an initialiser of a global in another
    // source file may run before the table is built and must not call this.
    return kImages;
}

// An unknown name fails the running test without stopping it; the first entry is returned only so
// that the caller has a valid reference to go on with.
const Image &imageNamed(const char *name)
{
    for (const Image &image : kImages) {
        // Wrapped so that the characters are compared; == on the bare pointers would compare
        // addresses.
        if (QLatin1String(image.name) == QLatin1String(name))
            return image;
    }
    ADD_FAILURE() << "no image " << name;
    return kImages.first();
}

std::unique_ptr<DcmFileFormat> makeImage(const Image &image)
{
    // A sample file keeps its own SOP class, Rescale and windows: nothing below is applied to it,
    // and its entry's spec is not used.
    if (image.sample)
        return DicomTestImages::load(DicomTestImages::samplePath(QString::fromLatin1(image.sample)));
    auto file = DicomTestImages::makeImage(image.spec);
    DcmDataset *dataset = file->getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, image.sopClass);
    // An entry with {} has a null slope and gets neither attribute, which readers here take as
    // slope 1 and intercept 0. An entry with a slope must name an intercept too.
    if (image.rescale.slope) {
        dataset->putAndInsertString(DCM_RescaleSlope, image.rescale.slope);
        dataset->putAndInsertString(DCM_RescaleIntercept, image.rescale.intercept);
    }
    if (image.spec.samplesPerPixel == 1) {
        // Two windows, paired by position: centre 300 with width 800 (about -100 to 700) and
        // centre 1200 with width 2400 (about 0 to 2400). Colour images get neither windows nor a
        // VOI LUT.
        dataset->putAndInsertString(DCM_WindowCenter, "300\\1200");
        dataset->putAndInsertString(DCM_WindowWidth, "800\\2400");
        // A VOI LUT of four entries from value 0, as a modality may add.
        DcmItem *lut = nullptr;
        if (dataset->findOrCreateSequenceItem(DCM_VOILUTSequence, lut).good() && lut) {
            // Number of entries, first input value mapped, bits per entry. The first number must
            // match the length of the data: input 2 gives 30000, and inputs above 3 take the last
            // entry.
            const Uint16 descriptor[] = { 4, 0, 16 };
            const Uint16 data[] = { 0, 1000, 30000, 65535 };
            lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
            lut->putAndInsertUint16Array(DCM_LUTData, data, 4);
        }
    }
    return file;
}

namespace {

// Each attribute falls back on its own, so a data set with only a slope keeps it and gets
// intercept 0. The fallback is assigned explicitly, whatever the structure held before.
void readRescale(DcmItem &item, Values &values)
{
    if (item.findAndGetFloat64(DCM_RescaleSlope, values.slope).bad())
        values.slope = 1.0;
    if (item.findAndGetFloat64(DCM_RescaleIntercept, values.intercept).bad())
        values.intercept = 0.0;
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
    // Mean of decoded minus original in the frame where its magnitude is largest, with its sign.
    double meanSigned = 0.0;
    // Taken as a maximum of its own, so it may come from another frame than meanSigned.
    double meanAbsolute = 0.0;
    // Highest minus lowest value of the original over all its frames, after the Rescale.
    double range = 0.0;
};

// Both images need the same number of samples, at least one, and a count that divides evenly by
// the frames; expectValuesKept asserts equal shapes before calling. The two means tell different
// faults apart: differences of +2 and -2 give a signed mean of 0 but an absolute mean of 2, while
// a constant shift shows in both.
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
    // Samples, not pixels: the 48 x 64 RGB image of two frames has 18432 samples, 9216 a frame.
    // Judging frames singly keeps a good frame from diluting the errors of a bad one.
    const size_t perFrame = count / size_t(original.pixels.frames);
    for (size_t first = 0; first < count; first += perFrame) {
        double signedSum = 0.0, absoluteSum = 0.0;
        for (size_t i = first; i < first + perFrame; ++i) {
            signedSum += decoded.at(i) - original.at(i);
            absoluteSum += std::fabs(decoded.at(i) - original.at(i));
        }
        // Magnitudes are compared but the signed mean is stored: frames with means of +2 and -3
        // leave -3.
        if (std::fabs(signedSum) / perFrame > std::fabs(worst.meanSigned))
            worst.meanSigned = signedSum / perFrame;
        worst.meanAbsolute = std::max(worst.meanAbsolute, absoluteSum / perFrame);
    }
    return worst;
}

} // namespace

bool readValues(DcmDataset &dataset, Values &values, QString *error)
{
    if (!DicomTestImages::readPixels(&dataset, values.pixels, error))
        return false;
    // The samples stay stored values here; the Rescale read next is applied only by Values::at.
    DicomTestImages::convertYbrFullToRgb(values.pixels);
    readRescale(dataset, values);
    return true;
}

StoredReading storedReadingOf(DcmItem &stored)
{
    StoredReading reading;
    Uint16 number = 0;
    if (stored.findAndGetUint16(DCM_BitsStored, number).good())
        reading.bitsStored = number;
    // A missing Pixel Representation counts as unsigned.
    reading.isSigned = stored.findAndGetUint16(DCM_PixelRepresentation, number).good() && number == 1;
    if (stored.findAndGetFloat64(DCM_RescaleSlope, reading.slope).bad())
        reading.slope = 1.0;
    if (stored.findAndGetFloat64(DCM_RescaleIntercept, reading.intercept).bad())
        reading.intercept = 0.0;
    return reading;
}

namespace {

// The samples of a decoded data set read through the reading: each decoded
// sample's bits that its Bits Stored keeps, sign-extended when signed
// (whatever the decoder wrote of them), and the reading's Rescale.
bool readThrough(const StoredReading &reading, DcmDataset &decoded, Values &values, QString *error)
{
    Uint16 bitsAllocated = 0;
    decoded.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    // Describes the whole allocated word as one unsigned number, so that the samples are read
    // without the decoder's own Bits Stored or sign. This has to precede readValues, and it alters
    // the caller's data set.
    decoded.putAndInsertUint16(DCM_BitsStored, bitsAllocated);
    decoded.putAndInsertUint16(DCM_HighBit, Uint16(bitsAllocated - 1));
    decoded.putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (!readValues(decoded, values, error))
        return false;
    // For 12 bits, keep is 4095 and sign is 2048. A signed sample of -96 may arrive as 4000 or,
    // sign-extended to 16 bits, as 65440; both mask to 4000, and 4000 - 4096 gives -96. Bits
    // Stored must be at least 1 for the shift to be valid.
    const int64_t keep = (int64_t(1) << reading.bitsStored) - 1;
    const int64_t sign = int64_t(1) << (reading.bitsStored - 1);
    for (int32_t &value : values.pixels.values) {
        int64_t kept = int64_t(value) & keep;
        if (reading.isSigned && (kept & sign))
            kept -= sign << 1;
        value = int32_t(kept);
    }
    values.pixels.bitsStored = reading.bitsStored;
    values.pixels.isSigned = reading.isSigned;
    // Replaces the Rescale that readValues took from the decoded file.
    values.slope = reading.slope;
    values.intercept = reading.intercept;
    return true;
}

} // namespace

QString dcmtkDecoderFor(E_TransferSyntax syntax)
{
    if (syntax == EXS_JPEGLSLossy || syntax == EXS_JPEGLSLossless)
        return QStringLiteral("dcmdjpls");
    if (syntax == EXS_JPEG2000 || syntax == EXS_JPEG2000LosslessOnly)
        return {};
    // Any syntax not named above ends up here, so callers should pass only JPEG ones besides
    // those.
    return QStringLiteral("dcmdjpeg");
}

// The values decoded from the file by the decoder, against the original's,
// within the lossy bound; the errors printed for the record.
void expectValuesKept(const QString &decoder, const QString &file, const Values &original, const QString &label,
                      const StoredReading *reading)
{
    // The ASSERT checks below leave only this function; a caller carries on after a failure.
    SCOPED_TRACE(decoder.toStdString());
    Values decoded;
    QString error;
    bool read = false;
    std::unique_ptr<DcmFileFormat> result; // the decoded file, when read through the reading
    if (decoder == QLatin1String("gdcmconv")) {
        QString decodedFile;
        read = DicomTestImages::decodeWithGdcm(file, CodecTest::outputFolder(), decoded.pixels, &error, &decodedFile);
        // This route does not pass through readValues, so the colour conversion and the Rescale
        // are handled separately.
        DicomTestImages::convertYbrFullToRgb(decoded.pixels);
        // GDCM's output keeps the attributes: the Rescale is the file's.
        auto loaded = DicomTestImages::load(file);
        read = read && loaded;
        if (read)
            readRescale(*loaded->getDataset(), decoded);
        if (read && reading)
            result = DicomTestImages::load(decodedFile);
    } else if (decoder.isEmpty()) {
        result = DicomTestImages::load(file);
        // Decompresses the copy in memory; the file on disk stays encoded.
        read = result && result->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()
            && readValues(*result->getDataset(), decoded, &error);
    } else {
        // The decoder's name is part of the output's name, so results of different decoders do not
        // overwrite each other: a.dcm becomes a.dcm.dcmdjpls.dcm.
        const QString decodedFile = file + QStringLiteral(".") + decoder + QStringLiteral(".dcm");
        const auto run = DicomTestImages::runTool(decoder, { file, decodedFile });
        // Kept before the exit code is tested, so that a failed run reports what the tool printed.
        error = run.output;
        read = run.exitCode == 0 && readValues(decodedFile, decoded, &error);
        if (read && reading)
            result = DicomTestImages::load(decodedFile);
    }
    ASSERT_TRUE(read) << qPrintable(error);
    if (reading) {
        ASSERT_TRUE(result);
        // Reads the samples afresh from the decoded data set and overwrites what the route above
        // put into decoded.
        ASSERT_TRUE(readThrough(*reading, *result->getDataset(), decoded, &error)) << qPrintable(error);
    }
    ASSERT_EQ(decoded.pixels.rows, original.pixels.rows);
    ASSERT_EQ(decoded.pixels.columns, original.pixels.columns);
    ASSERT_EQ(decoded.pixels.frames, original.pixels.frames);
    // errorsOf indexes both images with the same number, so a difference in shape must stop the
    // check here; a differing photometric interpretation is only recorded.
    ASSERT_EQ(decoded.pixels.values.size(), original.pixels.values.size());
    EXPECT_EQ(decoded.pixels.photometric, original.pixels.photometric);
    const Errors errors = errorsOf(original, decoded);
    // One stored step in rescaled units. An encoding may come with another slope than the
    // original, and the coarser counts: slopes 0.5 and 0.25 give 0.5.
    const double step = std::max(std::fabs(decoded.slope), std::fabs(original.slope));
    // The larger of a share of the range and a number of steps, so that an image with a narrow
    // range is not held to less than its rounding allows.
    const double allowedSigned = std::max(SampleComparison::kLossyMeanSignedShare * errors.range,
                                          SampleComparison::kLossyMeanSignedSteps * step);
    const double steps = original.pixels.samplesPerPixel > 1 ? SampleComparison::kLossyColourMeanAbsoluteSteps
                                                             : SampleComparison::kLossyMeanAbsoluteSteps;
    const double allowedAbsolute = std::max(SampleComparison::kLossyMeanAbsoluteShare * errors.range, steps * step);
    EXPECT_LE(std::fabs(errors.meanSigned), allowedSigned) << "an offset";
    EXPECT_LE(errors.meanAbsolute, allowedAbsolute);
    // The divisor is at least 1, so a constant image, whose range is 0, does not divide by zero; a
    // mean absolute error of 4 on a range of 200 prints as 2 %.
    std::cout << qPrintable(label) << ", " << qPrintable(decoder.isEmpty() ? QStringLiteral("codec list") : decoder)
              << ": mean error " << errors.meanSigned << ", mean absolute error " << errors.meanAbsolute << " ("
              << 100.0 * errors.meanAbsolute / std::max(errors.range, 1.0) << " % of the range " << errors.range
              << "), Rescale " << decoded.slope << " " << decoded.intercept << std::endl;
}

} // namespace LossyValues
