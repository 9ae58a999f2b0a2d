// Every encoding and every decoding the server performs, over a small table
// of image shapes and of damaged compressed streams, through the calls the
// server makes: the conversion of a stored object for a WADO-RS part
// (ConvertedObjectFile), the conversion of a data set for C-MOVE, C-GET and
// the upload (TransferSyntaxes::convertForDelivery), the frames of WADO-RS
// (FrameExtractor), the loading of pictures and thumbnails (loadObject) and
// the compression task (TransferSyntaxes::changeRepresentationWithCondition).
//
// Whatever comes out is written to a file with write(): the whole program runs
// under valgrind memcheck as well (codec_tests_memcheck), where an invalid
// read or write inside a codec library, or a byte no decoder wrote leaving
// the process, fails the run.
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

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace CodecTest;
using DicomTestImages::Pixels;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

// What the decoded pixels must keep of the original.
enum class Fidelity {
    Exact, // lossless: every sample, over Bits Stored
    WithinTwo, // JPEG-LS near-lossless: NEAR 2
    Decodes, // lossy JPEG and JPEG 2000: decoding works
};

struct Target
{
    const char *uid;
    Fidelity fidelity;
};

void PrintTo(const Target &target, std::ostream *os)
{
    *os << target.uid;
}

// Every compressed syntax offered for conversion, and deflate.
const Target kTargets[] = {
    { UID_JPEGProcess1TransferSyntax, Fidelity::Decodes },
    { UID_JPEGProcess14SV1TransferSyntax, Fidelity::Exact },
    { UID_JPEGLSLosslessTransferSyntax, Fidelity::Exact },
    { UID_JPEGLSLossyTransferSyntax, Fidelity::WithinTwo },
    { UID_JPEG2000LosslessOnlyTransferSyntax, Fidelity::Exact },
    { UID_JPEG2000TransferSyntax, Fidelity::Decodes },
    { UID_RLELosslessTransferSyntax, Fidelity::Exact },
    { UID_DeflatedExplicitVRLittleEndianTransferSyntax, Fidelity::Exact },
};

E_TransferSyntax syntaxOf(const char *uid)
{
    return DcmXfer(uid).getXfer();
}

// A target that may refuse a shape: JPEG Baseline codes 8-bit samples only
// (the toolkit's encoder takes others down to 8 bits); near-lossless JPEG-LS.
bool mayRefuse(const Shape &shape, const Target &target)
{
    const E_TransferSyntax syntax = syntaxOf(target.uid);
    if (syntax == EXS_JPEGProcess1)
        return shape.spec.bitsStored > 8;
    if (syntax == EXS_JPEGLSLossy)
        return nearLosslessMayRefuse(shape);
    return false;
}

void expectFidelity(const Pixels &expected, const Pixels &decoded, Fidelity fidelity)
{
    ASSERT_EQ(decoded.rows, expected.rows);
    ASSERT_EQ(decoded.columns, expected.columns);
    ASSERT_EQ(decoded.frames, expected.frames);
    ASSERT_EQ(decoded.samplesPerPixel, expected.samplesPerPixel);
    ASSERT_EQ(decoded.values.size(), expected.values.size());
    switch (fidelity) {
    case Fidelity::Exact:
        EXPECT_EQ(decoded.photometric, expected.photometric);
        DicomTestImages::expectSamePixels(expected, decoded);
        break;
    case Fidelity::WithinTwo:
        EXPECT_EQ(decoded.photometric, expected.photometric);
        EXPECT_LE(DicomTestImages::maxAbsoluteError(expected, decoded), 2);
        break;
    case Fidelity::Decodes:
        break;
    }
}

// Reads a whole converted part as a client receives it.
QByteArray readWhole(ConvertedObjectFile &file)
{
    QByteArray whole;
    while (!file.atEnd()) {
        if (!file.read(whole, 1 << 20)) {
            ADD_FAILURE() << "the converted object broke off: " << file.errorText().toStdString();
            break;
        }
    }
    return whole;
}

class CodecEncodingTest : public ::testing::TestWithParam<Target>
{
protected:
    QTemporaryDir device;
};

