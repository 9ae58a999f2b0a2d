// Fixed-point numbers, lookup tables, statuses and the picture pipeline.

#include "dicom/objects/FixedPoint.h"
#include "dicom/objects/ImageLoading.h"
#include "dicom/objects/ImageRendering.h"
#include "dicom/objects/Palette.h"
#include "tests/rendering/RenderingTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace RenderingTest;

namespace {

// Works upwards through rendering: fixed-point numbers and their special values, lookup tables
// from pixel value to colour, loading into an object, and finally encoded pictures with their
// statuses. The first two parts need no files. The rest share the PictureTest fixture, which
// registers the codecs, stores files as objects and wraps makeRenderedImage() in render() and
// picture(). Rendering loads an object and leaves it loaded, so tests that check how loading fails
// take a new object for each call.
TEST(FixedPointTest, ConstructionSettingAndReading)
{
    // The second argument is the number of decimals and the first the number already scaled by it.
    // With three decimals 0.0005 becomes 0.5 thousandths and is stored as 0.
    FixedPoint small(0, 3);
    small.setValue(0.0005);
    EXPECT_EQ(small.value, 0); // cut toward zero
    EXPECT_EQ(small.toDouble(), 0);

    FixedPoint window(0, 3);
    window.setValue(40.75);
    EXPECT_EQ(window.value, 40750);
    EXPECT_DOUBLE_EQ(window.toDouble(), 40.75);

    // Zero and 19 decimals are both refused; the result is marked as not a number instead of being
    // stored with some other scale.
    EXPECT_EQ(FixedPoint(5, 0).value, FixedPoint::NotANumber);
    EXPECT_EQ(FixedPoint(5, 19).value, FixedPoint::NotANumber);
    // The constructor takes the scaled value, and 10^15 at three decimals already counts as
    // infinite, in both directions.
    EXPECT_EQ(FixedPoint(1000000000000000LL, 3).value, FixedPoint::PlusInfinity);
    EXPECT_EQ(FixedPoint(-1000000000000000LL, 3).value, FixedPoint::MinusInfinity);
    FixedPoint huge(0, 3);
    // Far beyond what 64 bits can hold: such a value has to become infinite, not wrap round.
    huge.setValue(1e300);
    EXPECT_TRUE(std::isinf(huge.toDouble()));
    huge.setValue(std::nan(""));
    EXPECT_TRUE(std::isnan(huge.toDouble()));
}

TEST(FixedPointTest, Subtraction)
{
    // Gives both operands three decimals, which subtraction requires.
    auto number = [](double x) {
        FixedPoint f(0, 3);
        f.setValue(x);
        return f;
    };
    const FixedPoint plus = number(INFINITY);
    const FixedPoint minus = number(-INFINITY);
    EXPECT_DOUBLE_EQ((number(2.5) - number(0.75)).toDouble(), 1.75);
    // Infinity minus itself has no value. It gets a marker of its own, apart from NotANumber,
    // though both read as NaN when turned into a double.
    EXPECT_EQ((plus - plus).value, FixedPoint::Indeterminate);
    EXPECT_TRUE(std::isnan((plus - plus).toDouble()));
    EXPECT_EQ((plus - number(1)).value, FixedPoint::PlusInfinity);
    EXPECT_EQ((number(1) - plus).value, FixedPoint::MinusInfinity);
    EXPECT_EQ((minus - minus).value, FixedPoint::Indeterminate);
    EXPECT_EQ((number(1) - minus).value, FixedPoint::PlusInfinity);
    // Three decimals against two: the operands are not brought to a common scale, the result is
    // simply not a number.
    EXPECT_EQ((number(1) - FixedPoint(1, 2)).value, FixedPoint::NotANumber);
}

TEST(LookupTableTest, GreyLevelOverTheWindow)
{
    // Centre 40 and width 80 cover the values 0 to 80.
    const LookupTable table = Palette::buildLookupTable(WindowLevel(40, 80), Palette::makeGreyLevel());
    // The table begins at value -32768, so value 0 is found at index 32768.
    auto entry = [&](int value) { return table[size_t(value + 32768)]; };
    EXPECT_EQ(entry(0), 0u); // lower edge: transparent black
    EXPECT_EQ(entry(-10), 0u);
    EXPECT_EQ(entry(80), 0xFFFFFFFFu);
    EXPECT_EQ(entry(30000), 0xFFFFFFFFu);
    // Half way up the window: half of 255 is 127.5, hence the tolerance of one.
    const QRgb middle = entry(40);
    EXPECT_NEAR(qAlpha(middle), 127, 1);
    EXPECT_EQ(qRed(middle), qAlpha(middle) * 255 / 255); // premultiplied white
    // Covers the values 0 to 80. Whole entries can be compared as numbers because alpha is the
    // highest byte and grows along with the colours.
    EXPECT_TRUE(std::is_sorted(table.begin() + 32768, table.begin() + 32768 + 81));

    const LookupTable sigmoid = Palette::buildLookupTable(WindowLevel(40, 80), Palette::makeGreySigmoid());
    // One value below the centre and one above it, since a curve that is merely darker or brighter
    // throughout would pass one of the two checks.
    EXPECT_LT(qRed(sigmoid[32768 + 10]), qRed(table[32768 + 10])); // S-shaped: darker low, brighter high
    EXPECT_GT(qRed(sigmoid[32768 + 70]), qRed(table[32768 + 70]));

    // A palette without colours gives a table of full size filled with zeros, not an empty one, so
    // looking up a value stays within bounds.
    EXPECT_EQ(Palette::buildLookupTable(WindowLevel(40, 80), Palette()), LookupTable(LookupTableSize, 0));
}

TEST(LookupTableTest, StoredValueMappingRescalesAndInverts)
{
    StoredValueMapping mapping;
    mapping.slope = 0.5;
    mapping.intercept = -100;
    // The table then starts at stored value 0 and is indexed by the stored value itself, without
    // the shift of 32768 used in the test above.
    mapping.firstStored = 0;
    const LookupTable table = Palette::buildLookupTable(WindowLevel(0, 100), Palette::makeGreyLevel(), mapping);
    EXPECT_EQ(table[100], 0u); // 100 × 0.5 − 100 = −50, the lower edge
    EXPECT_EQ(table[300], 0xFFFFFFFFu); // +50
    EXPECT_EQ(table[40000], 0xFFFFFFFFu); // unsigned 40000 stays above the window
    mapping.invert = true;
    const LookupTable inverted = Palette::buildLookupTable(WindowLevel(0, 100), Palette::makeGreyLevel(), mapping);
    // Inversion swaps the ends of the window but not the transparency: the upper end is opaque
    // black, not the transparent black that the lower end had before.
    EXPECT_EQ(inverted[100], 0xFFFFFFFFu);
    EXPECT_EQ(inverted[300], 0xFF000000u);
}

class PictureTest : public ::testing::Test
{
protected:
    void SetUp() override { registerCodecs(); }
    // The provider set by the memory check outlives its test. TearDown() also runs after a failed
    // assertion, so later tests are not told that memory is short.
    void TearDown() override { setFreeMemoryProvider(nullptr); }

