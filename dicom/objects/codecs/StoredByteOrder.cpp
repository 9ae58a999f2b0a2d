/*
 * Swaps the caller's words in place and restores them on destruction, so the buffer must outlive
 * the object; otherwise both steps leave it untouched.
 */
#include "dicom/objects/codecs/StoredByteOrder.h"

#include <dcmtk/dcmdata/dcswap.h>

StoredByteOrder::StoredByteOrder(Uint16 *words, Uint32 length, bool eightBitSamples)
    : words(words), length(length), swapped(eightBitSamples && gLocalByteOrder == EBO_BigEndian)
{
    if (swapped)
        swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, words, length, sizeof(Uint16));
}

StoredByteOrder::~StoredByteOrder()
{
    if (swapped)
        swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, length, sizeof(Uint16));
}
