// Compressed objects whose stream does not hold the image their data set
// describes, as a faulty modality or a hostile sender can store them (the
// DICOM structure intact): a frame of other rows, columns, samples or depth
// than the data set says, a frame header edited, fewer frames than Number of
// Frames. Every road that decodes (the WADO-RS instance, C-MOVE, C-GET and
// the upload, WADO-RS frames, pictures and thumbnails, the compression task)
// fails what does not decode to the data set's frame; the frames that are
// there still decode one by one, equal to the original. Uncompressed
// YBR_FULL_422 frames are two bytes a pixel.
//
// Part of codec_tests: whatever comes out is written to a file with write(),
// so that under valgrind memcheck (codec_tests_memcheck) a byte no decoder
// wrote fails the run.
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/ImageLoading.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/DecodingRoads.h"
#include "tests/codecs/MismatchedStreams.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace CodecTest;

namespace {

struct MismatchCase
{
    const char *name;
    const char *uid; // the syntax the valid stream is encoded in
    DicomTestImages::ImageSpec spec; // the image the stream is made of
    StreamEdit edit; // the valid encoded data set into the one stored
    int framesThere = 0; // frames that still decode one by one
};

void PrintTo(const MismatchCase &mismatch, std::ostream *os)
{
    *os << mismatch.name;
}

const MismatchCase kCases[] = {
    { "JPEG Lossless stream of 16x16, data set of 32x32", UID_JPEGProcess14SV1TransferSyntax, squareImage(16, 16, 12),
      saysSize(32, 32) },
    { "JPEG Lossless frame header with 16 of 32 rows", UID_JPEGProcess14SV1TransferSyntax, squareImage(32, 16, 12),
      jpegFrameHeaderSays(3, 16) },
    { "JPEG Lossless frame header with 16 of 32 columns", UID_JPEGProcess14SV1TransferSyntax, squareImage(32, 16, 12),
      jpegFrameHeaderSays(5, 16) },
    { "JPEG Lossless 16-bit stream, data set of 8 bits", UID_JPEGProcess14SV1TransferSyntax, squareImage(32, 16, 16),
      saysEightBits() },
    { "JPEG Baseline grey stream, data set RGB", UID_JPEGProcess1TransferSyntax, squareImage(32, 8, 8),
      saysSamples(3) },
    { "JPEG Baseline RGB stream, data set grey", UID_JPEGProcess1TransferSyntax, squareImage(32, 8, 8, 3),
      saysSamples(1) },
    { "JPEG 2000 16-bit stream, data set of 8 bits", UID_JPEG2000LosslessOnlyTransferSyntax, squareImage(32, 16, 16),
      saysEightBits() },
    { "JPEG 2000 code stream of 16-bit samples in 8", UID_JPEG2000LosslessOnlyTransferSyntax, squareImage(32, 8, 8),
      j2kSizeSays(42, 15, 1) },
    { "JPEG 2000 code stream of 16 of 32 columns", UID_JPEG2000LosslessOnlyTransferSyntax, squareImage(32, 16, 12),
      j2kSizeSays(8, 16, 4) },
    { "JPEG-LS 3 frames of 5", UID_JPEGLSLosslessTransferSyntax, squareImage(16, 16, 12, 1, 3), saysFrames(5), 3 },
    { "RLE 3 frames of 5", UID_RLELosslessTransferSyntax, squareImage(16, 16, 12, 1, 3), saysFrames(5), 3 },
    { "JPEG Lossless 3 frames of 5", UID_JPEGProcess14SV1TransferSyntax, squareImage(16, 16, 12, 1, 3), saysFrames(5),
      3 },
    { "JPEG 2000 3 frames of 5", UID_JPEG2000LosslessOnlyTransferSyntax, squareImage(16, 16, 12, 1, 3), saysFrames(5),
      3 },
};

class CodecMismatchTest : public ::testing::TestWithParam<MismatchCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.isValid());
        stem = fileName({ QStringLiteral("mismatch"), QString::fromLatin1(GetParam().name) });
    }

    // The stored object: the test image encoded by the server's encoder, then edited.
    QString writeStoredObject(DcmFileFormat &original)
    {
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm");
        return writeMismatchedObject(original, DcmXfer(GetParam().uid).getXfer(), GetParam().edit, path) ? path
                                                                                                         : QString();
    }

    QTemporaryDir device;
    QString stem;
};

