// Frames taken from stored files parsed with their large values left on disk:
// native slices (bit-packed 1-bit data included) and the fragments of
// encapsulated frames found by offset tables or fragment boundaries.
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/StoredObjectFile.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrov.h>

#include <vector>

namespace {

// Sets the attributes that fix the size of a frame: 8 x 8 with 1 sample of 8 bits makes 64 bytes,
// 3 x 3 with 1 bit makes only 9 bits. Pixel data is not added here; each test inserts its own or
// leaves it out on purpose.
void describeImage(DcmDataset &dataset, Uint16 rows, Uint16 columns, Uint16 samples, Uint16 bits, int frames,
                   bool writeFrameCount = true)
{
    // saveFile builds the meta header from the SOP class and instance UIDs of the data set, so
    // both have to be present.
    dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.90.1");
    dataset.putAndInsertUint16(DCM_Rows, rows);
    dataset.putAndInsertUint16(DCM_Columns, columns);
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, samples);
    dataset.putAndInsertUint16(DCM_BitsAllocated, bits);
    dataset.putAndInsertUint16(DCM_BitsStored, bits);
    // The high bit counts from 0: 15 for 16-bit pixels, 0 for 1-bit ones.
    dataset.putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
    if (samples == 3)
        dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    // Without the attribute the reader has to fall back on its own default, which
    // MissingFrameCountMeansOneFrame checks.
    if (writeFrameCount)
        dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData());
}

// Keeps the reparsed file and its extractor alive while a test uses them. Each reload replaces
// both, so a reference from an earlier call dangles after the next one; loops and tests that
// reload twice must go on with the new reference.
class FrameExtractorTest : public ::testing::Test
{
protected:
    // Saves the data set and parses the file again with values over 4096
    // bytes left on disk, as the server reads stored files.
    FrameExtractor &reload(DcmFileFormat &file, E_TransferSyntax syntax)
    {
        // A new name for each save: the object parsed before may still read its large values from
        // its own file, which must not be overwritten under it.
        const QString path = dir.filePath(QStringLiteral("object%1.dcm").arg(++saved));
        // EXPECT, not ASSERT, here and below: a fatal assertion returns without a value, which a
        // method returning a reference does not allow.
        EXPECT_TRUE(file.saveFile(path.toLocal8Bit().constData(), syntax).good());
        stored = std::make_unique<StoredObjectFile>();
        QString error;
        EXPECT_TRUE(stored->open(path, &error)) << qPrintable(error);
        EXPECT_TRUE(stored->load(&error)) << qPrintable(error);
        // Built on the reparsed data set, not on the one the test filled, so the caller's
        // DcmFileFormat may go out of scope afterwards.
        extractor = std::make_unique<FrameExtractor>(*stored->fileFormat()->getDataset());
        return *extractor;
    }

    // An encapsulated data set of the fragments; the offset table holds the
    // given offsets (none: an empty table).
    FrameExtractor &encapsulated(const std::vector<QByteArray> &pieces, int frames,
                                 const std::vector<Uint32> &offsets = {}, E_TransferSyntax syntax = EXS_JPEGProcess1)
    {
        DcmFileFormat file;
        DcmDataset &dataset = *file.getDataset();
        describeImage(dataset, 8, 8, 1, 8, frames);
        auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
        // The first item of a pixel sequence is the offset table by definition. It is inserted
        // even when empty, or the first fragment would be taken for the table.
        auto *table = new DcmPixelItem(DCM_PixelItemTag);
        // Each offset takes 4 bytes, so three offsets make a table of 12. They count from the
        // first item after the table, and every fragment adds its 8-byte item header to its
        // length.
        if (!offsets.empty())
            table->putUint8Array(reinterpret_cast<const Uint8 *>(offsets.data()), Uint32(4 * offsets.size()));
        // The sequence owns the items inserted into it, as the pixel data owns the sequence and
        // the data set the pixel data; nothing is deleted here.
        sequence->insert(table);
        for (const QByteArray &piece : pieces) {
            auto *item = new DcmPixelItem(DCM_PixelItemTag);
            item->putUint8Array(reinterpret_cast<const Uint8 *>(piece.constData()), Uint32(piece.size()));
            sequence->insert(item);
        }
        auto *pixels = new DcmPixelData(DCM_PixelData);
        pixels->putOriginalRepresentation(syntax, nullptr, sequence);
        dataset.insert(pixels);
        // Saved in the syntax the fragments were registered with, so no codec is asked to convert
        // bytes that are not real images.
        return reload(file, syntax);
    }

