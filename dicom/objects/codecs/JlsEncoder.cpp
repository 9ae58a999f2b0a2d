/*
 * Compresses the frames of an uncompressed image into JPEG-LS with CharLS and wraps the streams in
 * an encapsulated pixel sequence. The work runs in one direction: the image attributes are read,
 * what cannot be coded is refused, each frame is repacked into the sample layout CharLS takes and
 * coded, and its stream is appended to the sequence. Attributes of the data set are changed after
 * the last frame has been coded, since they describe the finished result. The sequence reaches the
 * caller at the very end, when every step before it has succeeded.
 */
#include "dicom/objects/codecs/JlsEncoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/EncapsulatedFrames.h"
#include "dicom/objects/codecs/LossyCompressionMarks.h"

#include <charls/charls.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcswap.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Used when the caller passes no representation parameter.
const JlsRepresentationParameter defaultRepresentation(2, true);

// Lets EncoderPtr destroy the CharLS handle on each early return of encodeWithCharls.
struct EncoderDeleter
{
    void operator()(charls_jpegls_encoder *encoder) const { charls_jpegls_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<charls_jpegls_encoder, EncoderDeleter>;

// What the data set says about its uncompressed pixels.
struct ImageAttributes
{
    Uint16 samplesPerPixel = 0;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 highBit = 0;
    Uint16 pixelRepresentation = 0;
    Uint16 planarConfiguration = 0;
    Sint32 frames = 1;
    OFString photometric;

    // Rows is widened first, so the product is formed in size_t: 65535 x 65535 would not fit a
    // 32-bit int.
    size_t frameSamples() const { return size_t(rows) * columns * samplesPerPixel; }
};

OFCondition readAttributes(DcmItem *item, ImageAttributes &image)
{
    if (item->findAndGetUint16(DCM_SamplesPerPixel, image.samplesPerPixel).bad()
        || item->findAndGetUint16(DCM_Rows, image.rows).bad()
        || item->findAndGetUint16(DCM_Columns, image.columns).bad()
        || item->findAndGetUint16(DCM_BitsAllocated, image.bitsAllocated).bad()
        || item->findAndGetUint16(DCM_BitsStored, image.bitsStored).bad()
        || item->findAndGetUint16(DCM_HighBit, image.highBit).bad()
        || item->findAndGetUint16(DCM_PixelRepresentation, image.pixelRepresentation).bad()
        || item->findAndGetOFString(DCM_PhotometricInterpretation, image.photometric).bad())
        return EC_TagNotFound;
    // One sample per pixel has no plane order, so the attribute is not looked up there; a colour
    // image without it is read as pixel by pixel (0).
    if (image.samplesPerPixel > 1 && item->findAndGetUint16(DCM_PlanarConfiguration, image.planarConfiguration).bad())
        image.planarConfiguration = 0;
    // An absent, unreadable or non-positive count means a single frame, so the frame loop in
    // encode runs at least once.
    if (item->findAndGetSint32(DCM_NumberOfFrames, image.frames).bad() || image.frames < 1)
        image.frames = 1;
    return EC_Normal;
}

// An overlay kept in the pixel data's unused bits (no Overlay Data of its own)
// would be lost: JPEG-LS codes Bits Stored bits only.
bool hasOverlayInPixelData(DcmItem *item)
{
    // Overlay groups are even, hence the step of 2: sixteen groups are looked at. Element 0010
    // (Overlay Rows) shows that the overlay exists, element 3000 would hold its own data.
    for (Uint16 group = 0x6000; group <= 0x601E; group += 2) {
        if (item->tagExists(DcmTagKey(group, 0x0010)) && !item->tagExists(DcmTagKey(group, 0x3000)))
            return true;
    }
    return false;
}

// Must pass before encodeFrame runs, which relies on the limits set here for its mask and sample
// width. A negative near would wrap to a huge unsigned value in the last test and be refused.
OFCondition checkCodable(DcmItem *item, const ImageAttributes &image, int near)
{
    const bool lossy = near > 0;
    const bool grey = image.photometric == "MONOCHROME1" || image.photometric == "MONOCHROME2";
    const bool palette = image.photometric == "PALETTE COLOR";
    const bool colour = image.photometric == "RGB" || image.photometric == "YBR_FULL";
    if (image.rows == 0 || image.columns == 0)
        return EC_CodecUnsupportedImage;
    // Palette samples are indices: an error of even one step would pick another table entry, so
    // they are taken for lossless coding only.
    if (!((image.samplesPerPixel == 1 && (grey || (palette && !lossy)))
          || (image.samplesPerPixel == 3 && colour)))
        return EC_CodecUnsupportedImage;
    // With the high bit at Bits Stored - 1 the value sits in the lowest bits, where the mask in
    // encodeFrame expects it: 12 bits stored need high bit 11. With high bit 15 the mask would cut
    // off the top of the value and keep bits below it.
    if ((image.bitsAllocated != 8 && image.bitsAllocated != 16) || image.bitsStored < 2
        || image.bitsStored > image.bitsAllocated || image.highBit != image.bitsStored - 1)
        return EC_CodecUnsupportedBitDepth;
    if (hasOverlayInPixelData(item))
        return EC_CodecUnsupportedImage;
    // Near-lossless coding bounds the error of the unsigned bit pattern: a
    // signed sample near the largest positive value could come back negative.
    if (lossy && image.pixelRepresentation == 1)
        return EC_CodecUnsupportedImage;
    // JPEG-LS allows at most half the largest sample value as NEAR.
    if (Uint32(near) > ((Uint32(1) << image.bitsStored) - 1) / 2)
        return EC_CodecUnsupportedBitDepth;
    return EC_Normal;
}

// What the encoder reads of one frame's samples.
struct FrameSamples
{
    const Uint8 *bytes = nullptr; // 8-bit samples in stored order
    const Uint16 *words = nullptr; // 16-bit samples in local byte order
    size_t width = 0;
    size_t height = 0;
    size_t components = 1;
    bool planar = false; // components one plane after the other
    unsigned bitsStored = 8;
};

// The index counts samples, not bytes. One of the two pointers must be set; encode sets words for
// 16 bits allocated and bytes for 8.
Uint32 sampleAt(const FrameSamples &frame, size_t index)
{
    return frame.words ? Uint32(frame.words[index]) : Uint32(frame.bytes[index]);
}

// One attempt with a fresh encoder. The first error skips the remaining calls and is returned. If
// the buffer proves too small, stream keeps the size that was tried, from which encodeFrame works
// out the next capacity.
charls_jpegls_errc encodeWithCharls(const charls_frame_info &info, int near, const std::vector<Uint8> &source,
                                    size_t capacity, std::vector<Uint8> &stream)
{
    EncoderPtr encoder(charls_jpegls_encoder_create());
    if (!encoder)
        return charls::jpegls_errc::not_enough_memory;
    charls_jpegls_errc error = charls_jpegls_encoder_set_frame_info(encoder.get(), &info);
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_set_near_lossless(encoder.get(), near);
    // Interleaving by line goes with a source that holds each pixel's samples together; without
    // interleave CharLS would read the components as planes. A single component keeps the default.
    if (error == charls::jpegls_errc::success && info.component_count > 1)
        error = charls_jpegls_encoder_set_interleave_mode(encoder.get(), charls::interleave_mode::line);
    size_t estimated = 0;
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_get_estimated_destination_size(encoder.get(), &estimated);
    if (error != charls::jpegls_errc::success)
        return error;
    // The first attempt passes a capacity of 0, so the estimate decides; on a retry the larger of
    // the two does.
    stream.assign(estimated > capacity ? estimated : capacity, 0);
    error = charls_jpegls_encoder_set_destination_buffer(encoder.get(), stream.data(), stream.size());
    // A stride of 0 tells CharLS that the rows are packed without gaps, as encodeFrame lays them
    // out.
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_encode_from_buffer(encoder.get(), source.data(), source.size(), 0);
    size_t written = 0;
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_get_bytes_written(encoder.get(), &written);
    // Cuts off the unused tail of the buffer, which would otherwise be stored as part of the
    // frame.
    if (error == charls::jpegls_errc::success)
        stream.resize(written);
    return error;
}

// One frame (already checked codable) as a JPEG-LS stream with the given
// NEAR (0: lossless); fails cleanly on whatever CharLS refuses.
OFCondition encodeFrame(const FrameSamples &frame, int near, std::vector<Uint8> &stream)
{
    // CharLS takes samples of up to 8 bits in one byte, wider ones in two,
    // each pixel's samples together; bits above Bits Stored are not coded.
    const size_t pixels = frame.width * frame.height;
    const size_t count = pixels * frame.components;
    // Follows Bits Stored, not Bits Allocated: 8 bits stored in 16-bit words are narrowed to one
    // byte each.
    const size_t sampleBytes = frame.bitsStored <= 8 ? 1 : 2;
    // For 12 bits stored this is 0xFFF. A sign-extended -1 (0xFFFF) becomes 0x0FFF, the 12-bit
    // pattern of the same value. Computed in 32 bits, so that 16 bits stored give 0xFFFF.
    const Uint32 mask = (Uint32(1) << frame.bitsStored) - 1;
    std::vector<Uint8> source(count * sampleBytes);
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t k = 0; k < frame.components; ++k) {
            // In a planar frame of 4 pixels and 3 components, component 2 of pixel 1 is read from
            // 2 * 4 + 1 = 9 and written to 1 * 3 + 2 = 5; in an interleaved frame both indices are
            // 5.
            const size_t from = frame.planar ? k * pixels + i : i * frame.components + k;
            const Uint32 value = sampleAt(frame, from) & mask;
            const size_t to = i * frame.components + k;
            if (sampleBytes == 1) {
                source[to] = Uint8(value);
            } else {
                const Uint16 word = Uint16(value);
                // The word goes into the byte buffer in local byte order, in which CharLS reads
                // 16-bit samples.
                std::memcpy(&source[to * 2], &word, 2);
            }
        }
    }
    charls_frame_info info {};
    info.width = Uint32(frame.width);
    info.height = Uint32(frame.height);
    info.bits_per_sample = Sint32(frame.bitsStored);
    info.component_count = Sint32(frame.components);
    // CharLS sizes the buffer for the frame; should a frame still not fit,
    // it says so and a larger one is tried.
    size_t capacity = 0;
    // Starts as the one error that keeps the loop going, so that the first attempt is made; any
    // other error ends it, as more room would not help.
    charls_jpegls_errc error = charls::jpegls_errc::destination_buffer_too_small;
    for (int attempt = 0; attempt < 3 && error == charls::jpegls_errc::destination_buffer_too_small; ++attempt) {
        error = encodeWithCharls(info, near, source, capacity, stream);
        // Grows from the size just tried: a buffer of 2000 bytes for a source of 1000 gives (2000
        // + 1000) * 2 + 1024 = 7024 for the next attempt.
        capacity = (stream.size() + source.size()) * 2 + 1024;
    }
    if (error != charls::jpegls_errc::success) {
        stream.clear();
        return EC_CodecEncodingFailed;
    }
    return EC_Normal;
}

} // namespace

