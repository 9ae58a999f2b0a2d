/*
 * Serves single frames of Pixel Data, as stored or decoded. The constructor settles once whether
 * the data is native or encapsulated and sets pixelData last, so a null pixelData marks a failed
 * construction: frame requests then return false and leave the constructor's error in place.
 * Native frames are cut out of the value by bit arithmetic; encapsulated ones are looked up in a
 * FrameMap and then joined or decoded. Reads share one file cache, and a failing step leaves its
 * reason in error.
 */
#include "dicom/objects/FrameExtractor.h"

#include "dicom/objects/NativeFrameSize.h"
#include "dicom/objects/codecs/FrameMap.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <limits>
#include <vector>

namespace {

// Widens the 16-bit attribute to 64 bits, so that frame sizes and bit offsets multiplied from it
// later do not wrap at 32 bits.
quint64 unsignedValue(DcmDataset &dataset, const DcmTagKey &tag, quint64 absent)
{
    Uint16 value = 0;
    return dataset.findAndGetUint16(tag, value).good() ? value : absent;
}

} // namespace

OFCondition decodeFrameInto(DcmPixelData &pixelData, DcmItem &dataset, Uint32 frameNumber, Uint32 &startFragment,
                            Uint32 frameSize, QByteArray &bytes, OFString &colourModel, DcmFileCache *cache)
{
    bytes.clear();
    // The decoders want an even buffer.
    const Uint64 bufferSize = Uint64(frameSize) + (frameSize & 1);
    // The result is a byte array sized by an int, so larger frames are refused before anything is
    // allocated. A frame of 2147483647 bytes already fails, because rounding it up to even gives
    // 2147483648.
    if (bufferSize > Uint64(std::numeric_limits<int>::max()) || bufferSize > 0xFFFFFFFEu)
        return EC_MemoryExhausted;
    // Zeros, not what the memory held before, wherever a decoder might not write.
    ZeroedBuffer buffer { size_t(bufferSize) };
    if (!buffer.isValid())
        return EC_MemoryExhausted;
    const OFCondition result = pixelData.getUncompressedFrame(&dataset, frameNumber, startFragment, buffer.data(),
                                                              Uint32(bufferSize), colourModel, cache);
    if (result.good())
        bytes = QByteArray(reinterpret_cast<const char *>(buffer.data()), int(frameSize));
    return result;
}

FrameExtractor::FrameExtractor(DcmDataset &dataset) : dataset(dataset), cache(std::make_unique<DcmFileCache>())
{
    DcmElement *element = nullptr;
    // OFFalse keeps the search at the top level: Pixel Data nested in a sequence, such as that of
    // an icon image, is not taken for the object's own.
    if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element) {
        error = QStringLiteral("no Pixel Data");
        return;
    }
    auto *pixels = dynamic_cast<DcmPixelData *>(element);
    if (!pixels) {
        error = QStringLiteral("Pixel Data is not held as pixel data");
        return;
    }
    Sint32 count = 0;
    // A count of 0 or less is ignored like an absent one and leaves the default of one frame.
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, count).good() && count > 0)
        frames = int(count);

    E_TransferSyntax representation = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    pixels->getCurrentRepresentationKey(representation, parameter);
    // The sequence still belongs to the Pixel Data element and is only borrowed here, which is one
    // reason why the data set has to outlive the extractor.
    if (representation != EXS_Unknown && DcmXfer(representation).isEncapsulated()
        && pixels->getEncapsulatedRepresentation(representation, parameter, sequence).good() && sequence) {
        encapsulated = true;
        syntax = representation;
        pixelData = pixels;
        return;
    }

    // Native bytes are handed out little endian, whatever the file held.
    const E_TransferSyntax original = dataset.getOriginalXfer();
    // A big-endian or deflated data set is therefore reported as explicit little endian, matching
    // the byte order that nativeFrame() asks for.
    syntax = (original == EXS_LittleEndianImplicit || original == EXS_LittleEndianExplicit) ? original
                                                                                            : EXS_LittleEndianExplicit;
    // Missing attributes count as 0, except Samples per Pixel, which counts as 1.
    const quint64 rows = unsignedValue(dataset, DCM_Rows, 0);
    const quint64 columns = unsignedValue(dataset, DCM_Columns, 0);
    const quint64 samples = unsignedValue(dataset, DCM_SamplesPerPixel, 1);
    const quint64 bitsAllocated = unsignedValue(dataset, DCM_BitsAllocated, 0);
    OFString photometric;
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    frameBits = nativeFrameBits(rows, columns, samples, bitsAllocated, QString::fromLatin1(photometric.c_str()));
    if (frameBits == 0) {
        error = QStringLiteral("no frame size for native pixel data of %1 rows, %2 columns, %3 samples of %4 bits "
                               "in %5")
                    .arg(rows)
                    .arg(columns)
                    .arg(samples)
                    .arg(bitsAllocated)
                    .arg(QString::fromLatin1(photometric.c_str()));
        return;
    }
    pixelData = pixels;
}

