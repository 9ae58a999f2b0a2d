#include "dicom/objects/codecs/EncapsulatedFrames.h"

#include "dicom/objects/codecs/CodecConditions.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpxitem.h>

namespace EncapsulatedFrames {

namespace {

// DICOM's largest value length.
constexpr Uint64 maximumValueLength = 0xFFFFFFFEu;

// The item count from the offset table's entry for the frame after frameNo.
Uint32 fragmentsFromOffsetTable(DcmPixelSequence *pixSeq, Sint32 frames, Uint32 frameNo, Uint32 currentFragment)
{
    DcmPixelItem *item = nullptr;
    if (pixSeq->getItem(item, 0).bad() || !item || Uint64(item->getLength()) != Uint64(frames) * 4)
        return 0;
    Uint8 *table = nullptr;
    if (item->getUint8Array(table).bad() || !table || Sint64(frameNo) + 1 >= frames)
        return 0;
    const Uint8 *entry = table + size_t(frameNo + 1) * 4;
    const Uint64 nextOffset
        = Uint64(entry[0]) | Uint64(entry[1]) << 8 | Uint64(entry[2]) << 16 | Uint64(entry[3]) << 24;
    if (nextOffset == 0)
        return 0;
    const Uint32 items = Uint32(pixSeq->card());
    Uint64 sum = 0;
    for (Uint32 k = 1; k < items; ++k) {
        DcmPixelItem *fragment = nullptr;
        if (pixSeq->getItem(fragment, k).bad() || !fragment)
            break;
        sum += Uint64(fragment->getLength()) + 8;
        if (sum == nextOffset && k >= currentFragment)
            return k + 1 - currentFragment;
        if (sum >= nextOffset)
            break;
    }
    return 0;
}

} // namespace

bool beginsStartOfImage(const Uint8 *data, size_t length)
{
    return data && length >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

Uint32 fragmentsOfFrame(DcmPixelSequence *pixSeq, Sint32 frames, Uint32 frameNo, Uint32 currentFragment,
                        bool ignoreOffsetTable, FrameStartTest beginsFrame)
{
    const Uint32 items = Uint32(pixSeq->card());
    if (currentFragment >= items)
        return 0;
    if (frames <= 1 || Sint64(frameNo) == Sint64(frames) - 1)
        return items - currentFragment;
    if (Sint64(items) == Sint64(frames) + 1)
        return 1;
    if (!ignoreOffsetTable) {
        const Uint32 fromTable = fragmentsFromOffsetTable(pixSeq, frames, frameNo, currentFragment);
        if (fromTable != 0)
            return fromTable;
    }
    for (Uint32 k = currentFragment + 1; k < items; ++k) {
        DcmPixelItem *fragment = nullptr;
        Uint8 *data = nullptr;
        if (pixSeq->getItem(fragment, k).bad() || !fragment || fragment->getLength() < 4)
            continue;
        if (fragment->getUint8Array(data).good() && data && beginsFrame(data, fragment->getLength()))
            return k - currentFragment;
    }
    return 0;
}

OFCondition readFrame(DcmPixelSequence *pixSeq, Sint32 frames, Uint32 frameNo, Uint32 &currentFragment,
                      bool ignoreOffsetTable, FrameStartTest beginsFrame, std::vector<Uint8> &stream,
                      size_t &streamLength, size_t padding)
{
    stream.clear();
    streamLength = 0;
    const Uint32 fragments = fragmentsOfFrame(pixSeq, frames, frameNo, currentFragment, ignoreOffsetTable, beginsFrame);
    if (fragments == 0 || Uint64(currentFragment) + fragments > pixSeq->card())
        return EC_CodecCannotFindFragments;

    Uint64 length = 0;
    for (Uint32 k = currentFragment; k < currentFragment + fragments; ++k) {
        DcmPixelItem *fragment = nullptr;
        if (pixSeq->getItem(fragment, k).bad() || !fragment)
            return EC_CodecInvalidCompressedData;
        length += fragment->getLength();
    }
    if (length == 0)
        return EC_CodecInvalidCompressedData;
    if (length > maximumValueLength)
        return EC_CorruptedData;
    stream.reserve(size_t(length) + padding);
    for (Uint32 k = currentFragment; k < currentFragment + fragments; ++k) {
        DcmPixelItem *fragment = nullptr;
        Uint8 *data = nullptr;
        pixSeq->getItem(fragment, k);
        const Uint32 fragmentLength = fragment->getLength();
        if (fragmentLength == 0)
            continue;
        if (fragment->getUint8Array(data).bad() || !data)
            return EC_CodecInvalidCompressedData;
        stream.insert(stream.end(), data, data + fragmentLength);
    }
    currentFragment += fragments;
    streamLength = stream.size();
    stream.resize(streamLength + padding, 0);
    return EC_Normal;
}

OFCondition writeOffsetTable(DcmPixelSequence *pixSeq, DcmOffsetList &offsets)
{
    DcmPixelItem *offsetTable = nullptr;
    OFCondition result = pixSeq->getItem(offsetTable, 0);
    if (result.good() && offsetTable)
        result = offsetTable->createOffsetTable(offsets);
    return result;
}

Sint32 frameCount(DcmItem *item, DcmPixelSequence *pixSeq, bool *framesPresent)
{
    Sint32 frames = 0;
    const bool present = item->findAndGetSint32(DCM_NumberOfFrames, frames).good();
    if (framesPresent)
        *framesPresent = present;
    if (!present)
        frames = 1;
    const Sint64 itemsAfterTable = pixSeq ? Sint64(pixSeq->card()) - 1 : 0;
    if (frames >= itemsAfterTable)
        frames = Sint32(itemsAfterTable);
    return frames < 1 ? 1 : frames;
}

bool holdsEveryFrame(DcmItem *item, DcmPixelSequence *pixSeq)
{
    Sint32 named = 1;
    if (item->findAndGetSint32(DCM_NumberOfFrames, named).bad() || named < 1)
        named = 1;
    return pixSeq && Sint64(pixSeq->card()) - 1 >= Sint64(named);
}

} // namespace EncapsulatedFrames
