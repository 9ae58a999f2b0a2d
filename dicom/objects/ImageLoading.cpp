/*
 * Loads DICOM images into a DicomObject: descriptive values first, then frames decoded to a form
 * the renderer draws. loadObject reads the file, loadObjectFrame takes one already read; both go
 * through loadFromFile, which calls loadObjectImageInfo, checks syntax, frame range and free
 * memory, and hands over to loadFrames. There readLayout gathers the sample format, decodeFrame
 * yields grey samples or 8-bit RGB, and pixelRange supplies the extremes for computeDefaultWindow.
 * The description must come first, since layout, memory estimate and window are worked out from
 * it. The free-memory provider is shared by all callers and guarded by a mutex.
 */
#include "dicom/objects/ImageLoading.h"

#include "core/Logger.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/NativeFrameSize.h"

#include <QFile>
#include <QMutex>
#include <QSharedPointer>
#include <QStringList>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

constexpr float Tolerance = 0.00001f;
// 1 GiB that must stay free on top of what the frames themselves need.
constexpr qint64 MemoryReserve = qint64(1) << 30;

// Used on slopes and intercepts, where values this near to 0 count as not given: a slope of
// 0.000005 is zero, one of 0.001 is not.
bool isZero(double value)
{
    return std::fabs(value) <= Tolerance;
}

QString conditionText(const OFCondition &condition)
{
    return QString::number(condition.code()) + QStringLiteral(". Error: ") + QString::fromUtf8(condition.text());
}

// The whole text of a string attribute (all values with their backslashes).
bool readText(DcmItem &item, const DcmTagKey &tag, QString &text, OFCondition *status = nullptr)
{
    OFString value;
    const OFCondition condition = item.findAndGetOFStringArray(tag, value);
    // Set on success and failure alike, so that callers can tell a missing attribute
    // (EC_TagNotFound) from an unreadable one.
    if (status)
        *status = condition;
    if (condition.bad())
        return false;
    // Trimming removes the blank that pads DICOM text to an even length.
    text = QString::fromLatin1(value.c_str()).trimmed();
    return true;
}

// Splits the text at its backslashes: "0.5\0.7" gives 0.5 and 0.7. A part that is no number counts
// as 0, and an empty text still gives one 0, so an empty list means that the read failed.
QList<double> readNumbers(DcmItem &item, const DcmTagKey &tag, OFCondition *status = nullptr)
{
    QString text;
    QList<double> numbers;
    if (!readText(item, tag, text, status))
        return numbers;
    for (const QString &part : text.split(QLatin1Char('\\')))
        numbers << part.trimmed().toDouble();
    return numbers;
}

// The leading integer of a text ("12abc" gives 12), 0 without digits.
int leadingInteger(const QString &text)
{
    int end = 0;
    const QString trimmed = text.trimmed();
    if (end < trimmed.size() && (trimmed[end] == QLatin1Char('-') || trimmed[end] == QLatin1Char('+')))
        ++end;
    while (end < trimmed.size() && trimmed[end].isDigit())
        ++end;
    // A lone sign, or a number too large for int, makes toInt fail and gives 0 as well.
    return trimmed.left(end).toInt();
}

// Null when the sequence is missing or has no item. The item still belongs to the data set, so it
// must not be deleted or used after the data set is gone.
DcmItem *firstItem(DcmItem &item, const DcmTagKey &sequenceTag)
{
    DcmItem *found = nullptr;
    if (item.findAndGetSequenceItem(sequenceTag, found, 0).bad())
        return nullptr;
    return found;
}

// The item of a functional-group macro for the first frame: the first
// Per-frame item's, else the Shared item's.
DcmItem *frameMacro(DcmItem &dataset, const DcmTagKey &macroTag)
{
    // The order of the two tags is the order of precedence. A Per-frame item that lacks the macro
    // does not end the search; the Shared item is still tried.
    for (const DcmTagKey &groups : { DCM_PerFrameFunctionalGroupsSequence, DCM_SharedFunctionalGroupsSequence }) {
        if (DcmItem *group = firstItem(dataset, groups)) {
            if (DcmItem *macro = firstItem(*group, macroTag))
                return macro;
        }
    }
    return nullptr;
}

// Pixel spacing as (across, down): DICOM writes row spacing (down) first.
bool spacingFromText(const QList<double> &values, std::array<double, 2> &spacing)
{
    if (values.size() == 2) {
        spacing = { values[1], values[0] };
        return true;
    }
    if (values.size() == 1) {
        spacing = { values[0], values[0] };
        return true;
    }
    return false;
}

// Normal of the image plane from the row direction (first three values) and the column direction
// (last three): (1,0,0) and (0,1,0) give (0,0,1). loadObjectImageInfo projects the image position
// on it.
std::array<double, 3> crossProduct(const std::array<double, 6> &orientation)
{
    const double *r = orientation.data();
    const double *c = orientation.data() + 3;
    return { r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0] };
}

// Implicit and explicit little endian, explicit big endian, and deflated little endian. The last
// compresses the data set as a whole, so its pixels are plain once the data set has been read.
bool isNativeSyntax(const QString &uid)
{
    return uid == QLatin1String("1.2.840.10008.1.2") || uid == QLatin1String("1.2.840.10008.1.2.1")
        || uid == QLatin1String("1.2.840.10008.1.2.2") || uid == QLatin1String("1.2.840.10008.1.2.1.99");
}

// Free memory from the kernel: MemAvailable + SwapFree, bounded by the cgroup.
qint64 systemFreeMemory()
{
    qint64 available = 0;
    qint64 swapFree = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    qint64 kilobytes = 0;
    std::string unit;
    // Each turn takes a name and a number; getline then swallows the rest of the line, with or
    // without a unit, so that the next turn starts on a name. If the file cannot be opened both
    // sums stay 0.
    while (meminfo >> key >> kilobytes) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:")
            available = kilobytes * 1024;
        else if (key == "SwapFree:")
            swapFree = kilobytes * 1024;
    }
    qint64 free = available + swapFree;
    std::ifstream maxFile("/sys/fs/cgroup/memory.max");
    std::ifstream currentFile("/sys/fs/cgroup/memory.current");
    std::string maxText;
    qint64 current = 0;
    // The word "max" means that the group has no limit. Otherwise what is left of the limit caps
    // the figure, and usage above the limit counts as 0 left: with 8 GiB free on the machine, a
    // limit of 4 and a usage of 3, the result is 1 GiB.
    if (maxFile >> maxText && maxText != "max" && currentFile >> current) {
        const qint64 limit = std::stoll(maxText);
        free = std::min(free, std::max<qint64>(0, limit - current));
    }
    return free;
}

