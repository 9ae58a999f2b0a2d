/*
 * Checks that a re-encoded object still holds the image it was made from. keepsSamples decodes
 * both data sets in place, describes each as a DecodedImage, and then compares shape, colour model
 * and pixels, in that order. Exact and bounded promises are tested on the stored integers, lossy
 * ones on rescaled values averaged per frame. The shape test must come first, because the pixel
 * loops walk both images with the original's dimensions. A DecodedImage only points into its data
 * set, which must stay alive and keep its representation while the image is in use.
 */
#include "dicom/objects/SampleComparison.h"

#include "dicom/objects/TransferSyntaxes.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace SampleComparison {

namespace {

// A decoded image as its data set describes it.
struct DecodedImage
{
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 pixelRepresentation = 0;
    // True when each component fills a plane of its own (RRR GGG BBB), false when the components
    // alternate pixel by pixel (RGB RGB RGB).
    bool planar = false;
    Sint32 frames = 1;
    OFString photometric;
    // Not owned: points into the data set's pixel data, and is null when there is none.
    const Uint8 *bytes = nullptr;
    unsigned long length = 0;
    double slope = 1.0; // Rescale Slope and Intercept
    double intercept = 0.0;

    // Widened before multiplying: 65535 x 65535 is 4294836225, which a 32-bit int cannot hold.
    size_t pixelsPerFrame() const { return size_t(rows) * columns; }
    size_t sampleCount() const { return pixelsPerFrame() * samplesPerPixel * size_t(frames); }
    // The bytes the samples take (bit-packed for one bit allocated).
    size_t neededBytes() const
    {
        // One-bit samples round up to whole bytes: 10 samples take (10 + 7) / 8 = 2 bytes. With no
        // bits allocated the result is 0, so a data set that describes no image needs no pixel
        // data.
        return bitsAllocated == 1 ? (sampleCount() + 7) / 8 : sampleCount() * (bitsAllocated / 8);
    }
    // The sample of the frame, pixel and component, masked to Bits Stored
    // (8 or 16 bits allocated).
    Uint32 sample(size_t frame, size_t pixel, size_t component) const
    {
        // For a 2x2 image with 3 samples per pixel, frame 1 starts at index 1 * 4 * 3 = 12.
        // Component 1 of pixel 2 is then at 12 + 1 * 4 + 2 = 18 when planar, and at 12 + 2 * 3 + 1
        // = 19 when interleaved. No range is checked here; decode has made sure that the bytes are
        // there.
        const size_t n = samplesPerPixel;
        const size_t index
            = frame * pixelsPerFrame() * n + (planar ? component * pixelsPerFrame() + pixel : pixel * n + component);
        Uint32 value = 0;
        if (bitsAllocated == 8) {
            value = bytes[index];
        } else {
            Uint16 word = 0;
            // Copied and not read through a cast pointer, because the byte pointer need not be
            // aligned for 16-bit access.
            std::memcpy(&word, bytes + index * 2, 2);
            value = word;
        }
        // Bits above Bits Stored are not part of the sample and must not count as a difference:
        // with 12 bits stored the mask is 4095, so 0xF123 reads as 0x123.
        return bitsStored >= 16 ? value : value & ((Uint32(1) << bitsStored) - 1);
    }
    // The sample as a viewer reads it: sign-extended for signed pixels,
    // then through the Rescale.
    double value(size_t frame, size_t pixel, size_t component) const
    {
        Sint64 stored = sample(frame, pixel, component);
        // Limited to the bits allocated, so that the sign bit is looked for inside the sample.
        const unsigned bits = std::min<unsigned>(bitsStored, bitsAllocated);
        // For 12 bits, a stored 4095 has bit 11 set and becomes 4095 - 4096 = -1. With slope 2 and
        // intercept 10 the value is then 8.
        if (pixelRepresentation != 0 && bits > 0 && bits < 32 && (stored >> (bits - 1)) & 1)
            stored -= Sint64(1) << bits;
        return double(stored) * slope + intercept;
    }
    // Eight bits stored are required because the conversion in rgbValue assumes chroma centred on
    // 128 and results from 0 to 255.
    bool isYbrFull() const { return photometric == "YBR_FULL" && samplesPerPixel == 3 && bitsStored == 8; }
    // The value of the component in RGB: YBR_FULL brought to RGB (ITU-R BT.601).
    double rgbValue(size_t frame, size_t pixel, size_t component) const
    {
        if (!isYbrFull())
            return value(frame, pixel, component);
        const double y = value(frame, pixel, 0);
        // Chroma 128 means no colour. For Y 100, Cb 128 and Cr 178 the offsets are 0 and 50,
        // giving red 170.1, green 64.3 and blue 100.
        const double cb = value(frame, pixel, 1) - 128.0;
        const double cr = value(frame, pixel, 2) - 128.0;
        const double rgb[3] = { y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb };
        // Some YBR triples lie outside the RGB cube, so the result is clamped: Y 250 with Cr 178
        // gives red 320.1, which becomes 255.
        return std::min(255.0, std::max(0.0, rgb[component]));
    }
};

Uint16 uint16Of(DcmDataset &dataset, const DcmTagKey &tag, Uint16 fallback)
{
    Uint16 value = fallback;
    // The fallback is named again because a failed lookup is not relied on to leave the value
    // untouched.
    return dataset.findAndGetUint16(tag, value).good() ? value : fallback;
}

// Decodes the data set and describes its pixels; false with the reason when
// it does not decode or its pixels are not all there.
bool decode(DcmDataset &dataset, const char *which, DecodedImage &image, QString *reason)
{
    // Decoding comes before any attribute is read, because a decoder may change the photometric
    // interpretation and the planar configuration along with the pixels. The data set stays in the
    // uncompressed representation afterwards.
    const OFCondition decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (decoded.bad()) {
        *reason = QStringLiteral("the %1 does not decode: %2")
                      .arg(QLatin1String(which), QString::fromLocal8Bit(decoded.text()));
        return false;
    }
    image.rows = uint16Of(dataset, DCM_Rows, 0);
    image.columns = uint16Of(dataset, DCM_Columns, 0);
    image.samplesPerPixel = uint16Of(dataset, DCM_SamplesPerPixel, 1);
    image.bitsAllocated = uint16Of(dataset, DCM_BitsAllocated, 0);
    image.bitsStored = uint16Of(dataset, DCM_BitsStored, 0);
    image.pixelRepresentation = uint16Of(dataset, DCM_PixelRepresentation, 0);
    // The planar configuration has a meaning only for more than one sample per pixel, so it is
    // ignored for grey images.
    image.planar = image.samplesPerPixel > 1 && uint16Of(dataset, DCM_PlanarConfiguration, 0) == 1;
    // A missing or non-positive count means one frame. This also keeps a negative number from
    // turning into a huge one when it is cast to size_t.
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, image.frames).bad() || image.frames < 1)
        image.frames = 1;
    // A missing or non-finite Rescale falls back to the identity; a NaN would otherwise spread
    // into the values and their sums.
    if (dataset.findAndGetFloat64(DCM_RescaleSlope, image.slope).bad() || !std::isfinite(image.slope))
        image.slope = 1.0;
    if (dataset.findAndGetFloat64(DCM_RescaleIntercept, image.intercept).bad() || !std::isfinite(image.intercept))
        image.intercept = 0.0;
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, image.photometric);
    // Missing pixel data is not a failure in itself: an object that describes no image passes with
    // a null pointer, and keepsSamples decides what that means. One that does describe an image
    // fails the length test below with 0 bytes.
    if (dataset.findAndGetUint8Array(DCM_PixelData, image.bytes, &image.length).bad() || !image.bytes) {
        image.bytes = nullptr;
        image.length = 0;
    }
    // The later loops rely on this test. One 512x512 frame of single 16-bit samples takes 524288
    // bytes; fewer are refused, while extra bytes at the end, such as padding, are accepted.
    if (image.length < image.neededBytes()) {
        *reason = QStringLiteral("the %1 holds %2 bytes of pixel data where its %3 frames take %4")
                      .arg(QLatin1String(which))
                      .arg(image.length)
                      .arg(image.frames)
                      .arg(image.neededBytes());
        return false;
    }
    return true;
}

