// The memory stream behind every OpenJPEG stream, the parameter classes and
// the registration flags.

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/jpeg2000/DJ2KParameters.h"
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "dicom/objects/jpeg2000/J2KMemoryStream.h"
#include "tests/jpeg2000/J2KTestSupport.h"

#include <dcmtk/dcmdata/dccodec.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

// OpenJPEG's stream callbacks report the end of data or a failure as -1 cast to the unsigned size
// type. That is its largest value, so it can never be taken for a byte count.
constexpr OPJ_SIZE_T endOfStream = static_cast<OPJ_SIZE_T>(-1);

TEST(J2KMemoryStream, readStopsAtTheEnd)
{
    std::vector<uint8_t> data = { 1, 2, 3, 4, 5 };
    J2KMemoryStream stream;
    stream.data = data.data();
    stream.capacity = data.size();
    uint8_t out[8] = {};
    EXPECT_EQ(J2KMemoryStream::read(out, 3, &stream), 3u);
    EXPECT_EQ(out[2], 3);
    // The first read moved the position to 3, so 5 - 3 = 2 bytes remain although 8 are asked for.
    // They land at the start of out, which is why out[1] holds the last byte, 5.
    EXPECT_EQ(J2KMemoryStream::read(out, 8, &stream), 2u) << "only what is left";
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(J2KMemoryStream::read(out, 1, &stream), endOfStream);
    EXPECT_EQ(J2KMemoryStream::read(out, 1, nullptr), endOfStream);
    // A stream with no data set must answer like an exhausted one, without touching a buffer.
    J2KMemoryStream empty;
    EXPECT_EQ(J2KMemoryStream::read(out, 1, &empty), endOfStream);
}

TEST(J2KMemoryStream, writeNeverPassesTheCapacity)
{
    std::vector<uint8_t> buffer(4, 0);
    J2KMemoryStream stream;
    stream.data = buffer.data();
    stream.capacity = buffer.size();
    uint8_t in[6] = { 9, 8, 7, 6, 5, 4 };
    EXPECT_EQ(J2KMemoryStream::write(in, 3, &stream), 3u);
    // Only one place is left after three bytes, so the request for six is cut to one. It copies
    // in[0] again, which explains the closing 9 in the expected buffer.
    EXPECT_EQ(J2KMemoryStream::write(in, 6, &stream), 1u);
    EXPECT_EQ(J2KMemoryStream::write(in, 1, &stream), endOfStream) << "full: the stream fails";
    EXPECT_EQ(buffer, (std::vector<uint8_t> { 9, 8, 7, 9 }));
    EXPECT_EQ(stream.written, 4u);
}

TEST(J2KMemoryStream, skipAndSeekStayInside)
{
    std::vector<uint8_t> data(10, 0);
    J2KMemoryStream stream;
    stream.data = data.data();
    stream.capacity = data.size();
    EXPECT_EQ(J2KMemoryStream::skip(4, &stream), 4);
    // From position 4 only 10 - 4 = 6 bytes can be skipped, and the return value must say 6, not
    // the 100 asked for.
    EXPECT_EQ(J2KMemoryStream::skip(100, &stream), 6) << "the distance really moved";
    EXPECT_EQ(stream.position, 10u);
    EXPECT_EQ(J2KMemoryStream::skip(-1, &stream), -1);
    stream.position = 5;
    EXPECT_EQ(J2KMemoryStream::skip(std::numeric_limits<OPJ_OFF_T>::max(), &stream), 5);
    // The position is set directly because seek would clip it to 10. Adding the largest offset to
    // it wraps around size_t, and an unchecked sum would come out as a smaller, wrong position.
    stream.position = std::numeric_limits<size_t>::max() - 1;
    EXPECT_EQ(J2KMemoryStream::skip(std::numeric_limits<OPJ_OFF_T>::max(), &stream), -1) << "overflow";

    EXPECT_TRUE(J2KMemoryStream::seek(3, &stream));
    EXPECT_EQ(stream.position, 3u);
    // Unlike a negative target, a target past the end is clipped and still counts as success: 50
    // becomes 10.
    EXPECT_TRUE(J2KMemoryStream::seek(50, &stream));
    EXPECT_EQ(stream.position, 10u);
    EXPECT_FALSE(J2KMemoryStream::seek(-2, &stream));
    EXPECT_FALSE(J2KMemoryStream::seek(0, nullptr));
    // Offset 0 is a valid target for a filled stream, yet without data even that must fail.
    J2KMemoryStream empty;
    EXPECT_EQ(J2KMemoryStream::skip(1, &empty), -1);
    EXPECT_FALSE(J2KMemoryStream::seek(0, &empty));
}

