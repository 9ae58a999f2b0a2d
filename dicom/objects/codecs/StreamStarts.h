#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <utility>
#include <vector>

class FragmentBytes;

// How the codec of a transfer syntax begins a frame's stream, and how far a
// stream that begins somewhere reaches as its own markers tell: where a
// frame begins when nothing else says so.
namespace StreamStarts {

enum class Codec {
    Jpeg, // JPEG and JPEG-LS: start of image (FF D8) and marker segments
    Jpeg2000, // start of codestream followed by its image and tile size (FF 4F FF 51), or a JP2 file
    Rle, // an RLE header: 1 to 15 segments, the first right after the header
    Other, // any of the image streams above, as far as their first bytes tell
};

Codec codecOf(E_TransferSyntax syntax);

// Whether a stream of the codec begins at `at`.
bool beginsStream(Codec codec, FragmentBytes &bytes, Uint64 at);

// Spans (after first, before end) that lie inside the stream beginning at
// `at`, as its own structure tells them: its marker segments (and a JPEG
// 2000 codestream's tile-parts) as long as each is followed by the next
// marker, an RLE header's segments up to the last one's start. No stream
// begins inside one of them: the start of image of a thumbnail that a JPEG
// carries in an APP segment begins no frame.
std::vector<std::pair<Uint64, Uint64>> spansInside(Codec codec, FragmentBytes &bytes, Uint64 at);

} // namespace StreamStarts
