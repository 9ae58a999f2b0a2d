#pragma once

#include <QByteArray>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

#include <memory>

class DcmDataset;
class DcmFileCache;
class DcmItem;
class DcmPixelData;
class DcmPixelItem;
class DcmPixelSequence;
class FrameMap;

// Frame frameNumber (from 0) of the pixel data, frameSize bytes, through the
// toolkit (its codecs for compressed data). The decoder writes into zeroed
// memory that costs nothing until it is written, and the bytes are handed
// on only when it succeeded: a stream that claims a huge frame but fails
// early costs what it held. A frame larger than a byte array holds fails.
OFCondition decodeFrameInto(DcmPixelData &pixelData, DcmItem &dataset, Uint32 frameNumber, Uint32 &startFragment,
                            Uint32 frameSize, QByteArray &bytes, OFString &colourModel, DcmFileCache *cache = nullptr);

// One frame of the Pixel Data of a data set, taken without reading the other
// frames: a data set parsed with its large values left on disk (see
// StoredObjectFile) reads only the bytes of the asked frame from the file.
//
// Native data: frame N is the N-th slice of the frame size its pixel format
// gives (nativeFrameBits: Rows x Columns x Samples per Pixel x Bits
// Allocated, two samples per pixel for YBR_FULL_422 and YBR_PARTIAL_422;
// 1-bit data is bit-packed without padding between frames, so its slice is
// shifted to start on a byte). Encapsulated data: frame N is its fragments
// joined, as FrameMap finds them (the rule by which the decoders find them
// too): through an offset table, the fragment count, or the fragments that
// begin the codec's stream; when they cannot be told apart, or the object
// holds fewer frames than it names, the frames not found fail.
//
// Frames are numbered from 1. An absent or unreadable Number of Frames means
// one frame. Used by one thread at a time; the data set must outlive it.
class FrameExtractor
{
public:
    explicit FrameExtractor(DcmDataset &dataset);
    ~FrameExtractor();
    FrameExtractor(const FrameExtractor &) = delete;
    FrameExtractor &operator=(const FrameExtractor &) = delete;

    // False when the data set has no Pixel Data, or native pixel data without
    // a usable image description (errorText() tells why).
    bool isValid() const { return pixelData != nullptr; }
    int frameCount() const { return frames; }
    // False when encapsulated pixel data hold fewer frames than frameCount()
    // (or they cannot be told apart): such an object is never converted
    // whole, only the frames it holds go out one by one.
    bool holdsEveryFrame();
    bool isEncapsulated() const { return encapsulated; }
    // The transfer syntax the pixel data is held in.
    E_TransferSyntax transferSyntax() const { return syntax; }
    QString transferSyntaxUid() const;

    // The frame as held: native bytes (little endian) or the compressed
    // bitstream. False for a number outside 1..frameCount() or a failed read.
    bool storedFrame(int number, QByteArray &bytes);
    // The frame decoded to native little-endian bytes; compressed frames go
    // through the registered decoders, which fail a stream that does not
    // describe the data set's image. Colour frames decoded from lossy JPEG in
    // YCbCr come back as RGB; lossless ones keep their samples
    // (decodedColorModel()).
    bool decodedFrame(int number, QByteArray &bytes);
    QString decodedColorModel() const { return colorModel; }

    QString errorText() const { return error; }

private:
    bool nativeFrame(int number, QByteArray &bytes);
    bool encapsulatedFrame(int number, QByteArray &bytes);
    // Which items hold each frame, made on first use.
    const FrameMap &frameMap();
    // The items of frame `number` (from 1) as the map finds them; false (the
    // error set) when it finds no such frame.
    bool frameItems(int number, Uint32 &first, Uint32 &count);
    bool readItem(DcmPixelItem *item, qint64 offset, qint64 count, char *target);
    bool fail(const QString &text);

    DcmDataset &dataset;
    DcmPixelData *pixelData = nullptr;
    std::unique_ptr<DcmFileCache> cache;
    E_TransferSyntax syntax = EXS_Unknown;
    bool encapsulated = false;
    int frames = 1;
    quint64 frameBits = 0; // native: bits of one frame
    DcmPixelSequence *sequence = nullptr; // encapsulated
    std::unique_ptr<FrameMap> map; // made on first use
    QString colorModel;
    QString error;
};