FrameExtractor::~FrameExtractor() = default;

QString FrameExtractor::transferSyntaxUid() const
{
    return QString::fromLatin1(DcmXfer(syntax).getXferID());
}

bool FrameExtractor::fail(const QString &text)
{
    error = text;
    return false;
}

bool FrameExtractor::storedFrame(int number, QByteArray &bytes)
{
    bytes.clear();
    if (!pixelData)
        return false;
    if (number < 1 || number > frames)
        return fail(QStringLiteral("no frame %1 of %2").arg(number).arg(frames));
    return encapsulated ? encapsulatedFrame(number, bytes) : nativeFrame(number, bytes);
}

bool FrameExtractor::decodedFrame(int number, QByteArray &bytes)
{
    // Native frames need no decoder, and colorModel is left as it was.
    if (!encapsulated)
        return storedFrame(number, bytes);
    bytes.clear();
    if (!pixelData)
        return false;
    if (number < 1 || number > frames)
        return fail(QStringLiteral("no frame %1 of %2").arg(number).arg(frames));
    Uint32 frameSize = 0;
    OFCondition result = pixelData->getUncompressedFrameSize(&dataset, frameSize);
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    // The decoders find the frame's items as the map does: one that the map
    // does not find is not handed to them.
    Uint32 startFragment = 0;
    Uint32 count = 0;
    if (!frameItems(number, startFragment, count))
        return false;
    OFString model;
    // The toolkit counts frames from 0, this class from 1. The first item that the map found is
    // passed on as the start fragment. colorModel changes only after a successful decode, so a
    // failure keeps the previous one.
    result = decodeFrameInto(*pixelData, dataset, Uint32(number - 1), startFragment, frameSize, bytes, model,
                             cache.get());
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    colorModel = QString::fromLatin1(model.c_str());
    return true;
}

bool FrameExtractor::nativeFrame(int number, QByteArray &bytes)
{
    // Example with 1-bit frames of 10 pixels: frame 2 starts at bit 10, so it begins in byte 1
    // with a shift of 2 and takes 2 bytes. One more byte is wanted because of the shift, so 4
    // bytes are read from offset 0. Result byte 0 gets pixels 10 to 17, and the tail mask leaves
    // pixels 18 and 19 in byte 1.
    const quint64 startBit = quint64(number - 1) * frameBits;
    const quint64 frameBytes = (frameBits + 7) / 8;
    const unsigned shift = unsigned(startBit % 8);
    // Reads start and end on even offsets: 16-bit values are swapped in pairs.
    const quint64 first = (startBit / 8) & ~quint64(1);
    // Bytes read only to reach an even offset, dropped again below. With 8-bit frames of 15 bytes,
    // frame 2 starts at byte 15: the read starts at 14, skip is 1, and 16 bytes are read to yield
    // 15.
    const quint64 skip = startBit / 8 - first;
    const quint64 wanted = skip + frameBytes + (shift ? 1 : 0);
    const quint64 length = pixelData->getLength();
    // This test also keeps the subtraction of first from length below from wrapping, as first
    // cannot lie past the end once it has passed.
    if (startBit / 8 + frameBytes > length)
        return fail(QStringLiteral("Pixel Data ends before frame %1").arg(number));
    const quint64 count = qMin((wanted + 1) & ~quint64(1), length - first);
    if (count > quint64(INT32_MAX))
        return fail(QStringLiteral("frame %1 too large").arg(number));
    QByteArray window(int(count), '\0');
    const OFCondition result
        = pixelData->getPartialValue(window.data(), Uint32(first), Uint32(count), cache.get(), EBO_LittleEndian);
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    if (shift == 0) {
        bytes = window.mid(int(skip), int(frameBytes));
    } else {
        // Bit-packed frames follow each other without padding: move the
        // frame's first pixel (lowest bit first) to bit 0 of byte 0.
        bytes.resize(int(frameBytes));
        const auto *source = reinterpret_cast<const unsigned char *>(window.constData()) + skip;
        // The window may end with the value itself, so the loop looks at the following byte only
        // when the window holds it.
        const quint64 available = count - skip;
        for (quint64 i = 0; i < frameBytes; ++i) {
            const unsigned low = source[i] >> shift;
            const unsigned high = i + 1 < available ? unsigned(source[i + 1]) << (8 - shift) : 0;
            bytes[int(i)] = char((low | high) & 0xFF);
        }
    }
    // The next frame's first pixels are no part of this one.
    const unsigned tailBits = unsigned(frameBits % 8);
    if (tailBits)
        bytes[int(frameBytes - 1)] = char(uchar(bytes[int(frameBytes - 1)]) & ((1u << tailBits) - 1));
    return true;
}

