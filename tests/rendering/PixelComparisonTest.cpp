// Every stored form renders with the greys and colours of DCMTK's own
// command-line renderers for the same window, pixel by pixel.

#include "dicom/objects/ImageRendering.h"
#include "tests/rendering/RenderingTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace RenderingTest;

namespace {

// Renders each object twice, through makeRenderedImage() and with a DCMTK command-line tool, and
// compares the two pictures channel by channel. A row of the cases table names the file, how it is
// converted first, the tool and the window; inputFile(), storedObject(), renderedFrame() and
// runDcmtkRender() are then called in that order. Our own render has to come before the tool's
// options are built, because it fills in the window that some rows pass on to the tool. Two
// further tests compare our renders with each other: JPEG 2000 with its decoded form, and an
// enhanced object with a classic one.
enum class Source { Sample, Fixture, YbrFullUncompressed, J2kAsRaw, RleCompressed };
// Says how both sides come to use the same window. Given alone changes what our renderer is told;
// with the other values it makes its own choice, and the value selects the matching option of the
// tool.
enum class Window {
    Own, // the object's first window (+Wi 1)
    Computed, // the object has none: the window taken from its pixels, given to the tool
    MinMax, // the object has none: ours from its pixels, the tool's by its min-max rule (+Wm)
    Given, // 40/400 given to both
    VoiLut, // the object's VOI LUT (+Wl 1)
    None, // colour
};

// Filled by position in the table, so new members belong at the end with a default; existing rows
// then stay valid.
struct Case
{
    const char *name;
    Source source;
    const char *file;
    const char *tool;
    Window window;
    int frame = 0; // from 0
    // A fixture DCMTK renders as this object should look, when it cannot
    // render the object itself as it should.
    const char *reference = nullptr;
};

// Lets GoogleTest print the name of a failing case instead of the bytes of the structure. It has
// to be in the same namespace as Case to be found.
std::ostream &operator<<(std::ostream &out, const Case &c)
{
    return out << c.name;
}

// Samples and fixtures are used where they lie. The other sources are converted into the work
// directory, which has to live as long as the returned path is used.
QString inputFile(const Case &c, const QTemporaryDir &work)
{
    const QString file = QString::fromLatin1(c.file);
    switch (c.source) {
    case Source::Sample: return sampleFile(file);
    case Source::Fixture: return fixtureFile(file);
    // +cn keeps dcmdjpeg from converting colours, so the result is uncompressed but still YCbCr.
    case Source::YbrFullUncompressed:
        return convertedFile(QStringLiteral("dcmdjpeg"), { QStringLiteral("+cn") }, sampleFile(file),
                             work.filePath(QStringLiteral("ybr_full.dcm")));
    // Unpacked with GDCM, so that a DCMTK tool can read the same pixels.
    case Source::J2kAsRaw:
        return convertedFile(QStringLiteral("gdcmconv"), { QStringLiteral("--raw") }, sampleFile(file),
                             work.filePath(QStringLiteral("raw.dcm")));
    case Source::RleCompressed:
        return convertedFile(QStringLiteral("dcmcrle"), {}, sampleFile(file), work.filePath(QStringLiteral("rle.dcm")));
    }
    // Reached just for a value outside the enumeration; the test stops on the empty path.
    return QString();
}

// Not a const object: rendering loads it and fills in its image description, which the test reads
// afterwards.
QImage renderedFrame(DicomObject &object, int frame, const WindowLevel &window)
{
    QByteArray png;
    // Sizes of 0 keep the object's own size and no region means no cropping. PNG is lossless, so
    // encoding adds no difference to the comparison.
    const int status = makeRenderedImage(&object, frame, png, 0, 0, 0, window, Palette::makeGreyLevel(),
                                         QStringLiteral("png"), -1, std::nullopt);
    // After a failure there are no bytes to decode and the image is null, which the callers check
    // for.
    EXPECT_EQ(status, RenderStatus::Ok);
    return QImage::fromData(png, "PNG");
}

class PixelComparisonTest : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override { registerCodecs(); }
};

