#include "dicom/objects/codecs/JpegStreamLayout.h"

#include <algorithm>

namespace {

bool isFrameHeaderMarker(unsigned marker)
{
    // SOF0 to SOF15, except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isRestartMarker(unsigned marker)
{
    return marker >= 0xD0 && marker <= 0xD7;
}

unsigned readBigEndian16(const Uint8 *data)
{
    return unsigned(data[0]) << 8 | data[1];
}

// The next marker from `at` on, as libjpeg looks for one: bytes up to an FF
// skipped, then fill bytes; `at` moves past it. 0 at the end of the data.
unsigned nextMarker(const Uint8 *data, size_t length, size_t &at)
{
    for (;;) {
        while (at < length && data[at] != 0xFF)
            ++at;
        while (at < length && data[at] == 0xFF)
            ++at;
        if (at >= length)
            return 0;
        const unsigned marker = data[at++];
        if (marker != 0) // 0 after FF is a stuffed byte, no marker
            return marker;
    }
}

// Where the entropy-coded data that begin at `at` end: at the first marker
// other than a restart marker (stuffed zeros are data), or at the end.
size_t endOfEntropyData(const Uint8 *data, size_t length, size_t at)
{
    while (at < length) {
        if (data[at] != 0xFF) {
            ++at;
            continue;
        }
        size_t next = at + 1;
        while (next < length && data[next] == 0xFF)
            ++next; // fill bytes before a marker
        if (next < length && (data[next] == 0 || isRestartMarker(data[next]))) {
            at = next + 1;
            continue;
        }
        return at;
    }
    return length;
}

Uint64 ceilingOf(Uint64 numerator, Uint64 denominator)
{
    return (numerator + denominator - 1) / denominator;
}

} // namespace

bool JpegStreamLayout::read(const Uint8 *data, size_t length)
{
    *this = JpegStreamLayout();
    if (!data || length < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    size_t at = 2;
    for (;;) {
        const unsigned found = nextMarker(data, length, at);
        if (found == 0 || found == 0xD9) // the end of the data or of the image
            return marker != 0 && !frameScans.empty();
        if (found == 0xD8)
            return false;
        if (isRestartMarker(found) || found == 0x01)
            continue; // markers without a segment
        if (at + 2 > length)
            return false;
        const size_t segment = readBigEndian16(data + at);
        if (segment < 2 || at + segment > length)
            return false;
        const Uint8 *body = data + at + 2;
        at += segment;
        if (isFrameHeaderMarker(found)) {
            // libjpeg refuses a second frame header; so does this reading.
            if (marker != 0)
                return false;
            marker = found;
            if (!readFrameHeader(body, segment - 2))
                return false;
        } else if (found == 0xDA) {
            Scan scan;
            if (marker == 0 || !readScanHeader(body, segment - 2, scan))
                return false;
            const size_t end = endOfEntropyData(data, length, at);
            scan.codedBytes = end - at;
            at = end;
            frameScans.push_back(scan);
        }
    }
}

bool JpegStreamLayout::readFrameHeader(const Uint8 *segment, size_t segmentLength)
{
    if (segmentLength < 6)
        return false;
    samplePrecision = segment[0];
    lines = readBigEndian16(segment + 1);
    samplesPerLine = readBigEndian16(segment + 3);
    const size_t count = segment[5];
    if (count == 0 || segmentLength < 6 + 3 * count)
        return false;
    for (size_t k = 0; k < count; ++k) {
        Component component;
        component.id = segment[6 + 3 * k];
        component.horizontal = segment[7 + 3 * k] >> 4;
        component.vertical = segment[7 + 3 * k] & 0x0F;
        // libjpeg refuses other sampling factors too.
        if (component.horizontal < 1 || component.horizontal > 4 || component.vertical < 1 || component.vertical > 4)
            return false;
        largestHorizontal = std::max(largestHorizontal, component.horizontal);
        largestVertical = std::max(largestVertical, component.vertical);
        frameComponents.push_back(component);
    }
    return true;
}

bool JpegStreamLayout::readScanHeader(const Uint8 *segment, size_t segmentLength, Scan &scan) const
{
    if (segmentLength < 1)
        return false;
    const size_t count = segment[0];
    if (count == 0 || segmentLength < 1 + 2 * count + 3)
        return false;
    for (size_t n = 0; n < count; ++n) {
        const unsigned id = segment[1 + 2 * n];
        size_t k = 0;
        while (k < frameComponents.size() && frameComponents[k].id != id)
            ++k;
        if (k == frameComponents.size())
            return false; // libjpeg's "Invalid component ID in SOS"
        scan.components.push_back(k);
    }
    scan.spectralStart = segment[1 + 2 * count];
    return true;
}

size_t JpegStreamLayout::componentSamples(size_t k, bool across) const
{
    const Component &component = frameComponents[k];
    return across ? size_t(ceilingOf(Uint64(samplesPerLine) * component.horizontal, largestHorizontal))
                  : size_t(ceilingOf(Uint64(lines) * component.vertical, largestVertical));
}

Uint64 JpegStreamLayout::leastCodedBits(const Scan &scan) const
{
    // Scans of AC coefficients may code a run of empty blocks in a few bits.
    if (!isLosslessProcess() && scan.spectralStart != 0)
        return 0;
    Uint64 bits = 0;
    for (const size_t k : scan.components) {
        const Uint64 across = componentSamples(k, true);
        const Uint64 down = componentSamples(k, false);
        bits += isLosslessProcess() ? across * down : ceilingOf(across, 8) * ceilingOf(down, 8);
    }
    return bits;
}

bool JpegStreamLayout::holdsEveryComponent() const
{
    for (size_t k = 0; k < frameComponents.size(); ++k) {
        bool coded = false;
        for (const Scan &scan : frameScans) {
            const bool codesComponent
                = std::find(scan.components.begin(), scan.components.end(), k) != scan.components.end();
            coded = coded || (codesComponent && (isLosslessProcess() || scan.spectralStart == 0));
        }
        if (!coded)
            return false;
    }
    return true;
}

bool JpegStreamLayout::scansCanHoldTheirData() const
{
    for (const Scan &scan : frameScans) {
        if (Uint64(scan.codedBytes) * 8 < leastCodedBits(scan))
            return false;
    }
    return true;
}
