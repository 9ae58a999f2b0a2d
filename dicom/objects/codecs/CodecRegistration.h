#pragma once

// The server's own JPEG-LS encoders and decoder, its JPEG decoders and its
// RLE decoder in the toolkit's process-wide codec list. Registering twice does nothing; cleanup
// deregisters and frees them.
namespace CodecRegistration {

void registerJpegLs();
void registerRleDecoder();
void registerJpegDecoders();
void cleanup();

} // namespace CodecRegistration
