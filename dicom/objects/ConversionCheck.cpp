#include "dicom/objects/ConversionCheck.h"

#include "database/DicomObject.h"
#include "dicom/objects/NativeFrameSize.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicom/objects/codecs/CodecRegistration.h"
#include "dicom/objects/codecs/SampleValueFormat.h"
#include "dicom/objects/codecs/ValueKeepingEncoder.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Outcome = ConversionVerdict::Outcome;

ConversionVerdict converts()
{
    return {};
}

ConversionVerdict refused(const QString &reason)
{
    return { Outcome::Refused, reason };
}

bool isEncapsulated(E_TransferSyntax syntax)
{
    return DcmXfer(syntax).isEncapsulated();
}

// Conversions that involve no codec: the object goes as it is, or is only
// rewritten in another uncompressed syntax (which cannot refuse it).
bool needsNoCodec(E_TransferSyntax stored, E_TransferSyntax target)
{
    if (stored == EXS_Unknown)
        return false;
    if (stored == target || TransferSyntaxes::isVideoTransferSyntax(stored))
        return true;
    return !isEncapsulated(stored) && !isEncapsulated(target);
}

// The uncompressed pixels of an image as its attributes describe them.
struct PixelGeometry
{
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 0;
    Uint16 bitsAllocated = 0;
    QString photometric;
    Sint32 frames = 1;
    bool framesPresent = false;

    // Bytes of frameCount frames of rows x columns as the encoders take them
    // (1-bit frames follow each other without padding).
    Uint64 bytes(Uint16 rowCount, Uint16 columnCount, Sint32 frameCount) const
    {
        const Uint64 bits = Uint64(rowCount) * columnCount * samplesPerPixel * bitsAllocated * Uint64(frameCount);
        return (bits + 7) / 8;
    }
    Uint64 bytes() const { return bytes(rows, columns, frames); }
};

// False for an image the stand-in does not describe (then the real pixel
// data is encoded instead).
bool readGeometry(DcmItem &item, PixelGeometry &geometry)
{
    OFString photometric;
    if (item.findAndGetUint16(DCM_Rows, geometry.rows).bad()
        || item.findAndGetUint16(DCM_Columns, geometry.columns).bad()
        || item.findAndGetUint16(DCM_SamplesPerPixel, geometry.samplesPerPixel).bad()
        || item.findAndGetUint16(DCM_BitsAllocated, geometry.bitsAllocated).bad()
        || item.findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad())
        return false;
    geometry.photometric = QString::fromLatin1(photometric.c_str());
    geometry.framesPresent = item.tagExists(DCM_NumberOfFrames);
    if (geometry.framesPresent && (item.findAndGetSint32(DCM_NumberOfFrames, geometry.frames).bad() || geometry.frames < 1))
        return false;
    // Subsampled colour is held in two samples a pixel, which the encoders
    // read each their own way.
    const Uint16 bits = geometry.bitsAllocated;
    return (bits == 1 || bits == 8 || bits == 16 || bits == 32) && geometry.bytes() > 0
        && !isSubsampled422(geometry.photometric);
}

// A side of the stand-in: at most a few pixels, odd when the image's is.
Uint16 standInSide(Uint16 side)
{
    return side <= 3 ? side : Uint16(2 + side % 2);
}

// The raw samples that hold the lowest and the highest value of the pixel
// data (as the lossy JPEG guard reads them), read in pieces.
struct ExtremeSamples
{
    std::vector<Uint8> lowest;
    std::vector<Uint8> highest;
};

bool findExtremeSamples(DcmPixelData &pixelData, Uint64 imageBytes, const SampleValueFormat &format,
                        ExtremeSamples &extremes)
{
    constexpr Uint32 kPiece = 1 << 20;
    const size_t width = format.bytesPerSample();
    const Uint32 usable = Uint32(imageBytes - imageBytes % width);
    std::vector<Uint8> piece;
    DcmFileCache cache;
    Sint32 lowest = 0;
    Sint32 highest = 0;
    bool any = false;
    for (Uint32 offset = 0; offset < usable; offset += kPiece) {
        const Uint32 count = std::min(kPiece, usable - offset);
        piece.resize(count);
        if (pixelData.getPartialValue(piece.data(), offset, count, &cache).bad())
            return false;
        for (size_t index = 0; index < count / width; ++index) {
            const Sint32 value = format.valueAt(piece.data(), index);
            const Uint8 *sample = piece.data() + index * width;
            if (!any || value < lowest) {
                lowest = value;
                extremes.lowest.assign(sample, sample + width);
            }
            if (!any || value > highest) {
                highest = value;
                extremes.highest.assign(sample, sample + width);
            }
            any = true;
        }
    }
    return any;
}

// What the samples of a stand-in are.
enum class Samples {
    Zero, // the image's do not matter (nor are they at hand: still compressed)
    First, // the first bytes of the image
    Extremes, // those, and first the samples of the lowest and the highest value
};