JlsEncoder::JlsEncoder(E_TransferSyntax syntax)
    : syntax(syntax)
{
}

// The steps that can refuse the image come before the first change to the data set. pixSeq stays
// null on failure; on success the caller owns the sequence.
OFCondition JlsEncoder::encode(const Uint16 *pixelData, const Uint32 length,
                               const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                               const DcmCodecParameter *cp, DcmStack &objStack, OFBool &removeOldRep) const
{
    pixSeq = nullptr;
    DcmItem *item = itemHoldingPixelData(objStack);
    if (!item)
        return EC_InvalidTag;
    if (!cp || !pixelData)
        return EC_IllegalCall;
    // Neither cast is checked: the codec must be registered with CodecSettings and called with a
    // JlsRepresentationParameter or null.
    const auto &settings = *static_cast<const CodecSettings *>(cp);
    const auto &representation
        = toRepParam ? *static_cast<const JlsRepresentationParameter *>(toRepParam) : defaultRepresentation;
    // The deviation counts only for the near-lossless syntax without the lossless process. With 0
    // the stream is lossless even under that syntax, and no lossy marks are recorded below.
    const int near = syntax == EXS_JPEGLSLossy && !representation.losslessProcess ? representation.allowedDeviation : 0;

    ImageAttributes image;
    OFCondition result = readAttributes(item, image);
    if (result.good())
        result = checkCodable(item, image, near);
    if (result.bad())
        return result;
    const size_t sampleBytes = image.bitsAllocated / 8;
    const Uint64 frameBytes = Uint64(image.frameSamples()) * sampleBytes;
    // Compared in 64 bits, as many frames can exceed 32. Ten frames of 512 x 512 16-bit samples
    // need 5242880 bytes; a longer buffer, such as one with a pad byte, is accepted.
    if (Uint64(length) < frameBytes * Uint64(image.frames))
        return EC_CodecUncompressedDataTooShort;

    // 8-bit samples are held in 16-bit words of local byte order: on a
    // big-endian host they are brought into stored order in a copy.
    const Uint8 *bytes = reinterpret_cast<const Uint8 *>(pixelData);
    std::vector<Uint8> swapped;
    // 16-bit samples need no swap, since sampleAt reads them as whole words.
    if (sampleBytes == 1 && gLocalByteOrder == EBO_BigEndian) {
        swapped.assign(bytes, bytes + length);
        swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, swapped.data(), Uint32(swapped.size()), sizeof(Uint16));
        bytes = swapped.data();
    }

    auto sequence = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
    // The first item of an encapsulated sequence is the offset table, so it has to go in before
    // any frame; it stays empty when no table is asked for.
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    DcmOffsetList offsets;
    double compressedSize = 0;
    FrameSamples frame;
    frame.width = image.columns;
    frame.height = image.rows;
    frame.components = image.samplesPerPixel;
    frame.planar = image.samplesPerPixel > 1 && image.planarConfiguration == 1;
    frame.bitsStored = image.bitsStored;
    std::vector<Uint8> stream;
    for (Sint32 f = 0; f < image.frames && result.good(); ++f) {
        // Counted in samples, so it fits both pointers: frame 2 of a 512 x 512 grey image starts
        // at 524288, which is that many bytes for 8-bit samples and twice as many for 16-bit ones.
        const size_t first = size_t(f) * image.frameSamples();
        frame.bytes = sampleBytes == 1 ? bytes + first : nullptr;
        frame.words = sampleBytes == 2 ? pixelData + first : nullptr;
        result = encodeFrame(frame, near, stream);
        if (result.good())
            result = sequence->storeCompressedFrame(offsets, stream.data(), Uint32(stream.size()),
                                                    settings.fragmentSize);
        compressedSize += double(stream.size());
    }
    // Written after the loop, because the offsets are complete only once the last frame is stored.
    if (result.good() && settings.createOffsetTable)
        result = EncapsulatedFrames::writeOffsetTable(sequence.get(), offsets);
    if (result.bad())
        return result;

    // JPEG-LS holds each pixel's samples together: decoders hand them over so.
    if (frame.planar) {
        // The old pixels are still stored by plane and no longer match the attribute, so the
        // caller is told to drop them.
        result = item->putAndInsertUint16(DCM_PlanarConfiguration, 0);
        removeOldRep = OFTrue;
    }
    // The marks describe the image of the main data set; pixel data in a nested item gets none.
    if (result.good() && near > 0 && item->ident() == EVR_dataset) {
        // Counts allocated bytes, so 12-bit samples in 16-bit words count as 2 bytes: 5242880
        // bytes coded into 1048576 give a factor of 5.
        const double uncompressedSize = double(frameBytes) * image.frames;
        const std::string ratio = LossyCompressionMarks::ratioText(compressedSize > 0 ? uncompressedSize / compressedSize : 0.0);
        result = DcmCodec::updateImageType(item);
        if (result.good())
            result = LossyCompressionMarks::record(
                item, "near lossless JPEG-LS compression, factor " + ratio + " (NEAR=" + std::to_string(near) + ")",
                ratio, "ISO_14495_1");
        // The data set now describes the coded pixels, not the original ones.
        removeOldRep = OFTrue;
    }
    // On failure the unique_ptr still owns the sequence and destroys it with the items stored so
    // far.
    if (result.good())
        pixSeq = sequence.release();
    return result;
}

