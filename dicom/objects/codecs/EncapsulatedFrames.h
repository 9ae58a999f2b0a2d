#pragma once

#include "dicom/objects/codecs/FrameMap.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <vector>

class DcmFileCache;

// The frames of an encapsulated Pixel Data element: their bytes gathered for
// a decoder (which items hold a frame: FrameMap), and the offset table an
// encoder writes.
namespace EncapsulatedFrames {

// The bytes of frame frameNo, as the map finds its items, in one buffer
// followed by `padding` zero bytes (not part of the returned stream length,
// there so that a decoder reading a little ahead stays inside the buffer).
// Values left in a file are read through the cache (when given) without
// being loaded. A frame the map does not find cannot be told
// (EC_CodecCannotFindFragments); an empty frame is invalid compressed data.
OFCondition readFrame(DcmPixelSequence &pixSeq, const FrameMap &map, Uint32 frameNo, std::vector<Uint8> &stream,
                      size_t &streamLength, size_t padding, DcmFileCache *cache = nullptr);

// Fills the sequence's first item (the Basic Offset Table) with the offsets
// storeCompressedFrame collected.
OFCondition writeOffsetTable(DcmPixelSequence *pixSeq, DcmOffsetList &offsets);

} // namespace EncapsulatedFrames
