#include "dicom/objects/codecs/ValueKeepingEncoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/SampleValueFormat.h"
#include "dicom/objects/codecs/StoredByteOrder.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class ImageKind { Grey, Colour, Palette };

// The uncompressed samples as the data set describes them.
struct SampleLayout
{
    ImageKind kind = ImageKind::Grey;
    bool rgb = false;
    SampleValueFormat format;
    size_t count = 0; // over every frame

    size_t bytes() const { return count * format.bytesPerSample(); }
    Sint32 valueAt(const Uint8 *data, size_t index) const { return format.valueAt(data, index); }

    // Writes an unsigned value into the whole sample, every other bit clear.
    void put(Uint8 *data, size_t index, Uint32 value) const
    {
        if (format.bitsAllocated == 8) {
            data[index] = Uint8(value);
        } else {
            const Uint16 word = Uint16(value);
            std::memcpy(data + index * 2, &word, 2);
        }
    }
};

Uint16 uint16Of(DcmItem &item, const DcmTagKey &tag, Uint16 fallback)
{
    Uint16 value = fallback;
    return item.findAndGetUint16(tag, value).good() ? value : fallback;
}

ImageKind kindOf(const OFString &photometric)
{
    if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2")
        return ImageKind::Grey;
    if (photometric == "PALETTE COLOR")
        return ImageKind::Palette;
    return ImageKind::Colour;
}

// The layout of the item's uncompressed pixels (length bytes); a condition
// for one the guard cannot read, which no lossy encoding gets past.
OFCondition readLayout(DcmItem &item, Uint32 length, SampleLayout &layout)
{
    OFString photometric;
    item.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    layout.kind = kindOf(photometric);
    layout.rgb = photometric == "RGB";
    if (!layout.format.read(item))
        return EC_CodecUnsupportedBitDepth;
    // Subsampled colour keeps two luminance samples for each pair of chroma
    // ones: only 8-bit samples, which need no look, are taken as they are.
    const bool subsampled = photometric.find("_422") != OFString_npos || photometric.find("_420") != OFString_npos;
    if (subsampled) {
        layout.count = 0;
        const SampleValueFormat &format = layout.format;
        return format.bitsStored == 8 && format.highBit == 7 && !format.isSigned ? EC_Normal : EC_CodecUnsupportedImage;
    }
    Sint32 frames = 1;
    if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    layout.count = size_t(uint16Of(item, DCM_Rows, 0)) * uint16Of(item, DCM_Columns, 0)
        * uint16Of(item, DCM_SamplesPerPixel, 1) * size_t(frames);
    if (Uint64(layout.bytes()) > Uint64(length))
        return EC_CodecUncompressedDataTooShort;
    return EC_Normal;
}

struct ValueRange
{
    Sint32 lowest = 0;
    Sint32 highest = 0;
};

ValueRange valueRangeOf(const Uint8 *data, const SampleLayout &layout)
{
    ValueRange range;
    range.lowest = range.highest = layout.count > 0 ? layout.valueAt(data, 0) : 0;
    for (size_t i = 1; i < layout.count; ++i) {
        const Sint32 value = layout.valueAt(data, i);
        range.lowest = std::min(range.lowest, value);
        range.highest = std::max(range.highest, value);
    }
    return range;
}

// The bits a process of processBits codes the image in (the toolkit picks
// them by Bits Stored).
int codedBits(const SampleLayout &layout, int processBits)
{
    return processBits > 8 && layout.format.bitsStored > 8 ? processBits : 8;
}

// Whether the samples already are what the process codes as they are.
bool codedAsTheyAre(const SampleLayout &layout, int bits)
{
    return !layout.format.isSigned && layout.format.bitsStored == bits && layout.format.highBit == bits - 1;
}

// Whether a decoded sample of the process's bits, read through the image's
// own Bits Stored, High Bit and Pixel Representation, is that sample: then
// stored values coded as they are read back as they are (within the codec's
// error) with the data set as it is stored. Not so when Bits Stored keeps
// fewer bits than the sample has, or its sign bit is among them: a value near
// the top of the image may decode a little above it and be read wrapped round
// (or as negative), whatever reader takes it.
bool readBackAsDecoded(const SampleLayout &layout, int bits)
{
    if (layout.format.highBit + 1 != layout.format.bitsStored)
        return false;
    return layout.format.isSigned ? layout.format.bitsStored > bits : layout.format.bitsStored >= bits;
}

