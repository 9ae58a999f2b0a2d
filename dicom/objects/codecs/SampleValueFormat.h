#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <cstddef>

class DcmItem;

// How the value of one uncompressed sample of 8 or 16 bits is read: the
// Bits Stored bits that end at High Bit, sign-extended when Pixel
// Representation says signed; the bits above them are no part of it. The
// lossy JPEG guard (ValueKeepingEncoder) reads an image's values so, and so
// does whatever must know beforehand what the guard will find.
struct SampleValueFormat
{
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 highBit = 0;
    bool isSigned = false;

    // Reads the item's Image Pixel attributes; false for samples this format
    // does not read: Bits Allocated other than 8 or 16, fewer than 2 bits
    // stored, or Bits Stored and High Bit outside the sample.
    bool read(DcmItem &item);
    size_t bytesPerSample() const { return bitsAllocated / 8; }
    // The value of sample index of uncompressed pixels held as the toolkit
    // holds them (8-bit samples in stored order, 16-bit ones in local order).
    Sint32 valueAt(const Uint8 *data, size_t index) const;
};
