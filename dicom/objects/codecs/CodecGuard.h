/*
 * Declares a pass-through codec that serves as the base of encoders with work to do before or
 * after another codec. The toolkit sees only the outer object in its codec list, while the inner
 * codec is reached through the guard alone. A derived class overrides just the calls it changes
 * and inherits the forwarding for the others.
 */
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <memory>

// A codec in the toolkit's codec list that stands before another one and
// hands every call on to it; a guard overrides the calls it guards.
class CodecGuard : public DcmCodec
{
public:
    // The guard becomes the sole owner of the codec, which therefore must not be registered or
    // freed separately.
    explicit CodecGuard(std::unique_ptr<DcmCodec> wrapped);
    ~CodecGuard() override;

    OFCondition decode(const DcmRepresentationParameter *fromRepParam, DcmPixelSequence *pixSeq,
                       DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp, const DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFCondition decodeFrame(const DcmRepresentationParameter *fromParam, DcmPixelSequence *fromPixSeq,
                            const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo, Uint32 &startFragment,
                            void *buffer, Uint32 bufSize, OFString &decompressedColorModel) const override;
    // A derived class that overrides one encode hides the other by C++ name lookup, hence the
    // using declaration for encode in ColourByPixelEncoder.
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
    // Freed with the guard, so deleting the outermost guard frees a whole nested chain.
    std::unique_ptr<DcmCodec> wrapped;
};
