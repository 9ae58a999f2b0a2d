#pragma once

#include "dicom/objects/jpeg2000/DJ2KParameters.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <openjpeg.h>

#include <cstddef>

class DcmFileCache;
class FrameMap;

// JPEG 2000 decoder for the toolkit's codec list: the JPEG 2000 transfer
// syntaxes (.90, .91 and the multi-component .92, .93) back to uncompressed
// pixel data, whole or one frame at a time. Raw J2K code streams and
// JP2-wrapped ones are both accepted. No size taken from the code stream is
// trusted: every frame must match the data set's Rows, Columns and Samples
// per Pixel, with no sample deeper than Bits Allocated, before anything is
// written; a frame of 2 GiB or more is refused before OpenJPEG reads it. A
// frame's pixel items are those FrameMap finds, for one frame as for all; an
// object with fewer frames than its Number of Frames is not decoded whole.
class DJ2KDecoderBase : public DcmCodec
{
public:
    OFCondition decode(const DcmRepresentationParameter *fromRepParam, DcmPixelSequence *pixSeq,
                       DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp, const DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFCondition decodeFrame(const DcmRepresentationParameter *fromParam, DcmPixelSequence *fromPixSeq,
                            const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo, Uint32 &startFragment,
                            void *buffer, Uint32 bufSize, OFString &decompressedColorModel) const override;
    OFCondition encode(const Uint16 *pixelData, const Uint32 length, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&pixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter *fromRepParam,
                       DcmPixelSequence *fromPixSeq, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&toPixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter *fromParam,
                                                DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp,
                                                DcmItem *dataset, OFString &decompressedColorModel) const override;

private:
    struct Geometry;

    static bool describesFrame(const opj_image_t &image, const Geometry &geometry);

    OFCondition readGeometry(DcmItem *item, const FrameMap &map, bool wholeObject, Geometry &geometry) const;
    OFCondition decodeFrameData(DcmItem *item, DcmPixelSequence &pixSeq, const FrameMap &map, DcmFileCache *cache,
                                const DJ2KCodecParameter &cp, const Geometry &geometry, Uint32 frameNo, Uint8 *target,
                                size_t targetSize, bool &colorByPlane) const;
};

class DJ2KDecoder : public DJ2KDecoderBase
{
};