// Guards the provider in providerSlot; both setFreeMemoryProvider and freeMemoryBytes take it
// before they touch the slot.
QMutex providerMutex;
FreeMemoryProvider &providerSlot()
{
    // Built on first use, so a provider can be set during static initialisation of other code too.
    static FreeMemoryProvider provider;
    return provider;
}

// Pixel data of the data set, logged when missing or of the wrong kind.
DcmPixelData *findPixelData(DcmDataset &dataset, ImageLoadError *error)
{
    DcmElement *element = nullptr;
    const OFCondition status = dataset.findAndGetElement(DCM_PixelData, element);
    if (status.bad()) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore)
            << "loadObjectPixdata: Cannot read pixeldata. Status = " << conditionText(status);
        // Float pixel data sits under tags of its own: such an object has an image, only not one
        // that can be drawn, and is reported apart from an object without any.
        if (error)
            *error = hasFloatPixelData(dataset) ? ImageLoadError::NotDrawable : ImageLoadError::NoImage;
        return nullptr;
    }
    auto *pixelData = dynamic_cast<DcmPixelData *>(element);
    if (!pixelData) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << "loadObjectPixdata: Cannot cast pixdata";
        if (error)
            *error = ImageLoadError::NoImage;
    }
    return pixelData;
}

// Sample format of one data set, filled by readLayout and then used for every frame of it. A value
// that could not be read stays 0, which isDrawableForm refuses for the sizes and bit depths.
struct FrameLayout
{
    int rows = 0;
    int columns = 0;
    int samples = 0;
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = 0;
    bool signedSamples = false;
    // Left false by readLayout; decodeFrame sets it on its own copy, once the frame is decoded.
    bool planar = false;
    bool native = false; // held uncompressed
    bool subsampled422 = false; // native YBR_FULL_422: 2 bytes per pixel (drawn only of 8 bits)
    QString photometric;

    // Widened before the multiplication, since 65535 rows of 65535 columns do not fit an int.
    qint64 pixels() const { return qint64(rows) * columns; }
    // Bytes of one stored frame as the toolkit hands it over.
    qint64 frameBytes() const
    {
        // Whole bytes only: with 1 bit allocated the division would give 0, but isDrawableForm
        // admits 1-bit data only when native.
        if (!native)
            return pixels() * samples * (bitsAllocated / 8);
        const quint64 bits
            = nativeFrameBits(quint64(rows), quint64(columns), quint64(samples), quint64(bitsAllocated), photometric);
        // Rounded up to whole bytes: 100 bits take 13 bytes.
        return qint64((bits + 7) / 8); // 1-bit data bit-packed
    }
};

// Takes samples, stored bits and sign from imageInfo and the rest from the data set, so
// loadObjectImageInfo must have filled imageInfo before.
FrameLayout readLayout(DcmDataset &dataset, const DcmImageInfo &imageInfo, const QString &transferSyntax)
{
    FrameLayout layout;
    Uint16 value = 0;
    if (dataset.findAndGetUint16(DCM_Rows, value).good())
        layout.rows = value;
    if (dataset.findAndGetUint16(DCM_Columns, value).good())
        layout.columns = value;
    if (dataset.findAndGetUint16(DCM_BitsAllocated, value).good())
        layout.bitsAllocated = value;
    layout.samples = imageInfo.samplesPerPixel;
    layout.bitsStored = imageInfo.bitsStored;
    // Without a High Bit the stored bits are taken to start at bit 0: 12 stored bits give high bit
    // 11.
    layout.highBit = dataset.findAndGetUint16(DCM_HighBit, value).good() ? value : layout.bitsStored - 1;
    layout.signedSamples = imageInfo.pixelRepresentation == 1;
    QString photometric;
    readText(dataset, DCM_PhotometricInterpretation, photometric);
    layout.photometric = photometric.toUpper();
    layout.native = isNativeSyntax(transferSyntax);
    layout.subsampled422 = layout.samples == 3 && layout.native && isSubsampled422(layout.photometric);
    return layout;
}

// The forms the renderer draws: 1 sample of 8, 16 or 32 bits, or of 1 bit
// held uncompressed; 3 samples of 8, 16 or 32 bits (subsampled ones of 8).
bool isDrawableForm(const FrameLayout &layout)
{
    if (layout.rows <= 0 || layout.columns <= 0 || layout.bitsStored <= 0 || layout.bitsStored > layout.bitsAllocated)
        return false;
    const bool wholeBytes = layout.bitsAllocated == 8 || layout.bitsAllocated == 16 || layout.bitsAllocated == 32;
    if (layout.samples == 1)
        return wholeBytes || (layout.bitsAllocated == 1 && layout.native);
    // Pairs of subsampled pixels share their Cb and Cr: whole pairs only.
    return layout.samples == 3 && wholeBytes
        && (!layout.subsampled422 || (layout.bitsAllocated == 8 && layout.columns % 2 == 0));
}

