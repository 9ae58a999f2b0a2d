/*
 * Turns encapsulated pixel data into plain samples, for a whole object or for one frame, leaving
 * the codec's own work to the checkStream and decodeStream of a subclass. Both roads build a
 * FrameMap, read the geometry from the data set and go through decodeFrameApart, which gathers a
 * frame's stream and decodes it into a buffer of its own. The whole-object road first proves
 * cheaply that every frame is there and plausible, then takes the large memory, and changes the
 * data set's attributes only after the last frame is written. Nothing is kept between calls but
 * the syntax and the depth limit set at construction.
 */
#include "dicom/objects/codecs/FrameDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/dcmdata/dcvrpobw.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// DICOM's largest value length: the whole uncompressed pixel data must fit.
constexpr Uint64 maximumPixelDataBytes = 0xFFFFFFFEu;

// Colour frames are written as the data set's Planar Configuration says
// (pixel by pixel when it says nothing usable).
bool namesColourByPlane(DcmItem *item)
{
    Uint16 planar = 0;
    return item->findAndGetUint16(DCM_PlanarConfiguration, planar).good() && planar == 1;
}

// Reads the geometry of the item's frames; fails for what a decoder cannot
// write (Bits Allocated above maximumBitsAllocated, samples other than 1 or 3,
// no rows or columns).
OFCondition readGeometry(DcmItem *item, const FrameMap &map, Uint16 maximumBitsAllocated,
                         DecodedFrameGeometry &geometry)
{
    // These five have no usable default: without any one of them the size of a frame or the range
    // of a sample is unknown.
    if (item->findAndGetUint16(DCM_SamplesPerPixel, geometry.samplesPerPixel).bad()
        || item->findAndGetUint16(DCM_Rows, geometry.rows).bad()
        || item->findAndGetUint16(DCM_Columns, geometry.columns).bad()
        || item->findAndGetUint16(DCM_BitsAllocated, geometry.bitsAllocated).bad()
        || item->findAndGetUint16(DCM_BitsStored, geometry.bitsStored).bad())
        return EC_TagNotFound;
    if (geometry.samplesPerPixel != 1 && geometry.samplesPerPixel != 3)
        return EC_CodecUnsupportedImage;
    if (geometry.rows == 0 || geometry.columns == 0)
        return EC_InvalidTag;
    // Bits Stored must lie between 1 and Bits Allocated, because putSample shifts by it and by one
    // less than it.
    if ((geometry.bitsAllocated != 8 && geometry.bitsAllocated != 16 && geometry.bitsAllocated != 32)
        || geometry.bitsAllocated > maximumBitsAllocated || geometry.bitsStored == 0
        || geometry.bitsStored > geometry.bitsAllocated)
        return EC_CodecUnsupportedBitDepth;
    // Stays 0 when the attribute is absent, so such samples count as unsigned.
    Uint16 pixelRepresentation = 0;
    geometry.isSigned
        = item->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation).good() && pixelRepresentation == 1;
    geometry.frames = map.declaredFrames();
    // Kept apart from the count, which is 1 both when the attribute says so and when it is absent;
    // decode needs the difference to decide whether to write it back.
    geometry.framesPresent = item->tagExists(DCM_NumberOfFrames);
    geometry.bytesPerSample = geometry.bitsAllocated / 8;
    geometry.pixels = size_t(geometry.rows) * geometry.columns;
    // In bytes: 512 rows by 512 columns with 3 samples of 8 bits give 262144 * 3 * 1 = 786432.
    geometry.frameSize = geometry.pixels * geometry.samplesPerPixel * geometry.bytesPerSample;
    geometry.colourByPlane = geometry.samplesPerPixel > 1 && namesColourByPlane(item);
    // The result is not checked: a data set without the attribute still decodes, with an empty
    // name here.
    item->findAndGetOFString(DCM_PhotometricInterpretation, geometry.photometric);
    return EC_Normal;
}

