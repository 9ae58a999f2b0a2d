#pragma once

#include "dicom/objects/codecs/StreamStarts.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <string>
#include <vector>

class DcmFileCache;
class DcmItem;
class DcmPixelItem;
class DcmPixelSequence;
class FragmentBytes;

// Which pixel items hold each frame of an encapsulated Pixel Data element:
// the one rule by which every road of the server takes a frame (stored,
// decoded, converted, drawn) and every decoder decodes one or all. In order:
//   1. an Extended Offset Table that names every frame;
//   2. a Basic Offset Table whose every offset falls on the first byte of a
//      pixel item (in order);
//   3. one frame: every item; as many items as frames: one item a frame;
//   4. the items that begin the codec's stream (StreamStarts), the first
//      item among them, an item inside the segments of the stream before it
//      left out (a thumbnail's start of image in an APP segment begins no
//      frame): taken when they are no more than Number of Frames, as the
//      first frames (those after them are missing).
// An offset table that names an item's inside or what is not there is not
// trusted: the next rule decides. When nothing tells the frames apart, no
// frame is found: a frame is never guessed.
class FrameMap
{
public:
    enum class Rule { None, ExtendedOffsetTable, BasicOffsetTable, ItemCount, StreamStarts };

    // The map of the sequence that `item` (the data set or item holding the
    // Pixel Data: Number of Frames, Extended Offset Table) holds, for the
    // codec of its transfer syntax. Values left in a file are read in part,
    // through the cache when one is given.
    FrameMap(DcmItem &item, DcmPixelSequence &sequence, StreamStarts::Codec codec, DcmFileCache *cache = nullptr);

    // Number of Frames (1 when absent or below 1).
    Sint32 declaredFrames() const { return declared; }
    // The first frames whose items are known: 0 when the frames cannot be
    // told apart (problem() says why).
    Uint32 framesFound() const { return Uint32(firstItems.size()); }
    bool holdsEveryFrame() const { return Sint64(firstItems.size()) == Sint64(declared); }
    Rule rule() const { return how; }
    const std::string &problem() const { return why; }

    // The items of frame frameNo (from 0): the index in the sequence of the
    // first (item 0 is the offset table) and their count; false for a frame
    // not found.
    bool itemsOf(Uint32 frameNo, Uint32 &first, Uint32 &count) const;
    // The pixel item at an index of the sequence after the offset table
    // (from 1), without walking the sequence's list; null past its end.
    DcmPixelItem *item(Uint32 index) const;

private:
    bool fromOffsets(const std::vector<Uint64> &offsets, const std::vector<Uint64> &itemStarts);
    bool fromStreamStarts(FragmentBytes &bytes, StreamStarts::Codec codec);

    Sint32 declared = 1;
    std::vector<DcmPixelItem *> pixelItems; // after the offset table
    std::vector<Uint32> firstItems; // per frame found: its first item, counted from 0 after the table
    Rule how = Rule::None;
    std::string why;
};