// Brings each grey sample to its plain value in place: shifts the stored bits down to bit 0,
// clears the bits around them, and extends the sign. With 12 bits stored and high bit 11, a signed
// 0x0800 becomes 0xF800, which is -2048 in 16 bits; with high bit 15 the samples are first shifted
// by 4. pixelRange relies on this having been done.
template<typename Sample> void maskSamples(QByteArray &frame, const FrameLayout &layout)
{
    const int shift = std::max(0, layout.highBit + 1 - layout.bitsStored);
    const int bits = layout.bitsStored;
    if (shift == 0 && bits == int(sizeof(Sample) * 8))
        return; // every bit is stored: nothing to mask or extend
    // Shifting 1u by 32 is undefined, so a full-width sample gets the all-ones mask directly.
    const unsigned mask = bits >= int(sizeof(Sample) * 8) ? ~0u : (1u << bits) - 1;
    auto *samples = reinterpret_cast<Sample *>(frame.data());
    const qint64 count = frame.size() / qint64(sizeof(Sample));
    for (qint64 i = 0; i < count; ++i) {
        unsigned v = (unsigned(samples[i]) >> shift) & mask;
        // The highest stored bit is the sign. Full-width samples need no extension, as their sign
        // bit is already in place.
        if (layout.signedSamples && bits < int(sizeof(Sample) * 8) && (v & (1u << (bits - 1))))
            v |= ~mask; // sign extension
        samples[i] = Sample(v);
    }
}

// One byte per pixel, 0 or 1, from a frame packed eight pixels to a byte,
// lowest bit first.
QByteArray unpackBits(const QByteArray &packed, qint64 pixels)
{
    QByteArray unpacked(int(pixels), Qt::Uninitialized);
    const auto *in = reinterpret_cast<const std::uint8_t *>(packed.constData());
    // Pixel 10 is bit 2 of byte 1. Rows follow each other without padding, so one running pixel
    // number is enough.
    for (qint64 p = 0; p < pixels; ++p)
        unpacked[int(p)] = char((in[p / 8] >> (p % 8)) & 1);
    return unpacked;
}

// Colour samples of 16 or 32 bits as 8-bit ones: the 8 highest stored bits.
template<typename Sample> QByteArray highestEightBits(const QByteArray &frame, const FrameLayout &layout)
{
    // lowBit skips unused bits below the sample and drop the stored bits beyond eight. With 12
    // bits stored and high bit 11 they are 0 and 4, so 0xABC becomes 0xAB; with 8 or fewer stored
    // bits nothing is dropped.
    const int lowBit = std::max(0, layout.highBit + 1 - layout.bitsStored);
    const int drop = std::max(0, layout.bitsStored - 8);
    const qint64 count = frame.size() / qint64(sizeof(Sample));
    const auto *in = reinterpret_cast<const Sample *>(frame.constData());
    QByteArray bytes(int(count), Qt::Uninitialized);
    // The order of the samples is kept, so interleaved data stays interleaved and planar data
    // planar.
    for (qint64 i = 0; i < count; ++i)
        bytes[int(i)] = char(std::uint64_t(in[i]) >> lowBit >> drop & 0xFF);
    return bytes;
}

// Rounds before it clamps: 254.6 gives 255, and the values below 0 or above 255 that colour
// conversion can yield end at 0 and 255 instead of wrapping round.
std::uint8_t clampToByte(double value)
{
    return std::uint8_t(std::clamp(int(std::lround(value)), 0, 255));
}

// The YCbCr models a frame's samples may be in: full range (JPEG's), or
// partial (ITU-R BT.601: Y from 16 to 235, Cb and Cr from 16 to 240).
enum class YbrRange { None, Full, Partial };

// Matches by prefix, so YBR_FULL_422 counts as full range. Other models, RGB, YBR_ICT and YBR_RCT
// among them, give None, and toInterleavedRgb then copies the samples unconverted.
YbrRange ybrRangeOf(const QString &colourModel)
{
    const QString model = colourModel.trimmed().toUpper();
    if (model.startsWith(QLatin1String("YBR_FULL")))
        return YbrRange::Full;
    if (model.startsWith(QLatin1String("YBR_PARTIAL")))
        return YbrRange::Partial;
    return YbrRange::None;
}

// Writes three bytes at rgb. Cb and Cr are centred on 128, so with both at 128 the result is a
// grey.
void ybrToRgb(std::uint8_t *rgb, double y, double cb, double cr, YbrRange range)
{
    if (range == YbrRange::Partial) {
        // Stretches the partial range to the full one: Y 16 gives 0 and Y 235 gives 255.
        const double luma = 1.164383 * (y - 16);
        rgb[0] = clampToByte(luma + 1.596027 * (cr - 128));
        rgb[1] = clampToByte(luma - 0.391762 * (cb - 128) - 0.812968 * (cr - 128));
        rgb[2] = clampToByte(luma + 2.017232 * (cb - 128));
        return;
    }
    rgb[0] = clampToByte(y + 1.402 * (cr - 128));
    rgb[1] = clampToByte(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128));
    rgb[2] = clampToByte(y + 1.772 * (cb - 128));
}

// The decoded colour frame as pixel-interleaved 8-bit RGB.
QByteArray toInterleavedRgb(const QByteArray &decoded, const FrameLayout &layout, const QString &colourModel)
{
    const qint64 pixels = layout.pixels();
    QByteArray rgb(int(pixels * 3), Qt::Uninitialized);
    auto *out = reinterpret_cast<std::uint8_t *>(rgb.data());
    const auto *in = reinterpret_cast<const std::uint8_t *>(decoded.constData());
    if (layout.subsampled422) {
        // Y1 Y2 Cb Cr for each pair of pixels.
        const YbrRange range = ybrRangeOf(layout.photometric);
        for (qint64 p = 0; p + 1 < pixels + 1; p += 2) {
            // Two pixels share four bytes, hence two bytes per pixel: pixels 2 and 3 are read from
            // bytes 4 to 7 and written to bytes 6 to 11.
            const std::uint8_t *pair = in + p * 2;
            ybrToRgb(out + p * 3, pair[0], pair[2], pair[3], range);
            if (p + 1 < pixels)
                ybrToRgb(out + (p + 1) * 3, pair[1], pair[2], pair[3], range);
        }
        return rgb;
    }
    const YbrRange range = ybrRangeOf(colourModel);
    for (qint64 p = 0; p < pixels; ++p) {
        std::uint8_t s[3];
        for (int c = 0; c < 3; ++c)
            s[c] = layout.planar ? in[c * pixels + p] : in[p * 3 + c];
        if (range != YbrRange::None)
            ybrToRgb(out + p * 3, s[0], s[1], s[2], range);
        else
            std::copy(s, s + 3, out + p * 3);
    }
    return rgb;
}