// Why samples that leave without their data set cannot be the stored values
// coded as they are, whatever the values; empty when they can.
std::string storedValuesRefusal(const SampleLayout &layout, int bits)
{
    // A palette's indices become the colours the toolkit renders, and the
    // JPEG decoders give other colour models back as RGB.
    if (layout.kind == ImageKind::Palette)
        return "palette colour";
    if (layout.kind == ImageKind::Colour && !layout.rgb)
        return "a colour model other than RGB";
    if (!readBackAsDecoded(layout, bits))
        return "samples of " + std::to_string(bits) + " bits do not read back through Bits Stored "
            + std::to_string(layout.format.bitsStored) + (layout.format.isSigned ? " (signed)" : "") + " as they decode";
    return {};
}

// EC_CodecStoredValuesNotKept with the reason in its text.
OFCondition storedValuesNotKept(const std::string &reason)
{
    const OFCondition refused(EC_CodecStoredValuesNotKept);
    const std::string text = std::string(refused.text()) + ": " + reason;
    return makeOFCondition(refused.module(), refused.code(), OF_error, text.c_str());
}

// The IODs whose Modality LUT may be a Rescale Slope and Intercept of any
// value. Not XA and XRF, whose Modality LUT goes the other way, nor the
// digital X-ray family, whose rescale is the identity, nor the enhanced
// objects, which keep theirs per frame. PET fixes the intercept at 0.
struct RescalingClass
{
    const char *uid;
    bool interceptFixed;
};

const RescalingClass kRescalingClasses[] = {
    { UID_CTImageStorage, false },
    { UID_PositronEmissionTomographyImageStorage, true },
    { UID_ComputedRadiographyImageStorage, false },
    { UID_SecondaryCaptureImageStorage, false },
    { UID_RTImageStorage, false },
};

struct Rescale
{
    bool present = false;
    double slope = 1.0;
    double intercept = 0.0;
};

// The class whose Rescale may carry the item's values, with the rescale it
// has now; null for an icon image, an object with a Modality LUT Sequence or
// a rescale that cannot be read.
const RescalingClass *rescalingClassOf(DcmItem &item, Rescale &rescale)
{
    if (item.ident() != EVR_dataset || item.tagExists(DCM_ModalityLUTSequence))
        return nullptr;
    OFString sopClass;
    item.findAndGetOFString(DCM_SOPClassUID, sopClass);
    const RescalingClass *found = nullptr;
    for (const RescalingClass &candidate : kRescalingClasses) {
        if (sopClass == candidate.uid)
            found = &candidate;
    }
    if (!found)
        return nullptr;
    rescale.present = item.tagExists(DCM_RescaleSlope) || item.tagExists(DCM_RescaleIntercept);
    if (item.tagExists(DCM_RescaleSlope) && item.findAndGetFloat64(DCM_RescaleSlope, rescale.slope).bad())
        return nullptr;
    if (item.tagExists(DCM_RescaleIntercept) && item.findAndGetFloat64(DCM_RescaleIntercept, rescale.intercept).bad())
        return nullptr;
    if (!std::isfinite(rescale.slope) || rescale.slope == 0.0 || !std::isfinite(rescale.intercept))
        return nullptr;
    return found;
}

// How a value becomes the sample the process codes: (value - shift) / step, rounded.
struct Mapping
{
    Sint32 shift = 0;
    double step = 1.0;

    bool identity() const { return shift == 0 && step == 1.0; }
    Uint32 sampleOf(Sint32 value, Uint32 largest) const
    {
        const double sample = std::round((double(value) - shift) / step);
        return Uint32(std::min(double(largest), std::max(0.0, sample)));
    }
};

// The mapping that brings values lowest..highest into 0..largest, as the
// rescaling class allows; false when none does (the range decides only
// without a rescaling class or with a fixed intercept: valuesDecide).
bool chooseMapping(Sint32 lowest, Sint32 highest, Uint32 largest, const RescalingClass *rescaling, Mapping &mapping)
{
    if (lowest >= 0 && Uint32(highest) <= largest)
        return true; // as they are
    if (!rescaling)
        return false;
    if (rescaling->interceptFixed) {
        if (lowest < 0)
            return false;
        mapping.step = double(highest) / largest;
        return true;
    }
    mapping.shift = lowest;
    const double range = double(highest) - double(lowest);
    if (range > largest)
        mapping.step = range / largest;
    return true;
}

