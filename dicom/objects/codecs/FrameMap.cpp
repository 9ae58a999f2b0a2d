/*
 * Works out which pixel items make up each frame, once, in the constructor, and answers later
 * questions from the result. The rules are tried in order, and each fills firstItems only when it
 * succeeds completely, so a failed rule leaves nothing behind for the next. Offset tables are
 * compared with positions that include item headers, while the search for stream starts uses
 * positions in the bare run of values. The item pointers belong to the sequence, which must
 * outlive the map.
 */
#include "dicom/objects/codecs/FrameMap.h"

#include "dicom/objects/codecs/FragmentBytes.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <algorithm>

namespace {

// Bytes before an item's value in the pixel sequence (tag and length): the
// offset tables count them.
constexpr Uint64 itemHeaderLength = 8;

using Spans = std::vector<std::pair<Uint64, Uint64>>;

// Both ends are excluded: for a span from 10 to 50, positions 11 to 49 are inside, while 10 and 50
// are not.
bool liesInside(const Spans &spans, Uint64 at)
{
    return std::any_of(spans.begin(), spans.end(),
                       [at](const std::pair<Uint64, Uint64> &span) { return at > span.first && at < span.second; });
}

// The Basic Offset Table's first `count` offsets; empty when it holds fewer.
std::vector<Uint64> basicOffsets(DcmPixelSequence &sequence, Sint32 count, DcmFileCache *cache)
{
    DcmPixelItem *table = nullptr;
    const Uint64 length = Uint64(count) * 4;
    // A table longer than needed is accepted and only its first entries are read.
    if (sequence.getItem(table, 0).bad() || !table || table->getLength() == 0 || table->getLength() < length)
        return {};
    std::vector<Uint8> raw(size_t(length), 0);
    // Read as bytes and put together by hand below, so the result does not depend on the machine's
    // byte order: 10 02 00 00 in hexadecimal gives 0x210, or 528.
    if (table->getPartialValue(raw.data(), 0, Uint32(length), cache, EBO_LittleEndian).bad())
        return {};
    std::vector<Uint64> offsets;
    for (size_t i = 0; i < raw.size(); i += 4)
        offsets.push_back(Uint64(raw[i]) | Uint64(raw[i + 1]) << 8 | Uint64(raw[i + 2]) << 16
                          | Uint64(raw[i + 3]) << 24);
    return offsets;
}

} // namespace

FrameMap::FrameMap(DcmItem &item, DcmPixelSequence &sequence, StreamStarts::Codec codec, DcmFileCache *cache)
{
    Sint32 named = 0;
    // A value of 0 or less leaves the default of 1.
    if (item.findAndGetSint32(DCM_NumberOfFrames, named).good() && named > 0)
        declared = named;
    FragmentBytes bytes(sequence, cache);
    for (size_t k = 0; k < bytes.count(); ++k)
        pixelItems.push_back(bytes.item(k));
    const Uint32 items = Uint32(pixelItems.size());
    if (items == 0) {
        why = "the pixel sequence holds no fragment";
        return;
    }
    // Where each item begins as the offset tables count: from the first
    // item after the table, item headers included.
    std::vector<Uint64> itemStarts;
    Uint64 position = 0;
    // Items of 100 and 50 bytes begin at 0 and 108, and a third would begin at 166.
    for (size_t k = 0; k < bytes.count(); ++k) {
        itemStarts.push_back(position);
        position += itemHeaderLength + bytes.lengthOf(k);
    }

    // A frame takes one item at least: a table naming more frames than
    // there are items cannot fall on their starts.
    if (Sint64(declared) <= Sint64(items)) {
        // The array stays the data set's own, so its values are copied before they are checked.
        // OFFalse keeps the search out of nested items, whose tables would describe other pixel
        // data.
        const Uint64 *extended = nullptr;
        unsigned long extendedCount = 0;
        if (item.findAndGetUint64Array(DCM_ExtendedOffsetTable, extended, &extendedCount, OFFalse).good() && extended
            && extendedCount == static_cast<unsigned long>(declared)
            && fromOffsets(std::vector<Uint64>(extended, extended + extendedCount), itemStarts)) {
            how = Rule::ExtendedOffsetTable;
            return;
        }
        // A missing, short or unreadable table arrives as an empty list, which fromOffsets
        // refuses.
        if (fromOffsets(basicOffsets(sequence, declared, cache), itemStarts)) {
            how = Rule::BasicOffsetTable;
            return;
        }
    }
    if (declared == 1 || Sint64(items) == Sint64(declared)) {
        // A single frame gets one entry, and itemsOf then gives it every item up to the end.
        for (Uint32 k = 0; k < (declared == 1 ? 1 : items); ++k)
            firstItems.push_back(k);
        how = Rule::ItemCount;
        return;
    }
    // On failure the rule stays None, no frame is found and the reason is in why.
    if (fromStreamStarts(bytes, codec))
        how = Rule::StreamStarts;
}

