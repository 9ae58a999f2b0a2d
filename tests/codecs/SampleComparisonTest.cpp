// The comparison the compression's check makes between a stored object and
// its new encoding: what it lets through and what it stops, with the reason
// it gives.
#include "dicom/objects/SampleComparison.h"
#include "tests/codecs/CodecTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace CodecTest;
using SampleComparison::Fidelity;

namespace {

// 2 frames of 3 planes of 5 x 7 = 35 samples, 210 bytes in all. The expected messages and the
// offsets in the cases and helpers below are worked out from these numbers, so they have to change
// together.
DicomTestImages::ImageSpec colourByPlane()
{
    DicomTestImages::ImageSpec spec;
    spec.rows = 5;
    spec.columns = 7;
    spec.frames = 2;
    spec.samplesPerPixel = 3;
    spec.photometric = QStringLiteral("RGB");
    spec.planarConfiguration = 1;
    spec.bitsAllocated = 8;
    spec.bitsStored = 8;
    return spec;
}

// Depth, photometric interpretation and frames come from the defaults of ImageSpec. The cases
// count on 12 stored bits in 16-bit words and on MONOCHROME2.
DicomTestImages::ImageSpec grey12Bits()
{
    DicomTestImages::ImageSpec spec;
    spec.rows = 4;
    spec.columns = 6;
    return spec;
}

// The pixel data bytes changed by the edit.
void editPixels(DcmDataset &dataset, const std::function<void(QByteArray &)> &edit)
{
    // Edits a copy of the bytes and writes it back whole, so an edit may also change the length,
    // as the case of pixel data cut short does.
    QByteArray bytes = nativePixelBytes(dataset);
    edit(bytes);
    dataset.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(bytes.constData()),
                                   unsigned(bytes.size()));
}

// The same samples stored by pixel (from by plane).
void toByPixel(DcmDataset &dataset)
{
    const QByteArray planes = nativePixelBytes(dataset);
    QByteArray pixels(planes.size(), '\0');
    const int perFrame = 5 * 7;
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < perFrame; ++i) {
            // Sample k of pixel i moves from its plane to a place beside the pixel's other
            // samples. In frame 0, pixel 1, sample 2 goes from 2 * 35 + 1 = 71 to 1 * 3 + 2 = 5.
            for (int k = 0; k < 3; ++k)
                pixels[f * perFrame * 3 + i * 3 + k] = planes[f * perFrame * 3 + k * perFrame + i];
        }
    }
    // The attribute has to change along with the bytes, or the new order would be read as planes
    // and the samples would differ.
    dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    editPixels(dataset, [&](QByteArray &bytes) { bytes = pixels; });
}

// One comparison: an image of the spec against a copy of it after change, judged by fidelity. The
// names also become test names, so they have to differ from each other.
struct Case
{
    const char *name;
    DicomTestImages::ImageSpec spec;
    std::function<void(DcmDataset &)> change; // of the new encoding
    Fidelity fidelity;
    bool kept;
    // Compared as a prefix, so a case can leave out the end of a message, such as measured values.
    const char *reason; // the start of the reason when not kept
};

Fidelity exact()
{
    return {};
}

Fidelity within(int deviation)
{
    return { Fidelity::Bounded, deviation };
}

Fidelity lossy()
{
    return { Fidelity::Lossy, 0 };
}

// Every 16-bit sample of the grey image (Bits Stored 12) changed by the edit.
void editWords(DcmDataset &dataset, const std::function<int(int index, int value)> &edit)
{
    editPixels(dataset, [&](QByteArray &bytes) {
        // Words are stored low byte first: bytes 34 02 give the edit 0x0234, and its result is
        // split the same way. The bound on i + 1 leaves out an odd last byte.
        for (int i = 0; i + 1 < bytes.size(); i += 2) {
            const int value = edit(i / 2, quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8));
            bytes[i] = char(value & 0xFF);
            bytes[i + 1] = char((value >> 8) & 0xFF);
        }
    });
}

