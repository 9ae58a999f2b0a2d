#pragma once

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/EncapsulatedFrames.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <cstddef>

// What a data set says about its frames once they are decoded, and the layout
// decoded frames are written in.
struct DecodedFrameGeometry
{
    Uint16 samplesPerPixel = 0;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    bool isSigned = false;
    Sint32 frames = 1;
    bool framesPresent = false;
    size_t bytesPerSample = 1;
    size_t pixels = 0; // per frame
    size_t frameSize = 0; // bytes per decoded frame
    bool colourByPlane = false;

    // Index in the decoded frame of sample `component` of pixel `pixel`.
    size_t targetIndex(size_t pixel, size_t component) const
    {
        return colourByPlane ? component * pixels + pixel : pixel * samplesPerPixel + component;
    }
};

// A decoder for the toolkit's codec list that writes whole frames only: each
// frame is decoded into memory of its own and copied out once it decoded
// completely, so that a damaged stream fails its conversion and no byte the
// decoder did not write is ever handed on. Subclasses decode one frame.
class FrameDecoder : public DcmCodec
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

protected:
    // Zero bytes that follow every frame's stream in the buffer handed to decodeStream.
    static constexpr size_t streamPadding = 16;

    // Whether the decoder reads this syntax.
    virtual bool decodes(E_TransferSyntax syntax) const = 0;
    virtual Uint16 maximumBitsAllocated() const = 0;
    virtual EncapsulatedFrames::FrameStartTest frameStartTest() const = 0;
    // Decodes one frame's stream (streamLength bytes, followed by
    // streamPadding zero bytes in the buffer) into target (geometry.frameSize bytes, the layout
    // the geometry names); fails unless every byte of it was written.
    virtual OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                                     size_t streamLength, Uint8 *target) const = 0;

private:
    OFCondition decodeNextFrame(DcmPixelSequence *pixSeq, const CodecSettings &settings,
                                const DecodedFrameGeometry &geometry, Uint32 frameNo, Uint32 &currentFragment,
                                Uint8 *target) const;
};
