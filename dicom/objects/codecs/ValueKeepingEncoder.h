#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <memory>

// A lossy JPEG encoder of the toolkit behind the server's guard of the
// image's values. The toolkit's lossy encoder codes an image into the bits of
// its process by mapping the range of the stored values onto them, and says
// so only where the data set already has a Rescale: elsewhere a viewer reads
// other values than were stored. The guard hands it unsigned samples of
// exactly the bits it codes (8 for the baseline process, 8 or 12 for the
// others), with no Modality or VOI LUT in sight, which it codes as they are:
// - values that fit those bits stay as they are (a signed image without
//   negative values, 10 bits among 12);
// - values that do not fit are shifted, and scaled when their range is the
//   wider, only where the object's IOD has a Modality LUT given by Rescale
//   Slope and Intercept: the new ones, composed with those the object had,
//   give back the values, so its Modality LUT gives the same output and its
//   windows and VOI LUTs still select what they selected;
// - otherwise the encoding is refused (EC_CodecValuesDoNotFit): the object
//   is not made lossy.
// When the wrapped encoder fails, the pixels and attributes are put back.
class ValueKeepingEncoder : public DcmCodec
{
public:
    // processBits: the most bits per sample the wrapped encoder's process
    // codes (8 or 12).
    ValueKeepingEncoder(std::unique_ptr<DcmCodec> wrapped, int processBits);
    ~ValueKeepingEncoder() override;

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
    int processBits;
};
