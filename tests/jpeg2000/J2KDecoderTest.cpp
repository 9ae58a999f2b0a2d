// The JPEG 2000 decoder: pydicom's JPEG 2000 samples against an independent
// decoder, JP2-wrapped streams, the fragment rules, colour layouts, and code
// streams that are corrupt, truncated or do not fit the data set.

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/FrameMap.h"
#include "dicom/objects/jpeg2000/DJ2KDecoder.h"
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "tests/jpeg2000/J2KTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <functional>

using namespace DicomTestImages;
using namespace J2KTest;

namespace {

// Registered while static objects are initialised, so it is in place before the tests start.
// GoogleTest takes ownership of the environment; the pointer is only kept so that the call has
// something to initialise.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new CodecEnvironment);

// ---- pydicom's JPEG 2000 samples -------------------------------------------------

class PydicomSample : public ::testing::TestWithParam<const char *>
{
};

// Decodes each sample twice, with the registered codec on the loaded data set and with GDCM on the
// file on disk, and compares every value. The second half saves the decoded object and reads it
// back, so that attributes and pixel data have to agree in a file as well as in memory.
TEST_P(PydicomSample, decodesLikeAnIndependentDecoder)
{
    QTemporaryDir folder;
    const QString path = samplePath(QString::fromLatin1(GetParam()));
    auto file = load(path);
    ASSERT_TRUE(file) << "pydicom's test files are missing (install python3-pydicom)";
    DcmDataset *dataset = file->getDataset();
    const E_TransferSyntax syntax = dataset->getOriginalXfer();
    // Guards the comparison: a sample stored in another syntax would pass without the JPEG 2000
    // decoder having run at all.
    ASSERT_TRUE(syntax == EXS_JPEG2000LosslessOnly || syntax == EXS_JPEG2000);
    Pixels ours;
    QString error;
    ASSERT_TRUE(decodePixels(dataset, ours, &error)) << error.toStdString();
    Pixels gdcm;
    // GDCM starts from the path and not from the data set, which was converted in memory just
    // above, so nothing our decoder did can reach its result.
    ASSERT_TRUE(decodeWithGdcm(path, folder.path(), gdcm, &error)) << error.toStdString();
    expectSamePixels(gdcm, ours);

    // The decoded object is a valid uncompressed file.
    const QString written = folder.filePath(QStringLiteral("decoded.dcm"));
    ASSERT_TRUE(save(*file, written, EXS_LittleEndianExplicit));
    auto reread = load(written);
    ASSERT_TRUE(reread);
    Pixels again;
    // Reads without decoding: readPixels only accepts uncompressed pixel data, so a file that
    // still held the code stream would fail here.
    ASSERT_TRUE(readPixels(reread->getDataset(), again, &error)) << error.toStdString();
    expectSamePixels(ours, again);
}

INSTANTIATE_TEST_SUITE_P(Samples, PydicomSample,
                         ::testing::Values("JPEG2000.dcm", "MR_small_jp2klossless.dcm", "693_J2KI.dcm",
                                           "GDCMJ2K_TextGBR.dcm", "J2K_pixelrep_mismatch.dcm", "SC_rgb_gdcm_KY.dcm"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, and names must be unique within the suite: "693_J2KI.dcm"
                             // becomes "693_J2KI_dcm". The cast is needed because isalnum is
                             // undefined for negative char values.
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(J2KDecoder, sampleWithBrokenImageSizeIsRefusedLikeByAnIndependentDecoder)
{
    // Its SIZ marker holds an item delimiter's bytes: a width of billions of pixels.
    QTemporaryDir folder;
    const QString path = samplePath(QStringLiteral("JPEG2000-embedded-sequence-delimiter.dcm"));
    auto file = load(path);
    ASSERT_TRUE(file);
    // The exact condition matters here: the damaged size has to be reported as corrupted data, and
    // not surface as some other error such as a failed allocation. For GDCM below any failure will
    // do.
    EXPECT_EQ(file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr), EC_CorruptedData);
    Pixels gdcm;
    EXPECT_FALSE(decodeWithGdcm(path, folder.path(), gdcm));
}

// Needs no second decoder: the expected values come from the sample's uncompressed twin. Both go
// through decodePixels, so both are read from the same Explicit VR Little Endian form.
TEST(J2KDecoder, losslessSampleEqualsItsUncompressedOriginal)
{
    auto compressed = load(samplePath(QStringLiteral("MR_small_jp2klossless.dcm")));
    auto original = load(samplePath(QStringLiteral("MR_small.dcm")));
    ASSERT_TRUE(compressed && original);
    Pixels a, b;
    ASSERT_TRUE(decodePixels(compressed->getDataset(), a));
    ASSERT_TRUE(decodePixels(original->getDataset(), b));
    expectSamePixels(b, a);
}

// The decoder undoes the colour transform while decoding, so the data set must stop saying
// YBR_RCT. If the old value stayed, a reader would convert values that are RGB already a second
// time.
TEST(J2KDecoder, reversibleColourTransformIsDeliveredAsRgb)
{
    auto file = load(samplePath(QStringLiteral("GDCMJ2K_TextGBR.dcm")));
    ASSERT_TRUE(file);
    DcmDataset *dataset = file->getDataset();
    // Makes sure that the sample really starts out as YBR_RCT; otherwise the RGB check below could
    // hold without any change having been made.
    ASSERT_EQ(stringValue(dataset, DCM_PhotometricInterpretation), QStringLiteral("YBR_RCT"));
    ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(stringValue(dataset, DCM_PhotometricInterpretation), QStringLiteral("RGB"));
    EXPECT_EQ(stringValue(dataset, DCM_PlanarConfiguration), QStringLiteral("0"));
}

// ---- JP2 and frames ------------------------------------------------------------------

TEST(J2KDecoder, acceptsJp2WrappedAndRawCodeStreams)
{
    // The same image is decoded with and without the JP2 wrapping, and both must give the same
    // values; nothing but the flag differs between the two rounds.
    for (bool jp2 : { false, true }) {
        SCOPED_TRACE(jp2 ? "JP2" : "J2K");
        StreamSpec stream;
        stream.width = 40;
        stream.height = 30;
        stream.precision = 12;
        stream.jp2 = jp2;
        const std::vector<Uint8> bytes = makeCodeStream(stream);
        ASSERT_FALSE(bytes.empty());

        // Rows is the stream's height and Columns its width. The two must match, because a stream
        // whose size differs from the data set is refused (see the size cases among the hostile
        // streams).
        auto file = makeImage([] {
            ImageSpec s;
            s.rows = 30;
            s.columns = 40;
            s.bitsStored = 12;
            return s;
        }());
        DcmDataset *dataset = file->getDataset();
        setFragments(dataset, { bytes });
        Pixels pixels;
        QString error;
        ASSERT_TRUE(decodePixels(dataset, pixels, &error)) << error.toStdString();
        // The expected ramp wraps at 2048, within the 12 bits of the stream: sample 55 is 2035,
        // and sample 56 is 2072 - 2048 = 24. A shifted or transposed image therefore shows up at
        // once.
        for (size_t i = 0; i < pixels.values.size(); ++i)
            ASSERT_EQ(pixels.values[i], int32_t((i * 37) % 2048)) << i;
    }
}

// A multi-frame object encoded with the given fragment size and offset table.
std::unique_ptr<DcmFileFormat> encodedFrames(int fragmentKBytes, bool offsetTable, const QTemporaryDir &folder,
                                             Pixels &original)
{
    // Works in three steps: register an encoder with the wanted fragment settings, encode, then
    // put the default codecs back so that the settings do not leak into the decoding half of the
    // test. The folder must outlive the returned file, whose pixel data may still be read from
    // disk later. The result is null when loading fails, which the caller checks.
    DJ2KCodecParameter parameter = serverParameter();
    parameter.fragmentSize = fragmentKBytes;
    parameter.createOffsetTable = offsetTable;
    registerCodecs(parameter);
    ImageSpec s;
    s.rows = 96;
    s.columns = 80;
    s.frames = 4;
    s.bitsStored = 16;
    auto file = makeImage(s);
    // Taken before encoding, so the expected values have not passed through the codec.
    readPixels(file->getDataset(), original);
    EXPECT_TRUE(encode(file->getDataset(), EXS_JPEG2000LosslessOnly).good());
    registerCodecs();
    // Reload, so that only the compressed representation exists.
    const QString path = folder.filePath(QStringLiteral("frames.dcm"));
    EXPECT_TRUE(save(*file, path, EXS_JPEG2000LosslessOnly));
    return load(path);
}

// One way of cutting frames into fragments, and whether the decoder may use the offset table. The
// first two settings shape the encoded file; the last one only affects decoding.
struct FragmentCase
{
    // Serves as the test's name too, so it is limited to letters, digits and underscores.
    const char *rule;
    // Largest fragment in KB; 0 leaves each frame in a single fragment.
    int fragmentKBytes;
    bool offsetTable;
    bool ignoreOffsetTable;
};

// Found by GoogleTest through the parameter's type. Without it a failure would print the raw bytes
// of the struct.
void PrintTo(const FragmentCase &c, std::ostream *out)
{
    *out << c.rule;
}

class FragmentRules : public ::testing::TestWithParam<FragmentCase>
{
protected:
    // Codec registration is global to the process. TearDown also runs after a failed ASSERT, so
    // the settings of one case cannot reach the next test.
    void TearDown() override { registerCodecs(); }
};

// Reads the frames one at a time and then all at once. Both routes have to find the same fragments
// for each frame, whichever rule applies to the case.
TEST_P(FragmentRules, everyFrameIsFoundWholeAndSingly)
{
    const FragmentCase &c = GetParam();
    Pixels original;
    // Declared before the file, so it is destroyed after it; the other order would remove the file
    // on disk while the object may still need it.
    QTemporaryDir folder; // large values are read from the file when used
    auto file = encodedFrames(c.fragmentKBytes, c.offsetTable, folder, original);
    ASSERT_TRUE(file);
    DJ2KCodecParameter decoding = serverParameter();
    decoding.ignoreOffsetTable = c.ignoreOffsetTable;
    registerCodecs(serverParameter(), decoding);
    DcmDataset *dataset = file->getDataset();
    if (c.fragmentKBytes > 0) {
        // Four frames in more than four fragments means that at least one frame is split. Without
        // that, counting the items would be enough and the rule under test would not be used.
        ASSERT_GT(fragments(dataset).size(), 4u);
    }

    // Frame by frame, as image loading asks for them.
    DcmElement *element = nullptr;
    ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
    auto *pixelData = static_cast<DcmPixelData *>(element);
    const size_t frameBytes = 96 * 80 * 2;
    // Holds exactly one frame, 96 x 80 x 2 = 15360 bytes.
    std::vector<Uint8> frame(frameBytes);
    Uint32 startFragment = 0;
    for (Uint32 number = 0; number < 4; ++number) {
        OFString colourModel;
        // Item 0 of the pixel sequence is the offset table, so frame 0 begins at item 1. The call
        // takes startFragment by reference and moves it on to the next frame's first item, which
        // is why it is carried over when there is no table to use; 0 asks the decoder to find the
        // start itself.
        if (c.ignoreOffsetTable || !c.offsetTable)
            startFragment = number == 0 ? 1 : startFragment; // continue where the last frame ended
        else
            startFragment = 0; // let the offset table find it
        const OFCondition status = pixelData->getUncompressedFrame(dataset, number, startFragment, frame.data(),
                                                                   Uint32(frame.size()), colourModel);
        ASSERT_TRUE(status.good()) << "frame " << number << ": " << status.text();
        EXPECT_EQ(colourModel, "MONOCHROME2");
        for (size_t i = 0; i < 96 * 80; ++i) {
            // Copied with memcpy because the byte buffer promises no alignment for 16-bit reads.
            // The index on the other side counts over all frames: pixel 5 of frame 2 is value 2 x
            // 7680 + 5 = 15365.
            Uint16 value;
            std::memcpy(&value, &frame[i * 2], 2);
            ASSERT_EQ(int32_t(value), original.values[number * 96 * 80 + i]) << "frame " << number << " pixel " << i;
        }
    }

    // The frame calls above only filled a separate buffer, so the data set is still compressed
    // here and this decodes all the frames again in one go.
    Pixels whole;
    ASSERT_TRUE(decodePixels(dataset, whole));
    expectSamePixels(original, whole);
}

// With 2 KB fragments a frame is split, and the three such cases differ only in how its start is
// found. The last one writes a table and then tells the decoder to ignore it, so the scan has to
// succeed although a table is there.
INSTANTIATE_TEST_SUITE_P(Rules, FragmentRules,
                         ::testing::Values(FragmentCase { "one_fragment_per_frame", 0, true, false },
                                           FragmentCase { "offset_table", 2, true, false },
                                           FragmentCase { "code_stream_scan_without_table", 2, false, false },
                                           FragmentCase { "code_stream_scan_ignoring_table", 2, true, true }),
                         [](const ::testing::TestParamInfo<FragmentCase> &info) {
                             return std::string(info.param.rule);
                         });

// The items that hold each frame (FrameMap) for JPEG 2000 code streams,
// rule by rule: a code stream's start begins a frame unless it lies inside
// the code stream before it (in a tile-part, by its Psot).
struct ItemRuleCase
{
    const char *name;
    // Builds the items from one complete code stream. The items are only sorted into frames, not
    // decoded, so filler and altered bytes do no harm.
    std::function<std::vector<std::vector<Uint8>>(const std::vector<Uint8> &start)> items;
    Sint32 frames;
    // Byte offsets to write into the table, worked out from the items because their lengths are
    // not known until the stream has been made.
    std::function<std::vector<Uint32>(const std::vector<std::vector<Uint8>> &items)> offsets; // none: an empty table
    // Items count from 1 here, as item 0 is the offset table: { 3, 2 } means items 3 and 4. An
    // empty list means that no frame may be found.
    std::vector<std::pair<Uint32, Uint32>> expected; // per frame found: first item, item count
    // The rule that has to decide the case; checking it catches a right answer reached by the
    // wrong route.
    FrameMap::Rule rule;
};

// Filler that continues a frame: its bytes hold no code stream start.
const std::vector<Uint8> tail(100, 0x11);

// Where each item begins as an offset table counts (headers of 8 bytes),
// for frames beginning at the given items (from 0).
std::vector<Uint32> itemOffsets(const std::vector<std::vector<Uint8>> &items, const std::vector<size_t> &firsts,
                                Uint32 headerLength = 8)
{
    // For items of 200, 100 and 200 bytes and frames beginning at items 0 and 2, the positions are
    // 0, 208 and 316, and the result is { 0, 316 }. With a header length of 0 it is { 0, 300 },
    // which points to no item's beginning, so a map that checks the table has to turn to the code
    // streams instead.
    std::vector<Uint32> offsets;
    Uint32 position = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        if (std::find(firsts.begin(), firsts.end(), k) != firsts.end())
            offsets.push_back(position);
        position += headerLength + Uint32(items[k].size());
    }
    return offsets;
}

// The code stream cut in two inside its tile-part, the second piece
// beginning with a code stream's first four bytes (a frame's data that
// happen to read so): still one frame.
std::vector<std::vector<Uint8>> cutInsideTilePart(const std::vector<Uint8> &start)
{
    // Twenty bytes before the end lies in the coded data of the last tile-part, so only the length
    // in that tile-part's header can show that the second piece is no new frame.
    const size_t cut = start.size() - 20;
    std::vector<Uint8> first(start.begin(), start.begin() + long(cut));
    std::vector<Uint8> second(start.begin() + long(cut), start.end());
    second[0] = 0xFF;
    second[1] = 0x4F;
    second[2] = 0xFF;
    second[3] = 0x51;
    return { first, second };
}

// The cases show the order in which the rules apply. One frame takes all items, and as many items
// as frames means one each; neither looks at the bytes. Otherwise a table that fits decides, and
// failing that the code stream starts. In the five-item cases the starts are at items 1, 3 and 5,
// giving { 1, 2 }, { 3, 2 } and { 5, 1 }. Fewer starts than frames still yields the frames found,
// whereas more starts than frames yields none.
const ItemRuleCase kItemRules[] = {
    { "single_frame_takes_every_item", [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, s, tail, s }; },
      1, nullptr, { { 1, 5 } }, FrameMap::Rule::ItemCount },
    { "one_item_per_frame", [](const auto &s) { return std::vector<std::vector<Uint8>> { s, s, s }; }, 3, nullptr,
      { { 1, 1 }, { 2, 1 }, { 3, 1 } }, FrameMap::Rule::ItemCount },
    { "code_stream_starts", [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, s, tail, s }; }, 3,
      nullptr, { { 1, 2 }, { 3, 2 }, { 5, 1 } }, FrameMap::Rule::StreamStarts },
    { "fewer_frames_than_named", [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, s, tail, s }; },
      4, nullptr, { { 1, 2 }, { 3, 2 }, { 5, 1 } }, FrameMap::Rule::StreamStarts },
    { "basic_offset_table", [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, s, tail, s }; }, 3,
      [](const auto &items) { return itemOffsets(items, { 0, 2, 4 }); }, { { 1, 2 }, { 3, 2 }, { 5, 1 } },
      FrameMap::Rule::BasicOffsetTable },
    { "offset_table_without_item_headers",
      [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, s, tail, s }; }, 3,
      [](const auto &items) { return itemOffsets(items, { 0, 2, 4 }, 0); }, { { 1, 2 }, { 3, 2 }, { 5, 1 } },
      FrameMap::Rule::StreamStarts },
    { "start_inside_a_tile_part",
      [](const auto &s) {
          // The two pieces and one whole stream make three items for two frames, so the count
          // cannot decide. A scan that only looked for the starting bytes would see three frames.
          auto items = cutInsideTilePart(s);
          items.push_back(s);
          return items;
      },
      2, nullptr, { { 1, 2 }, { 3, 1 } }, FrameMap::Rule::StreamStarts },
    { "items_after_the_last_start_are_its_frames",
      [](const auto &s) { return std::vector<std::vector<Uint8>> { s, tail, tail, tail }; }, 2, nullptr, { { 1, 4 } },
      FrameMap::Rule::StreamStarts },
    { "more_code_streams_than_frames",
      [](const auto &s) { return std::vector<std::vector<Uint8>> { s, s, tail, s }; }, 2, nullptr, {},
      FrameMap::Rule::None },
    { "first_item_begins_no_code_stream",
      [](const auto &s) { return std::vector<std::vector<Uint8>> { tail, s, tail, s }; }, 2, nullptr, {},
      FrameMap::Rule::None },
};

