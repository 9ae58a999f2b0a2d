#include "dicom/objects/codecs/StreamStarts.h"

#include "dicom/objects/codecs/FragmentBytes.h"

#include <cstring>

namespace StreamStarts {

namespace {

using Spans = std::vector<std::pair<Uint64, Uint64>>;

// Marker segments looked at in one stream at most: a header holds a few dozen.
constexpr int maximumSegments = 4096;

const Uint8 jp2Signature[12] = { 0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A };

constexpr Uint64 rleHeaderLength = 64;
constexpr Uint32 rleMaximumSegments = 15;

unsigned bigEndian16(const Uint8 *data)
{
    return unsigned(data[0]) << 8 | data[1];
}

Uint32 bigEndian32(const Uint8 *data)
{
    return Uint32(data[0]) << 24 | Uint32(data[1]) << 16 | Uint32(data[2]) << 8 | data[3];
}

Uint32 littleEndian32(const Uint8 *data)
{
    return Uint32(data[0]) | Uint32(data[1]) << 8 | Uint32(data[2]) << 16 | Uint32(data[3]) << 24;
}

bool beginsJpeg(FragmentBytes &bytes, Uint64 at)
{
    Uint8 head[3];
    return bytes.read(at, sizeof head, head) && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool beginsJpeg2000(FragmentBytes &bytes, Uint64 at)
{
    Uint8 head[sizeof jp2Signature];
    if (bytes.read(at, 4, head) && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51)
        return true;
    return bytes.read(at, sizeof head, head) && std::memcmp(head, jp2Signature, sizeof head) == 0;
}

bool beginsRle(FragmentBytes &bytes, Uint64 at)
{
    Uint8 head[8];
    if (bytes.total() - at < rleHeaderLength || !bytes.read(at, sizeof head, head))
        return false;
    const Uint32 segments = littleEndian32(head);
    return segments >= 1 && segments <= rleMaximumSegments && littleEndian32(head + 4) == rleHeaderLength;
}

// The first bytes of an image stream of any of the codecs, as a frame of an
// unknown syntax is told.
bool beginsAnyImage(FragmentBytes &bytes, Uint64 at)
{
    Uint8 head[2];
    if (bytes.read(at, sizeof head, head) && head[0] == 0xFF && (head[1] == 0xD8 || head[1] == 0x4F))
        return true;
    Uint8 box[4];
    return bytes.read(at, sizeof box, box) && std::memcmp(box, jp2Signature, sizeof box) == 0;
}

// Whether a JPEG marker that may follow a segment of a header is at `at`:
// FF, then a marker code (fill bytes count), never a stuffed zero or a
// restart marker, which only entropy-coded data hold.
bool jpegMarkerFollows(FragmentBytes &bytes, Uint64 at)
{
    Uint8 next[2];
    return bytes.read(at, sizeof next, next) && next[0] == 0xFF && next[1] != 0x00
        && !(next[1] >= 0xD0 && next[1] <= 0xD7);
}

// The marker segments of a JPEG or JPEG-LS stream from its start of image
// up to its first scan header, each taken when the next marker follows it
// (a length that leads anywhere else does not say where the stream goes).
// Entropy-coded data hold no start of image, so the walk ends there.
Spans jpegSpans(FragmentBytes &bytes, Uint64 start)
{
    Spans spans;
    Uint64 at = start + 2;
    for (int segments = 0; segments < maximumSegments; ++segments) {
        Uint8 marker[2];
        if (!bytes.read(at, sizeof marker, marker) || marker[0] != 0xFF)
            break;
        const unsigned code = marker[1];
        if (code == 0xFF) { // a fill byte
            ++at;
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) { // no segment
            at += 2;
            continue;
        }
        Uint8 length[2];
        if (code == 0x00 || code == 0xD8 || code == 0xD9 || !bytes.read(at + 2, sizeof length, length)
            || bigEndian16(length) < 2)
            break;
        const Uint64 end = at + 2 + bigEndian16(length);
        if (end > bytes.total())
            break;
        const bool scanHeader = code == 0xDA;
        if (!scanHeader && !jpegMarkerFollows(bytes, end))
            break;
        spans.emplace_back(at, end);
        if (scanHeader)
            break;
        at = end;
    }
    return spans;
}

// Whether a JPEG 2000 marker is at `at`: FF and a code of the codestream's
// markers (FF4F to FF93, and its end FFD9).
bool jpeg2000MarkerFollows(FragmentBytes &bytes, Uint64 at)
{
    Uint8 next[2];
    return bytes.read(at, sizeof next, next) && next[0] == 0xFF
        && ((next[1] >= 0x4F && next[1] <= 0x93) || next[1] == 0xD9);
}

// The main header's marker segments and the tile-parts of a JPEG 2000
// codestream, each by its own length (a tile-part's Psot) when the next
// marker follows it; a tile-part of length 0 runs to the end of the
// codestream, which its length does not tell.
Spans jpeg2000Spans(FragmentBytes &bytes, Uint64 start)
{
    Spans spans;
    Uint64 at = start + 2;
    for (int segments = 0; segments < maximumSegments; ++segments) {
        Uint8 head[4]; // marker and segment length
        if (!bytes.read(at, sizeof head, head) || head[0] != 0xFF)
            break;
        const unsigned code = head[1];
        if (code == 0xD9) // end of codestream
            break;
        Uint64 end = 0;
        if (code == 0x90) {
            Uint8 tilePart[10]; // marker, Lsot, Isot and Psot (from the marker on)
            if (!bytes.read(at, sizeof tilePart, tilePart))
                break;
            const Uint32 psot = bigEndian32(tilePart + 6);
            if (psot == 0)
                break;
            end = at + psot;
        } else {
            const unsigned length = bigEndian16(head + 2);
            if (length < 2)
                break;
            end = at + 2 + length;
        }
        if (end > bytes.total() || !jpeg2000MarkerFollows(bytes, end))
            break;
        spans.emplace_back(at, end);
        at = end;
    }
    return spans;
}

// An RLE frame's header names where each of its segments begins: the bytes
// up to the last one's start are the frame's.
Spans rleSpans(FragmentBytes &bytes, Uint64 start)
{
    Uint8 header[rleHeaderLength];
    if (!bytes.read(start, sizeof header, header))
        return {};
    const Uint32 segments = littleEndian32(header);
    if (segments < 1 || segments > rleMaximumSegments)
        return {};
    Uint64 last = 0;
    for (Uint32 s = 0; s < segments; ++s) {
        const Uint64 offset = littleEndian32(header + 4 + 4 * s);
        if (offset < rleHeaderLength || offset <= last || start + offset > bytes.total())
            return {};
        last = offset;
    }
    return { { start, start + last } };
}

} // namespace

Codec codecOf(E_TransferSyntax syntax)
{
    if ((syntax >= EXS_JPEGProcess1 && syntax <= EXS_JPEGProcess14SV1) || syntax == EXS_JPEGLSLossless
        || syntax == EXS_JPEGLSLossy)
        return Codec::Jpeg;
    if (syntax >= EXS_JPEG2000LosslessOnly && syntax <= EXS_JPEG2000Multicomponent)
        return Codec::Jpeg2000;
    if (syntax == EXS_RLELossless)
        return Codec::Rle;
    return Codec::Other;
}

bool beginsStream(Codec codec, FragmentBytes &bytes, Uint64 at)
{
    switch (codec) {
    case Codec::Jpeg: return beginsJpeg(bytes, at);
    case Codec::Jpeg2000: return beginsJpeg2000(bytes, at);
    case Codec::Rle: return beginsRle(bytes, at);
    case Codec::Other: break;
    }
    return beginsAnyImage(bytes, at);
}

std::vector<std::pair<Uint64, Uint64>> spansInside(Codec codec, FragmentBytes &bytes, Uint64 at)
{
    switch (codec) {
    case Codec::Jpeg: return beginsJpeg(bytes, at) ? jpegSpans(bytes, at) : Spans();
    case Codec::Jpeg2000: return beginsJpeg2000(bytes, at) ? jpeg2000Spans(bytes, at) : Spans();
    case Codec::Rle: return rleSpans(bytes, at);
    case Codec::Other: break;
    }
    return {};
}

} // namespace StreamStarts
