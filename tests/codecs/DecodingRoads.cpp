/*
 * Takes one stored file down five decoding routes and holds each result against the same
 * RoadExpectation. The routes that convert the whole data set (WADO-RS instance, delivery,
 * compression) must succeed exactly when decodesWhole is set, while single frames and pictures are
 * judged by framesThere. The first and fourth routes share the stored object; the others load the
 * file for themselves. A failed EXPECT lets the remaining routes run, but a failed ASSERT ends the
 * function and skips them. Results are also written out under names built from the stem.
 */
#include "tests/codecs/DecodingRoads.h"

#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/ImageLoading.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <gtest/gtest.h>

namespace CodecTest {

namespace {

// Frame numbers count from 1 here. The match must be exact, and an expectation without a frame
// function leaves the samples unchecked.
void expectFrame(const RoadExpectation &expected, int number, const QByteArray &frame)
{
    if (expected.frame) {
        EXPECT_EQ(largestSampleDifference(expected.frame(number), frame, expected.bitsAllocated, expected.bitsStored),
                  0)
            << "frame " << number;
    }
}

} // namespace

void expectDecodingRoads(const QString &storedFile, const QString &deviceFolder, const QString &stem,
                         const RoadExpectation &expected)
{
    const auto object = ConversionTest::storedObject(deviceFolder, storedFile);
    ASSERT_TRUE(object);
    {
        SCOPED_TRACE("WADO-RS instance");
        ConvertedObjectFile part;
        const bool converted = part.open(object, EXS_LittleEndianExplicit);
        EXPECT_EQ(converted, expected.decodesWhole) << "converted whole";
        QByteArray whole;
        // A failed conversion stops the loop before the first read, so whole stays empty.
        while (converted && !part.atEnd() && part.read(whole, 1 << 20)) { }
        writeOut(stem + QStringLiteral("-part.dcm"), whole);
    }
    {
        SCOPED_TRACE("C-MOVE, C-GET and upload to an Implicit VR Little Endian peer");
        auto file = DicomTestImages::load(storedFile);
        ASSERT_TRUE(file);
        const OFCondition condition
            = TransferSyntaxes::convertForDelivery(file->getDataset(), EXS_LittleEndianImplicit);
        EXPECT_EQ(condition.good(), expected.decodesWhole) << condition.text();
        if (condition.good()) {
            writeOut(stem + QStringLiteral("-delivered.dcm"), *file->getDataset(), EXS_LittleEndianImplicit);
            for (int number = 1; number <= expected.framesThere; ++number)
                expectFrame(expected, number, nativeFrame(*file->getDataset(), number));
        }
    }
    {
        SCOPED_TRACE("WADO-RS frames");
        StoredObjectFile stored;
        QString error;
        ASSERT_TRUE(stored.open(storedFile, &error) && stored.load(&error)) << qPrintable(error);
        FrameExtractor extractor(*stored.fileFormat()->getDataset());
        ASSERT_TRUE(extractor.isValid()) << qPrintable(extractor.errorText());
        // Runs over the frames the extractor counts, not those expected: with a count of 3 and
        // framesThere at 2, frames 1 and 2 must decode and frame 3 must fail.
        for (int number = 1; number <= extractor.frameCount(); ++number) {
            SCOPED_TRACE(number);
            QByteArray frame;
            const bool decoded = extractor.decodedFrame(number, frame);
            EXPECT_EQ(decoded, number <= expected.framesThere) << qPrintable(extractor.errorText());
            if (!decoded)
                continue;
            writeOut(stem + QStringLiteral("-frame%1.raw").arg(number), frame);
            expectFrame(expected, number, frame);
        }
    }
    {
        SCOPED_TRACE("pictures and thumbnails");
        ImageLoadError error = ImageLoadError::None;
        const bool loaded = loadObject(*object, true, &error);
        // One decodable frame is enough for loading to succeed, unlike the routes that need
        // decodesWhole.
        EXPECT_EQ(loaded, expected.framesThere > 0) << int(error);
        if (!loaded && expected.framesThere == 0) {
            EXPECT_EQ(error, ImageLoadError::Undecodable);
        }
        EXPECT_EQ(object->frames.size(), expected.framesThere);
        for (const auto &frame : object->frames) {
            // Picture frames count from 0, so with framesThere at 3 the valid numbers are 0 to 2.
            EXPECT_LT(frame->frameNumber, expected.framesThere);
            writeOut(stem + QStringLiteral("-picture%1.raw").arg(frame->frameNumber), frame->pixels);
        }
    }
    {
        SCOPED_TRACE("compression at level 7");
        auto file = DicomTestImages::load(storedFile);
        ASSERT_TRUE(file);
        const E_TransferSyntax source = file->getDataset()->getOriginalXfer();
        const E_TransferSyntax target = SelectTSForCompressionCommand::compressionTarget(7, source);
        // When level 7 keeps the file's own syntax there is nothing to convert, and so no outcome
        // to check.
        if (target != source) {
            const OFCondition condition
                = TransferSyntaxes::changeRepresentationWithCondition(target, file->getDataset());
            EXPECT_EQ(condition.good(), expected.decodesWhole) << "compressed: " << condition.text();
            if (condition.good())
                writeOut(stem + QStringLiteral("-compressed.dcm"), *file->getDataset(), target);
        }
    }
}

} // namespace CodecTest
