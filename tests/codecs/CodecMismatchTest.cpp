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
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace CodecTest;

namespace {

// Changes the valid encoded data set into the one stored.
using Edit = std::function<bool(DcmDataset &)>;

struct MismatchCase
{
    const char *name;
    const char *uid; // the syntax the valid stream is encoded in
    DicomTestImages::ImageSpec spec; // the image the stream is made of
    Edit edit;
    int framesThere = 0; // frames that still decode one by one
};

void PrintTo(const MismatchCase &mismatch, std::ostream *os)
{
    *os << mismatch.name;
}

DicomTestImages::ImageSpec image(int size, int bitsAllocated, int bitsStored, int samples = 1, int frames = 1)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = size;
    spec.columns = size;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    spec.samplesPerPixel = samples;
    if (samples == 3)
        spec.photometric = QStringLiteral("RGB");
    spec.frames = frames;
    spec.seed = uint32_t(size + bitsStored + frames);
    return spec;
}

Edit saysSize(Uint16 rows, Uint16 columns)
{
    return [=](DcmDataset &dataset) {
        return dataset.putAndInsertUint16(DCM_Rows, rows).good()
            && dataset.putAndInsertUint16(DCM_Columns, columns).good();
    };
}

Edit saysSamples(Uint16 samples)
{
    return [=](DcmDataset &dataset) {
        delete dataset.remove(DCM_PlanarConfiguration);
        return dataset.putAndInsertUint16(DCM_SamplesPerPixel, samples).good()
            && dataset.putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2").good()
            && (samples == 1 || dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0).good());
    };
}

Edit saysEightBits()
{
    return [](DcmDataset &dataset) {
        return dataset.putAndInsertUint16(DCM_BitsAllocated, 8).good()
            && dataset.putAndInsertUint16(DCM_BitsStored, 8).good()
            && dataset.putAndInsertUint16(DCM_HighBit, 7).good();
    };
}

Edit saysFrames(int frames)
{
    return [=](DcmDataset &dataset) {
        return dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData()).good();
    };
}

// The first frame's stream changed, the pixel items put back around it.
Edit streamEdited(std::function<bool(QByteArray &)> change)
{
    return [=](DcmDataset &dataset) {
        QList<QByteArray> frames = frameFragments(dataset);
        return !frames.isEmpty() && change(frames[0]) && putFrameFragments(dataset, dataset.getOriginalXfer(), frames);
    };
}

void putBigEndian(QByteArray &bytes, int at, quint32 value, int length)
{
    for (int i = 0; i < length; ++i)
        bytes[at + i] = char((value >> (8 * (length - 1 - i))) & 0xFF);
}

// A JPEG frame header (SOF) field: offset 3 rows, 5 columns (16 bits each).
Edit jpegFrameHeaderSays(int field, quint16 value)
{
    return streamEdited([=](QByteArray &stream) {
        for (int at = 2; at + 4 <= stream.size();) {
            const auto marker = quint8(stream.at(at + 1));
            if (quint8(stream.at(at)) != 0xFF)
                return false;
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                putBigEndian(stream, at + 2 + field, value, 2);
                return true;
            }
            at += 2 + (quint8(stream.at(at + 2)) << 8 | quint8(stream.at(at + 3)));
        }
        return false;
    });
}

// A JPEG 2000 code stream's image and tile size (SIZ) right after its start:
// Xsiz at 8 (32 bits), the first component's Ssiz (precision - 1) at 42.
Edit j2kSizeSays(int at, quint32 value, int length)
{
    return streamEdited([=](QByteArray &stream) {
        if (!stream.startsWith(QByteArray::fromHex("ff4fff51")) || stream.size() < 43)
            return false;
        putBigEndian(stream, at, value, length);
        return true;
    });
}

const MismatchCase kCases[] = {
    { "JPEG Lossless stream of 16x16, data set of 32x32", UID_JPEGProcess14SV1TransferSyntax, image(16, 16, 12),
      saysSize(32, 32) },
    { "JPEG Lossless frame header with 16 of 32 rows", UID_JPEGProcess14SV1TransferSyntax, image(32, 16, 12),
      jpegFrameHeaderSays(3, 16) },
    { "JPEG Lossless frame header with 16 of 32 columns", UID_JPEGProcess14SV1TransferSyntax, image(32, 16, 12),
      jpegFrameHeaderSays(5, 16) },
    { "JPEG Lossless 16-bit stream, data set of 8 bits", UID_JPEGProcess14SV1TransferSyntax, image(32, 16, 16),
      saysEightBits() },
    { "JPEG Baseline grey stream, data set RGB", UID_JPEGProcess1TransferSyntax, image(32, 8, 8), saysSamples(3) },
    { "JPEG Baseline RGB stream, data set grey", UID_JPEGProcess1TransferSyntax, image(32, 8, 8, 3), saysSamples(1) },
    { "JPEG 2000 16-bit stream, data set of 8 bits", UID_JPEG2000LosslessOnlyTransferSyntax, image(32, 16, 16),
      saysEightBits() },
    { "JPEG 2000 code stream of 16-bit samples in 8", UID_JPEG2000LosslessOnlyTransferSyntax, image(32, 8, 8),
      j2kSizeSays(42, 15, 1) },
    { "JPEG 2000 code stream of 16 of 32 columns", UID_JPEG2000LosslessOnlyTransferSyntax, image(32, 16, 12),
      j2kSizeSays(8, 16, 4) },
    { "JPEG-LS 3 frames of 5", UID_JPEGLSLosslessTransferSyntax, image(16, 16, 12, 1, 3), saysFrames(5), 3 },
    { "RLE 3 frames of 5", UID_RLELosslessTransferSyntax, image(16, 16, 12, 1, 3), saysFrames(5), 3 },
    { "JPEG Lossless 3 frames of 5", UID_JPEGProcess14SV1TransferSyntax, image(16, 16, 12, 1, 3), saysFrames(5), 3 },
    { "JPEG 2000 3 frames of 5", UID_JPEG2000LosslessOnlyTransferSyntax, image(16, 16, 12, 1, 3), saysFrames(5), 3 },
};

