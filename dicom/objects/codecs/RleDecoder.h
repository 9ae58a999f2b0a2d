#pragma once

#include "dicom/objects/codecs/FrameDecoder.h"

// RLE Lossless decoder for the toolkit's codec list. Each segment (one per
// byte of a sample, most significant first) must yield a whole frame's worth
// of bytes: a segment that ends early, an offset past the stream or another
// segment count than the image needs fails the frame.
class RleDecoder : public FrameDecoder
{
public:
    // Decodes PackBits data into exactly `size` bytes; false when the data end before.
    static bool unpackSegment(const Uint8 *data, size_t length, Uint8 *target, size_t size);
    // Whether the data begin an RLE header (a segment count of 1 to 15 and a first segment right after it).
    static bool beginsHeader(const Uint8 *data, size_t length);

protected:
    bool decodes(E_TransferSyntax syntax) const override;
    Uint16 maximumBitsAllocated() const override;
    EncapsulatedFrames::FrameStartTest frameStartTest() const override;
    OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                             Uint8 *target) const override;
};