// Writes a decoded sample into a frame of one- or two-byte samples in local
// byte order; a signed sample narrower than its word gets its sign back up to
// the word.
void putSample(Uint8 *target, size_t index, const DecodedFrameGeometry &geometry, Uint32 value)
{
    // With 12 bits stored in a 16-bit word, 0x0FFF is masked to itself, its bit 0x800 is set, and
    // filling the bits above the mask gives the word 0xFFFF, which is -1. 0x07FF has that bit
    // clear and stays 2047. Masking first drops whatever the decoder left above the stored bits.
    if (geometry.isSigned && geometry.bitsStored < geometry.bytesPerSample * 8) {
        const Uint32 mask = (Uint32(1) << geometry.bitsStored) - 1;
        value &= mask;
        if (value & (Uint32(1) << (geometry.bitsStored - 1)))
            value |= ~mask;
    }
    if (geometry.bytesPerSample == 1) {
        target[index] = Uint8(value);
    } else {
        const Uint16 word = Uint16(value);
        // Copied by bytes, since target is a plain byte pointer that need not be aligned for a
        // 16-bit store.
        std::memcpy(target + index * 2, &word, 2);
    }
}

} // namespace

// The syntax picks the codec whose stream starts FrameMap looks for and is the one source
// canChangeCoding accepts; the depth limit is applied in readGeometry.
FrameDecoder::FrameDecoder(E_TransferSyntax syntax, Uint16 maximumBitsAllocated)
    : syntax(syntax), maximumBitsAllocated(maximumBitsAllocated)
{
}

OFCondition FrameDecoder::decodeFrameApart(DcmPixelSequence &pixSeq, const FrameMap &map,
                                           const DecodedFrameGeometry &geometry, Uint32 frameNo, DcmFileCache *cache,
                                           ZeroedBuffer &frame, OFString &colourModel) const
{
    std::vector<Uint8> stream;
    size_t streamLength = 0;
    // The vector may be longer than the stream because of the padding, so streamLength, not the
    // vector's size, is what the decoder is told.
    OFCondition result
        = EncapsulatedFrames::readFrame(pixSeq, map, frameNo, stream, streamLength, streamPadding, cache);
    if (result.bad())
        return result;
    frame = ZeroedBuffer(geometry.frameSize);
    if (!frame.isValid())
        return EC_MemoryExhausted;
    // Set before decoding, so that a decoder which keeps the data set's colour model need not
    // touch it.
    colourModel = geometry.photometric;
    result = decodeStream(geometry, stream.data(), streamLength, frame.data(), colourModel);
    if (result.bad())
        return result;
    // The decoded object is held as 16-bit words in local byte order, with the earlier of two
    // 8-bit samples in the low byte. A big-endian machine therefore needs each pair of bytes
    // swapped; two-byte samples were already written as local words.
    if (geometry.bytesPerSample == 1 && gLocalByteOrder != EBO_LittleEndian)
        swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, frame.data(), Uint32(frame.size() & ~size_t(1)),
                        sizeof(Uint16));
    return EC_Normal;
}

OFCondition FrameDecoder::decodeFrameTo(DcmPixelSequence &pixSeq, const FrameMap &map,
                                        const DecodedFrameGeometry &geometry, Uint32 frameNo, DcmFileCache *cache,
                                        Uint8 *target, OFString &colourModel) const
{
    // Decoded apart: what a failed decoder left half written never reaches the caller.
    ZeroedBuffer frame;
    // The target needs room for geometry.frameSize bytes and is left untouched on failure, at the
    // cost of one extra copy per frame.
    const OFCondition result = decodeFrameApart(pixSeq, map, geometry, frameNo, cache, frame, colourModel);
    if (result.good())
        std::memcpy(target, frame.data(), frame.size());
    return result;
}

OFCondition FrameDecoder::checkEveryFrame(DcmPixelSequence &pixSeq, const FrameMap &map,
                                          const DecodedFrameGeometry &geometry, DcmFileCache *cache) const
{
    // The stream buffer lives for one turn of the loop, so one compressed frame at a time is in
    // memory, however many there are. The first failure ends the walk.
    for (Sint32 frame = 0; frame < geometry.frames; ++frame) {
        std::vector<Uint8> stream;
        size_t streamLength = 0;
        OFCondition result
            = EncapsulatedFrames::readFrame(pixSeq, map, Uint32(frame), stream, streamLength, streamPadding, cache);
        if (result.good())
            result = checkStream(geometry, stream.data(), streamLength);
        if (result.bad())
            return result;
    }
    return EC_Normal;
}

