/*
 * Makes encoded images whose data set and pixel stream disagree, by editing one of the two after a
 * normal encoding. The says functions do not edit at once: they return a StreamEdit holding their
 * arguments by value, which writeMismatchedObject runs later on the loaded data set. Edits of the
 * data set replace attributes, while edits of the stream take the frames out, patch bytes at a
 * fixed place without changing the length, and put them back. A false from an edit stops the
 * writing before anything is saved at the final path.
 */
#include "tests/codecs/MismatchedStreams.h"

#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

namespace CodecTest {

namespace {

// The first frame's stream changed, the pixel items put back around it.
StreamEdit streamEdited(std::function<bool(QByteArray &)> change)
{
    return [=](DcmDataset &dataset) {
        QList<QByteArray> frames = frameFragments(dataset);
        // The order of the conditions matters: frames[0] is touched only when there is a frame,
        // and the fragments are put back only when the change succeeded, so a failed edit leaves
        // the data set as it was.
        return !frames.isEmpty() && change(frames[0]) && putFrameFragments(dataset, dataset.getOriginalXfer(), frames);
    };
}

// Most significant byte first, as JPEG and JPEG 2000 headers hold numbers: 300 in 2 bytes becomes
// 01 2C. It overwrites in place, so the caller must have room for length bytes at the offset.
void putBigEndian(QByteArray &bytes, int at, quint32 value, int length)
{
    for (int i = 0; i < length; ++i)
        bytes[at + i] = char((value >> (8 * (length - 1 - i))) & 0xFF);
}

} // namespace

DicomTestImages::ImageSpec squareImage(int size, int bitsAllocated, int bitsStored, int samples, int frames)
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

StreamEdit saysSize(Uint16 rows, Uint16 columns)
{
    return [=](DcmDataset &dataset) {
        return dataset.putAndInsertUint16(DCM_Rows, rows).good()
            && dataset.putAndInsertUint16(DCM_Columns, columns).good();
    };
}

StreamEdit saysSamples(Uint16 samples)
{
    return [=](DcmDataset &dataset) {
        // A grey image carries no Planar Configuration, so it goes first and comes back only for
        // colour. remove hands the element to the caller, who has to delete it.
        delete dataset.remove(DCM_PlanarConfiguration);
        return dataset.putAndInsertUint16(DCM_SamplesPerPixel, samples).good()
            && dataset.putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2").good()
            && (samples == 1 || dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0).good());
    };
}

StreamEdit saysEightBits()
{
    return [](DcmDataset &dataset) {
        return dataset.putAndInsertUint16(DCM_BitsAllocated, 8).good()
            && dataset.putAndInsertUint16(DCM_BitsStored, 8).good()
            && dataset.putAndInsertUint16(DCM_HighBit, 7).good();
    };
}

StreamEdit saysFrames(int frames)
{
    return [=](DcmDataset &dataset) {
        return dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData()).good();
    };
}

StreamEdit jpegFrameHeaderSays(int field, quint16 value)
{
    return streamEdited([=](QByteArray &stream) {
        // Starts after the 2 bytes of the start of image and goes from segment to segment. A byte
        // other than 0xFF where a marker is due ends the search with false.
        for (int at = 2; at + 4 <= stream.size();) {
            const auto marker = quint8(stream.at(at + 1));
            if (quint8(stream.at(at)) != 0xFF)
                return false;
            // C0 to CF are the frame headers except C4 (Huffman tables), C8 (reserved) and CC
            // (arithmetic conditioning). The field counts from the length bytes: with the marker
            // at 20, field 3 is written at 25.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                putBigEndian(stream, at + 2 + field, value, 2);
                return true;
            }
            // The length counts its own 2 bytes but not the marker's, so a segment of length 16
            // moves the position by 18.
            at += 2 + (quint8(stream.at(at + 2)) << 8 | quint8(stream.at(at + 3)));
        }
        return false;
    });
}

StreamEdit j2kSizeSays(int at, quint32 value, int length)
{
    return streamEdited([=](QByteArray &stream) {
        // The stream must open with the SOC and SIZ markers for the offsets to mean anything, and
        // 43 bytes are needed to reach offset 42.
        if (!stream.startsWith(QByteArray::fromHex("ff4fff51")) || stream.size() < 43)
            return false;
        putBigEndian(stream, at, value, length);
        return true;
    });
}

bool writeMismatchedObject(DcmFileFormat &image, E_TransferSyntax syntax, const StreamEdit &edit, const QString &path)
{
    // Encoding works on a copy, so one image can serve several calls.
    DcmFileFormat encoded(image);
    const OFCondition condition = TransferSyntaxes::changeRepresentationWithCondition(syntax, encoded.getDataset());
    EXPECT_TRUE(condition.good()) << condition.text();
    const QString valid = path + QStringLiteral(".valid");
    if (condition.bad() || !DicomTestImages::save(encoded, valid, syntax))
        return false;
    // Read back as stored: the pixel items as the file holds them.
    auto stored = DicomTestImages::load(valid);
    return stored && stored->getDataset()->getOriginalXfer() == syntax && edit(*stored->getDataset())
        && DicomTestImages::save(*stored, path, syntax);
}

} // namespace CodecTest