// Runs the table against FrameMap directly, without the decoder. Each case gets a fresh data set,
// since fragments, frame count and offset table are all changed in place.
TEST(J2KDecoder, frameItemRules)
{
    const std::vector<Uint8> start = makeCodeStream(StreamSpec());
    ASSERT_FALSE(start.empty());
    for (const ItemRuleCase &c : kItemRules) {
        SCOPED_TRACE(c.name);
        auto file = makeImage(ImageSpec());
        DcmDataset *dataset = file->getDataset();
        const std::vector<std::vector<Uint8>> items = c.items(start);
        setFragments(dataset, items);
        dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(c.frames).c_str());
        DcmElement *element = nullptr;
        dataset->findAndGetElement(DCM_PixelData, element);
        DcmPixelSequence *sequence = nullptr;
        // The sequence still belongs to the pixel data element. The syntax asked for must be the
        // one under which the fragments were stored.
        static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly, nullptr,
                                                                            sequence);
        ASSERT_TRUE(sequence);
        // An empty std::function tests false, and the table is then left as setFragments made it.
        if (c.offsets) {
            DcmPixelItem *table = nullptr;
            sequence->getItem(table, 0);
            const std::vector<Uint32> offsets = c.offsets(items);
            // The length is in bytes, four for each offset: three frames give 12.
            table->putUint8Array(reinterpret_cast<const Uint8 *>(offsets.data()), Uint32(offsets.size() * 4));
        }
        const FrameMap map(*dataset, *sequence, StreamStarts::Codec::Jpeg2000);
        EXPECT_EQ(map.rule(), c.rule) << map.problem();
        // Must stop the test on a mismatch, because the loop below uses the frame number as an
        // index into the expected list.
        ASSERT_EQ(map.framesFound(), c.expected.size()) << map.problem();
        for (Uint32 frame = 0; frame < map.framesFound(); ++frame) {
            Uint32 first = 0, count = 0;
            ASSERT_TRUE(map.itemsOf(frame, first, count));
            EXPECT_EQ(std::make_pair(first, count), c.expected[frame]) << "frame " << frame;
        }
        // One past the last frame found must be refused, even where the data set names more
        // frames, as in the case with four named and three found.
        Uint32 first = 0, count = 0;
        EXPECT_FALSE(map.itemsOf(map.framesFound(), first, count)) << "a frame past those found";
        if (c.expected.empty()) {
            // When no frame is found the map has to say why, since that text is all a caller can
            // report.
            EXPECT_FALSE(map.problem().empty());
        }
    }
}

