/*
 * Reorders colour samples stored by plane before an encoder reads them, and undoes this if
 * encoding fails. encode finds the item on the object stack, and readPlaneLayout decides whether
 * its pixels qualify and measures them. rearrange then works on the data set's own buffer, one
 * frame at a time. Pixels and Planar Configuration have to change together, because the encoder
 * trusts the attribute when it reads the pixels.
 */
#include "dicom/objects/codecs/ColourByPixelEncoder.h"

#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/StoredByteOrder.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstring>
#include <vector>

namespace {

// Colour frames stored by plane, as the data set describes them.
struct PlaneLayout
{
    // Never below 1; readPlaneLayout also takes a missing or non-positive Number of Frames as 1.
    size_t frames = 1;
    size_t pixelsPerFrame = 0;
    size_t samplesPerPixel = 0;
    size_t bytesPerSample = 0;

    size_t frameBytes() const { return pixelsPerFrame * samplesPerPixel * bytesPerSample; }
};

// Subsampled chroma has fewer samples than pixels, so the even planes that rearrange counts on do
// not exist.
bool isSubsampled(const OFString &photometric)
{
    return photometric.find("_422") != OFString_npos || photometric.find("_420") != OFString_npos;
}

// Whether the item's uncompressed pixels (length bytes) are colour by plane
// that can be put pixel by pixel: 8 or 16 bits allocated, not subsampled,
// every frame there.
bool readPlaneLayout(DcmItem &item, Uint32 length, PlaneLayout &layout)
{
    Uint16 samples = 0;
    Uint16 planarConfiguration = 0;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 bitsAllocated = 0;
    OFString photometric;
    if (item.findAndGetUint16(DCM_SamplesPerPixel, samples).bad() || samples < 2
        || item.findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).bad() || planarConfiguration != 1
        || item.findAndGetUint16(DCM_Rows, rows).bad() || item.findAndGetUint16(DCM_Columns, columns).bad()
        || item.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || (bitsAllocated != 8 && bitsAllocated != 16)
        || item.findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad() || isSubsampled(photometric))
        return false;
    Sint32 frames = 1;
    if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    layout.frames = size_t(frames);
    layout.pixelsPerFrame = size_t(rows) * columns;
    layout.samplesPerPixel = samples;
    layout.bytesPerSample = bitsAllocated / 8;
    // Zero rows or columns give no frame bytes and are turned down. For 512 x 512 pixels with 3
    // samples of 8 bits a frame is 786432 bytes, so 10 frames need a length of at least 7864320;
    // extra bytes such as padding are allowed and stay untouched.
    return layout.frameBytes() > 0 && Uint64(layout.frameBytes()) * layout.frames <= Uint64(length);
}

enum class Order { ByPixel, ByPlane };

// Rearranges every frame in place into the order asked for (from the other one).
void rearrange(Uint8 *bytes, const PlaneLayout &layout, Order order)
{
    const size_t n = layout.samplesPerPixel;
    const size_t pixels = layout.pixelsPerFrame;
    const size_t width = layout.bytesPerSample;
    // One frame of scratch space is enough: a frame is built here in full and only then copied
    // back over its source.
    std::vector<Uint8> frame(layout.frameBytes());
    for (size_t f = 0; f < layout.frames; ++f) {
        Uint8 *start = bytes + f * frame.size();
        for (size_t k = 0; k < n; ++k) {
            for (size_t i = 0; i < pixels; ++i) {
                // With 2 pixels, 3 samples and 1 byte each, sample k = 1 of pixel i = 0 lies at (1
                // * 2 + 0) = 2 by plane and at (0 * 3 + 1) = 1 by pixel. So R0 R1 G0 G1 B0 B1
                // becomes R0 G0 B0 R1 G1 B1. Both orders use the same pair of offsets, which makes
                // one the exact inverse of the other.
                const size_t inPlane = (k * pixels + i) * width;
                const size_t inPixel = (i * n + k) * width;
                if (order == Order::ByPixel)
                    std::memcpy(&frame[inPixel], start + inPlane, width);
                else
                    std::memcpy(&frame[inPlane], start + inPixel, width);
            }
        }
        std::memcpy(start, frame.data(), frame.size());
    }
}

void rearrangeStored(Uint16 *words, Uint32 length, const PlaneLayout &layout, Order order)
{
    // The flag is true for 8-bit samples, where two samples share one 16-bit word.
    const StoredByteOrder stored(words, length, layout.bytesPerSample == 1);
    rearrange(stored.bytes(), layout, order);
}

} // namespace

OFCondition ColourByPixelEncoder::encode(const Uint16 *pixelData, const Uint32 length,
                                         const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                                         const DcmCodecParameter *cp, DcmStack &objStack, OFBool &removeOldRep) const
{
    DcmItem *item = itemHoldingPixelData(objStack);
    PlaneLayout layout;
    // Anything that is not full colour by plane, such as grey or pixel-by-pixel images, goes to
    // the wrapped encoder unchanged.
    if (!item || !pixelData || !readPlaneLayout(*item, length, layout))
        return CodecGuard::encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
    // The toolkit hands over the data set's own uncompressed pixels, which
    // its JPEG encoders read again from the data set: they are rearranged
    // where they are.
    auto *words = const_cast<Uint16 *>(pixelData);
    rearrangeStored(words, length, layout, Order::ByPixel);
    // Must precede the encoding, or the encoder would read the reordered samples as planes.
    OFCondition result = item->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    if (result.good())
        result = CodecGuard::encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
    // Also reached when the attribute could not be set, in which case nothing was encoded but the
    // pixels have already moved.
    if (result.bad()) {
        rearrangeStored(words, length, layout, Order::ByPlane);
        item->putAndInsertUint16(DCM_PlanarConfiguration, 1);
    }
    return result;
}
