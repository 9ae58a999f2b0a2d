#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <memory>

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
class ColourByPixelEncoder : public DcmCodec
{
public:
    explicit ColourByPixelEncoder(std::unique_ptr<DcmCodec> wrapped);
    ~ColourByPixelEncoder() override;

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
    std::unique_ptr<DcmCodec> wrapped;
};
