#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <cstddef>
#include <vector>

// The marker structure of a JPEG stream, read the way the IJG libraries read
// it (bytes before a marker and fill bytes skipped): its frame header and
// each of its scans with the bytes of entropy-coded data that follow it. It
// tells, before a single sample is decoded, whether the stream can hold the
// frame its header describes: Huffman coding spends one bit at least on each
// sample of a lossless scan and on each 8x8 block of a scan that codes the
// DC coefficients, so a scan with fewer bits than that ends before its
// frame is whole, whatever it holds.
class JpegStreamLayout
{
public:
    struct Component
    {
        unsigned id = 0;
        unsigned horizontal = 1; // sampling factors, 1 to 4
        unsigned vertical = 1;
    };
    struct Scan
    {
        std::vector<size_t> components; // indexes into components()
        unsigned spectralStart = 0; // Ss: 0 when the scan codes DC coefficients (the predictor of a lossless one)
        size_t codedBytes = 0; // entropy-coded data up to the next marker, restart markers included
    };

    // False when the stream holds no start of image, a frame header (one,
    // before the first scan) and a scan, or a segment runs past its end.
    bool read(const Uint8 *data, size_t length);

    unsigned frameMarker() const { return marker; }
    unsigned precision() const { return samplePrecision; }
    unsigned rows() const { return lines; }
    unsigned columns() const { return samplesPerLine; }
    const std::vector<Component> &components() const { return frameComponents; }
    const std::vector<Scan> &scans() const { return frameScans; }

    // Baseline, extended and progressive (Huffman, not hierarchical), and lossless.
    bool isDctProcess() const { return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; }
    bool isLosslessProcess() const { return marker == 0xC3; }

    // Whether every component is coded by a scan (its DC coefficients by a
    // scan that begins at coefficient 0, in a DCT process) and every scan
    // holds at least as many bits as the samples or blocks it codes.
    bool holdsEveryComponent() const;
    bool scansCanHoldTheirData() const;

private:
    // Samples of component k in its own resolution (across, down).
    size_t componentSamples(size_t k, bool across) const;
    // The fewest bits a Huffman-coded scan codes its part of the frame in.
    Uint64 leastCodedBits(const Scan &scan) const;
    bool readFrameHeader(const Uint8 *segment, size_t segmentLength);
    bool readScanHeader(const Uint8 *segment, size_t segmentLength, Scan &scan) const;

    unsigned marker = 0;
    unsigned samplePrecision = 0;
    unsigned lines = 0;
    unsigned samplesPerLine = 0;
    unsigned largestHorizontal = 1;
    unsigned largestVertical = 1;
    std::vector<Component> frameComponents;
    std::vector<Scan> frameScans;
};