TEST(J2KParameters, representationEquality)
{
    // The arguments are the quality target and the lossless flag. The two lossless objects differ
    // in the target on purpose, to show that it plays no part in their comparison.
    const DJ2KRepresenatationParameter lossless(0, true), otherLossless(40, true);
    const DJ2KRepresenatationParameter lossy40(40, false), lossy50(50, false), otherLossy40(40, false);
    EXPECT_TRUE(lossless == otherLossless) << "lossless ignores the quality target";
    EXPECT_TRUE(lossy40 == otherLossy40);
    EXPECT_FALSE(lossy40 == lossy50);
    EXPECT_FALSE(lossless == lossy40);
    EXPECT_FALSE(lossless == JlsRepresentationParameter(2, true)) << "another class";
    EXPECT_STREQ(lossless.className(), "DJ2KRepresenatationParameter");

    // clone() hands over ownership, so the result goes straight into a unique_ptr. The comparison
    // then runs through the base class, as the toolkit does it.
    std::unique_ptr<DcmRepresentationParameter> copy(lossy50.clone());
    EXPECT_TRUE(*copy == lossy50);
}

TEST(J2KParameters, codecParameterCloneCopiesEveryField)
{
    // A field added to the class needs a line here and a check below; otherwise a clone that drops
    // it goes unnoticed.
    DJ2KCodecParameter parameter;
    parameter.uidCreation = DJ2KCodecParameter::UidAlways;
    parameter.planarConfiguration = DJ2KCodecParameter::ColorByPlane;
    parameter.ignoreOffsetTable = true;
    parameter.convertToSC = true;
    parameter.useCustomBlockSize = true;
    parameter.blockWidth = 32;
    parameter.blockHeight = 16;
    parameter.fragmentSize = 7;
    parameter.createOffsetTable = false;
    parameter.preferCookedEncoding = false;
    std::unique_ptr<DcmCodecParameter> copy(parameter.clone());
    // clone() returns the base type and this cast is unchecked; the className() check that follows
    // confirms the real type.
    const auto &cloned = static_cast<const DJ2KCodecParameter &>(*copy);
    EXPECT_STREQ(cloned.className(), "DJ2KCodecParameter");
    EXPECT_EQ(cloned.uidCreation, DJ2KCodecParameter::UidAlways);
    EXPECT_EQ(cloned.planarConfiguration, DJ2KCodecParameter::ColorByPlane);
    EXPECT_TRUE(cloned.ignoreOffsetTable);
    EXPECT_TRUE(cloned.convertToSC);
    EXPECT_TRUE(cloned.useCustomBlockSize);
    EXPECT_EQ(cloned.blockWidth, 32);
    EXPECT_EQ(cloned.blockHeight, 16);
    EXPECT_EQ(cloned.fragmentSize, 7);
    EXPECT_FALSE(cloned.createOffsetTable);
    EXPECT_FALSE(cloned.preferCookedEncoding);
}

TEST(J2KParameters, threadsOnlyForLargeFrames)
{
    DJ2KCodecParameter parameter;
    EXPECT_EQ(parameter.threadsForFrame(512 * 512), 1);
    // Only a lower bound is asked for, so the check holds whatever thread count the default
    // settings give for 4194304 pixels.
    EXPECT_GE(parameter.threadsForFrame(2048 * 2048), 1);
    parameter.threadCount = 1;
    EXPECT_EQ(parameter.threadsForFrame(4096 * 4096), 1);
    parameter.threadCount = 3;
    EXPECT_EQ(parameter.threadsForFrame(4096 * 4096), 3);
    // The frame size decides before the configured count: 16 pixels stay on one thread even though
    // three are set.
    EXPECT_EQ(parameter.threadsForFrame(16), 1);
}

TEST(J2KRegistration, secondRegistrationDoesNothingAndCleanupAllowsAnother)
{
    DJ2KEncoderRegistration::registerCodecs();
    DJ2KDecoderRegistration::registerCodecs();
    EXPECT_TRUE(DJ2KEncoderRegistration::isRegistered());
    DJ2KEncoderRegistration::registerCodecs(); // no second codec in the list
    EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly));
    // One cleanup must undo both registrations above, so the registered state is a flag and not a
    // counter.
    DJ2KEncoderRegistration::cleanup();
    EXPECT_FALSE(DJ2KEncoderRegistration::isRegistered());
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly));
    EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit)) << "decoder stays";
    DJ2KDecoderRegistration::cleanup();
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit));
    DJ2KEncoderRegistration::registerCodecs();
    EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000));
    // The codec list is shared by the whole process and the decoder was removed above, so leaving
    // without this call would break tests that run later.
    J2KTest::registerCodecs(); // as the other tests expect
}

} // namespace
