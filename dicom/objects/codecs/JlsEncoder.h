#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

// JPEG-LS encoder for the toolkit's codec list, over CharLS: uncompressed
// pixel data to one JPEG-LS stream per frame, in a buffer sized by CharLS for
// the frame whatever it holds (tiny, odd-sized or incompressible frames
// included). Each of the two registered encoders writes one syntax: JPEG-LS
// Lossless, or JPEG-LS Near-lossless with the representation parameter's
// allowed deviation. What JPEG-LS cannot hold exactly as the data set
// describes it (Bits Stored below 2 or above 16, a high bit other than Bits
// Stored - 1, an overlay in the pixel data's unused bits, subsampled colour;
// palette colour or signed samples for near-lossless coding) is refused with
// a failed condition, the data set left as it was.
class JlsEncoder : public DcmCodec
{
public:
    explicit JlsEncoder(E_TransferSyntax syntax);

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
    E_TransferSyntax syntax;
};