bool FrameMap::fromOffsets(const std::vector<Uint64> &offsets, const std::vector<Uint64> &itemStarts)
{
    if (offsets.empty())
        return false;
    std::vector<Uint32> found;
    for (const Uint64 offset : offsets) {
        // The starts rise by at least 8 each, so a binary search works; an offset between two
        // starts finds the later one and fails the comparison.
        const auto at = std::lower_bound(itemStarts.begin(), itemStarts.end(), offset);
        if (at == itemStarts.end() || *at != offset)
            return false;
        const Uint32 index = Uint32(at - itemStarts.begin());
        // Offsets must strictly rise: a repeated one would leave a frame without items.
        if (!found.empty() && index <= found.back())
            return false;
        found.push_back(index);
    }
    firstItems = std::move(found);
    return true;
}

bool FrameMap::fromStreamStarts(FragmentBytes &bytes, StreamStarts::Codec codec)
{
    const std::string apart = "the fragments of the " + std::to_string(declared) + " frames cannot be told apart";
    if (!StreamStarts::beginsStream(codec, bytes, 0)) {
        why = apart + ": the first begins no stream";
        return false;
    }
    std::vector<Uint32> starts { 0 };
    Spans inside = StreamStarts::spansInside(codec, bytes, 0);
    // An empty item begins where the next one does, so it would count the same stream twice. The
    // spans are those of the latest stream found and are replaced with each new one.
    for (Uint32 k = 1; k < Uint32(pixelItems.size()); ++k) {
        const Uint64 at = bytes.startOf(k);
        if (bytes.lengthOf(k) == 0 || liesInside(inside, at) || !StreamStarts::beginsStream(codec, bytes, at))
            continue;
        starts.push_back(k);
        inside = StreamStarts::spansInside(codec, bytes, at);
    }
    // More starts than frames means some of them begin no frame, and nothing tells which. Fewer
    // are accepted as the first frames.
    if (Sint64(starts.size()) > Sint64(declared)) {
        why = apart + ": " + std::to_string(starts.size()) + " streams begin in them";
        return false;
    }
    firstItems = std::move(starts);
    return true;
}

bool FrameMap::itemsOf(Uint32 frameNo, Uint32 &first, Uint32 &count) const
{
    if (frameNo >= firstItems.size())
        return false;
    // With first items 0 and 3 among 5 items, frame 0 gets first 1 and count 3, and frame 1 gets
    // first 4 and count 2, running to the end. The added 1 steps over the offset table.
    const Uint32 end = frameNo + 1 < firstItems.size() ? firstItems[frameNo + 1] : Uint32(pixelItems.size());
    first = firstItems[frameNo] + 1;
    count = end - firstItems[frameNo];
    return true;
}

DcmPixelItem *FrameMap::item(Uint32 index) const
{
    // Index 0, the offset table, gives null as well.
    return index >= 1 && index <= pixelItems.size() ? pixelItems[index - 1] : nullptr;
}