// Stored values of a grey frame: extremes over all samples.
void pixelRange(const QByteArray &frame, const FrameLayout &layout, qint64 &low, qint64 &high)
{
    // Starting from the reversed extremes makes the first sample set both. With no pixels at all
    // they would stay reversed, but isDrawableForm has refused empty frames.
    low = std::numeric_limits<qint64>::max();
    high = std::numeric_limits<qint64>::min();
    auto visit = [&](qint64 v) {
        low = std::min(low, v);
        high = std::max(high, v);
    };
    if (layout.bitsAllocated == 32) {
        const auto *s = reinterpret_cast<const std::uint32_t *>(frame.constData());
        for (qint64 i = 0; i < layout.pixels(); ++i)
            visit(layout.signedSamples ? qint64(std::int32_t(s[i])) : qint64(s[i]));
    } else if (layout.bitsAllocated == 16) {
        const auto *s = reinterpret_cast<const std::uint16_t *>(frame.constData());
        for (qint64 i = 0; i < layout.pixels(); ++i)
            visit(layout.signedSamples ? qint64(std::int16_t(s[i])) : qint64(s[i]));
    } else {
        const auto *s = reinterpret_cast<const std::uint8_t *>(frame.constData());
        for (qint64 i = 0; i < layout.pixels(); ++i)
            visit(layout.signedSamples ? qint64(std::int8_t(s[i])) : qint64(s[i]));
    }
}

// Decodes one frame into its final form; false with the error set on failure.
bool decodeFrame(DcmDataset &dataset, DcmPixelData &pixelData, const FrameLayout &layout, Uint32 frameNumber,
                 Uint32 &startFragment, QByteArray &frame)
{
    if (layout.bitsAllocated == 1) {
        // Bit-packed frames need not start on a byte: the extractor aligns them.
        FrameExtractor extractor(dataset);
        QByteArray packed;
        // The extractor counts frames from 1. A frame shorter than the layout asks for is refused,
        // as unpackBits would read past its end.
        if (!extractor.storedFrame(int(frameNumber) + 1, packed) || packed.size() < layout.frameBytes())
            return false;
        frame = unpackBits(packed, layout.pixels());
        return true;
    }
    const qint64 bytes = layout.frameBytes();
    // A byte array holds less than 2 GiB.
    if (bytes <= 0 || bytes >= INT_MAX)
        return false;
    OFString colourModel;
    QByteArray buffer;
    if (layout.subsampled422) {
        // Held uncompressed, at an offset the toolkit takes in 32 bits: the
        // bytes are read from the file as they are.
        if ((qint64(frameNumber) + 1) * bytes > qint64(0xFFFFFFFEu))
            return false;
        buffer = QByteArray(int(bytes), '\0');
        if (pixelData.getPartialValue(buffer.data(), Uint32(bytes * frameNumber), Uint32(bytes)).bad())
            return false;
    } else if (decodeFrameInto(pixelData, dataset, frameNumber, startFragment, Uint32(bytes), buffer, colourModel)
                   .bad()) {
        return false;
    }
    if (layout.samples == 3) {
        FrameLayout decoded = layout;
        Uint16 planar = 0;
        // Decoders record the planar configuration of what they hand over.
        decoded.planar = dataset.findAndGetUint16(DCM_PlanarConfiguration, planar).good() && planar == 1;
        // Must come before toInterleavedRgb, which takes one byte per sample.
        if (layout.bitsAllocated == 16)
            buffer = highestEightBits<std::uint16_t>(buffer, layout);
        else if (layout.bitsAllocated == 32)
            buffer = highestEightBits<std::uint32_t>(buffer, layout);
        frame = toInterleavedRgb(buffer, decoded, QString::fromLatin1(colourModel.c_str()));
        return true;
    }
    // The sample type must match the allocated width, since maskSamples takes its sample count and
    // sign position from it.
    if (layout.bitsAllocated == 32)
        maskSamples<std::uint32_t>(buffer, layout);
    else if (layout.bitsAllocated == 16)
        maskSamples<std::uint16_t>(buffer, layout);
    else
        maskSamples<std::uint8_t>(buffer, layout);
    frame = buffer;
    return true;
}

