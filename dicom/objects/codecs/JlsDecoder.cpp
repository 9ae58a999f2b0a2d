#include "dicom/objects/codecs/JlsDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <charls/charls.h>

#include <memory>

namespace {

struct DecoderDeleter
{
    void operator()(charls_jpegls_decoder *decoder) const { charls_jpegls_decoder_destroy(decoder); }
};
using DecoderPtr = std::unique_ptr<charls_jpegls_decoder, DecoderDeleter>;

// The stream's frame and interleave, read by a CharLS decoder that then decodes it.
struct StreamHeader
{
    DecoderPtr decoder;
    charls_frame_info frame {};
    charls_interleave_mode interleave = charls::interleave_mode::none;
};

OFCondition readHeader(const Uint8 *stream, size_t streamLength, size_t padding, StreamHeader &header)
{
    header.decoder.reset(charls_jpegls_decoder_create());
    if (!header.decoder)
        return EC_MemoryExhausted;
    // CharLS is given the zeros after the stream too: a stream cut off inside
    // its scan, with the buffer ending there, keeps CharLS busy for seconds
    // (for a 32x32 frame) before it fails; with zeros to read on, it fails at
    // once, as zeros never make the end-of-image marker a whole stream ends with.
    charls_jpegls_decoder *decoder = header.decoder.get();
    if (charls_jpegls_decoder_set_source_buffer(decoder, stream, streamLength + padding) != charls::jpegls_errc::success
        || charls_jpegls_decoder_read_header(decoder) != charls::jpegls_errc::success
        || charls_jpegls_decoder_get_frame_info(decoder, &header.frame) != charls::jpegls_errc::success
        || charls_jpegls_decoder_get_interleave_mode(decoder, &header.interleave) != charls::jpegls_errc::success)
        return EC_CodecInvalidCompressedData;
    return EC_Normal;
}

// Whether the stream describes the frame and can hold it: JPEG-LS codes each
// line of a scan in one bit at least (a run to its end), and codes the
// components each in its own lines unless it interleaves them by sample.
OFCondition checkHeader(const DecodedFrameGeometry &geometry, const StreamHeader &header, size_t streamLength)
{
    const charls_frame_info &frame = header.frame;
    if (frame.width != geometry.columns || frame.height != geometry.rows
        || frame.component_count != Sint32(geometry.samplesPerPixel) || frame.bits_per_sample < 2
        || frame.bits_per_sample > Sint32(geometry.bitsAllocated))
        return EC_CodecImageDataMismatch;
    const Uint64 codedLines = Uint64(frame.height)
        * (header.interleave == charls::interleave_mode::sample ? 1 : Uint64(frame.component_count));
    if (Uint64(streamLength) * 8 < codedLines)
        return EC_CodecInvalidCompressedData;
    return EC_Normal;
}

} // namespace

JlsDecoder::JlsDecoder(E_TransferSyntax syntax) : FrameDecoder(syntax, 16) { }

OFCondition JlsDecoder::checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                                    size_t streamLength) const
{
    StreamHeader header;
    OFCondition result = readHeader(stream, streamLength, streamPadding, header);
    return result.good() ? checkHeader(geometry, header, streamLength) : result;
}

OFCondition JlsDecoder::decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                     Uint8 *target, OFString &) const
{
    StreamHeader header;
    OFCondition result = readHeader(stream, streamLength, streamPadding, header);
    if (result.good())
        result = checkHeader(geometry, header, streamLength);
    if (result.bad())
        return result;

    // CharLS hands 8-bit samples over in one byte, wider ones in two.
    const size_t sourceBytes = header.frame.bits_per_sample <= 8 ? 1 : 2;
    const size_t expected = geometry.pixels * geometry.samplesPerPixel * sourceBytes;
    size_t size = 0;
    if (charls_jpegls_decoder_get_destination_size(header.decoder.get(), 0, &size) != charls::jpegls_errc::success
        || size != expected)
        return EC_CodecImageDataMismatch;
    ZeroedBuffer decoded(size);
    if (!decoded.isValid())
        return EC_MemoryExhausted;
    if (charls_jpegls_decoder_decode_to_buffer(header.decoder.get(), decoded.data(), decoded.size(), 0)
        != charls::jpegls_errc::success)
        return EC_CodecInvalidCompressedData;

    // Without interleave the components follow each other; otherwise each pixel's samples are together.
    const bool sourceByPlane = header.interleave == charls::interleave_mode::none;
    putSamples(decoded.data(), sourceBytes, sourceByPlane, geometry, target);
    return EC_Normal;
}
