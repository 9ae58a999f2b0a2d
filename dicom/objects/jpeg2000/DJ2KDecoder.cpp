/*
 * Decodes JPEG 2000 pixel data with OpenJPEG, either a whole object (decode) or a single frame
 * into the caller's buffer (decodeFrame). Both map the pixel items to frames, check the data set's
 * image attributes in readGeometry and leave the work to decodeFrameData, which joins a frame's
 * fragments, holds the code stream's header against those attributes and writes the samples.
 * decode then also brings the data set's attributes into line with the pixels it wrote, while
 * decodeFrame only reports the colour model and the next item. Encoding is refused.
 */
#include "dicom/objects/jpeg2000/DJ2KDecoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/EncapsulatedFrames.h"
#include "dicom/objects/codecs/FrameMap.h"
#include "dicom/objects/codecs/ZeroedBuffer.h"
#include "dicom/objects/jpeg2000/J2KMemoryStream.h"
#include "dicom/objects/jpeg2000/J2KOpenJpeg.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrpobw.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const Uint8 jp2Signature[12] = { 0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A };

// DICOM's largest value length: the whole uncompressed pixel data must fit.
constexpr Uint64 maximumPixelDataBytes = 0xFFFFFFFEu;
// The largest frame decoded: a frame handed on alone is held in one byte
// array, made even, which holds less than 2 GiB; whole objects are held to
// it too, before OpenJPEG spends anything on a larger claim.
constexpr Uint64 maximumFrameBytes = 0x7FFFFFFEu;

// Tells a JP2 file wrapper from a bare code stream, which OpenJPEG reads with different codecs.
// The length is tested first, so a stream shorter than the signature counts as bare and memcmp
// stays inside the data.
bool isJp2(const Uint8 *data, size_t length)
{
    return length >= sizeof jp2Signature && std::memcmp(data, jp2Signature, sizeof jp2Signature) == 0;
}

// The photometric interpretation of the decoded pixels: OpenJPEG undoes the
// colour transformation that YBR_ICT and YBR_RCT name, so they come out as RGB.
OFString decodedColourModel(const OFString &photometric)
{
    if (photometric == "YBR_ICT" || photometric == "YBR_RCT")
        return "RGB";
    // Other values pass through unchanged; decode compares the result with the original to see
    // whether the attribute needs rewriting.
    return photometric;
}

// Settles the order of colour samples: true for one whole component after another, false for the
// samples of a pixel side by side. PlanarRestore follows Planar Configuration when it is 0 or 1
// and otherwise falls back to the automatic rule; ColorByPixel and ColorByPlane answer without
// looking at the data set.
bool colourByPlane(DcmItem *item, int planarSetting)
{
    if (planarSetting == DJ2KCodecParameter::PlanarRestore) {
        Uint16 planar = 0;
        if (item->findAndGetUint16(DCM_PlanarConfiguration, planar).good() && planar <= 1)
            return planar == 1;
        planarSetting = DJ2KCodecParameter::PlanarAuto;
    }
    if (planarSetting == DJ2KCodecParameter::ColorByPixel)
        return false;
    if (planarSetting == DJ2KCodecParameter::ColorByPlane)
        return true;
    OFString sopClass, photometric;
    item->findAndGetOFString(DCM_SOPClassUID, sopClass);
    item->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (sopClass == UID_RETIRED_HardcopyColorImageStorage)
        return true;
    // The automatic rule gives planes only to retired hardcopy colour, above, and to ultrasound in
    // YBR_FULL; everything else comes out by pixel.
    return photometric == "YBR_FULL"
        && (sopClass == UID_UltrasoundMultiframeImageStorage || sopClass == UID_UltrasoundImageStorage);
}

// Writes one decoded sample: the low 8 or 16 bits of the value.
inline void putSample(Uint8 *target, size_t index, int bytesPerSample, OPJ_INT32 value)
{
    if (bytesPerSample == 1) {
        target[index] = Uint8(value & 0xFF);
    } else {
        // The mask keeps the two's complement pattern of a negative value: -1 becomes 0xFFFF here
        // and 0xFF in the one-byte case. The word is stored in the host's byte order, and index
        // counts samples, so sample 5 starts at byte 10.
        const Uint16 word = Uint16(value & 0xFFFF);
        std::memcpy(target + index * 2, &word, 2);
    }
}

} // namespace