// Appends the frames from firstFrame on to frames, puts the first one's pixels into pixelData and,
// for grey images, the value extremes into imageInfo. A frame that fails is logged and left out,
// so the call succeeds if at least one was loaded; the position in the list need not be the
// frame's number, which frameNumber holds.
bool loadFrames(QByteArray &pixelData, DcmDataset &dataset, DcmImageInfo &imageInfo,
                QList<std::shared_ptr<FramePixels>> &frames, int firstFrame, int frameCount, ImageLoadError *error)
{
    auto fail = [error](ImageLoadError kind) {
        if (error)
            *error = kind;
        return false;
    };
    DcmPixelData *element = findPixelData(dataset, error);
    if (!element)
        return false;
    OFString syntaxUid = DcmXfer(dataset.getOriginalXfer()).getXferID();
    const FrameLayout layout = readLayout(dataset, imageInfo, QString::fromLatin1(syntaxUid.c_str()));
    if (!isDrawableForm(layout)) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "loadObjectPixdata: Format not supported";
        return fail(ImageLoadError::NotDrawable);
    }
    // The toolkit's frame size must agree with the layout, as decodeFrame sizes its buffer by the
    // layout. 1-bit and native 4:2:2 frames do not go through the toolkit's decoder and are not
    // compared.
    if (!layout.subsampled422 && layout.bitsAllocated != 1) {
        Uint32 toolkitSize = 0;
        if (element->getUncompressedFrameSize(&dataset, toolkitSize).bad() || qint64(toolkitSize) != layout.frameBytes()) {
            LogRecord(LogLevel::Error, LogCategory::ServerCore)
                << "loadObjectPixdata: Invalid frame size. It is not equal to the expected size or unknown";
            return fail(ImageLoadError::Undecodable);
        }
    }
    Uint32 startFragment = 0;
    for (int n = firstFrame; n < firstFrame + frameCount; ++n) {
        QByteArray frame;
        // The decoders find each frame's fragments by the rule of every road,
        // whatever start fragment they are handed.
        if (!decodeFrame(dataset, *element, layout, Uint32(n), startFragment, frame)) {
            LogRecord(LogLevel::Error, LogCategory::ServerCore) << "loadObjectPixdata: Error loading image frame number " << n;
            continue;
        }
        auto pixels = std::make_shared<FramePixels>();
        pixels->frameNumber = n;
        pixels->pixels = frame;
        // Each frame points at the caller's imageInfo and does not copy it, so imageInfo must stay
        // in place for as long as the frames are used.
        pixels->imageInfo = &imageInfo;
        frames.append(pixels);
    }
    if (frames.isEmpty())
        return fail(ImageLoadError::Undecodable);
    // Frames are appended, so this is the first one loaded only if the list came in empty;
    // loadFromFile clears it beforehand.
    pixelData = frames.first()->pixels;
    // The extremes come from the first loaded frame alone. Colour images keep whatever extremes
    // imageInfo had.
    if (layout.samples == 1) {
        qint64 low = 0;
        qint64 high = 0;
        pixelRange(pixelData, layout, low, high);
        // Unsigned 32-bit values above the signed range are rare enough to clamp.
        imageInfo.smallestPixelValue = std::int32_t(std::min<qint64>(low, std::numeric_limits<std::int32_t>::max()));
        // A negative maximum is stored as its bit pattern: -5 becomes 4294967291, and
        // computeDefaultWindow casts it back for signed data.
        imageInfo.largestPixelValue = layout.signedSamples ? std::uint32_t(std::int32_t(high)) : std::uint32_t(high);
    }
    return true;
}

} // namespace

bool readDcmFileFormat(const QString &path, DcmFileFormat &fileFormat)
{
    // Shared ownership lets the reader hold on to the open file after this function returns, for
    // values it loads later.
    QSharedPointer<QIODevice> file(new QFile(path));
    if (!file->open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << "readDcmFileFormat: Error loading file";
        return false;
    }
    const OFCondition status = DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength);
    if (status.bad()) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore)
            << "readDcmFileFormat: Error reading file: " << QString::fromUtf8(status.text());
        return false;
    }
    return true;
}

bool hasFloatPixelData(DcmItem &dataset)
{
    return dataset.tagExists(DCM_FloatPixelData) || dataset.tagExists(DCM_DoubleFloatPixelData);
}

// Matches what decodeFrame produces: colour comes out at 8 bits per sample whatever was allocated,
// 1-bit grey is unpacked to bytes, and grey of 16 or 32 bits keeps its width.
int loadedSampleBits(int samplesPerPixel, int bitsAllocated)
{
    return samplesPerPixel != 1 || bitsAllocated <= 8 ? 8 : bitsAllocated;
}

