/*
 * Gathers the fragments of one compressed frame into a single buffer, and writes the offset table
 * after encoding. readFrame asks the map for the frame's run of items, adds up their lengths, and
 * only then allocates and copies. The map has to belong to the same sequence, as its item numbers
 * are checked against that sequence's count.
 */
#include "dicom/objects/codecs/EncapsulatedFrames.h"

#include "dicom/objects/codecs/CodecConditions.h"

#include <dcmtk/dcmdata/dcpxitem.h>

namespace EncapsulatedFrames {

namespace {

// DICOM's largest value length.
constexpr Uint64 maximumValueLength = 0xFFFFFFFEu;

} // namespace

OFCondition readFrame(DcmPixelSequence &pixSeq, const FrameMap &map, Uint32 frameNo, std::vector<Uint8> &stream,
                      size_t &streamLength, size_t padding, DcmFileCache *cache)
{
    stream.clear();
    streamLength = 0;
    Uint32 first = 0;
    Uint32 count = 0;
    // The sum is taken in 64 bits so that a large first or count cannot wrap round and pass the
    // check.
    if (!map.itemsOf(frameNo, first, count) || Uint64(first) + count > pixSeq.card())
        return EC_CodecCannotFindFragments;

    Uint64 length = 0;
    for (Uint32 k = first; k < first + count; ++k) {
        DcmPixelItem *fragment = map.item(k);
        if (!fragment)
            return EC_CodecInvalidCompressedData;
        length += fragment->getLength();
    }
    if (length == 0)
        return EC_CodecInvalidCompressedData;
    // Checked before the buffer is allocated, so that an impossible total does not ask for the
    // memory.
    if (length > maximumValueLength)
        return EC_CorruptedData;
    // Fragments of 100 and 60 bytes with a padding of 16 give a buffer of 176 bytes; the second
    // fragment starts at 100 and streamLength becomes 160.
    stream.assign(size_t(length) + padding, 0);
    size_t at = 0;
    for (Uint32 k = first; k < first + count; ++k) {
        DcmPixelItem *fragment = map.item(k);
        const Uint32 fragmentLength = fragment->getLength();
        // Empty fragments are skipped, as they have nothing to read and do not move the position.
        if (fragmentLength > 0
            && fragment->getPartialValue(stream.data() + at, 0, fragmentLength, cache, EBO_LittleEndian).bad())
            return EC_CodecInvalidCompressedData;
        at += fragmentLength;
    }
    // Set only on success; after an error it is still 0, whatever the buffer holds.
    streamLength = size_t(length);
    return EC_Normal;
}

// The sequence must already have its first item, and the offsets must be complete, so this comes
// after the last frame is stored.
OFCondition writeOffsetTable(DcmPixelSequence *pixSeq, DcmOffsetList &offsets)
{
    DcmPixelItem *offsetTable = nullptr;
    OFCondition result = pixSeq->getItem(offsetTable, 0);
    if (result.good() && offsetTable)
        result = offsetTable->createOffsetTable(offsets);
    return result;
}

} // namespace EncapsulatedFrames
