/*
 * Reads the layout of a sample from a data set, then cuts values out of raw pixels by it. The
 * shifts in valueAt rely on the ranges that read checks, so a format for which read returned false
 * must not be used.
 */
#include "dicom/objects/codecs/SampleValueFormat.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstring>

namespace {

Uint16 uint16Of(DcmItem &item, const DcmTagKey &tag, Uint16 fallback)
{
    Uint16 value = fallback;
    return item.findAndGetUint16(tag, value).good() ? value : fallback;
}

} // namespace

bool SampleValueFormat::read(DcmItem &item)
{
    bitsAllocated = uint16Of(item, DCM_BitsAllocated, 0);
    bitsStored = uint16Of(item, DCM_BitsStored, 0);
    // With no Bits Stored this wraps to 65535, which the check below turns down.
    highBit = uint16Of(item, DCM_HighBit, Uint16(bitsStored - 1));
    isSigned = uint16Of(item, DCM_PixelRepresentation, 0) != 0;
    return (bitsAllocated == 8 || bitsAllocated == 16) && bitsStored >= 2 && bitsStored <= bitsAllocated
        && highBit + 1 >= bitsStored && highBit < bitsAllocated;
}

Sint32 SampleValueFormat::valueAt(const Uint8 *data, size_t index) const
{
    Uint32 raw = 0;
    if (bitsAllocated == 8) {
        raw = data[index];
    } else {
        Uint16 word = 0;
        std::memcpy(&word, data + index * 2, 2);
        raw = word;
    }
    const Uint32 sign = Uint32(1) << (bitsStored - 1);
    const Uint32 value = (raw >> (highBit + 1 - bitsStored)) & ((sign << 1) - 1);
    // With 12 bits stored and High Bit 11, a signed FFF has its sign bit 800 set and gives 4095 -
    // 4096 = -1.
    return isSigned && (value & sign) ? Sint32(value) - Sint32(sign << 1) : Sint32(value);
}
