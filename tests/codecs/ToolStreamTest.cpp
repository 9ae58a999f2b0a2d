// Streams made by real tools (dcmcjpeg, dcmcjpls, gdcmconv, dcmcrle) and
// edited as a hostile sender with the store right would store them: a few
// bytes or kilobytes claiming a 32768 x 32768 image in each codec, scans cut
// short with their end marker put back, DCT streams of a precision other
// than 8 or 12. Every road that decodes fails them, as pixel data that do
// not decode to their frame (whatever the claim, none allocates what it
// claims: bench/codecs/hostile-streams-bench measures that). The intact
// objects of each kind, flat ones included (as compressed as their codec
// goes), decode on every road equal to DCMTK's decoders or GDCM.
//
// Part of codec_tests, and so of codec_tests_memcheck.
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/DecodingRoads.h"
#include "tests/codecs/RealWorldStreams.h"
#include "tests/codecs/ToolStreams.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace CodecTest {

// Found by the tests' printer beside the type.
void PrintTo(const ToolStream &stream, std::ostream *os)
{
    *os << stream.name;
}

} // namespace CodecTest

using namespace CodecTest;

namespace {

std::string testNameOf(const ::testing::TestParamInfo<ToolStream> &info)
{
    return fileName({ QString::fromStdString(info.param.name) })
        .replace(QLatin1Char('.'), QLatin1Char('_'))
        .replace(QLatin1Char('-'), QLatin1Char('_'))
        .toStdString();
}

class ToolStreamTest : public ::testing::TestWithParam<ToolStream>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.isValid());
        stem = fileName({ QStringLiteral("tool"), QString::fromStdString(GetParam().name) });
        storedFile = outputFolder() + QLatin1Char('/') + stem + QStringLiteral("-stored.dcm");
        QString error;
        ASSERT_TRUE(writeToolStream(GetParam(), storedFile, &error)) << qPrintable(error);
    }

    QTemporaryDir device;
    QString stem;
    QString storedFile;
};

using HostileToolStream = ToolStreamTest;
using IntactToolStream = ToolStreamTest;

TEST_P(HostileToolStream, FailsOnEveryRoad)
{
    const CaseWatch watch(stem);
    expectDecodingRoads(storedFile, device.path(), stem, RoadExpectation());
}

TEST_P(IntactToolStream, DecodesOnEveryRoadEqualToTheReferenceDecoder)
{
    const CaseWatch watch(stem);
    DicomTestImages::Pixels reference;
    QString error;
    ASSERT_TRUE(decodeWithReference(GetParam(), storedFile, reference, &error)) << qPrintable(error);
    auto stored = DicomTestImages::load(storedFile);
    ASSERT_TRUE(stored);
    DcmDataset &dataset = *stored->getDataset();
    Uint16 samplesPerPixel = 0, bitsAllocated = 0, bitsStored = 0;
    ASSERT_TRUE(dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel).good()
                && dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).good()
                && dataset.findAndGetUint16(DCM_BitsStored, bitsStored).good());
    ASSERT_EQ(reference.samplesPerPixel, samplesPerPixel);
    ASSERT_GT(reference.frames, 0);

    RoadExpectation expected;
    expected.framesThere = reference.frames;
    expected.decodesWhole = true;
    expected.bitsAllocated = bitsAllocated;
    expected.bitsStored = bitsStored;
    // The reference decoder's samples of each frame, in the order the
    // server writes a frame (pixel by pixel).
    const QByteArray referenceFrames = [&reference, &expected] {
        QByteArray bytes;
        const int width = expected.bitsAllocated / 8;
        for (const int32_t value : reference.values)
            bytes.append(reinterpret_cast<const char *>(&value), width);
        return bytes;
    }();
    const int frameBytes = referenceFrames.size() / reference.frames;
    expected.frame = [referenceFrames, frameBytes](int number) {
        return referenceFrames.mid((number - 1) * frameBytes, frameBytes);
    };
    expectDecodingRoads(storedFile, device.path(), stem, expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileToolStream, ::testing::ValuesIn(hostileToolStreams()), testNameOf);
INSTANTIATE_TEST_SUITE_P(Streams, IntactToolStream, ::testing::ValuesIn(intactToolStreams()), testNameOf);
INSTANTIATE_TEST_SUITE_P(RealWorld, IntactToolStream, ::testing::ValuesIn(realWorldStreams()), testNameOf);

} // namespace