// This codec only encodes; decoding is refused here and in the overrides below, in line with
// canChangeCoding.
OFCondition JlsEncoder::decode(const DcmRepresentationParameter *, DcmPixelSequence *, DcmPolymorphOBOW &,
                               const DcmCodecParameter *, const DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFCondition JlsEncoder::decodeFrame(const DcmRepresentationParameter *, DcmPixelSequence *, const DcmCodecParameter *,
                                    DcmItem *, Uint32, Uint32 &, void *, Uint32, OFString &) const
{
    return EC_IllegalCall;
}

// Transcoding from one compressed form to another is refused: the pixels have to be decompressed
// first.
OFCondition JlsEncoder::encode(const E_TransferSyntax, const DcmRepresentationParameter *, DcmPixelSequence *,
                               const DcmRepresentationParameter *, DcmPixelSequence *&, const DcmCodecParameter *,
                               DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

// True for any uncompressed source and this encoder's own syntax, so the lossless and
// near-lossless instances never claim each other's work.
OFBool JlsEncoder::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    return !DcmXfer(oldRepType).isEncapsulated() && newRepType == syntax;
}

OFCondition JlsEncoder::determineDecompressedColorModel(const DcmRepresentationParameter *, DcmPixelSequence *,
                                                        const DcmCodecParameter *, DcmItem *, OFString &) const
{
    return EC_IllegalCall;
}