    std::unique_ptr<DicomObject> object(const QString &path) { return storedObject(device, path); }

    // Takes the width before the height, while makeRenderedImage() wants the height first; the two
    // are swapped in the call. A null target is allowed, as one of the checks passes it.
    int render(DicomObject *target, QByteArray &bytes, int width = 0, int height = 0, const QString &format = "png",
               const std::optional<ImageRegion> &region = std::nullopt, WindowLevel window = WindowLevel(),
               int frame = 0)
    {
        return makeRenderedImage(target, frame, bytes, height, width, 0, window, Palette::makeGreyLevel(), format,
                                 90, region);
    }

    QImage picture(DicomObject *target, WindowLevel window = WindowLevel())
    {
        QByteArray bytes;
        // Needed for the comparisons: two failed renders would both give a null image and so count
        // as equal.
        EXPECT_EQ(render(target, bytes, 0, 0, "png", std::nullopt, window), RenderStatus::Ok);
        return QImage::fromData(bytes, "PNG");
    }

    QTemporaryDir device;
};

// The edge cases of loading and rendering as one table. Rows marked "mended"
// hold the sound behaviour where the plain reading of the design was wrong.
struct EdgeCase
{
    const char *what;
    QString file;
    QStringList modifications; // dcmodify -i arguments applied to a copy
    // Gets the object before it is loaded, since some rows expect loading to be refused.
    std::function<void(DicomObject &object)> check;
};

TEST_F(PictureTest, EdgeCaseTable)
{
    QTemporaryDir work;
    auto loads = [](DicomObject &object) {
        EXPECT_TRUE(loadObject(object, false));
    };
    // Builds a check for one kind of refusal. The expected error is captured by value because the
    // inner function runs long after this one has returned.
    auto refusedAs = [](ImageLoadError expected) {
        return [expected](DicomObject &object) {
            ImageLoadError error = ImageLoadError::None;
            EXPECT_FALSE(loadObject(object, false, &error));
            EXPECT_EQ(error, expected);
            // A refused object must not look like a loaded one, with its description marked as
            // read and frames present.
            EXPECT_FALSE(object.imageInfoLoaded && !object.frames.isEmpty());
        };
    };
    // The distinct byte values of a frame, which shows at once whether anything but the expected
    // ones occurs.
    auto samples = [](const QByteArray &frame) {
        return QSet<char>(frame.cbegin(), frame.cend());
    };
    // Each row gives a file, changes to make to a copy of it, and the check to run. A doubled
    // backslash is the single one that separates the values of a DICOM attribute, so "40.7\\400"
    // holds two window centres.
    const EdgeCase rows[] = {
        { "first window of several; decimals kept (mended: 40.7 was 40)", sampleFile("CT_small.dcm"),
          { "(0028,1050)=40.7\\400", "(0028,1051)=80\\1500" },
          [&](DicomObject &o) {
              loads(o);
              EXPECT_FLOAT_EQ(o.imageInfo.windowCenter, 40.7f);
              EXPECT_FLOAT_EQ(o.imageInfo.windowWidth, 80);
          } },
        { "object window of width 0 is not used (mended)", sampleFile("CT_small.dcm"),
          { "(0028,1050)=40", "(0028,1051)=0" },
          [&](DicomObject &o) {
              loads(o);
              // The width of 0 is passed over and a window is worked out from the pixels instead.
              EXPECT_GE(o.imageInfo.windowWidth, 50);
          } },
        { "CR with imager pixel spacing only: spacing (0, 0); no thickness: 1",
          sampleFile("dicomdirtests/77654033/CR1/6154"), {},
          [&](DicomObject &o) {
              loads(o);
              EXPECT_EQ(o.imageInfo.pixelSpacing, (std::array<double, 2> { 0, 0 }));
              EXPECT_FLOAT_EQ(o.imageInfo.sliceThickness, 1);
          } },
        { "no window: the one that draws the pixel range from black to white (mended: was centre = intercept, "
          "width 1; then centre (low + high) / 2, which showed a 1-bit frame's 0 as mid grey)",
          sampleFile("CT_small.dcm"), {},
          [&](DicomObject &o) {
              loads(o);
              // The subtracted 1024 is this file's rescale intercept, as the window is given in
              // rescaled values.
              const double low = o.imageInfo.smallestPixelValue - 1024.0;
              // The largest value is kept as an unsigned number; the cast brings back a negative
              // one when the pixels are signed.
              const double high = std::int32_t(o.imageInfo.largestPixelValue) - 1024.0;
              // One is added because the pixel range includes both of its ends: values from 0 to 1
              // give centre 1 and width 2.
              EXPECT_FLOAT_EQ(o.imageInfo.windowCenter, float((low + high + 1) / 2));
              EXPECT_FLOAT_EQ(o.imageInfo.windowWidth, float(high - low + 1));
          } },
        { "CT intercept −1024: stored values kept, the table applies the rescale (mended)",
          sampleFile("CT_small.dcm"), {},
          [&](DicomObject &o) {
              loads(o);
              EXPECT_EQ(o.pixelData.size(), 128 * 128 * 2);
              EXPECT_FLOAT_EQ(o.imageInfo.rescaleIntercept, -1024);
              EXPECT_EQ(o.imageInfo.pixelRepresentation, 1);
          } },
        { "unsigned 16-bit above 32767 read as unsigned (mended: 40000 was −25536)", fixtureFile("unsigned_high.dcm"),
          {},
          [&](DicomObject &o) {
              loads(o);
              // The last of the 64 × 64 pixels, read straight from the loaded bytes.
              EXPECT_EQ(reinterpret_cast<const quint16 *>(o.pixelData.constData())[64 * 64 - 1], 65535);
              EXPECT_EQ(o.imageInfo.largestPixelValue, 65535u);
          } },
        { "32-bit RT Dose: every frame as 32-bit values (mended: was refused)", sampleFile("rtdose.dcm"), {},
          [&](DicomObject &o) {
              // Asks for every frame here: 15 are listed, while pixelData holds a single one, 100
              // pixels of four bytes.
              EXPECT_TRUE(loadObject(o, true));
              EXPECT_EQ(o.frames.size(), 15);
              EXPECT_EQ(o.pixelData.size(), 10 * 10 * 4);
              EXPECT_GT(o.imageInfo.largestPixelValue, 1000000u);
          } },
        { "1-bit segmentation: a byte per pixel, 0 or 1 (mended: was refused)", sampleFile("liver_1frame.dcm"), {},
          [&](DicomObject &o) {
              loads(o);
              // Unpacked from eight pixels per byte: 262144 bytes instead of 32768.
              EXPECT_EQ(o.pixelData.size(), 512 * 512);
              EXPECT_EQ(samples(o.pixelData), (QSet<char> { 0, 1 }));
          } },
        { "16-bit colour: its highest 8 bits as RGB (mended: was refused)", sampleFile("SC_rgb_rle_16bit.dcm"), {},
          [&](DicomObject &o) {
              loads(o);
              // Three bytes per pixel, where the 16-bit samples take six.
              EXPECT_EQ(o.pixelData.size(), o.rows * o.columns * 3);
          } },
        { "no Modality: the series' stands in (mended: was refused)", sampleFile("SC_jpeg_no_color_transform.dcm"),
          {}, loads },
        { "syntax outside the list not loaded (cannot be drawn)", fixtureFile("video.dcm"), {},
          refusedAs(ImageLoadError::NotDrawable) },
        { "Float Pixel Data (cannot be drawn)", fixtureFile("float_pixels.dcm"), {},
          refusedAs(ImageLoadError::NotDrawable) },
        { "no pixel data (no image)", fixtureFile("no_pixels.dcm"), {}, refusedAs(ImageLoadError::NoImage) },
        { "RGB 8-bit loads unchanged", sampleFile("SC_rgb_small_odd.dcm"), {},
          [&](DicomObject &o) {
              loads(o);
              // Reads the pixels a second time with DCMTK alone, independently of the loader. The
              // pointer points into this dataset, so the file object has to stay alive until the
              // comparison.
              DcmFileFormat file;
              ASSERT_TRUE(file.loadFile(o.filePath().toLocal8Bit().constData()).good());
              const Uint8 *raw = nullptr;
              ASSERT_TRUE(file.getDataset()->findAndGetUint8Array(DCM_PixelData, raw).good());
              // Nine pixels of three bytes. The length is given explicitly because DICOM pads an
              // odd-sized value to an even one, and that extra byte is not part of the picture.
              EXPECT_EQ(o.pixelData, QByteArray(reinterpret_cast<const char *>(raw), 27));
          } },
    };
    int copy = 0;
    for (const EdgeCase &row : rows) {
        SCOPED_TRACE(row.what);
        QString path = row.file;
        // Changes go to a numbered copy so that the shared sample stays as it is; rows without
        // changes use the sample directly.
        if (!row.modifications.isEmpty()) {
            path = work.filePath(QStringLiteral("copy%1.dcm").arg(copy++));
            ASSERT_TRUE(QFile::copy(row.file, path));
            // -i also overwrites an attribute that is already there, and -nb keeps dcmodify from
            // leaving a backup file.
            for (const QString &modification : row.modifications)
                ASSERT_EQ(TestSupport::runTool("dcmodify", { "-nb", "-i", modification, path }).exitCode, 0);
        }
        // Made after the changes, so the stored object contains them.
        auto target = object(path);
        row.check(*target);
    }
}

TEST_F(PictureTest, WindowsKeepTheirDecimalsAndIgnoreEmptyWidths)
{
    DcmItem item;
    // Two windows are given, and the first centre has to be paired with the first width.
    item.putAndInsertString(DCM_WindowCenter, "40.7\\400");
    item.putAndInsertString(DCM_WindowWidth, "0.8\\1500");
    float center = 0;
    float width = 0;
    ASSERT_TRUE(readWindowFromDataset(item, center, width));
    EXPECT_FLOAT_EQ(center, 40.7f);
    // Cut to a whole number, this width would be 0 and the window would count as missing.
    EXPECT_FLOAT_EQ(width, 0.8f);
    // A zero width and a missing attribute both report that there is no window, which leaves the
    // choice to the caller.
    item.putAndInsertString(DCM_WindowWidth, "0");
    EXPECT_FALSE(readWindowFromDataset(item, center, width));
    DcmItem none;
    EXPECT_FALSE(readWindowFromDataset(none, center, width));
}

TEST_F(PictureTest, SpacingIsAcrossThenDown)
{
    QTemporaryDir work;
    const QString file = work.filePath("spacing.dcm");
    ASSERT_TRUE(QFile::copy(sampleFile("CT_small.dcm"), file));
    // DICOM gives the row spacing first, the object keeps the column spacing first. Two different
    // numbers are needed for a missing swap to show.
    ASSERT_EQ(TestSupport::runTool("dcmodify", { "-nb", "-m", "(0028,0030)=0.7\\0.3", file }).exitCode, 0);
    auto ct = object(file);
    ASSERT_TRUE(loadObject(*ct, false));
    EXPECT_DOUBLE_EQ(ct->imageInfo.pixelSpacing[0], 0.3); // column spacing, across
    EXPECT_DOUBLE_EQ(ct->imageInfo.pixelSpacing[1], 0.7); // row spacing, down
}

TEST_F(PictureTest, WindowChoice)
{
    auto mr = object(sampleFile("MR_small.dcm"));
    // A given width of 0 leaves the object's own window.
    EXPECT_EQ(picture(mr.get(), WindowLevel(40, 0)), picture(mr.get()));
    // Shows that a window does change this picture; without it, the equality above would prove
    // nothing.
    EXPECT_NE(picture(mr.get(), WindowLevel(300, 200)), picture(mr.get()));
    // Colour ignores window and palette.
    auto rgb = object(sampleFile("SC_rgb_rle.dcm"));
    // A window this narrow would turn a grey picture almost entirely black and white.
    EXPECT_EQ(picture(rgb.get(), WindowLevel(0, 1)), picture(rgb.get()));
}

TEST_F(PictureTest, SizesAndRegions)
{
    auto ct = object(sampleFile("CT_small.dcm"));
    QByteArray bytes;
    // Everything above the window: white where the image lies, black around it.
    ASSERT_EQ(render(ct.get(), bytes, 128, 64, "png", std::nullopt, WindowLevel(-5000, 10)), RenderStatus::Ok);
    // Converted to a format without transparency so that the pixels compare directly with qRgb().
    QImage image = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(128, 64));
    // The square image is fitted into 128 × 64 as 64 × 64 and centred, which leaves (128 - 64) / 2
    // = 32 black columns on each side. The image covers columns 32 to 95, and both borders are
    // checked from inside and outside.
    EXPECT_EQ(image.pixel(31, 32), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(32, 32), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(95, 32), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(96, 32), qRgb(0, 0, 0));