// Each shape converted to the target as the server converts it: either the
// encoding succeeds and decodes back to the original (exactly, within NEAR,
// or at all, as the syntax promises), or the conversion is refused.
TEST_P(CodecEncodingTest, EveryShapeIsEncodedAndDecodedBackOrRefused)
{
    const Target target = GetParam();
    const E_TransferSyntax syntax = syntaxOf(target.uid);
    ASSERT_TRUE(device.isValid());
    for (const Shape &shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const QString stem = fileName({ QString::fromLatin1(target.uid), QString::fromLatin1(shape.name) });
        const CaseWatch watch(stem);
        auto original = DicomTestImages::makeImage(shape.spec);
        Pixels expected;
        ASSERT_TRUE(DicomTestImages::readPixels(original->getDataset(), expected));
        const QString source = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-original.dcm");
        ASSERT_TRUE(DicomTestImages::save(*original, source, EXS_LittleEndianExplicit));
        const auto object = ConversionTest::storedObject(device.path(), source);
        ASSERT_TRUE(object);

        // A WADO-RS part in the target syntax, made from the stored object.
        ConvertedObjectFile part;
        const bool encoded = part.open(object, syntax);
        // The data set of C-MOVE, C-GET and the upload.
        auto delivered = DicomTestImages::load(source);
        ASSERT_TRUE(delivered);
        const OFCondition condition = TransferSyntaxes::convertForDelivery(delivered->getDataset(), syntax);
        EXPECT_EQ(condition.good(), encoded) << condition.text();
        if (!encoded || condition.bad()) {
            std::printf("refused: %s\n", condition.text());
            EXPECT_TRUE(mayRefuse(shape, target)) << "refused: " << condition.text();
            continue;
        }
        writeOut(stem + QStringLiteral("-delivered.dcm"), *delivered->getDataset(), syntax);
        EXPECT_EQ(part.transferSyntax(), syntax);
        const QString partFile = stem + QStringLiteral("-part.dcm");
        writeOut(partFile, readWhole(part));

        // What a client decodes of the part.
        auto received = DicomTestImages::load(outputFolder() + QLatin1Char('/') + partFile);
        ASSERT_TRUE(received);
        Pixels decoded;
        QString error;
        ASSERT_TRUE(DicomTestImages::decodePixels(received->getDataset(), decoded, &error)) << qPrintable(error);
        writeOut(stem + QStringLiteral("-decoded.raw"), nativePixelBytes(*received->getDataset()));
        expectFidelity(expected, decoded, target.fidelity);
    }
}

INSTANTIATE_TEST_SUITE_P(OfferedSyntaxes, CodecEncodingTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             return fileName({ QString::fromLatin1(info.param.uid) })
                                 .replace(QLatin1Char('.'), QLatin1Char('_'))
                                 .toStdString();
                         });