// Every road fails the object as a whole; frames that are there decode one
// by one to the original's, the others fail.
TEST_P(CodecMismatchTest, NothingDecodesBeyondTheFramesTheStreamHolds)
{
    const MismatchCase &mismatch = GetParam();
    const CaseWatch watch(stem);
    auto original = DicomTestImages::makeImage(mismatch.spec);
    const QString storedFile = writeStoredObject(*original);
    ASSERT_FALSE(storedFile.isEmpty());
    RoadExpectation expected;
    expected.framesThere = mismatch.framesThere;
    expected.frame = [&original](int number) { return nativeFrame(*original->getDataset(), number); };
    expected.bitsAllocated = mismatch.spec.bitsAllocated;
    expected.bitsStored = mismatch.spec.bitsStored;
    expectDecodingRoads(storedFile, device.path(), stem, expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, CodecMismatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MismatchCase> &info) {
                             return fileName({ QString::fromLatin1(info.param.name) })
                                 .replace(QLatin1Char('.'), QLatin1Char('_'))
                                 .toStdString();
                         });

// Frames of several fragments each (a frame's stream split in two), with a
// Basic Offset Table and without one: every road decodes them whole, equal to
// the original.
class SeveralFragmentsPerFrame : public ::testing::TestWithParam<std::tuple<const char *, bool>>
{
};