// The target needs room for count bytes. On failure the toolkit's text becomes the extractor's
// error, so callers need only return false.
bool FrameExtractor::readItem(DcmPixelItem *item, qint64 offset, qint64 count, char *target)
{
    const OFCondition result
        = item->getPartialValue(target, Uint32(offset), Uint32(count), cache.get(), EBO_LittleEndian);
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    return true;
}

const FrameMap &FrameExtractor::frameMap()
{
    // Building the map dereferences sequence, which is null for native data and after a failed
    // construction, so callers must have checked encapsulated first, as holdsEveryFrame() does by
    // the order of its tests.
    if (!map)
        map = std::make_unique<FrameMap>(dataset, *sequence, StreamStarts::codecOf(syntax), cache.get());
    return *map;
}

bool FrameExtractor::holdsEveryFrame()
{
    return !encapsulated || !pixelData || frameMap().holdsEveryFrame();
}

bool FrameExtractor::frameItems(int number, Uint32 &first, Uint32 &count)
{
    // This local hides the member of the same name: the member is the count the data set gives,
    // while framesFound() is the count located in the pixel data.
    const FrameMap &frames = frameMap();
    if (frames.itemsOf(Uint32(number - 1), first, count))
        return true;
    // With no frame located at all, the map's own explanation says more than a count of 0 would.
    if (frames.framesFound() == 0)
        return fail(QString::fromStdString(frames.problem()));
    return fail(QStringLiteral("no frame %1: the pixel data hold %2").arg(number).arg(frames.framesFound()));
}

bool FrameExtractor::encapsulatedFrame(int number, QByteArray &bytes)
{
    Uint32 first = 0;
    Uint32 count = 0;
    if (!frameItems(number, first, count))
        return false;
    std::vector<DcmPixelItem *> items;
    // The lengths are added up first, in 64 bits, so that an oversized frame is refused before any
    // memory is taken and the array is sized once. Fragments of 1000, 0 and 24 bytes give 1024
    // bytes, written at offsets 0 and 1000.
    qint64 total = 0;
    for (Uint32 index = first; index < first + count; ++index) {
        DcmPixelItem *item = frameMap().item(index);
        if (!item)
            return fail(QStringLiteral("no pixel item %1").arg(index));
        items.push_back(item);
        total += item->getLength();
    }
    if (total > INT32_MAX)
        return fail(QStringLiteral("frame %1 too large").arg(number));
    bytes.resize(int(total));
    qint64 at = 0;
    for (DcmPixelItem *item : items) {
        const qint64 length = item->getLength();
        // Empty fragments are skipped without a read. If a later fragment fails, the ones already
        // copied are cleared, so that the caller never gets part of a frame.
        if (length > 0 && !readItem(item, 0, length, bytes.data() + at)) {
            bytes.clear();
            return false;
        }
        at += length;
    }
    return true;
}