class CodecMismatchTest : public ::testing::TestWithParam<MismatchCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.isValid());
        stem = fileName({ QStringLiteral("mismatch"), QString::fromLatin1(GetParam().name) });
    }

    // The stored object: the spec encoded by the server's encoder, then edited.
    QString writeStoredObject(DcmFileFormat &original)
    {
        const E_TransferSyntax syntax = DcmXfer(GetParam().uid).getXfer();
        DcmFileFormat encoded(original);
        const OFCondition condition = TransferSyntaxes::changeRepresentationWithCondition(syntax, encoded.getDataset());
        EXPECT_TRUE(condition.good()) << condition.text();
        const QString valid = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-valid.dcm");
        EXPECT_TRUE(DicomTestImages::save(encoded, valid, syntax));
        auto stored = DicomTestImages::load(valid);
        if (!stored || stored->getDataset()->getOriginalXfer() != syntax || !GetParam().edit(*stored->getDataset()))
            return {};
        const QString path = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm");
        return DicomTestImages::save(*stored, path, syntax) ? path : QString();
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
    const auto object = ConversionTest::storedObject(device.path(), storedFile);
    ASSERT_TRUE(object);

    {
        SCOPED_TRACE("WADO-RS instance");
        ConvertedObjectFile part;
        const bool converted = part.open(object, EXS_LittleEndianExplicit);
        EXPECT_FALSE(converted) << "converted whole";
        QByteArray whole;
        while (converted && !part.atEnd() && part.read(whole, 1 << 20)) { }
        writeOut(stem + QStringLiteral("-part.dcm"), whole);
    }
    {
        SCOPED_TRACE("C-MOVE, C-GET and upload to an Implicit VR Little Endian peer");
        auto file = DicomTestImages::load(storedFile);
        ASSERT_TRUE(file);
        const OFCondition condition
            = TransferSyntaxes::convertForDelivery(file->getDataset(), EXS_LittleEndianImplicit);
        EXPECT_TRUE(condition.bad()) << "delivered whole";
        if (condition.good())
            writeOut(stem + QStringLiteral("-delivered.dcm"), *file->getDataset(), EXS_LittleEndianImplicit);
    }
    {
        SCOPED_TRACE("WADO-RS frames");
        StoredObjectFile stored;
        QString error;
        ASSERT_TRUE(stored.open(storedFile, &error) && stored.load(&error)) << qPrintable(error);
        FrameExtractor extractor(*stored.fileFormat()->getDataset());
        ASSERT_TRUE(extractor.isValid()) << qPrintable(extractor.errorText());
        for (int number = 1; number <= extractor.frameCount(); ++number) {
            SCOPED_TRACE(number);
            QByteArray frame;
            const bool decoded = extractor.decodedFrame(number, frame);
            EXPECT_EQ(decoded, number <= mismatch.framesThere) << qPrintable(extractor.errorText());
            if (!decoded)
                continue;
            writeOut(stem + QStringLiteral("-frame%1.raw").arg(number), frame);
            EXPECT_EQ(largestSampleDifference(nativeFrame(*original->getDataset(), number), frame,
                                              mismatch.spec.bitsAllocated, mismatch.spec.bitsStored),
                      0);
        }
    }
    {
        SCOPED_TRACE("pictures and thumbnails");
        ImageLoadError error = ImageLoadError::None;
        const bool loaded = loadObject(*object, true, &error);
        EXPECT_EQ(loaded, mismatch.framesThere > 0) << int(error);
        EXPECT_EQ(object->frames.size(), mismatch.framesThere);
        for (const auto &frame : object->frames) {
            EXPECT_LT(frame->frameNumber, mismatch.framesThere);
            writeOut(stem + QStringLiteral("-picture%1.raw").arg(frame->frameNumber), frame->pixels);
        }
    }
    {
        SCOPED_TRACE("compression at level 7");
        auto file = DicomTestImages::load(storedFile);
        ASSERT_TRUE(file);
        const E_TransferSyntax source = file->getDataset()->getOriginalXfer();
        const E_TransferSyntax target = SelectTSForCompressionCommand::compressionTarget(7, source);
        if (target != source) {
            const OFCondition condition
                = TransferSyntaxes::changeRepresentationWithCondition(target, file->getDataset());
            EXPECT_TRUE(condition.bad()) << "compressed";
            if (condition.good())
                writeOut(stem + QStringLiteral("-compressed.dcm"), *file->getDataset(), target);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, CodecMismatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MismatchCase> &info) {
                             return fileName({ QString::fromLatin1(info.param.name) })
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
    DicomTestImages::ImageSpec spec = image(6, 8, 8, 3, 2);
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
