#include "dicom/objects/codecs/JlsDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"

#include <charls/charls.h>

#include <memory>
#include <vector>

namespace {

struct DecoderDeleter
{
    void operator()(charls_jpegls_decoder *decoder) const { charls_jpegls_decoder_destroy(decoder); }
};
using DecoderPtr = std::unique_ptr<charls_jpegls_decoder, DecoderDeleter>;

} // namespace

JlsDecoder::JlsDecoder(E_TransferSyntax syntax) : FrameDecoder(syntax, 16, &EncapsulatedFrames::beginsStartOfImage) { }

OFCondition JlsDecoder::decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                     Uint8 *target, OFString &) const
{
    DecoderPtr decoder(charls_jpegls_decoder_create());
    if (!decoder)
        return EC_MemoryExhausted;
    charls_frame_info frame {};
    charls_interleave_mode interleave = charls::interleave_mode::none;
    // CharLS is given the zeros after the stream too: a stream cut off inside
    // its scan, with the buffer ending there, keeps CharLS busy for seconds
    // (for a 32x32 frame) before it fails; with zeros to read on, it fails at
    // once, as zeros never make the end-of-image marker a whole stream ends with.
    if (charls_jpegls_decoder_set_source_buffer(decoder.get(), stream, streamLength + streamPadding)
            != charls::jpegls_errc::success
        || charls_jpegls_decoder_read_header(decoder.get()) != charls::jpegls_errc::success
        || charls_jpegls_decoder_get_frame_info(decoder.get(), &frame) != charls::jpegls_errc::success
        || charls_jpegls_decoder_get_interleave_mode(decoder.get(), &interleave) != charls::jpegls_errc::success)
        return EC_CodecInvalidCompressedData;
    if (frame.width != geometry.columns || frame.height != geometry.rows
        || frame.component_count != Sint32(geometry.samplesPerPixel) || frame.bits_per_sample < 2
        || frame.bits_per_sample > Sint32(geometry.bitsAllocated))
        return EC_CodecImageDataMismatch;

    // CharLS hands 8-bit samples over in one byte, wider ones in two.
    const size_t sourceBytes = frame.bits_per_sample <= 8 ? 1 : 2;
    const size_t samples = geometry.samplesPerPixel;
    const size_t expected = geometry.pixels * samples * sourceBytes;
    size_t size = 0;
    if (charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &size) != charls::jpegls_errc::success
        || size != expected)
        return EC_CodecImageDataMismatch;
    std::vector<Uint8> decoded(size);
    if (charls_jpegls_decoder_decode_to_buffer(decoder.get(), decoded.data(), decoded.size(), 0)
        != charls::jpegls_errc::success)
        return EC_CodecInvalidCompressedData;

    // Without interleave the components follow each other; otherwise each pixel's samples are together.
    const bool sourceByPlane = interleave == charls::interleave_mode::none;
    putSamples(decoded, sourceBytes, sourceByPlane, geometry, target);
    return EC_Normal;
}
