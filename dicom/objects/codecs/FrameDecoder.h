#pragma once

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/EncapsulatedFrames.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

#include <cstddef>
#include <vector>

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
    Sint32 frames = 1; // Number of Frames (1 when absent)
    bool framesPresent = false; // whether the data set has Number of Frames
    size_t bytesPerSample = 1;
    size_t pixels = 0; // per frame
    size_t frameSize = 0; // bytes per decoded frame
    bool colourByPlane = false;
    OFString photometric; // as the data set names it

    // Index in the decoded frame of sample `component` of pixel `pixel`.
    size_t targetIndex(size_t pixel, size_t component) const
    {
        return colourByPlane ? component * pixels + pixel : pixel * samplesPerPixel + component;
    }
};

// A decoder for the toolkit's codec list that writes whole frames only: each
// frame is decoded into memory of its own and copied out once it decoded
// completely, so that a damaged stream fails its conversion and no byte the
// decoder did not write is ever handed on. Subclasses decode one frame, after
// checking that its stream describes the image the data set does and can
// hold it: every frame of an object is checked so before the memory for the
// whole decoded object is taken. A frame's pixel items are those FrameMap
// finds, for one frame as for all: an object whose frames cannot be told
// apart decodes neither whole nor frame by frame, and one with fewer frames
// than its Number of Frames is not decoded whole (the frames there can
// still be decoded one by one).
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
    // The syntax decoded and the largest Bits Allocated its frames are written in.
    FrameDecoder(E_TransferSyntax syntax, Uint16 maximumBitsAllocated);

    // Zero bytes that follow every frame's stream in the buffer handed to decodeStream.
    static constexpr size_t streamPadding = 16;
    // Whether one frame's stream (streamLength bytes, followed by
    // streamPadding zero bytes) describes the frame the geometry does and
    // can hold it, as far as its headers and length tell: a look that costs
    // no more than the stream, made of every frame before the memory for
    // the decoded frames is taken.
    virtual OFCondition checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                                    size_t streamLength) const = 0;
    // Decodes one frame's stream into target (geometry.frameSize bytes,
    // zero, that cost nothing until written; the layout the geometry names)
    // after checkStream; fails unless every byte of it was written, as soon
    // as the stream shows it cannot be whole. colourModel comes in as the
    // data set's Photometric Interpretation; a decoder whose output is in
    // another one names it there.
    virtual OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                     Uint8 *target, OFString &colourModel) const = 0;

    // Copies a frame a library decoded (samples of one or two bytes in local
    // byte order, component after component or pixel by pixel) into target,
    // a frame of one- or two-byte samples in the geometry's layout. A signed
    // sample narrower than its word gets its sign back up to the word from
    // Bits Stored.
    static void putSamples(const Uint8 *decoded, size_t sourceBytes, bool sourceByPlane,
                           const DecodedFrameGeometry &geometry, Uint8 *target);

private:
    E_TransferSyntax syntax;
    Uint16 maximumBitsAllocated;

    // Every frame's stream through checkStream, before any is decoded.
    OFCondition checkEveryFrame(DcmPixelSequence &pixSeq, const FrameMap &map, const DecodedFrameGeometry &geometry,
                                DcmFileCache *cache) const;
    // Decodes frame frameNo into frame, memory of its own.
    OFCondition decodeFrameApart(DcmPixelSequence &pixSeq, const FrameMap &map, const DecodedFrameGeometry &geometry,
                                 Uint32 frameNo, DcmFileCache *cache, ZeroedBuffer &frame, OFString &colourModel) const;
    OFCondition decodeFrameTo(DcmPixelSequence &pixSeq, const FrameMap &map, const DecodedFrameGeometry &geometry,
                              Uint32 frameNo, DcmFileCache *cache, Uint8 *target, OFString &colourModel) const;
};