// Exact comparison against the native, RLE, JPEG, JPEG-LS and JPEG 2000 syntaxes listed.
// loadFromFile refuses any other as NotDrawable before it decodes.
bool supportedRenderTransferSyntaxes(const QString &uid)
{
    static const QStringList accepted = {
        "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.5",
        "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.52",
        "1.2.840.10008.1.2.4.53", "1.2.840.10008.1.2.4.54", "1.2.840.10008.1.2.4.55", "1.2.840.10008.1.2.4.56",
        "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.58", "1.2.840.10008.1.2.4.59", "1.2.840.10008.1.2.4.60",
        "1.2.840.10008.1.2.4.61", "1.2.840.10008.1.2.4.62", "1.2.840.10008.1.2.4.63", "1.2.840.10008.1.2.4.64",
        "1.2.840.10008.1.2.4.65", "1.2.840.10008.1.2.4.66", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.91",
        "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    };
    return accepted.contains(uid);
}

// Of several windows the first is taken: centres "40\300" with widths "400\1500" give 40 and 400.
// On false center and width are left alone.
bool readWindowFromDataset(DcmItem &item, float &center, float &width)
{
    const QList<double> centers = readNumbers(item, DCM_WindowCenter);
    const QList<double> widths = readNumbers(item, DCM_WindowWidth);
    // Written as a negation so that a width that is not a number is refused along with 0 and
    // negative ones.
    if (centers.isEmpty() || widths.isEmpty() || !(widths.first() > 0))
        return false;
    center = float(centers.first());
    width = float(widths.first());
    return true;
}

// Describes the first frame from the functional groups, the Per-frame item before the Shared one.
// Where a macro is missing the slope stays 1, the intercept 0 and the spacing that of the object,
// so loadObjectImageInfo has to set the object's spacing before it calls this.
void loadFirstFrameInfo(DicomObject &object, DcmItem &dataset)
{
    DcmImageFrameInfo &frame = object.frameInfo;
    frame.rescaleSlope = 1;
    frame.rescaleIntercept = 0;
    frame.pixelSpacing = object.imageInfo.pixelSpacing;
    if (DcmItem *measures = frameMacro(dataset, DCM_PixelMeasuresSequence)) {
        frame.sliceThickness = float(readNumbers(*measures, DCM_SliceThickness).value(0, 0));
        spacingFromText(readNumbers(*measures, DCM_PixelSpacing), frame.pixelSpacing);
    }
    if (DcmItem *position = frameMacro(dataset, DCM_PlanePositionSequence)) {
        const QList<double> values = readNumbers(*position, DCM_ImagePositionPatient);
        // A list that is too short is ignored whole, so that no half-filled position is stored.
        if (values.size() >= 3)
            std::copy(values.begin(), values.begin() + 3, frame.imagePosition.begin());
    }
    if (DcmItem *orientation = frameMacro(dataset, DCM_PlaneOrientationSequence)) {
        const QList<double> values = readNumbers(*orientation, DCM_ImageOrientationPatient);
        if (values.size() >= 6)
            std::copy(values.begin(), values.begin() + 6, frame.imageOrientation.begin());
    }
    if (DcmItem *transformation = frameMacro(dataset, DCM_PixelValueTransformationSequence)) {
        const QList<double> slope = readNumbers(*transformation, DCM_RescaleSlope);
        const QList<double> intercept = readNumbers(*transformation, DCM_RescaleIntercept);
        if (!slope.isEmpty())
            frame.rescaleSlope = float(slope.first());
        if (!intercept.isEmpty())
            frame.rescaleIntercept = float(intercept.first());
    }
    if (DcmItem *voi = frameMacro(dataset, DCM_FrameVOILUTSequence))
        readWindowFromDataset(*voi, frame.windowCenter, frame.windowWidth);
}

// Finds a window when the data set has none: the first frame's own if there is one, else one
// spanning the pixel extremes, else one spanning the range of the stored bits. It is called from
// loadObjectImageInfo and again by loadFromFile once the frames are decoded and the extremes
// known.
void computeDefaultWindow(const DicomObject &object, float &center, float &width)
{
    const DcmImageInfo &info = object.imageInfo;
    const DcmImageFrameInfo &frame = object.frameInfo;
    double slope = info.rescaleSlope;
    double intercept = info.rescaleIntercept;
    double low = 0;
    double high = 0;
    if (object.numberOfFrames > 0) {
        if (isZero(slope)) {
            slope = isZero(frame.rescaleSlope) ? 1 : frame.rescaleSlope;
            intercept = isZero(frame.rescaleIntercept) ? 0 : frame.rescaleIntercept;
        }
        if (frame.windowWidth > 0) {
            const double frameSlope = isZero(frame.rescaleSlope) ? 1 : frame.rescaleSlope;
            const double frameIntercept = isZero(frame.rescaleIntercept) ? 0 : frame.rescaleIntercept;
            // The frame's window is in the frame's rescaled units. It is taken back to stored
            // values and then through the object's slope and intercept. With a frame slope of 2
            // and intercept of -1000 and an object slope of 1 and intercept of 0, centre 40 and
            // width 400 become 520 and 200.
            const double half = frame.windowWidth * slope / frameSlope * 0.5;
            const double middle = (frame.windowCenter - frameIntercept) / frameSlope * slope + intercept;
            // The frame's own window is used as it stands.
            center = float(middle);
            width = float(half * 2);
            return;
        }
    }
    if (std::min(std::fabs(low), std::fabs(high)) >= 100000 * (high - low)) {
        // Undoes the cast in loadFrames: for signed data the unsigned field holds a bit pattern.
        const double largest = info.pixelRepresentation == 1 ? double(std::int32_t(info.largestPixelValue))
                                                             : double(info.largestPixelValue);
        // Two extremes of 0 are taken as no known range, and the stored bits give it instead:
        // unsigned 8 bits give 0 to 255, so centre 128 and width 256; signed 12 bits give -2048 to
        // 2047, so centre 0 and width 4096, both with slope 1 and intercept 0.
        if (info.smallestPixelValue != largest || info.smallestPixelValue != 0) {
            low = info.smallestPixelValue;
            high = largest;
        } else if (info.pixelRepresentation == 0) {
            low = 0;
            high = std::pow(2.0, info.bitsStored) - 1;
        } else {
            low = -std::pow(2.0, info.bitsStored - 1);
            high = -low - 1;
        }
        if (!isZero(slope)) {
            low = low * slope + intercept;
            high = high * slope + intercept;
            // A negative slope turns the range round: 10 to 50 with slope -1 becomes -10 to -50.
            // Without the swap the width would come out negative.
            if (low > high)
                std::swap(low, high);
        }
    }
    // The window DICOM's linear function draws from low (black) to high
    // (white), DCMTK's min-max window: the centre lies half a value above the
    // middle, so that a 1-bit frame shows 0 black and 1 white.
    center = float((low + high + 1) / 2);
    width = float(high - low + 1);
}

// Fills the object's description from the data set, once: later calls return at the flag. The flag
// is set only at the end, so after a failure some fields may be filled already, and the next call
// starts over. Rows, columns, bits allocated and samples per pixel are required; for most other
// values a missing attribute has a fallback.
bool loadObjectImageInfo(DicomObject &object, DcmItem &dataset)
{
    if (object.imageInfoLoaded)
        return true;
    DcmImageInfo &info = object.imageInfo;
    // Returns false so that a fatal problem can be logged and returned in one statement; for
    // optional values the result is dropped.
    auto warn = [](int level, const char *prefix, const OFCondition &status) {
        LogRecord(level, LogCategory::ServerCore) << prefix << conditionText(status);
        return false;
    };

    QString modality;
    OFCondition status;
    if (!readText(dataset, DCM_Modality, modality, &status)) {
        // Secondary captures often come without one (or with it unreadable):
        // the index's modality of the series stands in; the pixels still draw.
        warn(LogLevel::Debug, "loadObjectImageInfo: Cannot read modality. Status = ", status);
        modality = object.series ? object.series->modality : QString();
    }
    QString text;
    if (readText(dataset, DCM_NumberOfFrames, text))
        object.numberOfFrames = leadingInteger(text);

    // Pixel spacing is needed by the first frame's description as its default.
    const bool projection = QStringList { "CR", "DX", "XA", "XRF", "MG" }.contains(modality);
    const QList<double> spacing = readNumbers(dataset, DCM_PixelSpacing, &status);
    // A missing spacing is normal; only an attribute that is there but cannot be read ends the
    // loading.
    if (status.bad() && status != EC_TagNotFound)
        return warn(LogLevel::Warn, "loadObjectImageInfo: Cannot read pixel spacing. Status = ", status);
    if (!projection) {
        spacingFromText(spacing, info.pixelSpacing);
    } else {
        readNumbers(dataset, DCM_ImagerPixelSpacing, &status);
        if (status.bad() && status != EC_TagNotFound)
            return warn(LogLevel::Warn, "loadObjectImageInfo: Cannot read imager pixel spacing. Status = ", status);
        // Also becomes the first frame's default below, so a projection image gets a spacing only
        // from the functional groups, and only with two or more frames.
        info.pixelSpacing = { 0, 0 };
    }
    loadFirstFrameInfo(object, dataset);
    if (projection && object.numberOfFrames >= 2)
        info.pixelSpacing = object.frameInfo.pixelSpacing;
    // Enhanced objects hold their spacing only in the functional groups.
    if (info.pixelSpacing == std::array<double, 2> {} && !projection)
        info.pixelSpacing = object.frameInfo.pixelSpacing;

    const QList<double> thickness = readNumbers(dataset, DCM_SliceThickness, &status);
    if (!thickness.isEmpty()) {
        info.sliceThickness = float(thickness.first());
    } else if (status == EC_TagNotFound || status.good()) {
        // The frame's thickness counts only for objects of two or more frames and when above 0;
        // otherwise 1 is assumed.
        info.sliceThickness = object.numberOfFrames >= 2 && object.frameInfo.sliceThickness > 0
            ? object.frameInfo.sliceThickness
            : 1;
    } else {
        return warn(LogLevel::Warn, "loadObjectImageInfo: Cannot read slice thickness. Status = ", status);
    }

    const QList<double> location = readNumbers(dataset, DCM_SliceLocation, &status);
    info.hasSliceLocation = !location.isEmpty();
    if (info.hasSliceLocation)
        info.sliceLocation = float(location.first());
    else
        warn(LogLevel::Debug, "loadObjectImageInfo: Cannot read slice location. Status = ", status);

    QList<double> position = readNumbers(dataset, DCM_ImagePositionPatient, &status);
    if (position.isEmpty())
        warn(LogLevel::Debug, "loadObjectImageInfo: Cannot read Image Position (Patient). Status = ", status);
    QList<double> orientation = readNumbers(dataset, DCM_ImageOrientationPatient, &status);
    if (orientation.isEmpty())
        warn(LogLevel::Debug, "loadObjectImageInfo: Cannot read Image Orientation (Patient). Status = ", status);
    // A position is of use only together with an orientation, so one without the other is treated
    // as missing and the first frame's pair is tried.
    info.hasPosition = !position.isEmpty() && !orientation.isEmpty();
    if (info.hasPosition) {
        for (int i = 0; i < 3; ++i)
            info.imagePosition[size_t(i)] = position.value(i, 0);
        for (int i = 0; i < 6; ++i)
            info.imageOrientation[size_t(i)] = orientation.value(i, 0);
    } else if (object.frameInfo.imageOrientation != std::array<double, 6> {}) {
        info.imagePosition = object.frameInfo.imagePosition;
        info.imageOrientation = object.frameInfo.imageOrientation;
        info.hasPosition = true;
    }
    if (info.hasPosition) {
        const std::array<double, 3> normal = crossProduct(info.imageOrientation);
        // Distance of the slice from the origin along the plane's normal. For an axial slice with
        // normal (0,0,1) and position (-100,-100,50) it is 50, so parallel slices can be ordered
        // by it.
        info.slicePosition = normal[0] * info.imagePosition[0] + normal[1] * info.imagePosition[1]
            + normal[2] * info.imagePosition[2];
    }

    struct Required
    {
        // A reference: a key given as a temporary lives as long as the array, because braced
        // initialisation binds it straight to this member.
        const DcmTagKey &tag;
        const char *message;
    };
    Uint16 values[4] = {};
    // The order fixes the meaning of values: index 0 is rows, 1 columns, 2 bits allocated, 3
    // samples per pixel. A change here has to be matched in the assignments after the loop.
    const Required required[] = {
        { DCM_Rows, "loadObjectImageInfo: Cannot read row count. Status = " },
        { DCM_Columns, "loadObjectImageInfo: Cannot read column count. Status = " },
        { DCM_BitsAllocated, "loadObjectImageInfo: Cannot read bits allocated. Status = " },
        { DCM_SamplesPerPixel, "loadObjectImageInfo: Cannot read samples per pixel. Status = " },
    };
    for (int i = 0; i < 4; ++i) {
        status = dataset.findAndGetUint16(required[i].tag, values[i]);
        if (status.bad())
            return warn(LogLevel::Warn, required[i].message, status);
    }
    object.rows = values[0];
    object.columns = values[1];
    object.bitsAllocated = values[2];
    info.samplesPerPixel = values[3];
    Uint16 value = 0;
    // Without Bits Stored every allocated bit counts as stored, and without a Pixel Representation
    // the samples count as unsigned.
    info.bitsStored = dataset.findAndGetUint16(DCM_BitsStored, value).good() ? value : values[2];
    info.pixelRepresentation = dataset.findAndGetUint16(DCM_PixelRepresentation, value).good() ? value : 0;

    const QList<double> intercept = readNumbers(dataset, DCM_RescaleIntercept);
    const QList<double> slope = readNumbers(dataset, DCM_RescaleSlope);
    info.rescaleIntercept = intercept.isEmpty() ? object.frameInfo.rescaleIntercept : float(intercept.first());
    info.rescaleSlope = slope.isEmpty() ? object.frameInfo.rescaleSlope : float(slope.first());
    // A slope of 0 would map every stored value to the intercept and leave a flat picture.
    if (isZero(info.rescaleSlope))
        info.rescaleSlope = 1;

    info.repetitionTime = readNumbers(dataset, DCM_RepetitionTime).value(0, 0);
    info.echoTime = readNumbers(dataset, DCM_EchoTime).value(0, 0);

    // The count in the data set wins. Otherwise the database is asked, but only for a series with
    // an id of 0 or more; if that fails too the count stays as it was.
    if (readText(dataset, DCM_NumberOfSeriesRelatedInstances, text)) {
        info.seriesImageCount = leadingInteger(text);
    } else if (object.series && object.series->id >= 0) {
        int count = 0;
        if (DicomObjectsDAO::countObjectsOfSeries(object.series->id, &count))
            info.seriesImageCount = count;
    }

    // At this point the pixels may not have been decoded yet, so a computed window can be
    // provisional; loadFromFile replaces it after loading.
    if (!readWindowFromDataset(dataset, info.windowCenter, info.windowWidth))
        computeDefaultWindow(object, info.windowCenter, info.windowWidth);
    object.imageInfoLoaded = true;
    return true;
}

// Works on a data set already in memory, without the syntax and memory checks of loadFromFile.
// imageInfo must be filled before. A frame count that is missing, 0 or negative counts as one
// frame.
bool loadObjectPixdata(QByteArray &pixelData, DcmDataset &dataset, DcmImageInfo &imageInfo,
                       QList<std::shared_ptr<FramePixels>> &frames, bool allFrames, ImageLoadError *error)
{
    QString text;
    int numberOfFrames = 1;
    if (readText(dataset, DCM_NumberOfFrames, text))
        numberOfFrames = std::max(1, leadingInteger(text));
    return loadFrames(pixelData, dataset, imageInfo, frames, 0, allFrames ? numberOfFrames : 1, error);
}

namespace {

// Steps shared by loading all frames and loading one: description, syntax,
// memory; then the frames chosen.
bool loadFromFile(DicomObject &object, DcmFileFormat &fileFormat, int firstFrame, int frameCount, bool allFrames,
                  ImageLoadError *error)
{
    auto fail = [error](ImageLoadError kind) {
        if (error)
            *error = kind;
        return false;
    };
    DcmDataset &dataset = *fileFormat.getDataset();
    if (!object.imageInfoLoaded && !loadObjectImageInfo(object, dataset))
        return fail(ImageLoadError::Failed);
    float center = 0;
    float width = 0;
    // Asked again here because imageInfo cannot tell: loadObjectImageInfo fills its window whether
    // the file had one or not.
    const bool hadWindow = readWindowFromDataset(dataset, center, width) || object.frameInfo.windowWidth > 0;
    OFString syntax;
    const OFCondition status = fileFormat.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax);
    if (status.bad()) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << "loadObject: Cannot read transfer syntax. Status = "
                                                           << conditionText(status);
        return fail(ImageLoadError::Failed);
    }
    object.transferSyntaxUid = QString::fromLatin1(syntax.c_str());
    if (!supportedRenderTransferSyntaxes(object.transferSyntaxUid))
        return fail(ImageLoadError::NotDrawable);
    // Objects without a frame count have one frame. Frames count from 0, so the last valid number
    // is one less than this.
    const int available = std::max(1, object.numberOfFrames);
    if (firstFrame < 0 || firstFrame >= available)
        return fail(ImageLoadError::NoImage);
    // Overrides the caller's count but not firstFrame, which must then be 0, as it is from
    // loadObject; a later start would run past the last frame.
    if (allFrames)
        frameCount = available;
    if (!isEnoughMemoryToRender(object.imageInfo, object.columns, object.rows, object.bitsAllocated, frameCount))
        return fail(ImageLoadError::NotEnoughMemory);
    // Dropped only after all the checks, so a refused request leaves the frames loaded before in
    // place. Once decoding starts they are gone, even if it fails.
    object.frames.clear();
    object.pixelData.clear();
    if (!loadFrames(object.pixelData, dataset, object.imageInfo, object.frames, firstFrame, frameCount, error))
        return false;
    // Without a window of its own the object gets one from its pixels.
    if (!hadWindow)
        computeDefaultWindow(object, object.imageInfo.windowCenter, object.imageInfo.windowWidth);
    return true;
}

