#include "dicom/objects/FrameExtractor.h"

#include "dicom/objects/NativeFrameSize.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <limits>

namespace {

// Bytes before a fragment's value in the pixel sequence: item tag and length.
constexpr quint64 kItemHeaderLength = 8;

quint64 unsignedValue(DcmDataset &dataset, const DcmTagKey &tag, quint64 absent)
{
    Uint16 value = 0;
    return dataset.findAndGetUint16(tag, value).good() ? value : absent;
}

// A JPEG (SOI), JPEG-LS (SOI) or JPEG 2000 (codestream SOC, or the JP2
// signature box) bitstream starts here.
bool startsBitstream(const unsigned char *head, size_t length)
{
    if (length >= 2 && head[0] == 0xFF && (head[1] == 0xD8 || head[1] == 0x4F))
        return true;
    return length >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 0x0C;
}

} // namespace

OFCondition decodeFrameInto(DcmPixelData &pixelData, DcmItem &dataset, Uint32 frameNumber, Uint32 &startFragment,
                            Uint32 frameSize, QByteArray &bytes, OFString &colourModel, DcmFileCache *cache)
{
    bytes.clear();
    // The decoders want an even buffer.
    const Uint64 bufferSize = Uint64(frameSize) + (frameSize & 1);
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
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, count).good() && count > 0)
        frames = int(count);

    E_TransferSyntax representation = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    pixels->getCurrentRepresentationKey(representation, parameter);
    DcmPixelSequence *sequence = nullptr;
    if (representation != EXS_Unknown && DcmXfer(representation).isEncapsulated()
        && pixels->getEncapsulatedRepresentation(representation, parameter, sequence).good() && sequence) {
        encapsulated = true;
        syntax = representation;
        for (unsigned long index = 1; index < sequence->card(); ++index) {
            DcmPixelItem *item = nullptr;
            if (sequence->getItem(item, index).good() && item)
                fragments.push_back(item);
        }
        pixelData = pixels;
        return;
    }

    // Native bytes are handed out little endian, whatever the file held.
    const E_TransferSyntax original = dataset.getOriginalXfer();
    syntax = (original == EXS_LittleEndianImplicit || original == EXS_LittleEndianExplicit) ? original
                                                                                            : EXS_LittleEndianExplicit;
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
    // The decoders want an even buffer; the start fragment spares them the search.
    Uint32 startFragment = 0;
    if (findFrameFragments()) {
        if (size_t(number) > frameStarts.size())
            return fail(QStringLiteral("no frame %1: the pixel data hold %2").arg(number).arg(frameStarts.size()));
        startFragment = Uint32(frameStarts[size_t(number - 1)] + 1);
    }
    OFString model;
    result = decodeFrameInto(*pixelData, dataset, Uint32(number - 1), startFragment, frameSize, bytes, model,
                             cache.get());
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    colorModel = QString::fromLatin1(model.c_str());
    return true;
}