    // Declared first and so removed last, after the objects that may still read from its files.
    QTemporaryDir dir;
    int saved = 0;
    std::unique_ptr<StoredObjectFile> stored;
    // Declared after stored so that it is destroyed before the data set it was built from.
    std::unique_ptr<FrameExtractor> extractor;
};

TEST_F(FrameExtractorTest, NativeFramesAreSlicesOfPixelData)
{
    // 64 x 64 x 16 bits x 3 frames: past the 4096-byte limit, read from disk.
    const int frameBytes = 64 * 64 * 2;
    // 12288 values, 24576 bytes in all. The factor 7 wraps past 65535 from index 9363 on, but no
    // value occurs twice, so a slice taken at a wrong offset cannot match.
    std::vector<Uint16> values(size_t(3 * 64 * 64));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = Uint16(i * 7);
    DcmFileFormat file;
    describeImage(*file.getDataset(), 64, 64, 1, 16, 3);
    file.getDataset()->putAndInsertUint16Array(DCM_PixelData, values.data(), Uint32(values.size()));
    // The expected bytes are the values as they lie in memory, the same for both syntaxes below.
    const QByteArray all(reinterpret_cast<const char *>(values.data()), int(values.size() * 2));

    // The same pixels are saved in both byte orders. For the big endian file the extractor has to
    // swap the bytes and name the little endian syntax, since UID and slices are compared with the
    // same expectation in both rounds.
    for (E_TransferSyntax syntax : { EXS_LittleEndianExplicit, EXS_BigEndianExplicit }) {
        FrameExtractor &frames = reload(file, syntax);
        ASSERT_TRUE(frames.isValid()) << qPrintable(frames.errorText());
        EXPECT_FALSE(frames.isEncapsulated());
        EXPECT_EQ(frames.frameCount(), 3);
        EXPECT_EQ(frames.transferSyntaxUid(), "1.2.840.10008.1.2.1");
        for (int number = 1; number <= 3; ++number) {
            QByteArray bytes;
            ASSERT_TRUE(frames.storedFrame(number, bytes)) << qPrintable(frames.errorText());
            // Frame 2 is bytes 8192 to 16383.
            EXPECT_EQ(bytes, all.mid((number - 1) * frameBytes, frameBytes)) << number << " " << int(syntax);
        }
        // Frame numbers start at 1, so 0 and 4 lie just outside the three frames; a refused call
        // leaves the fresh array empty.
        QByteArray bytes;
        EXPECT_FALSE(frames.storedFrame(0, bytes));
        EXPECT_FALSE(frames.storedFrame(4, bytes));
        EXPECT_TRUE(bytes.isEmpty());
    }
}

TEST_F(FrameExtractorTest, OneBitFramesAreUnpackedFromTheirBitOffset)
{
    // 3 x 3 pixels: 9 bits a frame, so frames 2 and 3 start inside a byte.
    const char packed[] = { char(0b10110101), char(0b01101001), char(0b11000011), char(0b00000001) };
    // 27 bits fill 4 bytes with 5 bits to spare. Frame 2 starts at bit 9, which is bit 1 of byte
    // 1, and frame 3 at bit 18, bit 2 of byte 2, so neither can be copied byte by byte.
    DcmFileFormat file;
    describeImage(*file.getDataset(), 3, 3, 1, 1, 3);
    file.getDataset()->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(packed), 4);
    FrameExtractor &frames = reload(file, EXS_LittleEndianExplicit);
    ASSERT_TRUE(frames.isValid()) << qPrintable(frames.errorText());
    // Pixel k of the object is bit k % 8 of byte k / 8.
    const QByteArray all(packed, 4);
    for (int number = 1; number <= 3; ++number) {
        QByteArray bytes;
        ASSERT_TRUE(frames.storedFrame(number, bytes)) << qPrintable(frames.errorText());
        // 9 bits round up to 2 bytes for each frame, whatever bit it started at.
        ASSERT_EQ(bytes.size(), 2);
        for (int pixel = 0; pixel < 9; ++pixel) {
            // For frame 2, pixel 2 is bit 11 of the object: bit 3 of byte 1, which is set in
            // 01101001.
            const int source = (number - 1) * 9 + pixel;
            const int expected = (uchar(all[source / 8]) >> (source % 8)) & 1;
            EXPECT_EQ((uchar(bytes[pixel / 8]) >> (pixel % 8)) & 1, expected) << number << " " << pixel;
        }
        // Only bit 0 of the second byte belongs to the frame. In frame 1 the source byte 01101001
        // has pixels of frame 2 above it, so a plain copy would fail here.
        EXPECT_EQ(uchar(bytes[1]) & 0xFE, 0) << "bits after the frame are cleared";
    }
}