// Both callers of loadFromFile test this first, since loadFromFile uses the meta header without
// checking it and takes the transfer syntax from it.
bool hasMetaHeader(DcmFileFormat &fileFormat)
{
    DcmMetaInfo *meta = fileFormat.getMetaInfo();
    return meta && !meta->isEmpty();
}

} // namespace

// Reads the file anew on each call and lets it go on return; what stays is in the object. Without
// allFrames only the first frame is loaded.
bool loadObject(DicomObject &object, bool allFrames, ImageLoadError *error)
{
    DcmFileFormat fileFormat;
    const bool read = readDcmFileFormat(object.filePath(), fileFormat);
    if (!read || !hasMetaHeader(fileFormat)) {
        if (error)
            *error = ImageLoadError::Failed;
        return false;
    }
    return loadFromFile(object, fileFormat, 0, 1, allFrames, error);
}

// For a caller that keeps the file format and steps through its frames: the file is not read anew,
// and the description is built only on the first call. The frame loaded replaces those the object
// held.
bool loadObjectFrame(DicomObject &object, DcmFileFormat &fileFormat, int frameNumber, ImageLoadError *error)
{
    if (!hasMetaHeader(fileFormat)) {
        if (error)
            *error = ImageLoadError::Failed;
        return false;
    }
    return loadFromFile(object, fileFormat, frameNumber, 1, false, error);
}

