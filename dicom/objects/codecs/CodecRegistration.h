#pragma once

class DJCodecParameter;

// The server's own JPEG-LS encoders and decoder, its JPEG decoders and its
// RLE decoder in the toolkit's process-wide codec list, and the toolkit's six
// JPEG encoders (baseline, extended, spectral selection, progressive,
// lossless, lossless first-order prediction) in place of its own
// registration, each behind a ColourByPixelEncoder (the four lossy ones
// behind a ValueKeepingEncoder too), with the given parameter. Registering
// twice does nothing; cleanup deregisters and frees them.
namespace CodecRegistration {

void registerJpegLs();
void registerRleDecoder();
void registerJpegDecoders();
void registerJpegEncoders(const DJCodecParameter &parameter);
void cleanup();

} // namespace CodecRegistration