TEST_P(PixelComparisonTest, MatchesDcmtkWithinTwoLevels)
{
    const Case &c = GetParam();
    // One directory for converted files and the reference picture, another for the stored object;
    // both are removed when the test ends.
    QTemporaryDir work;
    QTemporaryDir device;
    const QString input = inputFile(c, work);
    ASSERT_FALSE(input.isEmpty());
    auto object = storedObject(device, input);

    // Left at its default, this means that no window was asked for and the object's own or
    // computed one applies.
    WindowLevel window;
    if (c.window == Window::Given)
        window = WindowLevel(40, 400);
    const QImage ours = renderedFrame(*object, c.frame, window);
    ASSERT_FALSE(ours.isNull());

    // The tool counts frames from 1 and the table from 0, so frame 1 becomes "+F 2".
    QStringList options { QStringLiteral("+F"), QString::number(c.frame + 1) };
    switch (c.window) {
    case Window::Own: options << QStringLiteral("+Wi") << QStringLiteral("1"); break;
    case Window::VoiLut: options << QStringLiteral("+Wl") << QStringLiteral("1"); break;
    case Window::MinMax: options << QStringLiteral("+Wm"); break;
    // +Ww takes the centre first, then the width, in the same order as WindowLevel(40, 400).
    case Window::Given: options << QStringLiteral("+Ww") << QStringLiteral("40") << QStringLiteral("400"); break;
    case Window::Computed:
        // Read after our render, which worked the window out. The lower limit stops the test when
        // no usable window was found, before the tool is handed a meaningless one.
        ASSERT_GE(object->imageInfo.windowWidth, 50);
        // Fixed notation with three decimals, so large or small values do not turn into exponents
        // on the command line.
        options << QStringLiteral("+Ww") << QString::number(double(object->imageInfo.windowCenter), 'f', 3)
                << QString::number(double(object->imageInfo.windowWidth), 'f', 3);
        break;
    // Colour gets no window option.
    case Window::None: break;
    }
    // Without a reference both sides read the same stored file. With one, the tool draws another
    // fixture that shows what this object should look like.
    const QString referenceInput = c.reference ? fixtureFile(QString::fromLatin1(c.reference)) : object->filePath();
    const QImage reference = runDcmtkRender(QString::fromLatin1(c.tool), options, referenceInput,
                                            work.filePath(QStringLiteral("reference.pnm")));
    ASSERT_FALSE(reference.isNull());
    // The sizes are printed so that a picture of the wrong shape can be told from one with wrong
    // colours.
    EXPECT_LE(largestChannelDifference(ours, reference), TestSupport::DcmtkPictureTolerance) << "ours " << ours.width() << "x" << ours.height()
                                                            << ", reference " << reference.width() << "x"
                                                            << reference.height();
}