// ---- colour layouts --------------------------------------------------------------------

struct LayoutCase
{
    const char *name;
    const char *sopClass;
    const char *photometric;
    int storedPlanar; // -1: attribute absent, 2: out of range
    // One of the planar configuration settings of DJ2KCodecParameter, applied to the decoder only.
    int setting;
    // The expected result: true for Planar Configuration 1, false for 0.
    bool colourByPlane;
};

void PrintTo(const LayoutCase &c, std::ostream *out)
{
    *out << c.name;
}

class ColourLayout : public ::testing::TestWithParam<LayoutCase>
{
protected:
    // Puts the default decoder back, because each case registers one with its own planar setting.
    void TearDown() override { registerCodecs(); }
};

// Encodes a colour image once and moves its code stream into a second data set whose Planar
// Configuration is altered, so the attribute can be missing or invalid without disturbing the
// encoder. The decoded attribute and the sample order are then checked together.
TEST_P(ColourLayout, followsPlanarConfigurationSetting)
{
    const LayoutCase &c = GetParam();
    ImageSpec s;
    s.rows = 16;
    s.columns = 24;
    s.samplesPerPixel = 3;
    s.bitsAllocated = 8;
    s.bitsStored = 8;
    s.photometric = QString::fromLatin1(c.photometric);
    s.sopClassUid = QString::fromLatin1(c.sopClass);
    auto file = makeImage(s);
    DcmDataset *dataset = file->getDataset();
    Pixels original;
    ASSERT_TRUE(readPixels(dataset, original));
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    const auto streams = fragments(dataset);

    // A new object, because the first one may still hold its uncompressed pixels next to the code
    // stream, and then nothing would have to be decoded.
    auto compressed = makeImage(s);
    DcmDataset *target = compressed->getDataset();
    if (c.storedPlanar < 0)
        target->findAndDeleteElement(DCM_PlanarConfiguration);
    else
        target->putAndInsertUint16(DCM_PlanarConfiguration, Uint16(c.storedPlanar));
    setFragments(target, streams);
    DJ2KCodecParameter decoding = serverParameter();
    decoding.planarConfiguration = c.setting;
    // The first argument sets up the encoder and the second the decoder, so the planar setting
    // under test changes decoding alone.
    registerCodecs(serverParameter(), decoding);
    ASSERT_TRUE(target->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(stringValue(target, DCM_PlanarConfiguration),
              c.colourByPlane ? QStringLiteral("1") : QStringLiteral("0"));
    Pixels decoded;
    // This ties the attribute to the data: if the decoder wrote 1 but stored the samples by pixel,
    // the attribute check above would pass and the values would come out mixed up here.
    ASSERT_TRUE(readPixels(target, decoded)); // reads by the attribute just written
    expectSamePixels(original, decoded);
}

const char *const secondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

// Restore keeps a stored 0 or 1, and where the value is missing or out of range it falls back on
// the kind of image, by plane for YBR_FULL ultrasound. Auto goes by the kind of image even against
// a stored value: ultrasound RGB stored as 1 comes out by pixel, and hardcopy colour stored as 0
// by plane. The two forced settings override whatever is stored.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ColourLayout,
    ::testing::Values(
        LayoutCase { "restore_by_plane", secondaryCapture, "RGB", 1, DJ2KCodecParameter::PlanarRestore, true },
        LayoutCase { "restore_by_pixel", secondaryCapture, "RGB", 0, DJ2KCodecParameter::PlanarRestore, false },
        LayoutCase { "restore_missing_ultrasound_ybr", UID_UltrasoundImageStorage, "YBR_FULL", -1,
                     DJ2KCodecParameter::PlanarRestore, true },
        LayoutCase { "restore_out_of_range_ultrasound_multiframe_ybr", UID_UltrasoundMultiframeImageStorage, "YBR_FULL",
                     2, DJ2KCodecParameter::PlanarRestore, true },
        LayoutCase { "auto_ultrasound_rgb", UID_UltrasoundImageStorage, "RGB", 1, DJ2KCodecParameter::PlanarAuto,
                     false },
        LayoutCase { "auto_hardcopy", UID_RETIRED_HardcopyColorImageStorage, "RGB", 0, DJ2KCodecParameter::PlanarAuto,
                     true },
        LayoutCase { "forced_by_pixel", secondaryCapture, "RGB", 1, DJ2KCodecParameter::ColorByPixel, false },
        LayoutCase { "forced_by_plane", secondaryCapture, "RGB", 0, DJ2KCodecParameter::ColorByPlane, true }),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

TEST(J2KDecoder, eightBitImageDecodesToOneBytePerSampleAndKeepsFrameCount)
{
    // 7 x 9 samples of one byte make 63 bytes, and DICOM values have even length, so 64 are
    // expected at the end. Two bytes per sample would give 126.
    ImageSpec s;
    s.rows = 7;
    s.columns = 9; // odd pixel data length: padded to even
    s.bitsAllocated = 8;
    s.bitsStored = 8;
    s.writeNumberOfFrames = false;
    auto file = makeImage(s);
    DcmDataset *dataset = file->getDataset();
    Pixels original;
    ASSERT_TRUE(readPixels(dataset, original));
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    auto copy = makeImage(s);
    setFragments(copy->getDataset(), fragments(dataset));
    Pixels decoded;
    ASSERT_TRUE(decodePixels(copy->getDataset(), decoded));
    expectSamePixels(original, decoded);
    EXPECT_FALSE(copy->getDataset()->tagExists(DCM_NumberOfFrames)) << "only rewritten when present or above 1";
    DcmElement *element = nullptr;
    copy->getDataset()->findAndGetElement(DCM_PixelData, element);
    EXPECT_EQ(element->getLength(), 64u);
}

TEST(J2KDecoder, trailingPadByteIsIgnored)
{
    auto file = makeImage(ImageSpec());
    Pixels original;
    ASSERT_TRUE(readPixels(file->getDataset(), original));
    ASSERT_TRUE(encode(file->getDataset(), EXS_JPEG2000LosslessOnly).good());
    auto streams = fragments(file->getDataset());
    // Leaves an even length with at least one added zero, whatever the encoder produced: 1000
    // bytes grow to 1001 and then 1002, while 1001 bytes skip the first step and also end at 1002.
    if (streams[0].size() % 2 == 0)
        streams[0].push_back(0); // make sure a zero pad byte is there
    streams[0].push_back(0);
    auto copy = makeImage(ImageSpec());
    setFragments(copy->getDataset(), streams);
    Pixels decoded;
    ASSERT_TRUE(decodePixels(copy->getDataset(), decoded));
    expectSamePixels(original, decoded);
}

// ---- corrupt, truncated and hostile code streams ------------------------------------

// A valid 64 x 64 12-bit code stream and its data set.
std::vector<Uint8> validStream()
{
    // Relies on the registered encoder writing a frame as a single fragment, as only the first is
    // returned. If encoding yields none, at(0) throws and the calling test fails.
    auto file = makeImage(ImageSpec());
    EXPECT_TRUE(encode(file->getDataset(), EXS_JPEG2000LosslessOnly).good());
    return fragments(file->getDataset()).at(0);
}

struct HostileCase
{
    const char *name;
    // A function and not the bytes themselves: the table is built during static initialisation,
    // when the codecs may not be registered yet, so the encoding has to wait until the test runs.
    std::function<std::vector<std::vector<Uint8>>()> fragments;
    // Applied after the fragments are in place; null when the data set stays as it is.
    std::function<void(DcmDataset *)> adjust; // changes to the 64 x 64 x 1 data set
    const OFConditionConst *expected; // nullptr: any failure
};

void PrintTo(const HostileCase &c, std::ostream *out)
{
    *out << c.name;
}

class HostileStream : public ::testing::TestWithParam<HostileCase>
{
};

// Tries both ways into the decoder, conversion of the whole object and access to a single frame.
// Either one must fail by itself, since callers may use just one of them.
TEST_P(HostileStream, isRefusedWithoutWritingPastTheFrame)
{
    const HostileCase &c = GetParam();
    auto file = makeImage(ImageSpec());
    DcmDataset *dataset = file->getDataset();
    setFragments(dataset, c.fragments());
    if (c.adjust)
        c.adjust(dataset);
    const OFCondition status = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    EXPECT_TRUE(status.bad());
    if (c.expected) {
        // The named condition shows which check refused the stream; a case that merely failed
        // somewhere else would hide that its own check no longer works.
        EXPECT_EQ(status, OFCondition(*c.expected)) << status.text();
    }

    // Frame access refuses as well.
    DcmElement *element = nullptr;
    ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
    // Stays at 8192 bytes even where a case changes Rows, Columns or the bit depth, so a decoder
    // that went by the altered attributes or by the stream's own size could run past its end.
    std::vector<Uint8> frame(64 * 64 * 2);
    Uint32 start = 0;
    OFString colourModel;
    EXPECT_TRUE(static_cast<DcmPixelData *>(element)
                    ->getUncompressedFrame(dataset, 0, start, frame.data(), Uint32(frame.size()), colourModel)
                    .bad());
}

// Wraps a code stream as the only fragment of a single-frame object.
std::vector<std::vector<Uint8>> one(std::vector<Uint8> bytes)
{
    return { std::move(bytes) };
}

// A code stream made directly with OpenJPEG, with the given changes to a 64 x 64 16-bit image.
std::vector<std::vector<Uint8>> streamWith(const std::function<void(StreamSpec &)> &change)
{
    // Starts from the defaults, which fit the data set, so the change passed in is the only thing
    // wrong with the stream.
    StreamSpec spec;
    change(spec);
    return one(makeCodeStream(spec));
}

// Three groups: damaged streams, valid streams that do not fit the data set, and data sets whose
// attributes cannot be decoded. The expected condition is left null where the damage may be
// noticed at more than one point, so that only the failure itself is required.
const HostileCase hostileCases[] = {
    { "truncated_to_half",
      [] {
          auto bytes = validStream();
          bytes.resize(bytes.size() / 2);
          return one(bytes);
      },
      nullptr, &EC_CorruptedData },
    { "truncated_after_main_header",
      [] {
          // The min keeps resize from growing a shorter stream, which would pad it with zeros
          // instead of cutting it.
          auto bytes = validStream();
          bytes.resize(std::min<size_t>(bytes.size(), 120));
          return one(bytes);
      },
      nullptr, nullptr },
    { "only_start_marker",
      [] {
          return one({ 0xFF, 0x4F });
      },
      nullptr, &EC_CorruptedData },
    { "garbage", [] { return one(std::vector<Uint8>(4000, 0xA5)); }, nullptr, &EC_CorruptedData },
    { "jp2_signature_then_garbage",
      [] {
          std::vector<Uint8> bytes = { 0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A };
          bytes.resize(500, 0x33);
          return one(bytes);
      },
      nullptr, nullptr },
    { "empty_fragment", [] { return one({}); }, nullptr, &EC_CodecInvalidCompressedData },
    { "zero_bytes_only", [] { return one(std::vector<Uint8>(64, 0)); }, nullptr, nullptr },
    { "larger_image_than_rows_and_columns",
      [] {
          // Four times the samples of the frame: 128 x 128 x 2 = 32768 bytes against a buffer of
          // 8192.
          return streamWith([](StreamSpec &s) {
              s.width = 128;
              s.height = 128;
          });
      },
      nullptr, &EC_CodecImageDataMismatch },
    { "smaller_image_than_rows_and_columns",
      [] {
          // Too small is refused as well: the stream would fill only half of the frame and leave
          // the rest without image data.
          return streamWith([](StreamSpec &s) {
              s.width = 32;
              s.height = 64;
          });
      },
      nullptr, &EC_CodecImageDataMismatch },
    { "three_components_for_one_sample",
      [] {
          return streamWith([](StreamSpec &s) {
              s.components = 3;
              s.precision = 8;
          });
      },
      nullptr, &EC_CodecImageDataMismatch },
    { "subsampled_components",
      [] {
          return streamWith([](StreamSpec &s) {
              s.components = 3;
              s.precision = 8;
              s.dx = 2;
              s.dy = 2;
          });
      },
      [](DcmDataset *d) {
          // Makes the data set agree with the stream in component count and depth, so that the
          // subsampling is the only mismatch left to refuse.
          d->putAndInsertUint16(DCM_SamplesPerPixel, 3);
          d->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
          d->putAndInsertUint16(DCM_PlanarConfiguration, 0);
          d->putAndInsertUint16(DCM_BitsAllocated, 8);
          d->putAndInsertUint16(DCM_BitsStored, 8);
          d->putAndInsertUint16(DCM_HighBit, 7);
      },
      &EC_CodecImageDataMismatch },
    { "image_origin_not_at_zero",
      [] {
          return streamWith([](StreamSpec &s) {
              s.x0 = 10;
              s.y0 = 6;
          });
      },
      nullptr, &EC_CodecImageDataMismatch },
    // Deeper samples than Bits Allocated would come out cut to their low bits.
    { "precision_above_bits_allocated", [] { return streamWith([](StreamSpec &) {}); },
      [](DcmDataset *d) {
          // The stream keeps its 16-bit samples while the frame now has one byte for each: a value
          // of 0x1234 would come out as 0x34.
          d->putAndInsertUint16(DCM_BitsAllocated, 8);
          d->putAndInsertUint16(DCM_BitsStored, 8);
          d->putAndInsertUint16(DCM_HighBit, 7);
      },
      &EC_CodecImageDataMismatch },
    { "bits_stored_17", [] { return one(validStream()); },
      [](DcmDataset *d) { d->putAndInsertUint16(DCM_BitsStored, 17); }, &EC_CodecUnsupportedBitDepth },
    { "bits_allocated_32", [] { return one(validStream()); },
      [](DcmDataset *d) { d->putAndInsertUint16(DCM_BitsAllocated, 32); }, &EC_CodecUnsupportedBitDepth },
    { "rows_zero", [] { return one(validStream()); }, [](DcmDataset *d) { d->putAndInsertUint16(DCM_Rows, 0); },
      &EC_InvalidTag },
    { "rows_missing", [] { return one(validStream()); }, [](DcmDataset *d) { d->findAndDeleteElement(DCM_Rows); },
      nullptr },
    { "two_samples_per_pixel", [] { return one(validStream()); },
      [](DcmDataset *d) { d->putAndInsertUint16(DCM_SamplesPerPixel, 2); }, &EC_InvalidTag },
    // A frame too large for the byte array a frame is handed on in is
    // refused before OpenJPEG reads a byte of it (which would find the
    // stream smaller than the data set says); one a little smaller goes on
    // to OpenJPEG.
    { "frame_of_2_GiB", [] { return one(validStream()); },
      [](DcmDataset *d) {
          // 32768 x 32768 x 2 bytes is 2147483648, one more than a signed 32-bit length can hold.
          d->putAndInsertUint16(DCM_Rows, 32768);
          d->putAndInsertUint16(DCM_Columns, 32768);
      },
      &EC_MemoryExhausted },
    { "frame_just_under_2_GiB", [] { return one(validStream()); },
      [](DcmDataset *d) {
          // One row less gives 2147418112 bytes, 65536 below the limit. The size check lets it
          // through, and the 64 x 64 stream is then refused as a mismatch, which shows that the
          // limit is not set too low.
          d->putAndInsertUint16(DCM_Rows, 32767);
          d->putAndInsertUint16(DCM_Columns, 32768);
      },
      &EC_CodecImageDataMismatch },
    { "bit_flips_in_header",
      [] {
          // Changes 12 bytes, at positions 4, 7 and so on up to 37. The first four stay intact, so
          // the data still begins like a code stream and the damage is met while reading the
          // header.
          auto bytes = validStream();
          for (size_t i = 4; i < 40 && i < bytes.size(); i += 3)
              bytes[i] ^= 0x5A;
          return one(bytes);
      },
      nullptr, nullptr },
};

INSTANTIATE_TEST_SUITE_P(Streams, HostileStream, ::testing::ValuesIn(hostileCases),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(J2KDecoder, corruptedBodyNeverWritesOutsideTheFrame)
{
    // Flipping bytes in the coded data may or may not be detected; either
    // way the decoder stays inside its buffer (checked by the sanitizer build)
    // and answers a full frame or a failure.
    const std::vector<Uint8> valid = validStream();
    // A fixed seed makes every run flip the same bytes, so a failure can be repeated.
    uint32_t state = 12345;
    for (int round = 0; round < 40; ++round) {
        std::vector<Uint8> bytes = valid;
        // Between one and five flips, depending on the round.
        for (int flips = 0; flips < 1 + round % 5; ++flips) {
            state = state * 1664525u + 1013904223u;
            // Positions start at 120, which leaves the beginning of the stream alone, and the
            // stream must be longer than that for the remainder to be defined. The value XORed in
            // lies between 1 and 255, so a flip always changes its byte.
            bytes[120 + state % (bytes.size() - 120)] ^= Uint8(1 + (state >> 24) % 255);
        }
        auto file = makeImage(ImageSpec());
        DcmDataset *dataset = file->getDataset();
        setFragments(dataset, one(bytes));
        Pixels pixels;
        // Both outcomes are accepted; only a success has to deliver all 4096 values.
        if (decodePixels(dataset, pixels)) {
            EXPECT_EQ(pixels.values.size(), 64u * 64u);
        }
    }
}

// Calls the decoder directly and not through DcmPixelData, so the buffer size and frame number
// reach its own checks unaltered.
TEST(J2KDecoder, frameRequestsOutsideTheObjectAreRefused)
{
    auto file = makeImage(ImageSpec());
    DcmDataset *dataset = file->getDataset();
    setFragments(dataset, one(validStream()));
    DcmElement *element = nullptr;
    ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
    DcmPixelSequence *sequence = nullptr;
    static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
    ASSERT_TRUE(sequence);

    DJ2KDecoder decoder;
    const DJ2KCodecParameter parameter = serverParameter();
    std::vector<Uint8> buffer(64 * 64 * 2);
    OFString colourModel;
    Uint32 start = 1;
    // A frame needs 8192 bytes and is offered 8191, so it must be refused rather than cut short.
    EXPECT_TRUE(decoder
                    .decodeFrame(nullptr, sequence, &parameter, dataset, 0, start, buffer.data(),
                                 Uint32(buffer.size() - 1), colourModel)
                    .bad())
        << "buffer one byte short";
    // Set again before each call, because decodeFrame takes it by reference and may have moved it.
    start = 1;
    // Frame numbers count from 0, so 1 is already past the end of a single-frame object.
    EXPECT_TRUE(decoder
                    .decodeFrame(nullptr, sequence, &parameter, dataset, 1, start, buffer.data(), Uint32(buffer.size()),
                                 colourModel)
                    .bad())
        << "no such frame";
    start = 1;
    EXPECT_TRUE(decoder
                    .decodeFrame(nullptr, sequence, &parameter, dataset, 0, start, buffer.data(), Uint32(buffer.size()),
                                 colourModel)
                    .good());
    // The frame occupies item 1 alone, so the next one would begin at item 2; reading frames in
    // sequence depends on this.
    EXPECT_EQ(start, 2u) << "start fragment moves past the frame";
    // Without a data set there is no Photometric Interpretation to work from, so the call must
    // fail instead of making up a colour model.
    EXPECT_TRUE(decoder.determineDecompressedColorModel(nullptr, sequence, &parameter, nullptr, colourModel).bad());
}

// DCMTK asks this when it looks for a codec. Claiming a conversion the decoder cannot do, such as
// straight to RLE or from JPEG-LS, would bring it data it cannot handle.
TEST(J2KDecoder, canChangeCodingFromEveryJpeg2000SyntaxToUncompressed)
{
    DJ2KDecoder decoder;
    for (E_TransferSyntax from : { EXS_JPEG2000LosslessOnly, EXS_JPEG2000, EXS_JPEG2000MulticomponentLosslessOnly,
                                   EXS_JPEG2000Multicomponent }) {
        EXPECT_TRUE(decoder.canChangeCoding(from, EXS_LittleEndianExplicit));
        EXPECT_TRUE(decoder.canChangeCoding(from, EXS_BigEndianExplicit));
        EXPECT_FALSE(decoder.canChangeCoding(from, EXS_RLELossless));
    }
    EXPECT_FALSE(decoder.canChangeCoding(EXS_JPEGLSLossless, EXS_LittleEndianExplicit));
}

} // namespace
