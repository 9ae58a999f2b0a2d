#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DJCodecParameter;

// The server's own JPEG-LS encoders and decoder, its JPEG decoders and its
// RLE decoder in the toolkit's process-wide codec list, and the toolkit's six
// JPEG encoders (baseline, extended, spectral selection, progressive,
// lossless, lossless first-order prediction) in place of its own
// registration, each behind a ColourByPixelEncoder (the four lossy ones
// behind a ValueKeepingEncoder too), with the given parameter. Registering
// twice does nothing; cleanup deregisters and frees them.
namespace CodecRegistration {

// The bits a lossy JPEG process codes an image's samples in, within which
// its encoder keeps the image's values (ValueKeepingEncoder): 8 for the
// baseline process, 12 for the others; 0 for any other syntax.
int lossyProcessBits(E_TransferSyntax syntax);

void registerJpegLs();
void registerRleDecoder();
void registerJpegDecoders();
void registerJpegEncoders(const DJCodecParameter &parameter);
void cleanup();

} // namespace CodecRegistration