QString shapeText(const DecodedImage &image)
{
    return QStringLiteral("%1 frames of %2x%3, %4 samples, %5/%6 bits, pixel representation %7")
        .arg(image.frames)
        .arg(image.columns)
        .arg(image.rows)
        .arg(image.samplesPerPixel)
        .arg(image.bitsStored)
        .arg(image.bitsAllocated)
        .arg(image.pixelRepresentation);
}

// Bit depth and sign count only when stored samples are compared. A lossy encoding may change
// them, since its values are compared after the Rescale. A different planar layout is no mismatch
// either, as sample() resolves it for each image.
bool sameShape(const DecodedImage &a, const DecodedImage &b, bool samplesCompared)
{
    if (a.rows != b.rows || a.columns != b.columns || a.samplesPerPixel != b.samplesPerPixel || a.frames != b.frames)
        return false;
    return !samplesCompared
        || (a.bitsAllocated == b.bitsAllocated && a.bitsStored == b.bitsStored
            && a.pixelRepresentation == b.pixelRepresentation);
}

// Every sample compared in the layout each image describes: how many lie
// further apart than allowed, and the first of them.
bool compareSamples(const DecodedImage &original, const DecodedImage &reencoded, int allowed, QString *reason)
{
    if (original.bitsAllocated != 8 && original.bitsAllocated != 16) {
        // Bit-packed, 32-bit or undescribed samples: no encoder changes their
        // layout, the bytes are compared.
        const size_t bytes = original.neededBytes() > 0 ? original.neededBytes() : size_t(original.length);
        if (reencoded.length >= bytes && (bytes == 0 || std::memcmp(original.bytes, reencoded.bytes, bytes) == 0))
            return true;
        *reason = QStringLiteral("its pixel data bytes differ");
        return false;
    }
    // The same layout and the same bytes: nothing to look at sample by sample.
    if (original.planar == reencoded.planar
        && std::memcmp(original.bytes, reencoded.bytes, original.neededBytes()) == 0)
        return true;
    // Images whose bytes differ only in planar layout or in bits above Bits Stored also get here.
    // The loop then finds no difference and they pass.
    size_t differing = 0;
    int largest = 0;
    QString first;
    for (size_t frame = 0; frame < size_t(original.frames); ++frame) {
        for (size_t pixel = 0; pixel < original.pixelsPerFrame(); ++pixel) {
            for (size_t component = 0; component < original.samplesPerPixel; ++component) {
                const Uint32 expected = original.sample(frame, pixel, component);
                const Uint32 found = reencoded.sample(frame, pixel, component);
                // Both samples are at most 65535 and fit an int, whereas an unsigned subtraction
                // would wrap when the new sample is the larger. With 2 allowed, 100 becoming 102
                // passes and 100 becoming 103 counts.
                const int difference = std::abs(int(expected) - int(found));
                if (difference <= allowed)
                    continue;
                // Only the first difference is described, but the loop goes on so that the count
                // and the largest deviation cover the whole image. Row and column count from 0:
                // pixel 1030 in an image 512 columns wide is row 2, column 6. Frame and sample
                // count from 1.
                if (differing++ == 0) {
                    first = QStringLiteral("the first in frame %1 at row %2, column %3, sample %4: %5 became %6")
                                .arg(frame + 1)
                                .arg(pixel / original.columns)
                                .arg(pixel % original.columns)
                                .arg(component + 1)
                                .arg(expected)
                                .arg(found);
                }
                largest = std::max(largest, difference);
            }
        }
    }
    if (differing == 0)
        return true;
    *reason = QStringLiteral("%1 of %2 samples differ by more than %3 (by up to %4), %5")
                  .arg(differing)
                  .arg(original.sampleCount())
                  .arg(allowed)
                  .arg(largest)
                  .arg(first);
    return false;
}

