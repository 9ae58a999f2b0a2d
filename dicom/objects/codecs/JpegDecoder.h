#pragma once

#include "dicom/objects/codecs/FrameDecoder.h"

#include <memory>

class DJCodecParameter;

// JPEG decoder for the toolkit's codec list, over the toolkit's IJG
// libraries (8, 12 and 16 bits), for the processes the toolkit reads:
// baseline, extended, spectral selection, progressive and both lossless ones.
// Before a frame is decoded its frame header must describe the data set's
// image: Columns, Rows, Samples per Pixel, and a sample precision of at most
// Bits Allocated that the process takes (8 or 12 bits for the DCT-based
// ones, 2 to 16 for the lossless ones); every component must be coded and
// every scan hold at least the bits its samples take. Decoding stops, and
// fails, at the library's first warning that tells the frame is not whole
// or right (its data end, or a marker comes, before the frame is whole;
// corrupt data); warnings about headers or bytes that change no sample let
// it go on (IjgWarnings). YCbCr frames of the lossy
// processes come out as RGB (the Photometric Interpretation says so), those
// of the lossless ones as the samples they hold; in the planar
// configuration the data set names.
class JpegDecoder : public FrameDecoder
{
public:
    explicit JpegDecoder(E_TransferSyntax syntax);
    ~JpegDecoder() override;
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

protected:
    OFCondition checkStream(const DecodedFrameGeometry &geometry, const Uint8 *stream,
                            size_t streamLength) const override;
    OFCondition decodeStream(const DecodedFrameGeometry &geometry, const Uint8 *stream, size_t streamLength,
                             Uint8 *target, OFString &colourModel) const override;

private:
    // What the IJG decoders read: colour conversion as the Photometric
    // Interpretation says for the lossy processes, none for the lossless
    // ones, no workarounds for faulty encoders.
    std::unique_ptr<const DJCodecParameter> ijgParameter;
};
