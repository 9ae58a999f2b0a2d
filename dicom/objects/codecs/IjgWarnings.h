#pragma once

extern "C" {
struct jpeg_decompress_struct;
}

// What a warning of the toolkit's IJG libraries tells about the stream they
// decode, read from the library's own state while it emits the warning.
namespace IjgWarnings {

// Whether the warning the library emits now changes no decoded sample: one
// about a header (an unknown JFIF revision, an Adobe colour transform or
// sequential scan parameters that the decoding does not use), or bytes no
// sample is decoded from before a marker that ends a scan or precedes one
// (padding before the end of the image). Data that end, or a marker that
// comes, before the frame is whole, corrupt entropy-coded data, bytes left
// over in a restart interval (its data were not what its samples took), and
// any warning this reading does not know, do change them.
bool changesNoSample(const jpeg_decompress_struct *library);

} // namespace IjgWarnings