bool isEnoughMemoryToRender(const DcmImageInfo &imageInfo, int columns, int rows, int bitsAllocated, qint64 frameCount)
{
    // Loaded frames hold at least a byte per sample (1-bit ones are unpacked).
    const qint64 bytesPerPixel = qint64(imageInfo.samplesPerPixel) * std::max(bitsAllocated, 8) / 8;
    // 100 grey frames of 512 by 512 at 16 bits need 52,428,800 bytes plus the reserve. A frame
    // count below 1 is taken as 1. The estimate uses the allocated width, so 16-bit colour counts
    // 6 bytes per pixel although it is kept in 3.
    const qint64 needed = bytesPerPixel * columns * rows * std::max<qint64>(1, frameCount) + MemoryReserve;
    return freeMemoryBytes() >= needed;
}

// An empty provider brings back the figures of the system.
void setFreeMemoryProvider(FreeMemoryProvider provider)
{
    QMutexLocker lock(&providerMutex);
    providerSlot() = std::move(provider);
}

qint64 freeMemoryBytes()
{
    FreeMemoryProvider provider;
    {
        QMutexLocker lock(&providerMutex);
        // Copied under the lock and called after its release: a provider may be slow, or may
        // itself call setFreeMemoryProvider, which would block for ever if the mutex were still
        // held.
        provider = providerSlot();
    }
    return provider ? provider() : systemFreeMemory();
}