// The tool has to be able to decode the row's transfer syntax: dcmj2pnm for JPEG, dcml2pnm for
// JPEG-LS, and dcm2pnm for RLE or uncompressed data, though dcmj2pnm also draws several rows
// without JPEG. Frames count from 0, so 9 is the tenth and 14 the last of the dose grid's 15. Two
// rows, the 4:2:0 one and the one with the small slope, are held to a reference file. Names become
// test names, so they must be unique and made of letters, digits and underscores.
const Case cases[] = {
    { "CT_small", Source::Sample, "CT_small.dcm", "dcm2pnm", Window::Computed },
    { "CT_small_given_window", Source::Sample, "CT_small.dcm", "dcm2pnm", Window::Given },
    { "MR_small", Source::Sample, "MR_small.dcm", "dcm2pnm", Window::Own },
    { "MR_small_implicit", Source::Sample, "MR_small_implicit.dcm", "dcm2pnm", Window::Own },
    { "MR_small_bigendian", Source::Sample, "MR_small_bigendian.dcm", "dcm2pnm", Window::Own },
    { "MR_small_RLE", Source::Sample, "MR_small_RLE.dcm", "dcm2pnm", Window::Own },
    { "MR_small_jpeg_ls_lossless", Source::Sample, "MR_small_jpeg_ls_lossless.dcm", "dcml2pnm", Window::Own },
    { "MR_small_jp2klossless_raw", Source::J2kAsRaw, "MR_small_jp2klossless.dcm", "dcm2pnm", Window::Own },
    { "JPGExtended", Source::Sample, "JPGExtended.dcm", "dcmj2pnm", Window::Computed },
    { "J2KI_raw", Source::J2kAsRaw, "693_J2KI.dcm", "dcm2pnm", Window::Own },
    { "SC_rgb_jpeg_ybr", Source::Sample, "SC_rgb_jpeg_dcmtk.dcm", "dcmj2pnm", Window::None },
    { "SC_rgb_jpeg_ybr_422", Source::Sample, "SC_rgb_dcmtk_+eb+cy+np.dcm", "dcmj2pnm", Window::None },
    { "SC_rgb_jpeg_rgb", Source::Sample, "SC_rgb_dcmtk_+eb+cr.dcm", "dcmj2pnm", Window::None },
    { "SC_rgb_rle", Source::Sample, "SC_rgb_rle.dcm", "dcm2pnm", Window::None },
    { "SC_rgb_rle_2frame_second", Source::Sample, "SC_rgb_rle_2frame.dcm", "dcm2pnm", Window::None, 1 },
    { "SC_ybr_full_422_uncompressed", Source::Sample, "SC_ybr_full_422_uncompressed.dcm", "dcm2pnm", Window::None },
    { "ybr_full_uncompressed", Source::YbrFullUncompressed, "SC_rgb_jpeg_dcmtk.dcm", "dcm2pnm", Window::None },
    // Partial-range YCbCr (ITU-R BT.601); DCMTK draws no uncompressed 4:2:0,
    // so that one is held to the 4:2:2 object of the same colours.
    { "ybr_partial_422_uncompressed", Source::Fixture, "ybr_partial_422.dcm", "dcmj2pnm", Window::None },
    { "ybr_partial_420_uncompressed", Source::Fixture, "ybr_partial_420.dcm", "dcmj2pnm", Window::None, 0,
      "ybr_partial_422.dcm" },
    { "ExplVR_BigEnd_planar_rgb", Source::Sample, "ExplVR_BigEnd.dcm", "dcm2pnm", Window::None },
    { "CR_monochrome1", Source::Sample, "dicomdirtests/77654033/CR1/6154", "dcm2pnm", Window::Own },
    { "palette_colour", Source::Fixture, "palette_colour.dcm", "dcm2pnm", Window::None },
    { "voi_lut_only", Source::Fixture, "voi_lut_only.dcm", "dcm2pnm", Window::VoiLut },
    { "unsigned_above_32767", Source::Fixture, "unsigned_high.dcm", "dcm2pnm", Window::Own },
    { "slope_0_01", Source::Fixture, "slope_0_01.dcm", "dcm2pnm", Window::Own, 0, "slope_0_01_reference.dcm" },
    { "multi_frame_first", Source::Fixture, "multi_frame.dcm", "dcm2pnm", Window::Own, 0 },
    { "multi_frame_second", Source::Fixture, "multi_frame.dcm", "dcm2pnm", Window::Own, 1 },
    { "multi_frame_third", Source::Fixture, "multi_frame.dcm", "dcm2pnm", Window::Own, 2 },
    // Forms drawn as DCMTK draws them: bit-packed segmentations, 32-bit dose
    // grids (a later frame too), colour of more than 8 bits, and JPEG RGB
    // whose stream carries no colour transform (and no Modality).
    { "segmentation_1bit", Source::Sample, "liver_1frame.dcm", "dcmj2pnm", Window::MinMax },
    { "segmentation_1bit_big_endian", Source::Sample, "liver_expb_1frame.dcm", "dcmj2pnm", Window::MinMax },
    { "one_bit_frame_inside_a_byte", Source::Fixture, "one_bit_frames.dcm", "dcmj2pnm", Window::MinMax, 1 },
    { "one_bit_last_frame", Source::Fixture, "one_bit_frames.dcm", "dcmj2pnm", Window::MinMax, 2 },
    { "rt_dose_32bit", Source::Sample, "rtdose.dcm", "dcmj2pnm", Window::MinMax },
    { "rt_dose_32bit_tenth_frame", Source::Sample, "rtdose.dcm", "dcmj2pnm", Window::MinMax, 9 },
    { "rt_dose_32bit_rle_last_frame", Source::RleCompressed, "rtdose.dcm", "dcmj2pnm", Window::MinMax, 14 },
    { "grey_32bit_own_window_second", Source::Fixture, "grey_32bit.dcm", "dcmj2pnm", Window::Own, 1 },
    { "colour_16bit_rle", Source::Sample, "SC_rgb_rle_16bit.dcm", "dcmj2pnm", Window::None },
    { "colour_32bit_rle_second", Source::Sample, "SC_rgb_rle_32bit_2frame.dcm", "dcmj2pnm", Window::None, 1 },
    { "colour_12_of_16_bits", Source::Fixture, "colour_12bit.dcm", "dcmj2pnm", Window::None },
    { "jpeg_rgb_no_colour_transform", Source::Sample, "SC_jpeg_no_color_transform.dcm", "dcmj2pnm", Window::None },
    { "jpeg_rgb_no_colour_transform_2", Source::Sample, "SC_jpeg_no_color_transform_2.dcm", "dcmj2pnm",
      Window::None },
};