TEST_F(FrameExtractorTest, MissingFrameCountMeansOneFrame)
{
    DcmFileFormat file;
    // 2 x 2 pixels of 3 samples take 12 bytes, all of the pixel data; the last argument leaves the
    // frame count out.
    describeImage(*file.getDataset(), 2, 2, 3, 8, 1, false);
    const Uint8 rgb[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    file.getDataset()->putAndInsertUint8Array(DCM_PixelData, rgb, 12);
    FrameExtractor &frames = reload(file, EXS_LittleEndianImplicit);
    EXPECT_EQ(frames.frameCount(), 1);
    // Implicit little endian is reported as it is stored, unlike big endian.
    EXPECT_EQ(frames.transferSyntaxUid(), "1.2.840.10008.1.2");
    QByteArray bytes;
    ASSERT_TRUE(frames.storedFrame(1, bytes));
    EXPECT_EQ(bytes, QByteArray(reinterpret_cast<const char *>(rgb), 12));
    EXPECT_FALSE(frames.storedFrame(2, bytes));
}

TEST_F(FrameExtractorTest, DataSetWithoutPixelDataHasNoFrames)
{
    DcmFileFormat file;
    // The description promises one frame, yet without a pixel data element the extractor must be
    // invalid and refuse frame 1.
    describeImage(*file.getDataset(), 2, 2, 1, 8, 1);
    FrameExtractor &frames = reload(file, EXS_LittleEndianExplicit);
    EXPECT_FALSE(frames.isValid());
    QByteArray bytes;
    EXPECT_FALSE(frames.storedFrame(1, bytes));
}

// One row of the table below: what is stored, and the frames that must come back. Empty offsets
// give an empty offset table, so the frames have to be found from the fragments alone.
struct EncapsulatedCase
{
    const char *name;
    std::vector<QByteArray> fragments;
    int frames;
    std::vector<Uint32> offsets;
    std::vector<QByteArray> expected; // frame by frame
    E_TransferSyntax syntax = EXS_JPEGProcess1;
};

// A start of image followed by a marker: where a JPEG stream can begin.
const QByteArray soi("\xFF\xD8\xFF\xE0", 4);
// A start of image and an APP1 segment of 14 bytes, of which this holds 8.
const QByteArray app1("\xFF\xD8\xFF\xE1\x00\x0E" "Exif\0\0", 12);

TEST_F(FrameExtractorTest, EncapsulatedFramesAreTheirFragmentsJoined)
{
    // In the first row the fragments hold 6, 4, 6 and 8 bytes. With their 8-byte headers they
    // start at 0, 14, 26 and 40, so the table 0, 26, 40 gives the first two fragments to frame 1.
    // In the thumbnail row the segment starts at byte 4 and its length of 14 leads to byte 18,
    // exactly where the third item begins with a marker. In the row after it the length leads to
    // 18 as well, but there are only 14 bytes.
    const EncapsulatedCase cases[] = {
        { "offset_table", { soi + "a1", "a2b3", soi + "b1", soi + "c1c2" }, 3, { 0, 26, 40 },
          { soi + "a1a2b3", soi + "b1", soi + "c1c2" } },
        { "one_fragment_per_frame", { "AAAA", "BB", "CCCCCC" }, 3, {}, { "AAAA", "BB", "CCCCCC" } },
        { "one_frame_in_all_fragments", { "AA", "BB", "CC" }, 1, {}, { "AABBCC" } },
        { "bitstream_start_markers", { soi + "a1", "a2", soi + "b1", "b2", "b3" }, 2, {},
          { soi + "a1a2", soi + "b1b2b3" } },
        // An APP1 segment of 14 bytes that the second item begins inside, followed by a
        // marker: the second item's start of image is a thumbnail's, no frame's.
        { "thumbnail_in_an_app_segment", { app1, soi.left(2) + "\xFF\xDBth", QByteArray("\xFF\xDB\x00\x04qq", 6),
                                          soi + "b1" },
          2, {}, { app1 + soi.left(2) + "\xFF\xDBth" + QByteArray("\xFF\xDB\x00\x04qq", 6), soi + "b1" } },
        // The same segment's length leads past the data: it tells nothing, the start of image begins frame 2.
        { "segment_length_leading_nowhere", { app1.left(8), soi + "b1" }, 2, {}, { app1.left(8), soi + "b1" } },
        { "jpeg2000_markers", { QByteArray("\xFF\x4F\xFF\x51", 4), "xx", QByteArray("\xFF\x4F\xFF\x51", 4) }, 2, {},
          { QByteArray("\xFF\x4F\xFF\x51xx", 6), QByteArray("\xFF\x4F\xFF\x51", 4) }, EXS_JPEG2000LosslessOnly },
    };
    for (const EncapsulatedCase &row : cases) {
        FrameExtractor &frames = encapsulated(row.fragments, row.frames, row.offsets, row.syntax);
        // A fatal failure ends the whole loop, so later rows are not tried; the row name tells
        // where it stopped.
        ASSERT_TRUE(frames.isValid()) << row.name;
        EXPECT_TRUE(frames.isEncapsulated()) << row.name;
        EXPECT_EQ(frames.transferSyntaxUid(), DcmXfer(row.syntax).getXferID()) << row.name;
        for (int number = 1; number <= row.frames; ++number) {
            QByteArray bytes;
            EXPECT_TRUE(frames.storedFrame(number, bytes)) << row.name << " " << qPrintable(frames.errorText());
            EXPECT_EQ(bytes, row.expected[size_t(number - 1)]) << row.name << " frame " << number;
        }
    }
}

TEST_F(FrameExtractorTest, FramesThatCannotBeToldApartFail)
{
    // Three fragments, two frames, no table, no markers.
    FrameExtractor &frames = encapsulated({ "AA", "BB", "CC" }, 2);
    QByteArray bytes;
    EXPECT_FALSE(frames.storedFrame(1, bytes));
    EXPECT_FALSE(frames.errorText().isEmpty());
    // An offset that names no fragment start is not trusted, and nothing else tells.
    FrameExtractor &wrong = encapsulated({ "AA", "BB", "CC" }, 2, { 0, 5 });
    EXPECT_FALSE(wrong.storedFrame(2, bytes));
}

TEST_F(FrameExtractorTest, ExtendedOffsetTableWins)
{
    DcmFileFormat file;
    DcmDataset &dataset = *file.getDataset();
    describeImage(dataset, 8, 8, 1, 8, 2);
    auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    // The basic offset table stays empty and the pieces carry no start marker, so only the
    // extended table can tell where frame 2 begins.
    sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
    for (const char *piece : { "A1", "A2", "B1", "B2" }) {
        auto *item = new DcmPixelItem(DCM_PixelItemTag);
        item->putUint8Array(reinterpret_cast<const Uint8 *>(piece), 2);
        sequence->insert(item);
    }
    auto *pixels = new DcmPixelData(DCM_PixelData);
    pixels->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence);
    dataset.insert(pixels);
    // Each piece takes 8 + 2 bytes, so the items start at 0, 10, 20 and 30 and frame 2 begins at
    // the third.
    const Uint64 offsets[] = { 0, 20 };
    auto *table = new DcmOther64bitVeryLong(DCM_ExtendedOffsetTable);
    table->putUint64Array(offsets, 2);
    dataset.insert(table);
    FrameExtractor &frames = reload(file, EXS_JPEGProcess1);
    QByteArray bytes;
    ASSERT_TRUE(frames.storedFrame(1, bytes)) << qPrintable(frames.errorText());
    EXPECT_EQ(bytes, "A1A2");
    ASSERT_TRUE(frames.storedFrame(2, bytes));
    EXPECT_EQ(bytes, "B1B2");
}

} // namespace