    // No size asked for: the picture keeps the object's own 128 × 128.
    ASSERT_EQ(render(ct.get(), bytes), RenderStatus::Ok);
    EXPECT_EQ(QImage::fromData(bytes, "PNG").size(), QSize(128, 128));

    QImage hundred(100, 100, QImage::Format_RGB32);
    cropToRegion(hundred, ImageRegion { 0, 0, 50, 50 });
    EXPECT_EQ(hundred.size(), QSize(51, 51)); // right and bottom inclusive
    // With both ends included this region would be 101 pixels wide, so it is held to the 100 that
    // exist.
    QImage whole(100, 100, QImage::Format_RGB32);
    cropToRegion(whole, ImageRegion { 0, 0, 100, 100 });
    EXPECT_EQ(whole.size(), QSize(100, 100));
}

TEST_F(PictureTest, StatusesTellTheCallersApart)
{
    QTemporaryDir work;
    auto ct = object(sampleFile("CT_small.dcm"));
    QByteArray bytes;
    struct Row
    {
        const char *what;
        int width, height;
        std::optional<ImageRegion> region;
        int frame;
        int status;
    };
    // Each refused row breaks a single rule, so a failure points to the missing check. The object
    // has one frame, which makes 1 the first invalid index, and 4096 is still accepted while 5000
    // is not.
    const Row rows[] = {
        { "width 5000", 5000, 100, std::nullopt, 0, RenderStatus::BadRequest },
        { "negative height", 100, -1, std::nullopt, 0, RenderStatus::BadRequest },
        { "reversed region", 0, 0, ImageRegion { 60, 0, 40, 100 }, 0, RenderStatus::BadRequest },
        { "region past 100", 0, 0, ImageRegion { 0, 0, 100, 101 }, 0, RenderStatus::BadRequest },
        { "frame equal to the frame count", 0, 0, std::nullopt, 1, RenderStatus::BadRequest },
        { "negative frame", 0, 0, std::nullopt, -1, RenderStatus::BadRequest },
        { "largest size", 4096, 4096, std::nullopt, 0, RenderStatus::Ok },
    };
    for (const Row &row : rows) {
        bytes.clear();
        EXPECT_EQ(render(ct.get(), bytes, row.width, row.height, "png", row.region, WindowLevel(), row.frame), row.status)
            << row.what;
    }
    // A missing object is reported as a bad request by both functions.
    EXPECT_EQ(render(nullptr, bytes), RenderStatus::BadRequest);
    EXPECT_EQ(makeThumbnailImage(nullptr, bytes, 0, 0, 0, WindowLevel(), Palette::makeGreyLevel(), "png", 90,
                                 std::nullopt),
              RenderStatus::BadRequest);

    // Nothing to draw: 404 for the routes; pixels that cannot be drawn: 406.
    const struct
    {
        QString path;
        int status;
    } undrawn[] = {
        { fixtureFile("no_pixels.dcm"), RenderStatus::NoImage },
        { fixtureFile("video.dcm"), RenderStatus::NotDrawable },
        { fixtureFile("float_pixels.dcm"), RenderStatus::NotDrawable },
    };
    for (const auto &row : undrawn) {
        SCOPED_TRACE(row.path.toStdString());
        auto target = object(row.path);
        bytes.clear();
        EXPECT_EQ(render(target.get(), bytes), row.status);
        EXPECT_TRUE(bytes.isEmpty());
        // The thumbnail gets an object that has not been through render(), so it must find the
        // reason by itself.
        auto fresh = object(row.path);
        EXPECT_EQ(makeThumbnailImage(fresh.get(), bytes, 0, 0, 0, WindowLevel(), Palette::makeGreyLevel(), "png", 90,
                                     std::nullopt),
                  row.status);
        // An object without pixels has no frames, while one whose pixels cannot be drawn still
        // counts as having one.
        EXPECT_EQ(renderableFrameCount(*fresh), row.status == RenderStatus::NoImage ? 0 : 1);
    }
    // Drawn now: 1-bit, 32-bit grey, 16-bit colour.
    for (const QString &path : { fixtureFile("one_bit.dcm"), sampleFile("rtdose.dcm"), sampleFile("SC_rgb_rle_16bit.dcm") }) {
        auto target = object(path);
        bytes.clear();
        EXPECT_EQ(render(target.get(), bytes), RenderStatus::Ok) << path.toStdString();
    }

    // An unreadable file: 500; pixel data that do not decode: 404 (no
    // picture to draw), thumbnail as well; no bytes either way.
    const QString garbage = work.filePath("garbage.dcm");
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Plain text instead of DICOM, closed before it is stored so that all of it has reached the
    // disk.
    file.write(QByteArray(4000, 'x'));
    file.close();
    const QString cut = fixtureFile("cut_j2k.dcm");
    // The casts give both pairs the same type, which the braced list requires.
    for (const auto &[path, status] : { std::pair { garbage, int(RenderStatus::Failed) },
                                        std::pair { cut, int(RenderStatus::Undecodable) } }) {
        auto target = object(path);
        bytes.clear();
        EXPECT_EQ(render(target.get(), bytes), status) << path.toStdString();
        EXPECT_TRUE(bytes.isEmpty());
        // Again an unused object, so the thumbnail's status does not rest on what the render left
        // behind.
        auto fresh = object(path);
        EXPECT_EQ(makeThumbnailImage(fresh.get(), bytes, 0, 0, 0, WindowLevel(), Palette::makeGreyLevel(), "png", 90,
                                     std::nullopt),
                  status)
            << path.toStdString();
        EXPECT_TRUE(bytes.isEmpty());
    }
    bytes.clear();
    // Here the object is sound and just the format is unknown, so the failure comes after drawing.
    // The buffer has to stay empty in that case too.
    EXPECT_EQ(render(ct.get(), bytes, 0, 0, "nonsense"), RenderStatus::Failed); // the encoder refuses
    EXPECT_TRUE(bytes.isEmpty());

    // Memory short: 413.
    setFreeMemoryProvider([] { return qint64(512) << 20; });
    // The renders above have already loaded ct, so a new object is taken that holds no pixels yet.
    // Half a gibibyte would be ample for 128 × 128 pixels, so the refusal does not depend on this
    // picture's own size.
    auto fresh = object(sampleFile("CT_small.dcm"));
    EXPECT_EQ(render(fresh.get(), bytes), RenderStatus::NotEnoughMemory);
    EXPECT_EQ(makeThumbnailImage(fresh.get(), bytes, 0, 0, 0, WindowLevel(), Palette::makeGreyLevel(), "png", 90,
                                 std::nullopt),
              RenderStatus::NotEnoughMemory);
}