OFCondition FrameDecoder::decode(const DcmRepresentationParameter *, DcmPixelSequence *pixSeq,
                                 DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp,
                                 const DcmStack &objStack, OFBool &) const
{
    DcmItem *item = itemHoldingPixelData(objStack);
    if (!item)
        return EC_InvalidTag;
    // The codec parameter is not read here, but a call without one is refused.
    if (!cp || !pixSeq)
        return EC_IllegalCall;

    DcmFileCache cache; // for values left in the file
    // The same cache serves the map, the checks and the decoding, so it has to outlive them all.
    const FrameMap map(*item, *pixSeq, StreamStarts::codecOf(syntax), &cache);
    DecodedFrameGeometry geometry;
    OFCondition result = readGeometry(item, map, maximumBitsAllocated, geometry);
    if (result.bad())
        return result;
    // A frame takes one pixel item at least: with fewer, frames are missing,
    // whatever the items hold.
    if (Sint64(pixSeq->card()) - 1 < Sint64(geometry.frames))
        return EC_CodecMissingFrames;
    if (map.framesFound() == 0)
        return EC_CodecCannotFindFragments;
    // A map may know only the first frames; that is enough for decodeFrame but not for the whole
    // object.
    if (!map.holdsEveryFrame())
        return EC_CodecMissingFrames;
    // Summed in 64 bits and rounded up to an even length: 3 frames of 25 bytes make 75, which
    // becomes 76. The limit below also keeps the word count within the Uint32 passed to
    // createUint16Array.
    Uint64 total = Uint64(geometry.frames) * geometry.frameSize;
    total += total & 1;
    if (total > maximumPixelDataBytes)
        return EC_MemoryExhausted;
    // The toolkit clears the memory it gives for the whole object: every
    // frame's stream is looked at, and the first frame decoded, before that
    // memory is taken, so that a stream that cannot hold its frame costs no
    // more than it holds.
    result = checkEveryFrame(*pixSeq, map, geometry, &cache);
    ZeroedBuffer firstFrame;
    OFString decodedModel;
    // Frame 0 exists at this point, as the declared count is at least 1 and the map holds every
    // frame.
    if (result.good())
        result = decodeFrameApart(*pixSeq, map, geometry, 0, &cache, firstFrame, decodedModel);
    if (result.bad())
        return result;
    Uint16 *words = nullptr;
    result = uncompressedPixelData.createUint16Array(Uint32(total / 2), words);
    if (result.bad() || !words)
        return result.bad() ? result : OFCondition(EC_MemoryExhausted);
    auto *target = reinterpret_cast<Uint8 *>(words);
    // Has to come before the frames are copied: with an even total this is the last sample byte of
    // the last frame, which the copy then overwrites.
    target[total - 1] = 0; // the pad byte of an odd total
    std::memcpy(target, firstFrame.data(), firstFrame.size());
    // Gives the first frame's memory back before the others each take their own.
    firstFrame = ZeroedBuffer();

    // Frame 0 is already in place. Frames lie end to end without padding between them, so frame 2
    // of 25-byte frames starts at byte 50.
    for (Sint32 frame = 1; frame < geometry.frames && result.good(); ++frame) {
        OFString frameModel;
        result = decodeFrameTo(*pixSeq, map, geometry, Uint32(frame), &cache,
                               target + size_t(frame) * geometry.frameSize, frameModel);
        // One Photometric Interpretation has to describe every frame.
        if (result.good() && frameModel != decodedModel)
            result = EC_CodecImageDataMismatch;
    }
    if (result.bad())
        return result;

    // An absent attribute stays absent for a single frame. One that was present is rewritten with
    // the count really used, so a value of 0, which FrameMap takes as 1, becomes "1".
    if (geometry.framesPresent || geometry.frames > 1) {
        char text[32];
        std::snprintf(text, sizeof text, "%ld", long(geometry.frames));
        result = item->putAndInsertString(DCM_NumberOfFrames, text);
    }
    // The pixel module describes what was written.
    if (result.good() && geometry.samplesPerPixel > 1)
        result = item->putAndInsertUint16(DCM_PlanarConfiguration, geometry.colourByPlane ? 1 : 0);
    // Changed only when the decoder named another model, for instance RGB for frames the data set
    // calls YBR_FULL.
    if (result.good() && decodedModel != geometry.photometric)
        result = item->putAndInsertString(DCM_PhotometricInterpretation, decodedModel.c_str());
    return result;
}