TEST(CodecTargets, EveryOfferedCompressedSyntaxIsInTheTable)
{
    for (const QString &uid : TransferSyntaxes::supportedTransferSyntaxes()) {
        const DcmXfer xfer(uid.toLatin1().constData());
        if (!xfer.isEncapsulated() && xfer.getStreamCompression() == ESC_none)
            continue;
        const bool listed = std::any_of(std::begin(kTargets), std::end(kTargets),
                                        [&](const Target &target) { return uid == QLatin1String(target.uid); });
        EXPECT_TRUE(listed) << uid.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Decoding of stored compressed objects, valid and damaged.

// Who made the valid stream the damages start from.
enum class Producer { Server, Dcmcjpls };

struct StoredStream
{
    const char *name;
    const char *uid;
    Fidelity fidelity;
    DicomTestImages::ImageSpec spec;
    Producer producer = Producer::Server;
    QStringList toolOptions = {};
};

void PrintTo(const StoredStream &stream, std::ostream *os)
{
    *os << stream.name;
}

DicomTestImages::ImageSpec storedSpec(int bitsStored, int samples = 1, int frames = 2)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = 32;
    spec.columns = 32;
    spec.frames = frames;
    spec.bitsAllocated = bitsStored > 8 ? 16 : 8;
    spec.bitsStored = bitsStored;
    spec.samplesPerPixel = samples;
    if (samples == 3)
        spec.photometric = QStringLiteral("RGB");
    spec.seed = 7;
    return spec;
}

// Frames of 32x32 in each stored syntax, large and smooth enough for every
// encoder of the server to code safely: two (the first damaged), and one for
// RLE RGB (where the whole-object decoder meets the end of the only frame).
const StoredStream kStoredStreams[] = {
    { "JPEG Baseline", UID_JPEGProcess1TransferSyntax, Fidelity::Decodes, storedSpec(8) },
    { "JPEG Lossless", UID_JPEGProcess14TransferSyntax, Fidelity::Exact, storedSpec(12) },
    { "JPEG Lossless SV1", UID_JPEGProcess14SV1TransferSyntax, Fidelity::Exact, storedSpec(12) },
    { "JPEG-LS Lossless", UID_JPEGLSLosslessTransferSyntax, Fidelity::Exact, storedSpec(12) },
    { "JPEG-LS Near-lossless", UID_JPEGLSLossyTransferSyntax, Fidelity::WithinTwo, storedSpec(12) },
    { "JPEG-LS Lossless RGB by dcmcjpls",
      UID_JPEGLSLosslessTransferSyntax,
      Fidelity::Exact,
      storedSpec(8, 3),
      Producer::Dcmcjpls,
      { "+el", "+is" } },
    { "JPEG-LS Near-lossless by dcmcjpls",
      UID_JPEGLSLossyTransferSyntax,
      Fidelity::WithinTwo,
      storedSpec(12),
      Producer::Dcmcjpls,
      { "+en", "+md", "2" } },
    { "JPEG 2000 Lossless", UID_JPEG2000LosslessOnlyTransferSyntax, Fidelity::Exact, storedSpec(12) },
    { "JPEG 2000", UID_JPEG2000TransferSyntax, Fidelity::Decodes, storedSpec(12) },
    { "RLE", UID_RLELosslessTransferSyntax, Fidelity::Exact, storedSpec(12) },
    { "RLE RGB", UID_RLELosslessTransferSyntax, Fidelity::Exact, storedSpec(8, 3, 1) },
};

void expectOutcome(bool decoded, Outcome outcome, const QString &failure)
{
    if (outcome == Outcome::Whole) {
        EXPECT_TRUE(decoded) << "a valid stream failed: " << failure.toStdString();
    } else if (outcome == Outcome::Fails) {
        EXPECT_FALSE(decoded) << "a frame that does not decode whole was decoded";
    }
}

// The file of the valid stored object of a stream: the shape encoded in its
// syntax by the server's encoder or by dcmcjpls; empty when that failed.
QString validStoredObject(const StoredStream &stream, const QString &stem)
{
    auto image = DicomTestImages::makeImage(stream.spec);
    const E_TransferSyntax syntax = syntaxOf(stream.uid);
    const QString plain = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-plain.dcm");
    const QString encoded = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-valid.dcm");
    EXPECT_TRUE(DicomTestImages::save(*image, plain, EXS_LittleEndianExplicit));
    if (stream.producer == Producer::Dcmcjpls) {
        const auto run = DicomTestImages::runTool(
            QStringLiteral("dcmcjpls"), stream.toolOptions + QStringList { QStringLiteral("+un"), plain, encoded });
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
    } else {
        const OFCondition condition = TransferSyntaxes::changeRepresentationWithCondition(syntax, image->getDataset());
        EXPECT_TRUE(condition.good()) << condition.text();
        EXPECT_TRUE(DicomTestImages::save(*image, encoded, syntax));
    }
    auto stored = DicomTestImages::load(encoded);
    if (!stored || stored->getDataset()->getOriginalXfer() != syntax)
        return {};
    return encoded;
}

class CodecDecodingTest : public ::testing::TestWithParam<StoredStream>
{
protected:
    // The outputs of each path, checked against the outcome.
    void wadoRsInstance(const std::shared_ptr<DicomObject> &object, Outcome outcome, const Pixels &expected);
    void delivery(const QString &storedFile, Outcome outcome, const Pixels &expected);
    void wadoRsFrames(const QString &storedFile, Outcome outcome, DcmDataset &original);
    void pictureLoading(DicomObject &object, Outcome outcome);
    void compression(const QString &storedFile, Outcome outcome);

    Fidelity fidelity() const { return GetParam().fidelity; }

    QTemporaryDir device;
    QString stem;
};

void CodecDecodingTest::wadoRsInstance(const std::shared_ptr<DicomObject> &object, Outcome outcome,
                                       const Pixels &expected)
{
    SCOPED_TRACE("WADO-RS instance in Explicit VR Little Endian");
    ConvertedObjectFile part;
    const bool converted = part.open(object, EXS_LittleEndianExplicit);
    expectOutcome(converted, outcome, part.errorText());
    if (!converted)
        return;
    const QString partFile = stem + QStringLiteral("-part.dcm");
    writeOut(partFile, readWhole(part));
    if (outcome != Outcome::Whole)
        return;
    auto received = DicomTestImages::load(outputFolder() + QLatin1Char('/') + partFile);
    ASSERT_TRUE(received);
    Pixels decoded;
    QString error;
    ASSERT_TRUE(DicomTestImages::readPixels(received->getDataset(), decoded, &error)) << qPrintable(error);
    expectFidelity(expected, decoded, fidelity());
}

void CodecDecodingTest::delivery(const QString &storedFile, Outcome outcome, const Pixels &expected)
{
    SCOPED_TRACE("C-MOVE, C-GET and upload in Explicit VR Little Endian");
    auto file = DicomTestImages::load(storedFile);
    ASSERT_TRUE(file);
    DcmDataset &dataset = *file->getDataset();
    const OFCondition condition = TransferSyntaxes::convertForDelivery(&dataset, EXS_LittleEndianExplicit);
    expectOutcome(condition.good(), outcome, QString::fromLatin1(condition.text()));
    if (condition.bad())
        return;
    writeOut(stem + QStringLiteral("-delivered.dcm"), dataset, EXS_LittleEndianExplicit);
    if (outcome != Outcome::Whole)
        return;
    Pixels decoded;
    QString error;
    ASSERT_TRUE(DicomTestImages::readPixels(&dataset, decoded, &error)) << qPrintable(error);
    expectFidelity(expected, decoded, fidelity());
}

void CodecDecodingTest::wadoRsFrames(const QString &storedFile, Outcome outcome, DcmDataset &original)
{
    SCOPED_TRACE("WADO-RS frames");
    StoredObjectFile stored;
    QString error;
    ASSERT_TRUE(stored.open(storedFile, &error)) << qPrintable(error);
    ASSERT_TRUE(stored.load(&error)) << qPrintable(error);
    FrameExtractor extractor(*stored.fileFormat()->getDataset());
    ASSERT_TRUE(extractor.isValid()) << qPrintable(extractor.errorText());
    ASSERT_EQ(extractor.frameCount(), GetParam().spec.frames);
    for (int number = 1; number <= extractor.frameCount(); ++number) {
        SCOPED_TRACE(number);
        QByteArray frame;
        const bool decoded = extractor.decodedFrame(number, frame);
        // Only the first frame is damaged.
        const Outcome expected = number == 1 ? outcome : Outcome::Whole;
        expectOutcome(decoded, expected, extractor.errorText());
        if (!decoded)
            continue;
        writeOut(stem + QStringLiteral("-frame%1.raw").arg(number), frame);
        if (expected != Outcome::Whole || fidelity() == Fidelity::Decodes)
            continue;
        const DicomTestImages::ImageSpec &spec = GetParam().spec;
        const int difference
            = largestSampleDifference(nativeFrame(original, number), frame, spec.bitsAllocated, spec.bitsStored);
        EXPECT_GE(difference, 0) << "frame of " << frame.size() << " bytes";
        EXPECT_LE(difference, fidelity() == Fidelity::Exact ? 0 : 2);
    }
}

void CodecDecodingTest::pictureLoading(DicomObject &object, Outcome outcome)
{
    SCOPED_TRACE("pictures and thumbnails");
    object.frames.clear();
    ImageLoadError error = ImageLoadError::None;
    const bool loaded = loadObject(object, true, &error);
    if (outcome == Outcome::Whole) {
        EXPECT_TRUE(loaded) << int(error);
        EXPECT_EQ(object.frames.size(), GetParam().spec.frames);
    }
    for (const auto &frame : object.frames) {
        if (outcome == Outcome::Fails) {
            EXPECT_NE(frame->frameNumber, 0) << "a frame that does not decode whole was loaded";
        }
        writeOut(stem + QStringLiteral("-picture%1.raw").arg(frame->frameNumber), frame->pixels);
    }
}

void CodecDecodingTest::compression(const QString &storedFile, Outcome outcome)
{
    SCOPED_TRACE("compression at level 7");
    auto file = DicomTestImages::load(storedFile);
    ASSERT_TRUE(file);
    DcmDataset &dataset = *file->getDataset();
    const E_TransferSyntax source = dataset.getOriginalXfer();
    const E_TransferSyntax target = SelectTSForCompressionCommand::compressionTarget(7, source);
    if (target == source)
        return;
    // As the compression task changes it: from the stored syntax at once.
    const OFCondition condition = TransferSyntaxes::changeRepresentationWithCondition(target, &dataset);
    expectOutcome(condition.good(), outcome, QString::fromLatin1(condition.text()));
    if (condition.good())
        writeOut(stem + QStringLiteral("-compressed.dcm"), dataset, target);
}

// The valid stream and its damaged forms (in the first of two frames), each
// stored as an object whose DICOM structure is intact, then decoded by every
// path: a valid stream decodes as its syntax promises; a frame that cannot
// decode whole fails; anything else either fails or comes out of written
// bytes only (which memcheck sees in the files written).
TEST_P(CodecDecodingTest, ValidAndDamagedStreamsDecodeWholeOrFail)
{
    const StoredStream &stream = GetParam();
    const bool rle = syntaxOf(stream.uid) == EXS_RLELossless;
    ASSERT_TRUE(device.isValid());
    if (stream.producer == Producer::Dcmcjpls && !DicomTestImages::toolAvailable(QStringLiteral("dcmcjpls")))
        GTEST_SKIP() << "dcmcjpls is not installed";
    const QString streamStem = fileName({ QStringLiteral("stored"), QString::fromLatin1(stream.name) });
    auto plain = DicomTestImages::makeImage(stream.spec);
    Pixels expected;
    ASSERT_TRUE(DicomTestImages::readPixels(plain->getDataset(), expected));
    QString validFile;
    {
        const CaseWatch watch(streamStem + QStringLiteral("-valid"));
        validFile = validStoredObject(stream, streamStem);
        ASSERT_FALSE(validFile.isEmpty());
    }

    FrameContext context;
    context.native = nativeFrame(*plain->getDataset(), 1);
    context.samples = stream.spec.samplesPerPixel;
    context.bitsAllocated = stream.spec.bitsAllocated;
    context.planar = stream.spec.planarConfiguration == 1;

    for (const Damage &damage : damages()) {
        if (damage.rleOnly && !rle)
            continue;
        SCOPED_TRACE(damage.name);
        const Outcome outcome = rle ? damage.rleOutcome : damage.outcome;
        stem = fileName({ streamStem, QString::fromLatin1(damage.name) });
        const CaseWatch watch(stem);
        const QString storedFile = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm");
        ASSERT_TRUE(writeDamagedCopy(validFile, damage, context, storedFile));
        const auto object = ConversionTest::storedObject(device.path(), storedFile);
        ASSERT_TRUE(object);

        wadoRsInstance(object, outcome, expected);
        delivery(storedFile, outcome, expected);
        wadoRsFrames(storedFile, outcome, *plain->getDataset());
        pictureLoading(*object, outcome);
        compression(storedFile, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(StoredSyntaxes, CodecDecodingTest, ::testing::ValuesIn(kStoredStreams),
                         [](const ::testing::TestParamInfo<StoredStream> &info) {
                             return fileName({ QString::fromLatin1(info.param.name) })
                                 .replace(QLatin1Char('.'), QLatin1Char('_'))
                                 .toStdString();
                         });

} // namespace