TEST_F(PictureTest, EncodedPicturesOpenInPillowAtTheAskedSize)
{
    QTemporaryDir work;
    auto ct = object(sampleFile("CT_small.dcm"));
    auto rgb = object(sampleFile("SC_rgb_rle.dcm"));
    QStringList files;
    // The order of these loops fixes the order of the files: grey then colour, for JPEG, PNG and
    // GIF in turn. The script below picks files by their position.
    for (const char *format : { "jpeg", "png", "gif" }) {
        for (auto *target : { ct.get(), rgb.get() }) {
            QByteArray bytes;
            // Height 90 comes before width 150; Pillow prints the width first, hence "150 90"
            // further down.
            ASSERT_EQ(makeThumbnailImage(target, bytes, 90, 150, 0, WindowLevel(), Palette::makeGreyLevel(), format,
                                         80, std::nullopt),
                      RenderStatus::Ok);
            const QString path = work.filePath(QStringLiteral("%1_%2.%3").arg(target == ct.get() ? "grey" : "colour")
                                                   .arg(files.size()).arg(format));
            // Closed at the end of each round, so the bytes are on disk before Python opens the
            // file.
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(bytes);
            files << path;
        }
    }
    // With -c, sys.argv[1] is the first file, so 3 is the grey PNG and 5 the grey GIF. load()
    // makes Pillow decode the pixels, as open() reads little more than the header. The last line
    // compares two lossless formats: grey levels fit into a GIF's 256 colours, so nothing may be
    // lost.
    const QString script = QStringLiteral(
        "import sys\nfrom PIL import Image\n"
        "for path in sys.argv[1:]:\n"
        "    image = Image.open(path); image.load(); print(image.format, image.size[0], image.size[1])\n"
        "grey_png = Image.open(sys.argv[3]).convert('L'); grey_gif = Image.open(sys.argv[5]).convert('L')\n"
        "print('grey gif equals png', list(grey_png.getdata()) == list(grey_gif.getdata()))\n");
    const auto result = TestSupport::runTool("/usr/bin/python3", QStringList { "-c", script } + files);
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    // Three formats for each of two objects.
    EXPECT_EQ(result.output.count("150 90"), 6) << result.output.toStdString();
    // The script prints no paths and count() respects case, so the lower-case names in its last
    // line do not add to these numbers.
    EXPECT_EQ(result.output.count("JPEG"), 2);
    EXPECT_EQ(result.output.count("PNG"), 2);
    EXPECT_EQ(result.output.count("GIF"), 2);
    EXPECT_TRUE(result.output.contains("grey gif equals png True")) << result.output.toStdString();
}

} // namespace
