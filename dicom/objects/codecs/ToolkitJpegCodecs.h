#pragma once

#include <dcmtk/config/osconfig.h>

class DJCodecParameter;

// The toolkit's JPEG codecs in the toolkit's process-wide codec list in
// place of its own registration. Registering twice does nothing; cleanup
// deregisters and frees them.
namespace ToolkitJpegCodecs {

// The six encoders (baseline, extended, spectral selection, progressive,
// lossless, lossless first-order prediction), each behind a
// ColourByPixelEncoder, with the parameter.
void registerEncoders(const DJCodecParameter &parameter);
// The six decoders: the four lossy ones with lossyParameter, the two
// lossless ones with losslessParameter.
void registerDecoders(const DJCodecParameter &lossyParameter, const DJCodecParameter &losslessParameter);
void cleanup();

} // namespace ToolkitJpegCodecs
