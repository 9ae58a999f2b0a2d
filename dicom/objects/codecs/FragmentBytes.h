#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <cstddef>
#include <vector>

class DcmFileCache;
class DcmPixelItem;
class DcmPixelSequence;

// The pixel items after the offset table of an encapsulated Pixel Data
// element read as one run of bytes, without loading them: values left in
// the file are read in part (through the cache, when given), so that looking
// at the head of every item costs a few bytes each, whatever the items hold.
class FragmentBytes
{
public:
    FragmentBytes(DcmPixelSequence &sequence, DcmFileCache *cache);

    // Items after the offset table.
    size_t count() const { return items.size(); }
    DcmPixelItem *item(size_t index) const { return items[index]; }
    // Where item `index` begins in the run of their values, and their sum.
    Uint64 startOf(size_t index) const { return starts[index]; }
    Uint64 lengthOf(size_t index) const { return starts[index + 1] - starts[index]; }
    Uint64 total() const { return starts.back(); }

    // Copies `length` bytes from `at` on, across items; false past the end
    // or when a value cannot be read.
    bool read(Uint64 at, size_t length, Uint8 *target);

private:
    bool fill(Uint64 at);

    std::vector<DcmPixelItem *> items;
    std::vector<Uint64> starts; // one more than items: the last is the total
    DcmFileCache *cache;
    // The bytes read last: walks read a few bytes at a time, close together.
    std::vector<Uint8> window;
    Uint64 windowStart = 0;
};
