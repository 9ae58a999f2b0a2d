#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <vector>

class DcmItem;

// The frames of an encapsulated Pixel Data element: which pixel items hold
// each one, and their bytes gathered for a decoder.
namespace EncapsulatedFrames {

// Whether compressed data begin a frame (a code stream's first marker).
using FrameStartTest = bool (*)(const Uint8 *data, size_t length);

// A JPEG or JPEG-LS stream's start: the start-of-image marker followed by another marker.
bool beginsStartOfImage(const Uint8 *data, size_t length);

// Number of pixel items, from currentFragment on, that hold frame frameNo of
// frames: through the offset table when it is usable, else by looking for the
// next item that begins a frame. 0 when it cannot be told.
Uint32 fragmentsOfFrame(DcmPixelSequence *pixSeq, Sint32 frames, Uint32 frameNo, Uint32 currentFragment,
                        bool ignoreOffsetTable, FrameStartTest beginsFrame);

// The bytes of frame frameNo in one buffer followed by `padding` zero bytes
// (not part of the returned stream length, there so that a decoder reading a
// little ahead stays inside the buffer); currentFragment moves on to the next
// frame's first item. An empty frame is invalid compressed data.
OFCondition readFrame(DcmPixelSequence *pixSeq, Sint32 frames, Uint32 frameNo, Uint32 &currentFragment,
                      bool ignoreOffsetTable, FrameStartTest beginsFrame, std::vector<Uint8> &stream,
                      size_t &streamLength, size_t padding);

// Fills the sequence's first item (the Basic Offset Table) with the offsets
// storeCompressedFrame collected.
OFCondition writeOffsetTable(DcmPixelSequence *pixSeq, DcmOffsetList &offsets);

// Number of Frames of the item (1 without one), at most one per pixel item
// after the offset table and at least 1. framesPresent tells whether the item
// has the attribute.
Sint32 frameCount(DcmItem *item, DcmPixelSequence *pixSeq, bool *framesPresent);

// Whether the sequence has a pixel item for every frame Number of Frames
// names (a frame takes one item at least): with fewer, frames are missing and
// the object cannot be decoded whole, whatever the frames there hold.
bool holdsEveryFrame(DcmItem *item, DcmPixelSequence *pixSeq);

} // namespace EncapsulatedFrames