// What the data set says about the frames.
struct DJ2KDecoderBase::Geometry
{
    Uint16 samplesPerPixel = 0;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 bitsStored = 0;
    Uint16 bitsAllocated = 0;
    Sint32 frames = 1;
    // Remembers whether Number of Frames was there, so that decode writes it for a single-frame
    // image only when the data set already had it.
    bool framesPresent = false;
    int bytesPerSample = 1;
    // Bytes of one uncompressed frame without padding; also the distance between frames in the
    // whole object's buffer.
    size_t frameSize = 0;
};

// Fills geometry or answers why the image cannot be decoded. A whole object must also have High
// Bit, though its value is not used, and a missing Samples per Pixel gives a different condition
// there than for a single frame.
OFCondition DJ2KDecoderBase::readGeometry(DcmItem *item, const FrameMap &map, bool wholeObject,
                                          Geometry &geometry) const
{
    OFCondition result = item->findAndGetUint16(DCM_SamplesPerPixel, geometry.samplesPerPixel);
    if (result.bad())
        return wholeObject ? OFCondition(EC_InvalidTag) : OFCondition(EC_TagNotFound);
    if (geometry.samplesPerPixel != 1 && geometry.samplesPerPixel != 3)
        return EC_InvalidTag;
    if (item->findAndGetUint16(DCM_Rows, geometry.rows).bad()
        || item->findAndGetUint16(DCM_Columns, geometry.columns).bad())
        return EC_TagNotFound;
    if (geometry.rows == 0 || geometry.columns == 0)
        return EC_InvalidTag;

    // The count comes from the map, so the frames looped over and the frames looked up in it
    // follow the same number.
    geometry.frames = map.declaredFrames();
    geometry.framesPresent = item->tagExists(DCM_NumberOfFrames);

    Uint16 highBit = 0;
    if (item->findAndGetUint16(DCM_BitsStored, geometry.bitsStored).bad()
        || item->findAndGetUint16(DCM_BitsAllocated, geometry.bitsAllocated).bad()
        || (wholeObject && item->findAndGetUint16(DCM_HighBit, highBit).bad()))
        return EC_TagNotFound;
    if (geometry.bitsStored == 0 || geometry.bitsStored > 16)
        return EC_CodecUnsupportedBitDepth;
    // Frames are written with one or two bytes per sample: any other Bits
    // Allocated would leave pixel data that contradicts the header.
    if ((geometry.bitsAllocated != 8 && geometry.bitsAllocated != 16) || geometry.bitsStored > geometry.bitsAllocated)
        return EC_CodecUnsupportedBitDepth;

    // One byte is used only when Bits Allocated is 8. With 8 bits stored in 16 allocated the
    // samples still take two bytes, as the header says.
    geometry.bytesPerSample = (geometry.bitsStored > 8 || geometry.bitsAllocated > 8) ? 2 : 1;
    // The product needs 64 bits: 65535 rows by 65535 columns with 3 samples of 2 bytes is
    // 25769017350 bytes. Once it passes the limit below, it fits size_t.
    const Uint64 frameSize
        = Uint64(geometry.bytesPerSample) * geometry.columns * geometry.rows * geometry.samplesPerPixel;
    if (frameSize > maximumFrameBytes)
        return EC_MemoryExhausted;
    geometry.frameSize = size_t(frameSize);
    return EC_Normal;
}