// The colour image by plane in YBR_FULL (ITU-R BT.601), as a lossy JPEG
// encoder codes RGB.
void toYbrFull(DcmDataset &dataset)
{
    editPixels(dataset, [](QByteArray &b) {
        const int perFrame = 5 * 7;
        for (int f = 0; f < 2; ++f) {
            for (int i = 0; i < perFrame; ++i) {
                char *red = b.data() + f * perFrame * 3 + i;
                // All three values are read before the first write, because the luminance goes
                // where red was. The planes lie 35 bytes apart, so red[35] is the pixel's green
                // and red[70] its blue.
                const double r = quint8(red[0]), g = quint8(red[perFrame]), bl = quint8(red[2 * perFrame]);
                // Rounds and holds the result to 0 to 255, which a byte needs. Pure red (255, 0,
                // 0) gives 76.2, 85.0 and 255.5, stored as 76, 85 and 255; without the limit the
                // last would wrap to 0.
                const auto clamp = [](double v) { return char(int(std::lround(std::min(255.0, std::max(0.0, v))))); };
                red[0] = clamp(0.299 * r + 0.587 * g + 0.114 * bl);
                red[perFrame] = clamp(128.0 - 0.168736 * r - 0.331264 * g + 0.5 * bl);
                red[2 * perFrame] = clamp(128.0 + 0.5 * r - 0.418688 * g - 0.081312 * bl);
            }
        }
    });
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL");
}

// The byte of sample 3 of pixel (row 1, column 2) in frame 2 of the colour
// image by plane: 2 frames of 3 planes of 35 samples before it.
constexpr int kChangedSample = 35 * 3 + 35 * 2 + 1 * 7 + 2;

