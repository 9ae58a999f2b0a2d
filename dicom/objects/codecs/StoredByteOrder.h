#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

// The data set's uncompressed pixels as bytes in stored (little-endian)
// order for as long as this lives. The toolkit holds 8-bit samples in 16-bit
// words of local byte order: on a big-endian host they are swapped into
// stored order here and back when this ends. 16-bit samples are words of
// local order already.
class StoredByteOrder
{
public:
    StoredByteOrder(Uint16 *words, Uint32 length, bool eightBitSamples);
    ~StoredByteOrder();
    StoredByteOrder(const StoredByteOrder &) = delete;
    StoredByteOrder &operator=(const StoredByteOrder &) = delete;

    Uint8 *bytes() const { return reinterpret_cast<Uint8 *>(words); }

private:
    Uint16 *words;
    Uint32 length;
    bool swapped;
};