// Decodes every frame into one array. The attributes are written only after the last frame has
// succeeded, so a code stream that fails leaves them describing the compressed image.
OFCondition DJ2KDecoderBase::decode(const DcmRepresentationParameter *, DcmPixelSequence *pixSeq,
                                    DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp,
                                    const DcmStack &objStack, OFBool &) const
{
    DcmItem *item = itemHoldingPixelData(objStack);
    if (!item)
        return EC_InvalidTag;
    if (!cp || !pixSeq)
        return EC_IllegalCall;
    const auto &parameter = *static_cast<const DJ2KCodecParameter *>(cp);

    DcmFileCache cache; // for values left in the file
    const FrameMap map(*item, *pixSeq, StreamStarts::Codec::Jpeg2000, &cache);
    Geometry geometry;
    OFCondition result = readGeometry(item, map, true, geometry);
    if (result.bad())
        return result;
    // A frame takes one pixel item at least: with fewer, frames are missing,
    // whatever the items hold.
    if (Sint64(pixSeq->card()) - 1 < Sint64(geometry.frames))
        return EC_CodecMissingFrames;
    if (map.framesFound() == 0)
        return EC_CodecCannotFindFragments;
    if (!map.holdsEveryFrame())
        return EC_CodecMissingFrames;

    // Frames lie end to end with no padding between them; only the total is made even. Three
    // frames of 5 bytes take 15 bytes, so 16 are allocated.
    Uint64 total = Uint64(geometry.frames) * geometry.frameSize;
    total += total & 1;
    if (total > maximumPixelDataBytes)
        return EC_MemoryExhausted;
    // The toolkit clears the memory it gives for the whole object: the first
    // frame is decoded apart before, so that a code stream that cannot be
    // decoded costs no more than that frame's decoding.
    bool colorByPlane = false;
    ZeroedBuffer firstFrame(geometry.frameSize);
    if (!firstFrame.isValid())
        return EC_MemoryExhausted;
    result = decodeFrameData(item, *pixSeq, map, &cache, parameter, geometry, 0, firstFrame.data(), firstFrame.size(),
                             colorByPlane);
    if (result.bad())
        return result;
    // The array is counted in 16-bit words, hence the half. The limit checked above keeps the cast
    // to Uint32 from cutting the number.
    Uint16 *words = nullptr;
    result = uncompressedPixelData.createUint16Array(Uint32(total / 2), words);
    if (result.bad() || !words)
        return result.bad() ? result : OFCondition(EC_MemoryExhausted);
    auto *target = reinterpret_cast<Uint8 *>(words);
    if (total > 0)
        target[total - 1] = 0; // pad byte of an odd total
    // This follows the clearing of the last byte because with an even total that byte belongs to
    // the last frame, which then overwrites it.
    std::memcpy(target, firstFrame.data(), firstFrame.size());
    // Gives the separate buffer back now, so it is not held beside the full array while the
    // remaining frames are decoded.
    firstFrame = ZeroedBuffer();

    // Starts at 1, as frame 0 is already in place, and stops at the first frame that fails.
    for (Sint32 frame = 1; frame < geometry.frames && result.good(); ++frame)
        result = decodeFrameData(item, *pixSeq, map, &cache, parameter, geometry, Uint32(frame),
                                 target + size_t(frame) * geometry.frameSize, geometry.frameSize, colorByPlane);
    if (result.bad())
        return result;

    if (geometry.framesPresent || geometry.frames > 1) {
        char text[32];
        std::snprintf(text, sizeof text, "%ld", long(geometry.frames));
        result = item->putAndInsertString(DCM_NumberOfFrames, text);
    }
    // The pixel module must describe what was written.
    if (result.good() && geometry.samplesPerPixel > 1)
        result = item->putAndInsertUint16(DCM_PlanarConfiguration, colorByPlane ? 1 : 0);
    OFString photometric;
    if (result.good() && item->findAndGetOFString(DCM_PhotometricInterpretation, photometric).good()
        && decodedColourModel(photometric) != photometric)
        result = item->putAndInsertString(DCM_PhotometricInterpretation, decodedColourModel(photometric).c_str());
    // Only the main data set gets a new instance UID; pixel data inside a nested item, such as an
    // icon image, leaves the UIDs alone.
    if (result.good() && item->ident() == EVR_dataset && parameter.uidCreation == DJ2KCodecParameter::UidAlways)
        result = DcmCodec::newInstance(item);
    return result;
}

