#pragma once

#include "dicom/objects/codecs/FrameDecoder.h"

// RLE Lossless decoder for the toolkit's codec list. Each segment (one per
// byte of a sample, most significant first) must yield a whole frame's worth
// of bytes: a segment that ends early, an offset past the stream or another
// segment count than the image needs fails the frame, and so does, before
// any is decoded, a segment shorter than the two bytes a run of 128 bytes
// takes for each 128 bytes of the frame.
class RleDecoder : public FrameDecoder
{
public:
    RleDecoder();

protected:
    OFCondition checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                            size_t streamLength) const override;
    OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                             Uint8 *target, OFString &colourModel) const override;
};
