#include "dicom/objects/codecs/JpegDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/IjgWarnings.h"
#include "dicom/objects/codecs/JpegStreamLayout.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>
#include <dcmtk/dcmjpeg/djutils.h>

#include <csetjmp>
#include <memory>

namespace {

// The precision a process takes: 8 or 12 bits for the DCT-based ones, 2 to
// 16 for the lossless ones.
bool takesPrecision(const JpegStreamLayout &layout)
{
    if (layout.isDctProcess())
        return layout.precision() == 8 || layout.precision() == 12;
    return layout.isLosslessProcess() && layout.precision() >= 2 && layout.precision() <= 16;
}

// Whether the stream read into the layout describes the frame and can hold it.
OFCondition checkLayout(const DecodedFrameGeometry &geometry, const JpegStreamLayout &layout)
{
    if (!(layout.isDctProcess() || layout.isLosslessProcess()))
        return EC_CodecInvalidCompressedData;
    if (layout.columns() != geometry.columns || layout.rows() != geometry.rows
        || layout.components().size() != geometry.samplesPerPixel || !takesPrecision(layout)
        || layout.precision() > geometry.bitsAllocated)
        return EC_CodecImageDataMismatch;
    // Scans too short for their samples, or a component no scan codes: the
    // frame cannot be whole, whatever the stream holds.
    if (!layout.holdsEveryComponent() || !layout.scansCanHoldTheirData())
        return EC_CodecInvalidCompressedData;
    return EC_Normal;
}

// The IJG state of each of the toolkit's decoders (its private member
// cinfo), read while the library emits a warning: named through explicit
// instantiations, where the language checks no access, so that the
// compiler, not a guess of its layout, finds it.
template<typename Tag, typename Tag::Member member> struct IjgStateMember
{
    friend typename Tag::Member ijgState(Tag) { return member; }
};
template<typename Library> struct IjgStateOf;
#define PACS_IJG_STATE_OF(Library)                                                                                     \
    template<> struct IjgStateOf<Library>                                                                              \
    {                                                                                                                  \
        using Member = jpeg_decompress_struct *Library::*;                                                             \
        friend Member ijgState(IjgStateOf);                                                                            \
    };                                                                                                                 \
    template struct IjgStateMember<IjgStateOf<Library>, &Library::cinfo>;
PACS_IJG_STATE_OF(DJDecompressIJG8Bit)
PACS_IJG_STATE_OF(DJDecompressIJG12Bit)
PACS_IJG_STATE_OF(DJDecompressIJG16Bit)
#undef PACS_IJG_STATE_OF

// One of the toolkit's IJG decoders that stops at the first warning of its
// library that tells the frame cannot be whole or right: its data end, or a
// marker comes, before the frame is whole, or they are corrupt. The library
// goes on with samples of its own making up to the last row; stopped there,
// a stream that ends early costs no more than the rows it holds. Warnings
// about headers or bytes that no sample is decoded from do not stop it
// (IjgWarnings).
template<typename Library> class StopAtWarningDecoder : public Library
{
public:
    StopAtWarningDecoder(const DJCodecParameter &parameter, bool ycbcr) : Library(parameter, ycbcr) { }

    OFCondition decodeWhole(const Uint8 *stream, size_t streamLength, Uint8 *target, size_t targetSize,
                            bool isSigned)
    {
        // The library's frames and the toolkit's between hold nothing to
        // destroy: leaving them by longjmp is how the library itself leaves
        // them on an error. The library only reads the stream.
        if (setjmp(warned) != 0)
            return EC_CodecInvalidCompressedData;
        return Library::decode(const_cast<Uint8 *>(stream), Uint32(streamLength), target, Uint32(targetSize),
                               isSigned);
    }

    void emitMessage(int level) const override
    {
        Library::emitMessage(level); // the toolkit logs it
        if (level < 0 && !IjgWarnings::changesNoSample(this->*ijgState(IjgStateOf<Library>())))
            std::longjmp(warned, 1);
    }

private:
    mutable std::jmp_buf warned;
};

// Decodes with the IJG library of the stream's precision (each codes samples of its own width).
template<typename Library>
OFCondition decodeWith(const DJCodecParameter &parameter, bool ycbcr, const Uint8 *stream, size_t streamLength,
                       ZeroedBuffer &decoded, size_t pixelSamples, bool isSigned, EP_Interpretation &colourModel)
{
    StopAtWarningDecoder<Library> decoder(parameter, ycbcr);
    const Uint64 decodedSize = Uint64(pixelSamples) * decoder.bytesPerSample();
    if (decodedSize > 0xFFFFFFFEu)
        return EC_MemoryExhausted;
    decoded = ZeroedBuffer(size_t(decodedSize));
    if (!decoded.isValid())
        return EC_MemoryExhausted;
    OFCondition result = decoder.init();
    if (result.good())
        result = decoder.decodeWhole(stream, streamLength, decoded.data(), decoded.size(), isSigned);
    // Suspended: the stream ended before the frame did.
    if (result == EJ_Suspension)
        return EC_CodecInvalidCompressedData;
    colourModel = decoder.getDecompressedColorModel();
    return result;
}

bool namesYcbcr(const OFString &photometric)
{
    return photometric == "YBR_FULL" || photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422";
}

// The Photometric Interpretation of what the decoder wrote: RGB when it
// converted YCbCr; decoded frames are never subsampled.
OFString decodedColourModel(EP_Interpretation decoded, const OFString &photometric)
{
    switch (decoded) {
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
    : FrameDecoder(syntax, 16),
      ijgParameter(
          std::make_unique<DJCodecParameter>(ECC_lossyYCbCr, colourConversionFor(syntax), EUC_never, EPC_default))
{
}

JpegDecoder::~JpegDecoder() = default;

OFCondition JpegDecoder::checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                                     size_t streamLength) const
{
    JpegStreamLayout layout;
    return layout.read(stream, streamLength) ? checkLayout(geometry, layout)
                                             : OFCondition(EC_CodecInvalidCompressedData);
}

OFCondition JpegDecoder::decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                                      Uint8 *target, OFString &colourModel) const
{
    JpegStreamLayout layout;
    if (!layout.read(stream, streamLength))
        return EC_CodecInvalidCompressedData;
    OFCondition result = checkLayout(geometry, layout);
    if (result.bad())
        return result;

    // The library writes the frame header's image, pixel by pixel, in samples of its own width.
    const bool ycbcr = namesYcbcr(geometry.photometric);
    const size_t pixelSamples = geometry.pixels * geometry.samplesPerPixel;
    ZeroedBuffer decoded;
    EP_Interpretation decodedModel = EPI_Unknown;
    size_t sourceBytes = 1;
    if (layout.precision() <= 8) {
        result = decodeWith<DJDecompressIJG8Bit>(*ijgParameter, ycbcr, stream, streamLength, decoded, pixelSamples,
                                                 geometry.isSigned, decodedModel);
    } else if (layout.precision() <= 12) {
        result = decodeWith<DJDecompressIJG12Bit>(*ijgParameter, ycbcr, stream, streamLength, decoded, pixelSamples,
                                                  geometry.isSigned, decodedModel);
        sourceBytes = 2;
    } else {
        result = decodeWith<DJDecompressIJG16Bit>(*ijgParameter, ycbcr, stream, streamLength, decoded, pixelSamples,
                                                  geometry.isSigned, decodedModel);
        sourceBytes = 2;
    }
    if (result.bad())
        return result;

    putSamples(decoded.data(), sourceBytes, false, geometry, target);
    colourModel = decodedColourModel(decodedModel, geometry.photometric);
    return EC_Normal;
}