// Decodes one frame, counted from 0, into the caller's buffer. The data set is only read: the
// colour model of the result goes back through decompressedColorModel, and startFragment is an
// output alone.
OFCondition DJ2KDecoderBase::decodeFrame(const DcmRepresentationParameter *, DcmPixelSequence *fromPixSeq,
                                         const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo,
                                         Uint32 &startFragment, void *buffer, Uint32 bufSize,
                                         OFString &decompressedColorModel) const
{
    if (!dataset || !fromPixSeq || !cp || !buffer)
        return EC_IllegalParameter;
    // The frame's items are found as for the whole object, whatever start
    // the caller brings: one rule for every road.
    DcmFileCache cache;
    const FrameMap map(*dataset, *fromPixSeq, StreamStarts::Codec::Jpeg2000, &cache);
    Geometry geometry;
    OFCondition result = readGeometry(dataset, map, false, geometry);
    if (result.bad())
        return result;
    // The buffer may be larger than the frame; just frameSize bytes of it are handed on for
    // writing.
    if (Sint64(frameNo) >= geometry.frames || bufSize < geometry.frameSize)
        return EC_IllegalParameter;
    bool colorByPlane = false;
    result = decodeFrameData(dataset, *fromPixSeq, map, &cache, *static_cast<const DJ2KCodecParameter *>(cp), geometry,
                             frameNo, static_cast<Uint8 *>(buffer), geometry.frameSize, colorByPlane);
    if (result.good()) {
        OFString photometric;
        result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
        decompressedColorModel = decodedColourModel(photometric);
    }
    if (result.good()) {
        // The next frame's first item, as the toolkit's callers expect it back.
        Uint32 first = 0;
        Uint32 count = 0;
        map.itemsOf(frameNo, first, count);
        // A frame that begins at item 1 and takes 2 items gives 3 here.
        startFragment = first + count;
    }
    return result;
}

// This class only decodes, so both encode overloads refuse without touching their arguments.
OFCondition DJ2KDecoderBase::encode(const Uint16 *, const Uint32, const DcmRepresentationParameter *,
                                    DcmPixelSequence *&, const DcmCodecParameter *, DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KDecoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter *, DcmPixelSequence *,
                                    const DcmRepresentationParameter *, DcmPixelSequence *&, const DcmCodecParameter *,
                                    DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

// Accepts only the way from one of the four JPEG 2000 syntaxes to an unencapsulated one. Going
// straight to another compressed syntax is refused, whatever the source.
OFBool DJ2KDecoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    const DcmXfer newRep(newRepType);
    if (newRep.isEncapsulated())
        return OFFalse;
    return oldRepType == EXS_JPEG2000LosslessOnly || oldRepType == EXS_JPEG2000
        || oldRepType == EXS_JPEG2000MulticomponentLosslessOnly || oldRepType == EXS_JPEG2000Multicomponent;
}

// Answers from the data set alone, without opening the code stream, by the same rule decodeFrame
// uses, so both name the same colour model.
OFCondition DJ2KDecoderBase::determineDecompressedColorModel(const DcmRepresentationParameter *, DcmPixelSequence *,
                                                             const DcmCodecParameter *, DcmItem *dataset,
                                                             OFString &decompressedColorModel) const
{
    if (!dataset)
        return EC_IllegalParameter;
    OFString photometric;
    OFCondition result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (result.good())
        decompressedColorModel = decodedColourModel(photometric);
    return result;
}

// Whether the code stream's components are the frame's samples: as many,
// each as large as the frame, not subsampled, and of a precision that fits
// Bits Allocated (a deeper one would be cut).
bool DJ2KDecoderBase::describesFrame(const opj_image_t &image, const Geometry &geometry)
{
    if (image.numcomps != geometry.samplesPerPixel || !image.comps)
        return false;
    for (Uint32 k = 0; k < image.numcomps; ++k) {
        // The precision is held against Bits Allocated, not Bits Stored: 12-bit components are
        // refused with 8 bits allocated but accepted with 16, even if Bits Stored says 10.
        const opj_image_comp_t &component = image.comps[k];
        if (component.w != geometry.columns || component.h != geometry.rows || component.dx != 1 || component.dy != 1
            || component.prec < 1 || component.prec > geometry.bitsAllocated)
            return false;
    }
    return true;
}