// Whether the photometric interpretations hold the same colours: the same
// one, or, for a lossy encoding, RGB and YBR_FULL.
bool sameColourModel(const DecodedImage &a, const DecodedImage &b, bool lossy)
{
    if (a.photometric == b.photometric)
        return true;
    // Other pairs of different names, such as MONOCHROME1 and MONOCHROME2, fail even for a lossy
    // encoding, as the same numbers would mean different brightness.
    const auto rgbOrYbr = [](const DecodedImage &image) { return image.photometric == "RGB" || image.isYbrFull(); };
    return lossy && rgbOrYbr(a) && rgbOrYbr(b);
}

// Every frame's values, as a viewer reads them, within the lossy bound of
// the original's range.
bool compareValues(const DecodedImage &original, const DecodedImage &reencoded, QString *reason)
{
    // sample() reads only 8-bit and 16-bit layouts, so any other depth is refused before a value
    // is read.
    for (const DecodedImage *image : { &original, &reencoded }) {
        if (image->bitsAllocated != 8 && image->bitsAllocated != 16) {
            *reason = QStringLiteral("its values of %1 bits allocated are not compared").arg(image->bitsAllocated);
            return false;
        }
    }
    // Conversion is needed only when exactly one image is YBR_FULL. Two YBR_FULL images are
    // compared in their own components, and rgbValue passes an image already in RGB through
    // unchanged.
    const bool inRgb = original.isYbrFull() != reencoded.isYbrFull();
    const auto originalValue = [&](size_t frame, size_t pixel, size_t component) {
        return inRgb ? original.rgbValue(frame, pixel, component) : original.value(frame, pixel, component);
    };
    const auto reencodedValue = [&](size_t frame, size_t pixel, size_t component) {
        return inRgb ? reencoded.rgbValue(frame, pixel, component) : reencoded.value(frame, pixel, component);
    };
    const size_t n = original.samplesPerPixel;
    // An empty image has no first value to start the range from, and its sample count would be a
    // zero divisor further down.
    if (original.sampleCount() == 0)
        return true;
    double lowest = originalValue(0, 0, 0);
    double highest = lowest;
    for (size_t frame = 0; frame < size_t(original.frames); ++frame) {
        for (size_t pixel = 0; pixel < original.pixelsPerFrame(); ++pixel) {
            for (size_t component = 0; component < n; ++component) {
                const double value = originalValue(frame, pixel, component);
                lowest = std::min(lowest, value);
                highest = std::max(highest, value);
            }
        }
    }
    const double range = highest - lowest;
    // The coarser of the two encodings sets the step. Slopes can be negative, hence the absolute
    // values.
    const double step = std::max(std::fabs(original.slope), std::fabs(reencoded.slope));
    const double steps = n > 1 ? kLossyColourMeanAbsoluteSteps : kLossyMeanAbsoluteSteps;
    // The larger of the two limits applies. A grey image with range 1000 and slope 1 may be off by
    // max(10, 4) = 10 in the mean absolute error and by max(5, 1) = 5 in the mean signed error.
    // With range 100 the steps win, giving 4 and 1.
    const double allowedAbsolute = std::max(kLossyMeanAbsoluteShare * range, steps * step);
    const double allowedSigned = std::max(kLossyMeanSignedShare * range, kLossyMeanSignedSteps * step);
    const double samples = double(original.pixelsPerFrame() * n);
    for (size_t frame = 0; frame < size_t(original.frames); ++frame) {
        // Two sums catch two kinds of damage: errors of +3 and -3 cancel to a signed mean of 0 but
        // leave an absolute mean of 3, while a small shift of the whole frame shows in the signed
        // mean. They restart for each frame so that good frames cannot hide a bad one.
        double signedSum = 0.0;
        double absoluteSum = 0.0;
        for (size_t pixel = 0; pixel < original.pixelsPerFrame(); ++pixel) {
            for (size_t component = 0; component < n; ++component) {
                const double error = reencodedValue(frame, pixel, component) - originalValue(frame, pixel, component);
                signedSum += error;
                absoluteSum += std::fabs(error);
            }
        }
        const double meanSigned = signedSum / samples;
        const double meanAbsolute = absoluteSum / samples;
        if (std::fabs(meanSigned) <= allowedSigned && meanAbsolute <= allowedAbsolute)
            continue;
        *reason = QStringLiteral("its values in frame %1 are off by %2 on average and by %3 in absolute value "
                                 "(allowed %4 and %5 for values from %6 to %7)")
                      .arg(frame + 1)
                      .arg(meanSigned, 0, 'g', 6)
                      .arg(meanAbsolute, 0, 'g', 6)
                      .arg(allowedSigned, 0, 'g', 6)
                      .arg(allowedAbsolute, 0, 'g', 6)
                      .arg(lowest, 0, 'g', 10)
                      .arg(highest, 0, 'g', 10);
        return false;
    }
    return true;
}

} // namespace