// The expected numbers follow from the edits. Flipping bit 0x10 changes a sample by 16. Cutting 40
// of 210 bytes leaves 170. The second frame starts at 105, so zeros written there leave frame 1
// exact and the reason has to name frame 2.
const Case kCases[] = {
    { "the same pixels", colourByPlane(), [](DcmDataset &) {}, exact(), true, "" },
    { "the same samples by pixel", colourByPlane(), toByPixel, exact(), true, "" },
    { "one sample changed", colourByPlane(),
      [](DcmDataset &d) { editPixels(d, [](QByteArray &b) { b[kChangedSample] = char(b[kChangedSample] ^ 0x10); }); },
      exact(), false,
      "1 of 210 samples differ by more than 0 (by up to 16), the first in frame 2 at row 1, column 2, sample 3: " },
    { "one sample changed by 2 within 2", colourByPlane(),
      [](DcmDataset &d) {
          // Moves towards the middle of the range so that the byte cannot wrap: 127 becomes 129
          // and 128 becomes 126. A wrap from 255 to 1 would be a difference of 254, not 2.
          editPixels(d, [](QByteArray &b) {
              b[kChangedSample] = char(quint8(b[kChangedSample]) < 128 ? b[kChangedSample] + 2 : b[kChangedSample] - 2);
          });
      },
      within(2), true, "" },
    { "one sample changed by 3 within 2", colourByPlane(),
      [](DcmDataset &d) {
          // One step past the bound of 2, so this case and the one before it fix the limit from
          // both sides.
          editPixels(d, [](QByteArray &b) {
              b[kChangedSample] = char(quint8(b[kChangedSample]) < 128 ? b[kChangedSample] + 3 : b[kChangedSample] - 3);
          });
      },
      within(2), false, "1 of 210 samples differ by more than 2 (by up to 3)" },
    { "another photometric interpretation", colourByPlane(),
      [](DcmDataset &d) { d.putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL"); }, exact(), false,
      "its photometric interpretation RGB became YBR_FULL" },
    { "bits above Bits Stored changed", grey12Bits(),
      [](DcmDataset &d) { editPixels(d, [](QByteArray &b) { b[1] = char(b[1] | 0xF0); }); }, exact(), true, "" },
    { "a frame fewer", colourByPlane(), [](DcmDataset &d) { d.putAndInsertString(DCM_NumberOfFrames, "1"); }, lossy(),
      false, "the image of 2 frames of 7x5" },
    { "pixel data cut short", colourByPlane(), [](DcmDataset &d) { editPixels(d, [](QByteArray &b) { b.chop(40); }); },
      exact(), false, "the new encoding holds 170 bytes of pixel data where its 2 frames take 210" },
    { "no pixel data", colourByPlane(), [](DcmDataset &d) { delete d.remove(DCM_PixelData); }, exact(), false,
      "the new encoding holds 0 bytes of pixel data" },
    { "lossy: each value off by 1 in turn", grey12Bits(),
      [](DcmDataset &d) {
          // Even samples go up by 1 and odd ones down, held within 0 to 4095, so the errors nearly
          // cancel. The next case moves all values the same way instead, and that has to be
          // refused.
          editWords(d, [](int i, int v) { return i % 2 ? std::max(v - 1, 0) : std::min(v + 1, 4095); });
      },
      lossy(), true, "" },
    { "lossy: every value moved up by 100", grey12Bits(),
      [](DcmDataset &d) { editWords(d, [](int, int v) { return std::min(v + 100, 4095); }); }, lossy(), false,
      "its values in frame 1 are off by " },
    { "lossy: halved with a Rescale that gives them back", grey12Bits(),
      [](DcmDataset &d) {
          // Stored values are halved, but the slope of 2 restores them to within 1: 1001 becomes
          // 500 and reads as 1000. It passes only if the comparison applies the Rescale; the case
          // after it divides by 16 without one and must fail.
          editWords(d, [](int, int v) { return v / 2; });
          d.putAndInsertString(DCM_RescaleSlope, "2");
          d.putAndInsertString(DCM_RescaleIntercept, "0");
      },
      lossy(), true, "" },
    { "lossy: squeezed into 8 bits without a Rescale", grey12Bits(),
      [](DcmDataset &d) { editWords(d, [](int, int v) { return v / 16; }); }, lossy(), false,
      "its values in frame 1 are off by " },
    { "lossy: the second frame off", colourByPlane(),
      [](DcmDataset &d) { editPixels(d, [](QByteArray &b) { b.replace(105, 105, QByteArray(105, '\0')); }); }, lossy(),
      false, "its values in frame 2 are off by " },
    { "lossy: RGB coded as YBR_FULL", colourByPlane(), toYbrFull, lossy(), true, "" },
    { "lossy: MONOCHROME2 became MONOCHROME1", grey12Bits(),
      [](DcmDataset &d) { d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1"); }, lossy(), false,
      "its photometric interpretation MONOCHROME2 became MONOCHROME1" },
    { "a stream that does not decode", grey12Bits(),
      [](DcmDataset &d) { putFrameFragments(d, EXS_JPEGProcess14, { QByteArray(32, '\x17') }); }, exact(), false,
      "the new encoding does not decode: " },
};

class SampleComparisonTest : public ::testing::TestWithParam<Case>
{
};

// GoogleTest finds this through the namespace of Case and prints the name for a failing parameter.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(SampleComparisonTest, KeepsWhatTheEncodingPromisesAndSaysWhyNot)
{
    const Case &c = GetParam();
    auto original = DicomTestImages::makeImage(c.spec);
    // The copy of a DcmDataset is deep, so the change touches only the new encoding and the
    // original stays the reference.
    DcmDataset encoded(*original->getDataset());
    c.change(encoded);
    QString reason;
    EXPECT_EQ(SampleComparison::keepsSamples(*original->getDataset(), encoded, c.fidelity, &reason), c.kept)
        << qPrintable(reason);
    // Both directions are checked: a kept encoding must leave the reason empty, and a refused one
    // must explain itself with the expected words.
    if (c.kept) {
        EXPECT_TRUE(reason.isEmpty()) << qPrintable(reason);
    } else {
        EXPECT_TRUE(reason.startsWith(QLatin1String(c.reason))) << qPrintable(reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleComparisonTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a dot left by fileName is replaced too.
                             return fileName({ QString::fromLatin1(info.param.name) })
                                 .replace(QLatin1Char('.'), QLatin1Char('_'))
                                 .toStdString();
                         });

// A report without pixel data, put into deflate, has no samples to keep.
TEST(SampleComparison, ObjectsWithoutPixelDataHaveNothingToCompare)
{
    auto report = DicomTestImages::makeImage(grey12Bits());
    DcmDataset &dataset = *report->getDataset();
    // Rows, Columns and the depth go along with the pixel data, so that nothing in the data set
    // describes an image any more. Each removed element belongs to the caller and is deleted here.
    for (const DcmTagKey &tag : { DCM_PixelData, DCM_Rows, DCM_Columns, DCM_BitsAllocated, DCM_BitsStored })
        delete dataset.remove(tag);
    // Copied after the removal, so both sides lack the pixel data. Pixel data missing on one side
    // only is another case, which the table above expects to be refused.
    DcmDataset copy(dataset);
    QString reason;
    EXPECT_TRUE(SampleComparison::keepsSamples(dataset, copy, exact(), &reason)) << qPrintable(reason);
}

TEST(SampleComparison, EachSyntaxPromisesWhatTheServersEncodingKeeps)
{
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEGProcess14).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEGProcess14SV1).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_RLELossless).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_DeflatedLittleEndianExplicit).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEGLSLossless).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEG2000LosslessOnly).kind, Fidelity::Exact);
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEGLSLossy).kind, Fidelity::Bounded);
    // Near-lossless JPEG-LS bounds the error of each sample, so the number is checked as well as
    // the kind. A change of the bound on the server's side has to be made here too.
    EXPECT_EQ(SampleComparison::promisedBy(EXS_JPEGLSLossy).allowedDeviation, 2);
    for (E_TransferSyntax lossy : { EXS_JPEGProcess1, EXS_JPEGProcess10_12, EXS_JPEG2000 })
        EXPECT_EQ(SampleComparison::promisedBy(lossy).kind, Fidelity::Lossy);
}

} // namespace
