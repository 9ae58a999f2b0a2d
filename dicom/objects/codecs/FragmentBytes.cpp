#include "dicom/objects/codecs/FragmentBytes.h"

#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <algorithm>
#include <cstring>

namespace {

// Bytes read from an item at once: a marker walk reads a few bytes here and
// there, mostly close to the last ones.
constexpr Uint64 windowLength = 256;

} // namespace

FragmentBytes::FragmentBytes(DcmPixelSequence &sequence, DcmFileCache *cache) : cache(cache)
{
    starts.push_back(0);
    // Item after item from the list's position (a look-up by index walks
    // the list from its head): the first is the offset table.
    DcmObject *table = sequence.nextInContainer(nullptr);
    for (DcmObject *object = table ? sequence.nextInContainer(table) : nullptr; object;
         object = sequence.nextInContainer(object)) {
        auto *fragment = dynamic_cast<DcmPixelItem *>(object);
        if (!fragment)
            break;
        items.push_back(fragment);
        starts.push_back(starts.back() + fragment->getLength());
    }
}

bool FragmentBytes::fill(Uint64 at)
{
    window.clear();
    // The last item that begins at or before `at` (empty items hold no byte).
    const auto after = std::upper_bound(starts.begin(), starts.end(), at);
    if (after == starts.begin() || after == starts.end())
        return false;
    const size_t index = size_t(after - starts.begin()) - 1;
    const Uint64 offset = at - starts[index];
    const Uint64 length = std::min(windowLength, lengthOf(index) - offset);
    window.resize(size_t(length));
    if (items[index]->getPartialValue(window.data(), Uint32(offset), Uint32(length), cache, EBO_LittleEndian).bad()) {
        window.clear();
        return false;
    }
    windowStart = at;
    return true;
}

bool FragmentBytes::read(Uint64 at, size_t length, Uint8 *target)
{
    if (at > total() || length > total() - at)
        return false;
    while (length > 0) {
        if (at < windowStart || at >= windowStart + window.size()) {
            if (!fill(at))
                return false;
        }
        const size_t offset = size_t(at - windowStart);
        const size_t taken = std::min(length, window.size() - offset);
        std::memcpy(target, window.data() + offset, taken);
        target += taken;
        at += taken;
        length -= taken;
    }
    return true;
}