bool FrameExtractor::nativeFrame(int number, QByteArray &bytes)
{
    const quint64 startBit = quint64(number - 1) * frameBits;
    const quint64 frameBytes = (frameBits + 7) / 8;
    const unsigned shift = unsigned(startBit % 8);
    // Reads start and end on even offsets: 16-bit values are swapped in pairs.
    const quint64 first = (startBit / 8) & ~quint64(1);
    const quint64 skip = startBit / 8 - first;
    const quint64 wanted = skip + frameBytes + (shift ? 1 : 0);
    const quint64 length = pixelData->getLength();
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

bool FrameExtractor::readItem(DcmPixelItem *item, qint64 offset, qint64 count, char *target)
{
    const OFCondition result
        = item->getPartialValue(target, Uint32(offset), Uint32(count), cache.get(), EBO_LittleEndian);
    if (result.bad())
        return fail(QString::fromLatin1(result.text()));
    return true;
}

bool FrameExtractor::encapsulatedFrame(int number, QByteArray &bytes)
{
    if (!findFrameFragments())
        return false;
    if (size_t(number) > frameStarts.size())
        return fail(QStringLiteral("no frame %1: the pixel data hold %2").arg(number).arg(frameStarts.size()));
    const size_t begin = frameStarts[size_t(number - 1)];
    const size_t end = size_t(number) < frameStarts.size() ? frameStarts[size_t(number)] : fragments.size();
    qint64 total = 0;
    for (size_t index = begin; index < end; ++index)
        total += fragments[index]->getLength();
    if (total > INT32_MAX)
        return fail(QStringLiteral("frame %1 too large").arg(number));
    bytes.resize(int(total));
    qint64 at = 0;
    for (size_t index = begin; index < end; ++index) {
        const qint64 length = fragments[index]->getLength();
        if (length > 0 && !readItem(fragments[index], 0, length, bytes.data() + at)) {
            bytes.clear();
            return false;
        }
        at += length;
    }
    return true;
}

bool FrameExtractor::findFrameFragments()
{
    if (fragmentsMapped)
        return true;
    if (fragments.empty())
        return fail(QStringLiteral("the pixel sequence holds no fragment"));

    Uint64 extendedCount = 0;
    const Uint64 *extended = nullptr;
    if (dataset.findAndGetUint64Array(DCM_ExtendedOffsetTable, extended, &extendedCount, OFFalse).good() && extended
        && extendedCount == Uint64(frames))
        return fragmentsFromOffsets(std::vector<quint64>(extended, extended + extendedCount));

    DcmPixelSequence *sequence = nullptr;
    E_TransferSyntax representation = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    pixelData->getCurrentRepresentationKey(representation, parameter);
    DcmPixelItem *table = nullptr;
    if (pixelData->getEncapsulatedRepresentation(representation, parameter, sequence).good() && sequence
        && sequence->getItem(table, 0).good() && table && table->getLength() >= 4 * Uint32(frames)) {
        QByteArray raw(int(table->getLength()), '\0');
        if (!readItem(table, 0, raw.size(), raw.data()))
            return false;
        std::vector<quint64> offsets;
        const auto *data = reinterpret_cast<const unsigned char *>(raw.constData());
        for (int i = 0; i < frames; ++i) {
            const unsigned char *entry = data + 4 * i;
            offsets.push_back(quint64(entry[0]) | quint64(entry[1]) << 8 | quint64(entry[2]) << 16
                              | quint64(entry[3]) << 24);
        }
        return fragmentsFromOffsets(offsets);
    }

    frameStarts.clear();
    if (fragments.size() == size_t(frames)) {
        for (size_t index = 0; index < fragments.size(); ++index)
            frameStarts.push_back(index);
    } else if (frames == 1) {
        frameStarts.push_back(0);
    } else if (!fragmentsFromMarkers()) {
        return false;
    }
    fragmentsMapped = true;
    return true;
}

// Offsets count from the first byte of the first fragment's item header.
bool FrameExtractor::fragmentsFromOffsets(const std::vector<quint64> &offsets)
{
    frameStarts.clear();
    quint64 position = 0;
    size_t next = 0;
    for (size_t index = 0; index < fragments.size() && next < offsets.size(); ++index) {
        if (position == offsets[next]) {
            frameStarts.push_back(index);
            ++next;
        }
        position += kItemHeaderLength + fragments[index]->getLength();
    }
    if (frameStarts.size() != offsets.size())
        return fail(QStringLiteral("the offset table names no fragment for frame %1").arg(frameStarts.size() + 1));
    fragmentsMapped = true;
    return true;
}

bool FrameExtractor::fragmentsFromMarkers()
{
    for (size_t index = 0; index < fragments.size(); ++index) {
        unsigned char head[4] = {};
        const qint64 length = qMin<qint64>(4, fragments[index]->getLength());
        if (length > 0 && !readItem(fragments[index], 0, length, reinterpret_cast<char *>(head)))
            return false;
        if (startsBitstream(head, size_t(length)))
            frameStarts.push_back(index);
    }
    // Fewer fragments than frames, each one a frame: the frames after them are missing.
    const bool lastFramesMissing = fragments.size() < size_t(frames) && frameStarts.size() == fragments.size();
    if ((frameStarts.size() != size_t(frames) && !lastFramesMissing) || frameStarts.empty() || frameStarts.front() != 0)
        return fail(QStringLiteral("the fragments of the %1 frames cannot be told apart").arg(frames));
    return true;
}
