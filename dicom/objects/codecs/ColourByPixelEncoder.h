#pragma once

#include "dicom/objects/codecs/CodecGuard.h"

// An encoder of the toolkit behind the server's own guard: colour pixels
// stored by plane (Planar Configuration 1) are put, frame by frame, into
// pixel-by-pixel order before the wrapped encoder sees them, and the data set
// says so (Planar Configuration 0), as a JPEG stream keeps each pixel's
// samples together. The toolkit's JPEG lossless encoder takes the planes of
// a multi-frame image as those of one frame and scrambles its samples; given
// pixel-by-pixel frames it codes them as they are. The rearranged pixels are
// the data set's own uncompressed ones, so every representation it keeps
// matches what it says. When the wrapped encoder fails, the planes and the
// attribute are put back as they were.
class ColourByPixelEncoder : public CodecGuard
{
public:
    using CodecGuard::CodecGuard;
    using CodecGuard::encode;

    OFCondition encode(const Uint16 *pixelData, const Uint32 length, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&pixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;
};
