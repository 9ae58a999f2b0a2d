/*
 * Turns an RLE frame into interleaved or planar samples, one byte plane at a time. The header's
 * offset table is checked first, and it bounds the bytes each segment may read; every segment is
 * then unpacked into a scratch plane, whose bytes are spread to their places in the target words.
 * Both the check and the decoding go through the same table reading, since no offsets are kept
 * between the two calls.
 */
#include "dicom/objects/codecs/RleDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/dcmdata/dcxfer.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t headerLength = 64;

Uint32 readLittleEndian32(const Uint8 *data)
{
    return Uint32(data[0]) | Uint32(data[1]) << 8 | Uint32(data[2]) << 16 | Uint32(data[3]) << 24;
}

// Decodes PackBits data into exactly `size` bytes; false when the data end before.
bool unpackSegment(const Uint8 *data, size_t length, Uint8 *target, size_t size)
{
    size_t in = 0, out = 0;
    while (out < size && in < length) {
        // The control byte is signed: 0 to 127 announce literals, -1 to -127 a run, and -128 is
        // passed over with no output. FE, for example, is -2 and repeats the byte after it three
        // times.
        const int control = Sint8(data[in++]);
        if (control >= 0) {
            // control + 1 literal bytes; the frame ends where its bytes do.
            const size_t count = size_t(control) + 1;
            // The literals must all lie inside the segment, even when the frame needs just some of
            // them.
            if (in + count > length)
                return false;
            const size_t taken = count < size - out ? count : size - out;
            std::memcpy(target + out, data + in, taken);
            in += count;
            out += taken;
        } else if (control != -128) {
            // The next byte, 1 - control times.
            if (in >= length)
                return false;
            const size_t count = size_t(1 - control);
            // A run may reach past the end of the frame; the surplus is dropped so that nothing is
            // written beyond the target.
            const size_t taken = count < size - out ? count : size - out;
            std::memset(target + out, data[in++], taken);
            out += taken;
        }
    }
    // Bytes left over after the last one needed, such as padding, are not looked at.
    return out == size;
}

// The offsets of the segments, and the stream's length after the last.
OFCondition readSegments(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                         std::vector<size_t> &offsets)
{
    if (streamLength < headerLength)
        return EC_CodecInvalidCompressedData;
    const Uint32 segments = readLittleEndian32(stream);
    if (segments != geometry.samplesPerPixel * geometry.bytesPerSample)
        return EC_CodecImageDataMismatch;
    // The extra last entry lets the final segment's length be taken like the others', as offsets[s
    // + 1] - offsets[s].
    offsets.assign(segments + 1, streamLength);
    // A replicate run codes at most 128 bytes in two.
    const Uint64 leastSegment = (Uint64(geometry.pixels) + 127) / 128 * 2;
    for (Uint32 s = 0; s < segments; ++s) {
        offsets[s] = readLittleEndian32(stream + 4 + 4 * s);
        // Demanding this distance also keeps the offsets ascending, so the lengths subtracted
        // later cannot wrap around. For 512 x 512 pixels it is 2048 runs of two bytes, 4096 in
        // all.
        const size_t earliest = s == 0 ? headerLength : offsets[s - 1] + size_t(leastSegment);
        if (offsets[s] < earliest || offsets[s] >= streamLength)
            return EC_CodecInvalidCompressedData;
    }
    // The loop measures a segment by the start of the next one, so the last is measured here
    // against the stream's end.
    if (streamLength - offsets[segments - 1] < leastSegment)
        return EC_CodecInvalidCompressedData;
    return EC_Normal;
}

} // namespace

RleDecoder::RleDecoder() : FrameDecoder(EXS_RLELossless, 32) { }

OFCondition RleDecoder::checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                                    size_t streamLength) const
{
    std::vector<size_t> offsets;
    return readSegments(geometry, stream, streamLength, offsets);
}

OFCondition RleDecoder::decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                     Uint8 *target, OFString &) const
{
    std::vector<size_t> offsets;
    const OFCondition result = readSegments(geometry, stream, streamLength, offsets);
    if (result.bad())
        return result;

    // One segment per byte of a sample, most significant byte first.
    const size_t bytes = geometry.bytesPerSample;
    // One plane serves all segments: each unpacking fills it completely or ends the decoding, so
    // no bytes of an earlier segment reach the target.
    ZeroedBuffer plane(geometry.pixels);
    if (!plane.isValid())
        return EC_MemoryExhausted;
    for (size_t k = 0; k < geometry.samplesPerPixel; ++k) {
        for (size_t b = 0; b < bytes; ++b) {
            // With three samples of two bytes, sample 1 takes segments 2 (high byte) and 3 (low
            // byte).
            const size_t s = k * bytes + b;
            if (!unpackSegment(stream + offsets[s], offsets[s + 1] - offsets[s], plane.data(), plane.size()))
                return EC_CodecInvalidCompressedData;
            // The byte's place in a word of local byte order.
            const size_t byteInWord = gLocalByteOrder == EBO_LittleEndian ? bytes - 1 - b : b;
            for (size_t i = 0; i < geometry.pixels; ++i)
                target[geometry.targetIndex(i, k) * bytes + byteInWord] = plane.data()[i];
        }
    }
    return EC_Normal;
}