TEST_P(SeveralFragmentsPerFrame, DecodeEqualToTheOriginal)
{
    const E_TransferSyntax syntax = DcmXfer(std::get<0>(GetParam())).getXfer();
    const bool offsetTable = std::get<1>(GetParam());
    const QString stem = fileName({ QStringLiteral("fragments"), QString::fromLatin1(std::get<0>(GetParam())),
                                    offsetTable ? QStringLiteral("table") : QStringLiteral("no table") });
    const CaseWatch watch(stem);
    const DicomTestImages::ImageSpec spec = squareImage(32, 16, 12, 1, 3);
    auto original = DicomTestImages::makeImage(spec);
    // Each frame's stream as two pixel items, the offset table naming where each frame begins.
    const StreamEdit split = [offsetTable](DcmDataset &dataset) {
        DcmElement *element = nullptr;
        if (dataset.findAndGetElement(DCM_PixelData, element).bad())
            return false;
        auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
        auto *table = new DcmPixelItem(DCM_PixelItemTag);
        sequence->insert(table);
        DcmOffsetList offsets;
        for (const QByteArray &frame : frameFragments(dataset)) {
            const int half = (frame.size() / 2) & ~1;
            for (const QByteArray &piece : { frame.left(half), frame.mid(half) }) {
                auto *item = new DcmPixelItem(DCM_PixelItemTag);
                item->putUint8Array(reinterpret_cast<const Uint8 *>(piece.constData()), Uint32(piece.size()));
                sequence->insert(item);
            }
            offsets.push_back(Uint32(frame.size() + 16));
        }
        if (offsetTable && table->createOffsetTable(offsets).bad())
            return false;
        static_cast<DcmPixelData *>(element)->putOriginalRepresentation(dataset.getOriginalXfer(), nullptr, sequence);
        return true;
    };
    const QString storedFile = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm");
    ASSERT_TRUE(writeMismatchedObject(*original, syntax, split, storedFile));
    ASSERT_EQ(frameFragments(*DicomTestImages::load(storedFile)->getDataset()).size(), 6);

    auto file = DicomTestImages::load(storedFile);
    ASSERT_TRUE(file);
    const OFCondition condition = TransferSyntaxes::convertForDelivery(file->getDataset(), EXS_LittleEndianImplicit);
    ASSERT_TRUE(condition.good()) << condition.text();
    writeOut(stem + QStringLiteral("-delivered.dcm"), *file->getDataset(), EXS_LittleEndianImplicit);
    DicomTestImages::Pixels expected, decoded;
    ASSERT_TRUE(DicomTestImages::readPixels(original->getDataset(), expected));
    ASSERT_TRUE(DicomTestImages::readPixels(file->getDataset(), decoded));
    DicomTestImages::expectSamePixels(expected, decoded);

    StoredObjectFile stored;
    QString error;
    ASSERT_TRUE(stored.open(storedFile, &error) && stored.load(&error)) << qPrintable(error);
    FrameExtractor extractor(*stored.fileFormat()->getDataset());
    for (int number = 1; number <= spec.frames; ++number) {
        QByteArray frame;
        ASSERT_TRUE(extractor.decodedFrame(number, frame)) << number << ": " << qPrintable(extractor.errorText());
        writeOut(stem + QStringLiteral("-frame%1.raw").arg(number), frame);
        EXPECT_EQ(largestSampleDifference(nativeFrame(*original->getDataset(), number), frame, 16, 12), 0) << number;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LosslessSyntaxes, SeveralFragmentsPerFrame,
    ::testing::Combine(::testing::Values(UID_JPEGProcess14SV1TransferSyntax, UID_JPEGLSLosslessTransferSyntax,
                                         UID_JPEG2000LosslessOnlyTransferSyntax, UID_RLELosslessTransferSyntax),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<const char *, bool>> &info) {
        return fileName(
                   { QString::fromLatin1(std::get<0>(info.param)),
                     std::get<1>(info.param) ? QStringLiteral("offset table") : QStringLiteral("no offset table") })
            .replace(QLatin1Char('.'), QLatin1Char('_'))
            .toStdString();
    });

// Uncompressed YBR_FULL_422 frames hold two bytes a pixel (two Y samples,
// one Cb and one Cr for each pair of pixels): pydicom's sample and a
// two-frame image of the test's own come back frame by frame, whole.
TEST(UncompressedFrames, SubsampledColourFramesAreTwoBytesAPixel)
{
    struct Sample
    {
        QString name;
        std::unique_ptr<DcmFileFormat> file;
        int frames;
    };
    std::vector<Sample> samples;
    const QString pydicomSample = DicomTestImages::samplePath(QStringLiteral("SC_ybr_full_422_uncompressed.dcm"));
    if (!pydicomSample.isEmpty())
        samples.push_back({ QStringLiteral("pydicom"), DicomTestImages::load(pydicomSample), 1 });
    DicomTestImages::ImageSpec spec = squareImage(6, 8, 8, 3, 2);
    spec.photometric = QStringLiteral("YBR_FULL_422");
    auto own = DicomTestImages::makeImage(spec);
    // 6 x 6 pixels of 2 bytes a frame.
    QByteArray pixels(2 * 72, '\0');
    for (int i = 0; i < pixels.size(); ++i)
        pixels[i] = char(i * 7);
    ASSERT_TRUE(own->getDataset()
                    ->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(pixels.constData()),
                                             unsigned(pixels.size()))
                    .good());
    samples.push_back({ QStringLiteral("own"), std::move(own), 2 });

    for (Sample &sample : samples) {
        SCOPED_TRACE(sample.name.toStdString());
        ASSERT_TRUE(sample.file);
        const QByteArray whole = nativePixelBytes(*sample.file->getDataset());
        FrameExtractor extractor(*sample.file->getDataset());
        ASSERT_TRUE(extractor.isValid()) << qPrintable(extractor.errorText());
        ASSERT_EQ(extractor.frameCount(), sample.frames);
        const int frameBytes = whole.size() / sample.frames;
        for (int number = 1; number <= sample.frames; ++number) {
            QByteArray frame;
            ASSERT_TRUE(extractor.decodedFrame(number, frame)) << qPrintable(extractor.errorText());
            EXPECT_TRUE(frame == whole.mid((number - 1) * frameBytes, frameBytes)) << "frame " << number;
        }
    }

    // Pairs of pixels: an odd number of columns has no frame size.
    DcmDataset odd(*samples.back().file->getDataset());
    ASSERT_TRUE(odd.putAndInsertUint16(DCM_Columns, 5).good());
    EXPECT_FALSE(FrameExtractor(odd).isValid());
}

} // namespace