// Writes every sample anew as the mapping's unsigned value, in place;
// answers the samples as they were.
std::vector<Uint8> rewriteSamples(Uint8 *data, const SampleLayout &layout, const Mapping &mapping, Uint32 largest)
{
    std::vector<Uint8> original(data, data + layout.bytes());
    for (size_t i = 0; i < layout.count; ++i)
        layout.put(data, i, mapping.sampleOf(layout.valueAt(original.data(), i), largest));
    return original;
}

// A decimal string value of at most 16 characters.
std::string decimalText(double value)
{
    char text[32] = "0";
    for (int digits = 12; digits > 0; --digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strlen(text) <= 16)
            break;
    }
    return text;
}

// Overlays kept in the unused bits of the pixel data (no Overlay Data of
// their own): writing the samples anew would clear them.
bool hasOverlaysInPixelData(DcmItem &item)
{
    for (Uint16 group = 0x6000; group <= 0x601E; group += 2) {
        if (item.tagExists(DcmTagKey(group, 0x0010)) && !item.tagExists(DcmTagKey(group, 0x3000)))
            return true;
    }
    return false;
}

// Copies of the attributes under the tags as they are now (absent ones
// remembered as absent), put back by restore.
class AttributeSnapshot
{
public:
    AttributeSnapshot(DcmItem &item, std::initializer_list<DcmTagKey> tags) : item(item)
    {
        for (const DcmTagKey &tag : tags) {
            DcmElement *element = nullptr;
            kept.push_back({ tag,
                             item.findAndGetElement(tag, element).good() && element
                                 ? static_cast<DcmElement *>(element->clone())
                                 : nullptr });
        }
    }
    ~AttributeSnapshot()
    {
        for (const Kept &entry : kept)
            delete entry.element;
    }
    AttributeSnapshot(const AttributeSnapshot &) = delete;
    AttributeSnapshot &operator=(const AttributeSnapshot &) = delete;

    void removeFromItem()
    {
        for (const Kept &entry : kept)
            delete item.remove(entry.tag);
    }
    void restore()
    {
        for (const Kept &entry : kept) {
            delete item.remove(entry.tag);
            if (entry.element)
                item.insert(static_cast<DcmElement *>(entry.element->clone()), OFTrue);
        }
    }

private:
    struct Kept
    {
        DcmTagKey tag;
        DcmElement *element;
    };
    DcmItem &item;
    std::vector<Kept> kept;
};

// Puts the Rescale that gives back the values from the coded samples: the
// mapping composed with the rescale the object had.
OFCondition putComposedRescale(DcmItem &item, const Mapping &mapping, const Rescale &rescale)
{
    const double slope = rescale.slope * mapping.step;
    const double intercept = rescale.intercept + rescale.slope * mapping.shift;
    OFCondition result = item.putAndInsertString(DCM_RescaleSlope, decimalText(slope).c_str());
    if (result.good())
        result = item.putAndInsertString(DCM_RescaleIntercept, decimalText(intercept).c_str());
    // A CT without Rescale Type means Hounsfield units; others say what theirs are not.
    OFString sopClass;
    item.findAndGetOFString(DCM_SOPClassUID, sopClass);
    if (result.good() && !item.tagExists(DCM_RescaleType) && sopClass != UID_CTImageStorage)
        result = item.putAndInsertString(DCM_RescaleType, "US");
    return result;
}

} // namespace

bool ValueKeepingEncoder::valuesDecide(DcmItem &item, int processBits)
{
    SampleLayout layout;
    // The length of the pixel data is looked at when they are encoded.
    if (readLayout(item, 0xFFFFFFFFu, layout).bad() || layout.kind == ImageKind::Palette || layout.count == 0
        || codedAsTheyAre(layout, codedBits(layout, processBits)))
        return false;
    Rescale rescale;
    const RescalingClass *rescaling = layout.kind == ImageKind::Grey ? rescalingClassOf(item, rescale) : nullptr;
    return !rescaling || rescaling->interceptFixed;
}

