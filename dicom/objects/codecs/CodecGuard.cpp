/*
 * Forwards each codec call to the wrapped codec with its arguments unchanged and returns that
 * codec's answer as it is. A derived guard does its own work first and then calls the CodecGuard
 * version to reach the wrapped codec. Guards can be nested, since the wrapped codec may itself be
 * a guard. The guard keeps no state but the pointer.
 */
#include "dicom/objects/codecs/CodecGuard.h"

// Takes ownership. The pointer must not be null, because the forwarding calls use it without a
// check.
CodecGuard::CodecGuard(std::unique_ptr<DcmCodec> wrapped) : wrapped(std::move(wrapped)) { }

CodecGuard::~CodecGuard() = default;

OFCondition CodecGuard::decode(const DcmRepresentationParameter *fromRepParam, DcmPixelSequence *pixSeq,
                               DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp,
                               const DcmStack &objStack, OFBool &removeOldRep) const
{
    return wrapped->decode(fromRepParam, pixSeq, uncompressedPixelData, cp, objStack, removeOldRep);
}

// startFragment and decompressedColorModel are references, so whatever the wrapped codec writes
// there reaches the caller directly.
OFCondition CodecGuard::decodeFrame(const DcmRepresentationParameter *fromParam, DcmPixelSequence *fromPixSeq,
                                    const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo,
                                    Uint32 &startFragment, void *buffer, Uint32 bufSize,
                                    OFString &decompressedColorModel) const
{
    return wrapped->decodeFrame(fromParam, fromPixSeq, cp, dataset, frameNo, startFragment, buffer, bufSize,
                                decompressedColorModel);
}

// This overload starts from uncompressed pixels. It is the one ColourByPixelEncoder overrides and
// calls again once the pixels are in order.
OFCondition CodecGuard::encode(const Uint16 *pixelData, const Uint32 length,
                               const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                               const DcmCodecParameter *cp, DcmStack &objStack, OFBool &removeOldRep) const
{
    return wrapped->encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
}

OFCondition CodecGuard::encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter *fromRepParam,
                               DcmPixelSequence *fromPixSeq, const DcmRepresentationParameter *toRepParam,
                               DcmPixelSequence *&toPixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                               OFBool &removeOldRep) const
{
    return wrapped->encode(fromRepType, fromRepParam, fromPixSeq, toRepParam, toPixSeq, cp, objStack, removeOldRep);
}

// The toolkit picks a codec by this answer, so a guard takes on exactly the conversions of the
// codec it wraps.
OFBool CodecGuard::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    return wrapped->canChangeCoding(oldRepType, newRepType);
}

OFCondition CodecGuard::determineDecompressedColorModel(const DcmRepresentationParameter *fromParam,
                                                        DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp,
                                                        DcmItem *dataset, OFString &decompressedColorModel) const
{
    return wrapped->determineDecompressedColorModel(fromParam, fromPixSeq, cp, dataset, decompressedColorModel);
}