Fidelity promisedBy(E_TransferSyntax syntax)
{
    Fidelity fidelity;
    // The question is put from explicit little endian, the same uncompressed form that decode
    // brings both data sets to.
    if (TransferSyntaxes::convertsWithoutLoss(EXS_LittleEndianExplicit, syntax)) {
        fidelity.kind = Fidelity::Exact;
    } else if (syntax == EXS_JPEGLSLossy) {
        fidelity.kind = Fidelity::Bounded;
        fidelity.allowedDeviation = TransferSyntaxes::kNearLosslessDeviation;
    } else {
        // Whatever is neither lossless nor near-lossless JPEG-LS gets the lossy bound. Its allowed
        // deviation stays 0 and is not used.
        fidelity.kind = Fidelity::Lossy;
    }
    return fidelity;
}

bool keepsSamples(DcmDataset &original, DcmDataset &reencoded, const Fidelity &fidelity, QString *reason)
{
    // The helpers write their reason without a null test, so they get this local string; the
    // caller's pointer may be null and is written only on failure.
    QString why;
    DecodedImage before;
    DecodedImage after;
    bool kept = decode(original, "original", before, &why) && decode(reencoded, "new encoding", after, &why);
    // An object without pixel data (a report put into deflate) has no samples to keep.
    if (kept && !before.bytes)
        return true;
    // The original is known to have pixel data here, so a new encoding without any has lost the
    // image.
    if (kept && !after.bytes) {
        why = QStringLiteral("the new encoding holds no pixel data");
        kept = false;
    }
    const bool lossy = fidelity.kind == Fidelity::Lossy;
    if (kept && !sameShape(before, after, !lossy)) {
        why = QStringLiteral("the image of %1 became %2").arg(shapeText(before), shapeText(after));
        kept = false;
    }
    if (kept && !sameColourModel(before, after, lossy)) {
        why = QStringLiteral("its photometric interpretation %1 became %2")
                  .arg(QString::fromLatin1(before.photometric.c_str()), QString::fromLatin1(after.photometric.c_str()));
        kept = false;
    }
    // The lossy path works on values and per-frame means, the other on single samples, where an
    // exact promise is simply a bound of 0.
    if (kept && lossy)
        kept = compareValues(before, after, &why);
    else if (kept)
        kept = compareSamples(before, after, fidelity.kind == Fidelity::Bounded ? fidelity.allowedDeviation : 0, &why);
    if (!kept && reason)
        *reason = why;
    return kept;
}

} // namespace SampleComparison