ValueKeepingEncoder::ValueKeepingEncoder(std::unique_ptr<DcmCodec> wrapped, int processBits)
    : CodecGuard(std::move(wrapped)), processBits(processBits)
{
}

OFCondition ValueKeepingEncoder::encode(const Uint16 *pixelData, const Uint32 length,
                                        const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                                        const DcmCodecParameter *cp, DcmStack &objStack, OFBool &removeOldRep) const
{
    DcmItem *item = itemHoldingPixelData(objStack);
    if (!item || !pixelData)
        return CodecGuard::encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
    // Samples that leave without their data set: no Rescale may carry a change.
    const bool storedValuesOnly = dynamic_cast<const StoredValuesLossyParameter *>(toRepParam) != nullptr;
    SampleLayout layout;
    const OFCondition readable = readLayout(*item, length, layout);
    // Palette indices become colours the toolkit renders: no value of theirs is kept.
    if (layout.kind == ImageKind::Palette && !storedValuesOnly)
        return CodecGuard::encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
    if (readable.bad())
        return readable;

    const int bits = codedBits(layout, processBits);
    const Uint32 largest = (Uint32(1) << bits) - 1;
    if (storedValuesOnly) {
        const std::string refusal = storedValuesRefusal(layout, bits);
        if (!refusal.empty())
            return storedValuesNotKept(refusal);
    }
    auto *words = const_cast<Uint16 *>(pixelData);
    const bool rewritten = !codedAsTheyAre(layout, bits);

    Mapping mapping;
    Rescale rescale;
    const RescalingClass *rescaling
        = layout.kind == ImageKind::Grey && !storedValuesOnly ? rescalingClassOf(*item, rescale) : nullptr;
    if (rewritten && layout.count > 0) {
        const StoredByteOrder stored(words, length, layout.format.bitsAllocated == 8);
        const ValueRange range = valueRangeOf(stored.bytes(), layout);
        if (!chooseMapping(range.lowest, range.highest, largest, rescaling, mapping)) {
            if (!storedValuesOnly)
                return EC_CodecValuesDoNotFit;
            return storedValuesNotKept("values " + std::to_string(range.lowest) + ".." + std::to_string(range.highest)
                                       + " do not fit samples of " + std::to_string(bits) + " bits");
        }
    }
    if (rewritten && hasOverlaysInPixelData(*item))
        return EC_CodecUnsupportedImage;

    // What the guard changes, and what the toolkit reads or rewrites by its
    // own rules: put back as they were when the encoding fails.
    AttributeSnapshot imagePixel(
        *item,
        { DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_PhotometricInterpretation });
    AttributeSnapshot lookUpTables(*item,
                                   { DCM_RescaleSlope, DCM_RescaleIntercept, DCM_RescaleType, DCM_ModalityLUTSequence,
                                     DCM_VOILUTSequence, DCM_PixelIntensityRelationship });
    std::vector<Uint8> original;
    OFCondition result = EC_Normal;
    if (rewritten) {
        const StoredByteOrder stored(words, length, layout.format.bitsAllocated == 8);
        original = rewriteSamples(stored.bytes(), layout, mapping, largest);
        result = item->putAndInsertUint16(DCM_BitsStored, Uint16(bits));
        if (result.good())
            result = item->putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
        if (result.good())
            result = item->putAndInsertUint16(DCM_PixelRepresentation, 0);
    }
    // The toolkit maps the range a Modality LUT gives onto its bits and
    // drops VOI LUTs: without them in sight it codes the samples as they are.
    if (result.good() && layout.kind == ImageKind::Grey)
        lookUpTables.removeFromItem();
    if (result.good())
        result = CodecGuard::encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
    lookUpTables.restore();
    if (result.good() && !mapping.identity())
        result = putComposedRescale(*item, mapping, rescale);
    if (result.bad()) {
        lookUpTables.restore();
        imagePixel.restore();
        if (rewritten) {
            const StoredByteOrder stored(words, length, layout.format.bitsAllocated == 8);
            std::memcpy(stored.bytes(), original.data(), original.size());
        }
    }
    return result;
}
