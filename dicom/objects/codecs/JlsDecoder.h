#pragma once

#include "dicom/objects/codecs/FrameDecoder.h"

// JPEG-LS decoder (lossless and near-lossless) for the toolkit's codec list,
// over CharLS. The stream must describe the data set's image (columns, rows,
// samples; at most Bits Allocated bits per sample) and hold a bit at least
// for each line it codes (a line of one value takes one); samples come out in the
// planar configuration the data set names whatever the stream's interleave.
class JlsDecoder : public FrameDecoder
{
public:
    explicit JlsDecoder(E_TransferSyntax syntax);

protected:
    OFCondition checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                            size_t streamLength) const override;
    OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                             Uint8 *target, OFString &colourModel) const override;
};