// Tests are named after their case rather than numbered, so a filter still finds the same case
// after rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Samples, PixelComparisonTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// DCMTK here has no JPEG 2000 decoder: a J2K object renders exactly as the
// same object decoded by GDCM.
TEST(Jpeg2000Rendering, EqualsTheRenderOfTheDecodedObject)
{
    // This test has no fixture, so it registers the codecs itself.
    registerCodecs();
    for (const char *name : { "MR_small_jp2klossless.dcm", "693_J2KI.dcm" }) {
        SCOPED_TRACE(name);
        // New directories in each round, so the raw.dcm of the first file cannot be mistaken for
        // that of the second.
        QTemporaryDir work;
        QTemporaryDir device;
        const QString raw = convertedFile(QStringLiteral("gdcmconv"), { QStringLiteral("--raw") },
                                          sampleFile(QString::fromLatin1(name)), work.filePath(QStringLiteral("raw.dcm")));
        auto compressed = storedObject(device, sampleFile(QString::fromLatin1(name)));
        auto decoded = storedObject(device, raw);
        // No window is given, so each object has to find its own; a difference in that choice
        // would show up in the pixels too.
        const QImage a = renderedFrame(*compressed, 0, WindowLevel());
        const QImage b = renderedFrame(*decoded, 0, WindowLevel());
        ASSERT_FALSE(a.isNull());
        // No tolerance here: both pictures went through the same renderer, so any difference comes
        // from decoding or from the description.
        EXPECT_EQ(largestChannelDifference(a, b), 0);
    }
}

// An enhanced object's description comes from its functional groups: it
// renders as the classic object with the same values at the top level.
TEST(EnhancedRendering, EveryFrameEqualsTheClassicObject)
{
    registerCodecs();
    QTemporaryDir device;
    auto enhanced = storedObject(device, fixtureFile(QStringLiteral("enhanced_ct.dcm")));
    auto classic = storedObject(device, fixtureFile(QStringLiteral("classic_ct.dcm")));
    // Later frames are rendered from the same two objects, so moving from one frame to the next is
    // covered as well.
    for (int frame = 0; frame < 3; ++frame) {
        const QImage a = renderedFrame(*enhanced, frame, WindowLevel());
        const QImage b = renderedFrame(*classic, frame, WindowLevel());
        ASSERT_FALSE(a.isNull());
        EXPECT_EQ(largestChannelDifference(a, b), 0) << "frame " << frame;
    }
    // Two pictures could also agree because both objects lost the same value, so the enhanced
    // object is checked against fixed numbers too.
    EXPECT_FLOAT_EQ(enhanced->imageInfo.windowCenter, 40);
    EXPECT_FLOAT_EQ(enhanced->imageInfo.windowWidth, 400);
    EXPECT_FLOAT_EQ(enhanced->imageInfo.rescaleIntercept, -1024);
    EXPECT_DOUBLE_EQ(enhanced->imageInfo.pixelSpacing[0], 0.5); // across
    EXPECT_DOUBLE_EQ(enhanced->imageInfo.pixelSpacing[1], 0.7); // down
    EXPECT_TRUE(enhanced->imageInfo.hasPosition);
}

} // namespace