OFCondition FrameDecoder::decodeFrame(const DcmRepresentationParameter *, DcmPixelSequence *fromPixSeq,
                                      const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo,
                                      Uint32 &startFragment, void *buffer, Uint32 bufSize,
                                      OFString &decompressedColorModel) const
{
    if (!dataset || !fromPixSeq || !cp || !buffer)
        return EC_IllegalParameter;
    // The frame's items are found as for the whole object, whatever start
    // the caller brings: one rule for every road.
    DcmFileCache cache;
    const FrameMap map(*dataset, *fromPixSeq, StreamStarts::codecOf(syntax), &cache);
    DecodedFrameGeometry geometry;
    OFCondition result = readGeometry(dataset, map, maximumBitsAllocated, geometry);
    if (result.bad())
        return result;
    // The frame number counts from 0, so it must stay below the declared count. The buffer may be
    // larger than a frame; the bytes after the frame are not written.
    if (Sint64(frameNo) >= geometry.frames || bufSize < geometry.frameSize)
        return EC_IllegalParameter;
    // A local copy, so that the caller's string changes only when the frame was decoded.
    OFString colourModel;
    result = decodeFrameTo(*fromPixSeq, map, geometry, frameNo, &cache, static_cast<Uint8 *>(buffer), colourModel);
    if (result.bad())
        return result;
    decompressedColorModel = colourModel;
    // The next frame's first item, as the toolkit's callers expect it back.
    Uint32 first = 0;
    Uint32 count = 0;
    map.itemsOf(frameNo, first, count);
    // Both count the offset table as item 0: a frame whose first item is 4 and that has 3 items
    // gives 7.
    startFragment = first + count;
    return EC_Normal;
}

// The source must hold pixels * samplesPerPixel samples of sourceBytes each, where any width but 1
// is read as two bytes. Source and target layouts are independent, so this also converts between
// colour by plane and by pixel.
void FrameDecoder::putSamples(const Uint8 *decoded, size_t sourceBytes, bool sourceByPlane,
                              const DecodedFrameGeometry &geometry, Uint8 *target)
{
    const size_t samples = geometry.samplesPerPixel;
    for (size_t k = 0; k < samples; ++k) {
        for (size_t i = 0; i < geometry.pixels; ++i) {
            // With 100 pixels of 3 samples, component 1 of pixel 5 is at 105 by plane and at 16
            // pixel by pixel.
            const size_t from = sourceByPlane ? k * geometry.pixels + i : i * samples + k;
            Uint32 value = 0;
            if (sourceBytes == 1) {
                value = decoded[from];
            } else {
                Uint16 word = 0;
                std::memcpy(&word, decoded + from * 2, 2);
                value = word;
            }
            putSample(target, geometry.targetIndex(i, k), geometry, value);
        }
    }
}

// Both forms of encode refuse: this class only decodes, and canChangeCoding offers no encapsulated
// target.
OFCondition FrameDecoder::encode(const Uint16 *, const Uint32, const DcmRepresentationParameter *, DcmPixelSequence *&,
                                 const DcmCodecParameter *, DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFCondition FrameDecoder::encode(const E_TransferSyntax, const DcmRepresentationParameter *, DcmPixelSequence *,
                                 const DcmRepresentationParameter *, DcmPixelSequence *&, const DcmCodecParameter *,
                                 DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFBool FrameDecoder::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    // Going from one encapsulated syntax to another is refused, even when both are the same.
    return oldRepType == syntax && !DcmXfer(newRepType).isEncapsulated();
}

OFCondition FrameDecoder::determineDecompressedColorModel(const DcmRepresentationParameter *, DcmPixelSequence *,
                                                          const DcmCodecParameter *, DcmItem *dataset,
                                                          OFString &decompressedColorModel) const
{
    if (!dataset)
        return EC_IllegalParameter;
    // Answers from the data set without decoding anything; the model a decoder really wrote is
    // known only after decode or decodeFrame.
    return dataset->findAndGetOFString(DCM_PhotometricInterpretation, decompressedColorModel);
}