// Decodes one frame into target, for a geometry that readGeometry has accepted. No sample is
// written until the code stream has decoded completely and passed the checks, so a failure leaves
// target as it was. colorByPlane is set even then, and comes out the same for each frame of an
// object because it depends on attributes and settings only.
OFCondition DJ2KDecoderBase::decodeFrameData(DcmItem *item, DcmPixelSequence &pixSeq, const FrameMap &map,
                                             DcmFileCache *cache, const DJ2KCodecParameter &cp,
                                             const Geometry &geometry, Uint32 frameNo, Uint8 *target,
                                             size_t targetSize, bool &colorByPlane) const
{
    colorByPlane = geometry.samplesPerPixel > 1 && colourByPlane(item, cp.planarConfiguration);

    // All fragments of the frame in one buffer.
    std::vector<Uint8> compressed;
    size_t streamLength = 0;
    OFCondition read = EncapsulatedFrames::readFrame(pixSeq, map, frameNo, compressed, streamLength, 0, cache);
    if (read.bad())
        return read;

    // At most one byte is dropped, since a single byte is enough to make a length even. A complete
    // bare code stream ends in FF D9, so its own last byte is never taken for padding.
    if (streamLength > 0 && compressed[streamLength - 1] == 0)
        --streamLength; // the even-length pad
    if (streamLength == 0)
        return EC_CorruptedData;

    // Declared before the stream that is given its address, and after the buffer it points into,
    // so destruction runs in the right order: stream, then this, then the bytes.
    J2KMemoryStream memory;
    memory.data = compressed.data();
    memory.capacity = streamLength;
    J2KStreamPtr stream(createJ2KReadStream(&memory));
    J2KCodecPtr codec(opj_create_decompress(isJp2(compressed.data(), streamLength) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!stream || !codec)
        return EC_MemoryExhausted;
    discardJ2KMessages(codec.get());
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return EC_CorruptedData;
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE); // a truncated code stream is an error
    // OpenJPEG takes the thread count only after the decoder is set up and before the header is
    // read, so this call cannot move. The count is chosen from the frame's pixels.
    setJ2KThreads(codec.get(), cp.threadsForFrame(size_t(geometry.rows) * geometry.columns));

    opj_image_t *header = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &header) || !header) {
        // OpenJPEG may have created an image before failing; destroying a null one does nothing,
        // so both cases end here.
        opj_image_destroy(header);
        return EC_CorruptedData;
    }
    J2KImagePtr image(header);
    // Compares the claimed size before the costly decoding. x1 and y1 are the far edges on the
    // reference grid, so together with the component sizes they also rule out an image offset: an
    // image from x = 8 to 520 is 512 wide, but its x1 of 520 does not match 512 columns.
    if (image->x1 != geometry.columns || image->y1 != geometry.rows || !describesFrame(*image, geometry))
        return EC_CodecImageDataMismatch;
    // Ending the decompression is part of the test: a stream whose remainder cannot be read to the
    // end fails although samples were produced.
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        return EC_CorruptedData;

    // Check every component against the frame again before a single sample is written.
    const size_t pixels = size_t(geometry.rows) * geometry.columns;
    const int samples = geometry.samplesPerPixel;
    if (!describesFrame(*image, geometry) || targetSize < pixels * samples * geometry.bytesPerSample)
        return EC_CodecImageDataMismatch;
    for (int k = 0; k < samples; ++k) {
        // The sizes can be right while a component has no samples attached. All components are
        // checked before the loops, so a frame is never written in part.
        if (!image->comps[k].data)
            return EC_CodecImageDataMismatch;
    }

    const int bytes = geometry.bytesPerSample;
    if (samples == 1) {
        const OPJ_INT32 *values = image->comps[0].data;
        for (size_t i = 0; i < pixels; ++i)
            putSample(target, i, bytes, values[i]);
    } else {
        // For 100 pixels of 3 samples, component 1 of pixel 2 goes to index 1 * 100 + 2 = 102 by
        // plane and to 2 * 3 + 1 = 7 by pixel.
        for (int k = 0; k < samples; ++k) {
            const OPJ_INT32 *values = image->comps[k].data;
            for (size_t i = 0; i < pixels; ++i)
                putSample(target, colorByPlane ? size_t(k) * pixels + i : i * samples + k, bytes, values[i]);
        }
    }

    const size_t written = pixels * samples * bytes;
    // Pixel data are handled as 16-bit words with the first of two 8-bit samples in the low byte,
    // so a big-endian host needs each pair swapped. Two-byte samples were already written in host
    // order and stay as they are.
    if (bytes == 1 && gLocalByteOrder != EBO_LittleEndian)
        swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, target, Uint32(written & ~size_t(1)), sizeof(Uint16));
    return EC_Normal;
}