// Puts a stand-in of a few pixels in place of the item's pixel data: the
// same attributes but Rows, Columns and one frame. False (nothing changed)
// when the image is not one the stand-in describes: the real pixel data is
// encoded then.
bool putStandIn(DcmItem &item, DcmPixelData &pixelData, Samples samples)
{
    PixelGeometry geometry;
    if (!readGeometry(item, geometry))
        return false;
    // Uncompressed pixel data shorter than its image is refused or padded,
    // each codec its own way: that is seen on the image itself.
    const Uint32 length = pixelData.getLengthField();
    if (samples != Samples::Zero && Uint64(length) < geometry.bytes())
        return false;
    const Uint16 rows = standInSide(geometry.rows);
    const Uint16 columns = standInSide(geometry.columns);
    const Uint64 size = geometry.bytes(rows, columns, 1);
    std::vector<Uint8> bytes(size_t(size + size % 2), 0);
    DcmFileCache cache;
    if (samples != Samples::Zero && pixelData.getPartialValue(bytes.data(), 0, Uint32(size), &cache).bad())
        return false;
    SampleValueFormat format;
    if (samples == Samples::Extremes && format.read(item)) {
        const size_t width = format.bytesPerSample();
        ExtremeSamples extremes;
        if (size < 2 * width || !findExtremeSamples(pixelData, geometry.bytes(), format, extremes))
            return false;
        std::memcpy(bytes.data(), extremes.lowest.data(), width);
        std::memcpy(bytes.data() + width, extremes.highest.data(), width);
    }
    const DcmEVR vr = geometry.bitsAllocated > 8 || pixelData.getTag().getEVR() == EVR_OW ? EVR_OW : EVR_OB;
    auto *standIn = new DcmPixelData(DcmTag(DCM_PixelData, vr));
    OFCondition result = vr == EVR_OW
        ? standIn->putUint16Array(reinterpret_cast<const Uint16 *>(bytes.data()), Uint32(bytes.size() / 2))
        : standIn->putUint8Array(bytes.data(), Uint32(bytes.size()));
    if (result.good())
        result = item.insert(standIn, OFTrue);
    else
        delete standIn;
    // Only a failure of the toolkit's memory leaves it half made.
    if (result.good())
        result = item.putAndInsertUint16(DCM_Rows, rows);
    if (result.good())
        result = item.putAndInsertUint16(DCM_Columns, columns);
    if (result.good() && geometry.framesPresent)
        result = item.putAndInsertString(DCM_NumberOfFrames, "1");
    return result.good();
}

DcmPixelData *topLevelPixelData(DcmDataset &dataset)
{
    DcmElement *element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element
        || element->ident() != EVR_PixelData)
        return nullptr;
    return static_cast<DcmPixelData *>(element);
}

// Whether decoding leaves the image's attributes as they are: a decoder may
// give colour in another model than it was coded in, never grey.
bool decodingKeepsAttributes(DcmItem &item)
{
    Uint16 samples = 0;
    return item.findAndGetUint16(DCM_SamplesPerPixel, samples).good() && samples == 1;
}

// Changes the representation as the conversion does once the pixel data are
// uncompressed (or stand in so).
OFCondition encode(DcmDataset &dataset, E_TransferSyntax target)
{
    OFCondition result = TransferSyntaxes::changeRepresentationWithCondition(target, &dataset);
    if (result.good() && !dataset.canWriteXfer(target))
        result = EC_CannotChangeRepresentation;
    return result;
}

} // namespace

ConversionVerdict checkConversion(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target)
{
    const E_TransferSyntax storedSyntax = object->transferSyntaxUid.isEmpty()
        ? EXS_Unknown
        : DcmXfer(object->transferSyntaxUid.toLatin1().constData()).getXfer();
    if (needsNoCodec(storedSyntax, target))
        return converts();

    StoredObjectFile stored;
    QString error;
    if (!stored.open(object->filePath(), &error) || !stored.load(&error))
        return { Outcome::Unreadable, error };
    DcmDataset &dataset = *stored.fileFormat()->getDataset();
    // The file's own syntax decides, as it does for the conversion.
    const E_TransferSyntax source = dataset.getOriginalXfer();
    if (source == EXS_Unknown)
        return refused(QStringLiteral("the object has an unknown transfer syntax"));
    if (needsNoCodec(source, target))
        return converts();
    bool compressed = isEncapsulated(source);
    if (compressed && !isEncapsulated(target)) {
        return DcmCodecList::canChangeCoding(source, EXS_LittleEndianExplicit)
            ? converts()
            : refused(QStringLiteral("no decoder for ") + QString::fromLatin1(DcmXfer(source).getXferName()));
    }
    DcmPixelData *pixelData = topLevelPixelData(dataset);
    const int processBits = CodecRegistration::lossyProcessBits(target);
    const bool valuesDecide = pixelData && processBits > 0 && ValueKeepingEncoder::valuesDecide(dataset, processBits);
    // Compressed pixel data are decoded only when the values or the colour
    // model they decode to decide; a stream that does not decode is
    // otherwise found while the object is converted.
    if (compressed && (valuesDecide || !decodingKeepsAttributes(dataset))) {
        const OFCondition decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (decoded.bad())
            return refused(QString::fromLatin1(decoded.text()));
        compressed = false;
    }
    const Samples samples = compressed ? Samples::Zero : valuesDecide ? Samples::Extremes : Samples::First;
    const bool standsIn = pixelData && putStandIn(dataset, *pixelData, samples);
    // Without a stand-in the object itself is converted.
    const OFCondition condition
        = compressed && !standsIn ? TransferSyntaxes::convertForDelivery(&dataset, target) : encode(dataset, target);
    return condition.good() ? converts() : refused(QString::fromLatin1(condition.text()));
}
