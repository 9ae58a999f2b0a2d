#include "dicom/objects/codecs/JpegDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"

#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>
#include <dcmtk/dcmjpeg/djutils.h>

#include <memory>
#include <vector>

namespace {

// What a JPEG frame header (SOFn) says about the image.
struct FrameHeader
{
    unsigned precision = 0;
    unsigned rows = 0;
    unsigned columns = 0;
    unsigned components = 0;
};

bool isFrameHeaderMarker(unsigned marker)
{
    // SOF0 to SOF15, except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The frame header of a stream, read from its start of image to its first
// scan the way libjpeg reads them (bytes before a marker and fill bytes
// skipped), so that the header found is the one the decoder will use. False
// when the stream holds no single frame header before its first scan.
bool readFrameHeader(const Uint8 *data, size_t length, FrameHeader &header)
{
    if (length < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    size_t at = 2;
    bool found = false;
    for (;;) {
        unsigned marker = 0;
        while (marker == 0) {
            while (at < length && data[at] != 0xFF)
                ++at;
            while (at < length && data[at] == 0xFF)
                ++at;
            if (at >= length)
                return false;
            marker = data[at++]; // 0 after FF is a stuffed byte, no marker
        }
        if (marker == 0xDA) // start of scan: the header is over
            return found;
        if (marker == 0xD8 || marker == 0xD9)
            return false;
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue; // markers without a segment
        if (at + 2 > length)
            return false;
        const size_t segment = size_t(data[at]) << 8 | data[at + 1];
        if (segment < 2 || at + segment > length)
            return false;
        if (isFrameHeaderMarker(marker)) {
            // libjpeg refuses a second frame header; so does this check.
            if (found || segment < 8)
                return false;
            header.precision = data[at + 2];
            header.rows = unsigned(data[at + 3]) << 8 | data[at + 4];
            header.columns = unsigned(data[at + 5]) << 8 | data[at + 6];
            header.components = data[at + 7];
            found = true;
        }
        at += segment;
    }
}

bool namesYcbcr(const OFString &photometric)
{
    return photometric == "YBR_FULL" || photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422";
}

// The IJG library for the precision: each codes samples of its own width.
std::unique_ptr<DJDecoder> decoderFor(unsigned precision, const DJCodecParameter &parameter, bool ycbcr)
{
    if (precision <= 8)
        return std::make_unique<DJDecompressIJG8Bit>(parameter, ycbcr);
    if (precision <= 12)
        return std::make_unique<DJDecompressIJG12Bit>(parameter, ycbcr);
    return std::make_unique<DJDecompressIJG16Bit>(parameter, ycbcr);
}

// The Photometric Interpretation of what the decoder wrote: RGB when it
// converted YCbCr; decoded frames are never subsampled.
OFString decodedColourModel(const DJDecoder &decoder, const OFString &photometric)
{
    switch (decoder.getDecompressedColorModel()) {
    case EPI_RGB:
        return "RGB";
    case EPI_YBR_Full:
        return "YBR_FULL";
    case EPI_Monochrome2:
        return "MONOCHROME2";
    default:
        break;
    }
    if (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422")
        return "YBR_FULL";
    return photometric;
}

// Lossy YCbCr is brought to RGB as the Photometric Interpretation says; a
// lossless process holds the samples themselves, which a conversion would
// round (a YBR_FULL image stays YBR_FULL).
E_DecompressionColorSpaceConversion colourConversionFor(E_TransferSyntax syntax)
{
    const bool lossless = syntax == EXS_JPEGProcess14 || syntax == EXS_JPEGProcess14SV1;
    return lossless ? EDC_never : EDC_photometricInterpretation;
}

} // namespace

JpegDecoder::JpegDecoder(E_TransferSyntax syntax)
    : FrameDecoder(syntax, 16, &EncapsulatedFrames::beginsStartOfImage),
      ijgParameter(
          std::make_unique<DJCodecParameter>(ECC_lossyYCbCr, colourConversionFor(syntax), EUC_never, EPC_default))
{
}

JpegDecoder::~JpegDecoder() = default;

OFCondition JpegDecoder::decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                      Uint8 *target, OFString &colourModel) const
{
    FrameHeader header;
    if (!readFrameHeader(stream, streamLength, header))
        return EC_CodecInvalidCompressedData;
    if (header.columns != geometry.columns || header.rows != geometry.rows
        || header.components != geometry.samplesPerPixel || header.precision < 2
        || header.precision > geometry.bitsAllocated)
        return EC_CodecImageDataMismatch;

    std::unique_ptr<DJDecoder> decoder = decoderFor(header.precision, *ijgParameter, namesYcbcr(geometry.photometric));
    // The library writes the frame header's image, pixel by pixel, in samples of its own width.
    const size_t sourceBytes = decoder->bytesPerSample();
    const size_t samples = geometry.samplesPerPixel;
    const Uint64 decodedSize = Uint64(geometry.pixels) * samples * sourceBytes;
    if (decodedSize > 0xFFFFFFFEu)
        return EC_MemoryExhausted;
    std::vector<Uint8> decoded(static_cast<size_t>(decodedSize));
    OFCondition result = decoder->init();
    if (result.good()) {
        // The library only reads the stream.
        result = decoder->decode(const_cast<Uint8 *>(stream), Uint32(streamLength), decoded.data(),
                                 Uint32(decoded.size()), geometry.isSigned);
    }
    // Suspended: the stream ended before the frame did.
    if (result == EJ_Suspension)
        return EC_CodecInvalidCompressedData;
    if (result.bad())
        return result;

    putSamples(decoded, sourceBytes, false, geometry, target);
    colourModel = decodedColourModel(*decoder, geometry.photometric);
    return EC_Normal;
}
