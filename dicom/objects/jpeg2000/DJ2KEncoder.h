/*
 * Declares the codec objects through which DCMTK turns uncompressed frames into JPEG 2000. The
 * base class carries the conversion, and a concrete class adds just the answer to
 * supportedTransferSyntax(). State of a running conversion travels in a Job passed by reference
 * between the private steps; the encoder classes declare no data members, and their methods are
 * const.
 */
#pragma once

#include "dicom/objects/jpeg2000/DJ2KParameters.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <openjpeg.h>

// A forward declaration is enough because DicomImage appears here only as a reference parameter;
// code that uses its members needs the full header.
class DicomImage;

// JPEG 2000 encoder for the toolkit's codec list: uncompressed pixel data to
// a J2K code stream per frame. The two registered encoders differ only in the
// transfer syntax they produce.
class DJ2KEncoderBase : public DcmCodec
{
public:
    OFCondition decode(const DcmRepresentationParameter *fromRepParam, DcmPixelSequence *pixSeq,
                       DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp, const DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFCondition decodeFrame(const DcmRepresentationParameter *fromParam, DcmPixelSequence *fromPixSeq,
                            const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo, Uint32 &startFragment,
                            void *buffer, Uint32 bufSize, OFString &decompressedColorModel) const override;
    // length counts bytes although pixelData points to 16-bit words: one 512 x 512 frame of 16-bit
    // samples has length 524288, not 262144. The new sequence is handed back through the pixSeq
    // reference.
    OFCondition encode(const Uint16 *pixelData, const Uint32 length, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&pixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter *fromRepParam,
                       DcmPixelSequence *fromPixSeq, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&toPixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;
    // The codec list asks this question to find the codec for a wanted pair of syntaxes.
    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter *fromParam,
                                                DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp,
                                                DcmItem *dataset, OFString &decompressedColorModel) const override;

    virtual E_TransferSyntax supportedTransferSyntax() const = 0;

private:
    struct Job;

    // Pixel values as DicomImage presents them (overlays moved out of the pixel data).
    OFCondition encodeRendered(Job &job) const;
    // The stored pixel words as they are.
    OFCondition encodeRaw(Job &job) const;
    OFCondition encodeRenderedFrame(Job &job, const DicomImage &image, unsigned long frame) const;
    OFCondition storeFrame(Job &job, const OFCondition &setupFailure, opj_image_t *image, size_t frameBytes) const;
    OFCondition finishSequence(Job &job, OFCondition result) const;
    OFCondition markLossy(DcmItem *item, double ratio, Uint16 psnr) const;
};

class DJ2KLosslessEncoder : public DJ2KEncoderBase
{
public:
    E_TransferSyntax supportedTransferSyntax() const override { return EXS_JPEG2000LosslessOnly; }
};

class DJ2KNearLosslessEncoder : public DJ2KEncoderBase
{
public:
    // This syntax allows reversible as well as irreversible code streams, so the syntax alone does
    // not show whether pixel values were changed.
    E_TransferSyntax supportedTransferSyntax() const override { return EXS_JPEG2000; }
};
