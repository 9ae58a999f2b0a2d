/*
 * Compresses a data set's uncompressed pixel data into JPEG 2000 code streams, one per frame, and
 * then updates the data set to describe the result. The public encode for raw pixels fills a Job
 * and picks one of two paths: encodeRaw, which codes the stored words as they lie, or
 * encodeRendered, which reads them through DicomImage first. Both describe their samples in a
 * FrameLayout, build one OpenJPEG image per frame, pass it to storeFrame and end in
 * finishSequence, which must come last because the offset table depends on the frames stored.
 * After that, encode sets a new instance UID and the lossy marks where they apply.
 */
#include "dicom/objects/jpeg2000/DJ2KEncoder.h"

#include "dicom/objects/codecs/CodecConditions.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "dicom/objects/codecs/EncapsulatedFrames.h"
#include "dicom/objects/codecs/LossyCompressionMarks.h"
#include "dicom/objects/jpeg2000/J2KMemoryStream.h"
#include "dicom/objects/jpeg2000/J2KOpenJpeg.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcovlay.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/dcmimage/diregist.h> // colour images for DicomImage
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Used by encode when the caller passes no representation parameter. It has static lifetime, so
// the pointer kept in the Job stays valid for the whole call.
const DJ2KRepresenatationParameter defaultRepresentation(0, true);

// Decides which path can take an image. encodeRendered hands over to encodeRaw when this is false,
// and encodeRaw hands over to encodeRendered only when it is true, so the two cannot call each
// other in a loop. A value added here must be one that DicomImage can load.
bool isRenderable(const OFString &photometric)
{
    return photometric == "MONOCHROME1" || photometric == "MONOCHROME2" || photometric == "RGB"
        || photometric == "YBR_FULL";
}

// Tells OpenJPEG what the components mean. Any photometric interpretation not matched, such as
// PALETTE COLOR, is still coded but as unspecified.
OPJ_COLOR_SPACE colourSpaceOf(const OFString &photometric)
{
    if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2")
        return OPJ_CLRSPC_GRAY;
    if (photometric == "RGB")
        return OPJ_CLRSPC_SRGB;
    if (photometric == "YBR_FULL")
        return OPJ_CLRSPC_SYCC;
    return OPJ_CLRSPC_UNSPECIFIED;
}

// How the samples of one frame lie in memory.
struct FrameLayout
{
    Uint32 width = 0;
    Uint32 height = 0;
    int components = 1;
    int bytesPerSample = 1; // 1, 2 or 4, in host byte order
    // Bits per sample declared to OpenJPEG. Both paths set it to the full width of the stored
    // word, so 12-bit data in 16-bit words has precision 16.
    int precision = 8;
    bool isSigned = false;
    bool planar = false; // components one plane after the other, else interleaved per pixel
    OPJ_COLOR_SPACE colourSpace = OPJ_CLRSPC_UNSPECIFIED;
};

// Reads one sample and widens it with the right sign: the byte 0xFF gives -1 when signed and 255
// when unsigned. The index counts samples, not bytes.
Sint32 sampleAt(const Uint8 *samples, size_t index, const FrameLayout &layout)
{
    switch (layout.bytesPerSample) {
    case 1:
        return layout.isSigned ? Sint32(Sint8(samples[index])) : Sint32(samples[index]);
    case 2: {
        Uint16 word;
        // Copied instead of read through a Uint16 pointer, because the byte buffer gives no
        // promise of alignment.
        std::memcpy(&word, samples + index * 2, 2);
        return layout.isSigned ? Sint32(Sint16(word)) : Sint32(word);
    }
    default: {
        Uint32 word;
        std::memcpy(&word, samples + index * 4, 4);
        return Sint32(word);
    }
    }
}

// One OpenJPEG component per sample, widened to 32 bits.
J2KImagePtr createImage(const Uint8 *samples, const FrameLayout &layout)
{
    // One entry per component, all of the same size; a step of 1 in both directions means no
    // component is subsampled.
    std::vector<opj_image_cmptparm_t> parameters(layout.components);
    for (auto &component : parameters) {
        std::memset(&component, 0, sizeof(component));
        component.dx = 1;
        component.dy = 1;
        component.w = layout.width;
        component.h = layout.height;
        component.prec = layout.precision;
        component.sgnd = layout.isSigned ? 1 : 0;
    }
    J2KImagePtr image(opj_image_create(layout.components, parameters.data(), layout.colourSpace));
    if (!image)
        return image;
    // The image area has to be set here, since opj_image_create takes only the component sizes.
    // With origin 0 and step 1, the far corner must equal width and height, or the area would
    // disagree with the components.
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = layout.width;
    image->y1 = layout.height;
    const size_t pixels = size_t(layout.width) * layout.height;
    const size_t n = size_t(layout.components);
    for (size_t k = 0; k < n; ++k) {
        OPJ_INT32 *target = image->comps[k].data;
        for (size_t i = 0; i < pixels; ++i)
            target[i] = sampleAt(samples, layout.planar ? k * pixels + i : i * n + k, layout);
    }
    return image;
}

// OpenJPEG needs every resolution level to keep at least one pixel.
int resolutionsFor(Uint32 width, Uint32 height, int wanted)
{
    // Each level above the first halves the image, so n levels need a smaller side of at least
    // 2^(n-1). With 6 wanted and a smaller side of 20, 32 is too large but 16 fits, which gives 5.
    // The result does not drop below 1, even for a side of 1.
    int resolutions = wanted;
    const Uint32 smaller = std::min(width, height);
    while (resolutions > 1 && (Uint32(1) << (resolutions - 1)) > smaller)
        --resolutions;
    return resolutions;
}

// Builds the settings for a single quality layer, starting from the library defaults. The layout
// supplies the frame size, which limits the resolution levels.
opj_cparameters_t codingParameters(const DJ2KCodecParameter &cp, bool lossless, Uint16 psnr, int precision,
                                   const FrameLayout &layout)
{
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    if (lossless) {
        // A rate of 0 means no limit on the size of the layer, so no coded data is dropped to meet
        // a target.
        parameters.tcp_rates[0] = 0;
        parameters.cp_disto_alloc = 1;
    } else {
        // Quality is given as a PSNR in decibels. A psnr of 0 means none was asked for: 8-bit
        // samples then get 50 and deeper ones 80. The fixed-quality switch below makes OpenJPEG
        // use this figure instead of a rate.
        parameters.tcp_distoratio[0] = psnr ? float(psnr) : (precision <= 8 ? 50.0f : 80.0f);
        parameters.cp_fixed_quality = 1;
    }
    if (cp.useCustomBlockSize) {
        parameters.cblockw_init = cp.blockWidth;
        parameters.cblockh_init = cp.blockHeight;
    }
    parameters.numresolution = resolutionsFor(layout.width, layout.height, parameters.numresolution);
    // No colour transform is applied, so the components are coded in the colour model they arrive
    // in and the Photometric Interpretation, which this code leaves as it is, still describes
    // them.
    parameters.tcp_mct = 0;
    return parameters;
}

} // namespace

// Everything one encode call works on.
struct DJ2KEncoderBase::Job
{
    DcmItem *item = nullptr;
    const DJ2KCodecParameter *cp = nullptr;
    const DJ2KRepresenatationParameter *rep = nullptr;
    const Uint16 *pixelData = nullptr;
    Uint32 length = 0;
    bool lossless = true;
    // A plain pointer with no destructor behind it: finishSequence deletes the sequence when
    // coding has failed, and encode hands it to the caller when all went well.
    DcmPixelSequence *sequence = nullptr;
    // Gets an entry for each frame stored; finishSequence turns the list into the offset table.
    DcmOffsetList offsets;
    // Both sizes are in bytes, kept as doubles so that large multi-frame objects do not overflow;
    // encode takes the compression ratio from them.
    double uncompressedSize = 0;
    double compressedSize = 0;
    opj_cparameters_t parameters;
    FrameLayout layout;
};

OFCondition DJ2KEncoderBase::decode(const DcmRepresentationParameter *, DcmPixelSequence *, DcmPolymorphOBOW &,
                                    const DcmCodecParameter *, const DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::decodeFrame(const DcmRepresentationParameter *, DcmPixelSequence *,
                                         const DcmCodecParameter *, DcmItem *, Uint32, Uint32 &, void *, Uint32,
                                         OFString &) const
{
    return EC_IllegalCall;
}

// Recompressing an already encapsulated sequence is refused, in line with canChangeCoding, which
// accepts uncompressed sources only.
OFCondition DJ2KEncoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter *, DcmPixelSequence *,
                                    const DcmRepresentationParameter *, DcmPixelSequence *&, const DcmCodecParameter *,
                                    DcmStack &, OFBool &) const
{
    return EC_IllegalCall;
}

OFBool DJ2KEncoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    const DcmXfer oldRep(oldRepType);
    return !oldRep.isEncapsulated() && newRepType == supportedTransferSyntax();
}

OFCondition DJ2KEncoderBase::determineDecompressedColorModel(const DcmRepresentationParameter *, DcmPixelSequence *,
                                                             const DcmCodecParameter *, DcmItem *, OFString &) const
{
    return EC_IllegalCall;
}

// Chooses the path, takes over the finished sequence and, for a main data set, updates its
// attributes. The casts below are unchecked, so the codec and representation parameters must be of
// the JPEG 2000 classes.
OFCondition DJ2KEncoderBase::encode(const Uint16 *pixelData, const Uint32 length,
                                    const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                                    const DcmCodecParameter *cp, DcmStack &objStack, OFBool &) const
{
    // Cleared first, so that a call that fails early leaves the caller with a null pointer and not
    // a stale one.
    pixSeq = nullptr;
    DcmItem *holder = itemHoldingPixelData(objStack);
    if (!holder)
        return EC_InvalidTag;
    if (!cp)
        return EC_IllegalCall;

    Job job;
    job.item = holder;
    job.cp = static_cast<const DJ2KCodecParameter *>(cp);
    job.rep = toRepParam ? static_cast<const DJ2KRepresenatationParameter *>(toRepParam) : &defaultRepresentation;
    job.pixelData = pixelData;
    job.length = length;
    // The lossless-only transfer syntax overrides the representation parameter: a request for a
    // lossy process is coded losslessly there.
    job.lossless = supportedTransferSyntax() == EXS_JPEG2000LosslessOnly || job.rep->losslessProcess;

    // Lossy coding tries the rendered path first; lossless coding does so only if the codec
    // parameter prefers it.
    const bool rendered = !job.lossless || job.cp->preferCookedEncoding;
    OFCondition result = rendered ? encodeRendered(job) : encodeRaw(job);
    if (result.good()) {
        // Ownership passes to the caller here, and the job's pointer is cleared to keep a single
        // owner.
        pixSeq = job.sequence;
        job.sequence = nullptr;
    }
    // Pixel data in a nested item, such as an icon image, is compressed, but only a main data set
    // gets a new instance UID or lossy marks.
    if (result.bad() || holder->ident() != EVR_dataset)
        return result;

    // For example, 524288 bytes coded into 131072 give a ratio of 4. The test avoids a division by
    // zero when nothing was counted.
    const double ratio = job.compressedSize > 0 ? job.uncompressedSize / job.compressedSize : 0.0;
    // A conversion to secondary capture forces a new instance. Otherwise lossless coding keeps the
    // UID unless the setting is UidAlways, and lossy coding changes it unless the setting is
    // UidNever.
    const bool newInstanceWanted = job.cp->convertToSC
        || (job.lossless ? job.cp->uidCreation == DJ2KCodecParameter::UidAlways
                         : job.cp->uidCreation != DJ2KCodecParameter::UidNever);
    if (newInstanceWanted)
        result = DcmCodec::newInstance(job.item, "DCM", "121320", "Uncompressed predecessor");
    if (result.good() && !job.lossless) {
        result = DcmCodec::updateImageType(job.item);
        if (result.good())
            result = markLossy(job.item, ratio, job.rep->psnr);
    }
    return result;
}

// Codes the samples as DicomImage holds them, which copes with bit allocations encodeRaw has no
// word size for. It changes the data set too: overlays may be moved out, and the bit depth
// attributes are rewritten once the frames are stored.
OFCondition DJ2KEncoderBase::encodeRendered(Job &job) const
{
    DcmItem *item = job.item;
    OFString photometric;
    Uint16 bitsAllocated = 0;
    OFCondition result = item->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (result.good())
        result = item->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    if (result.bad())
        return result;
    if (!isRenderable(photometric))
        return encodeRaw(job);
    Uint16 pixelRepresentation = 0;
    result = item->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
    if (result.bad())
        return result;

    // The flags keep stored values intact: the range comes from the bit depth and not from the
    // values present, rescale slope and intercept are not applied, and YBR_FULL is not turned into
    // RGB. Without the last, the samples would no longer match the data set's Photometric
    // Interpretation.
    DicomImage image(item, EXS_LittleEndianImplicit,
                     CIF_UseAbsolutePixelRange | CIF_IgnoreModalityTransformation | CIF_KeepYCbCrColorModel);
    if (image.getStatus() != EIS_Normal)
        return EC_IllegalCall;

    // Overlays kept in unused bits of the pixel data would be lost: move them out.
    for (unsigned int plane = 0; plane < image.getOverlayCount(); ++plane) {
        const Uint16 group = Uint16(image.getOverlayGroupNumber(plane));
        // An overlay with its own data element (60xx,3000) does not depend on the pixel words and
        // needs no move.
        if (group == 0 || item->tagExists(DcmTagKey(group, 0x3000)))
            continue;
        Uint8 *bits = nullptr;
        unsigned int width = 0, height = 0;
        unsigned long frames = 0;
        const unsigned long bytes = image.create6xxx3000OverlayData(bits, plane, width, height, frames);
        // The overlay buffer is allocated by the call above and belongs to this code, so it is
        // freed on each way out of the loop body.
        std::unique_ptr<Uint8[]> owner(bits);
        if (bytes == 0 || !bits)
            return EC_IllegalCall;
        auto *overlay = new DcmOverlayData(DcmTag(DcmTagKey(group, 0x3000), EVR_OW));
        result = overlay->putUint16Array(reinterpret_cast<Uint16 *>(bits), bytes / 2);
        // The data set owns the element once it is inserted; if filling it fails, it is still ours
        // to delete.
        if (result.good())
            result = item->insert(overlay, OFTrue);
        else
            delete overlay;
        // Overlay Bits Allocated becomes 1 and Overlay Bit Position 0, the values for an overlay
        // in its own element. Left unchanged, they would still point into the pixel words.
        if (result.good())
            result = item->putAndInsertUint16(DcmTagKey(group, 0x0100), 1);
        if (result.good())
            result = item->putAndInsertUint16(DcmTagKey(group, 0x0102), 0);
        if (result.bad())
            return result;
    }

    const int depth = image.getDepth();
    if (depth > 16)
        return EC_CodecUnsupportedBitDepth;

    // The first item of the sequence is reserved for the offset table and stays empty unless
    // finishSequence fills it. Frame fragments follow it, so it must be inserted before any frame
    // is stored.
    job.sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    job.sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));

    Uint16 samplesPerPixel = 1;
    if (item->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel).bad())
        samplesPerPixel = 1;
    const unsigned long frames = image.getFrameCount();
    // Counts significant bits, not storage: depth is the sample depth DicomImage reports, and
    // dividing by 8 gives bytes.
    job.uncompressedSize
        = double(image.getHeight()) * samplesPerPixel * double(frames) * image.getWidth() * depth / 8.0;

    for (unsigned long frame = 0; frame < frames && result.good(); ++frame)
        result = encodeRenderedFrame(job, image, frame);
    result = finishSequence(job, result);

    // Written only after all frames are coded, since the DicomImage was built from the old values.
    // A depth of 12 gives Bits Allocated 16, Bits Stored 12 and High Bit 11.
    if (result.good()) {
        result = item->putAndInsertUint16(DCM_BitsAllocated, depth <= 8 ? 8 : 16);
        if (result.good())
            result = item->putAndInsertUint16(DCM_BitsStored, Uint16(depth));
        if (result.good())
            result = item->putAndInsertUint16(DCM_HighBit, Uint16(depth - 1));
    }
    return result;
}

// Copies one frame out of the DicomImage's internal data, which holds all frames one after
// another, and codes it.
OFCondition DJ2KEncoderBase::encodeRenderedFrame(Job &job, const DicomImage &image, unsigned long frame) const
{
    const int depth = image.getDepth();
    if (depth < 1 || depth > 16)
        return EC_CodecUnsupportedBitDepth;
    // The intermediate data is taken before any windowing or display scaling, so the values are
    // not reduced to a display range.
    const DiPixel *pixels = image.getInterData();
    if (!pixels || (pixels->getPlanes() != 1 && pixels->getPlanes() != 3))
        return EC_IllegalCall;

    // The sample width follows the type DicomImage chose for its internal data, not Bits
    // Allocated; 32-bit types are refused.
    FrameLayout &layout = job.layout;
    switch (pixels->getRepresentation()) {
    case EPR_Uint8:
    case EPR_Sint8:
        layout.bytesPerSample = 1;
        break;
    case EPR_Uint16:
    case EPR_Sint16:
        layout.bytesPerSample = 2;
        break;
    default:
        return EC_CodecUnsupportedBitDepth;
    }
    layout.isSigned = pixels->getRepresentation() == EPR_Sint8 || pixels->getRepresentation() == EPR_Sint16;
    layout.precision = layout.bytesPerSample * 8;
    layout.width = Uint32(image.getWidth());
    layout.height = Uint32(image.getHeight());
    layout.components = pixels->getPlanes();
    layout.planar = false;
    OFString photometric;
    job.item->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    layout.colourSpace = colourSpaceOf(photometric);

    // The frame's samples, interleaved per pixel for colour images.
    const size_t framePixels = size_t(layout.width) * layout.height;
    // Offsets count pixels per plane: in a 512 x 512 image, frame 2 starts at pixel 524288. The
    // check below makes sure the data reaches the end of this frame before anything is copied.
    const size_t first = size_t(frame) * framePixels;
    if (framePixels == 0 || pixels->getCount() < first + framePixels)
        return EC_IllegalCall;
    const size_t sampleBytes = size_t(layout.bytesPerSample);
    std::vector<Uint8> samples(framePixels * layout.components * sampleBytes);
    if (layout.components == 1) {
        const auto *plane = static_cast<const Uint8 *>(pixels->getData());
        std::memcpy(samples.data(), plane + first * sampleBytes, samples.size());
    } else {
        // For colour, getData returns an array of three plane pointers, not the samples
        // themselves. The loop interleaves them to match the planar = false set above.
        const auto *planes = static_cast<const void *const *>(pixels->getData());
        for (size_t k = 0; k < 3; ++k) {
            const auto *plane = static_cast<const Uint8 *>(planes[k]) + first * sampleBytes;
            for (size_t i = 0; i < framePixels; ++i)
                std::memcpy(&samples[(i * 3 + k) * sampleBytes], plane + i * sampleBytes, sampleBytes);
        }
    }

    J2KImagePtr j2kImage = createImage(samples.data(), layout);
    if (!j2kImage)
        return EC_MemoryExhausted;
    job.parameters = codingParameters(*job.cp, job.lossless, job.rep->psnr, layout.precision, layout);
    return storeFrame(job, EC_MemoryExhausted, j2kImage.get(), samples.size());
}

// Codes the pixel words without interpreting them, after checking that the attributes describe a
// supported layout and that the data is long enough for every frame.
OFCondition DJ2KEncoderBase::encodeRaw(Job &job) const
{
    DcmItem *item = job.item;
    Uint16 bitsAllocated = 0, bitsStored = 0, samplesPerPixel = 0, columns = 0, rows = 0, pixelRepresentation = 0;
    OFString photometric;
    OFCondition result = item->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    if (result.good())
        result = item->findAndGetUint16(DCM_BitsStored, bitsStored);
    if (result.good())
        result = item->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
    if (result.good())
        result = item->findAndGetUint16(DCM_Columns, columns);
    if (result.good())
        result = item->findAndGetUint16(DCM_Rows, rows);
    if (result.good())
        result = item->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
    if (result.good())
        result = item->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (result.bad())
        return result;
    // A missing or non-positive Number of Frames counts as a single frame.
    Sint32 frames = 1;
    if (item->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    // Planar Configuration is required only when there is more than one sample per pixel; it has
    // no meaning for one.
    Uint16 planarConfiguration = 0;
    if (samplesPerPixel > 1) {
        result = item->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration);
        if (result.bad())
            return result;
    }

    int bytesPerSample = 0;
    switch (bitsAllocated) {
    case 8:
        bytesPerSample = 1;
        break;
    case 16:
        bytesPerSample = 2;
        break;
    case 32:
        bytesPerSample = 4;
        break;
    default:
        // Packed sizes such as 12 bits allocated have no whole-byte sample, so DicomImage has to
        // unpack them. An image it cannot take ends here with an error.
        return isRenderable(photometric) ? encodeRendered(job) : OFCondition(EC_CodecUnsupportedImage);
    }
    if (rows == 0 || columns == 0 || samplesPerPixel == 0)
        return EC_CodecUnsupportedImage;
    // The decoder restores at most 16 bits per sample: never write what cannot be read back.
    if (bitsAllocated > 16 || bitsStored > 16)
        return EC_CodecUnsupportedBitDepth;

    // One 512 x 512 frame with one 16-bit sample per pixel takes 524288 bytes. The length check
    // multiplies in doubles, so a large frame count cannot wrap round and pass. Extra bytes such
    // as padding are accepted.
    const size_t frameBytes = size_t(rows) * columns * samplesPerPixel * size_t(bytesPerSample);
    if (double(job.length) < double(frameBytes) * double(frames))
        return EC_CodecUncompressedDataTooShort;

    // 8-bit samples are held in 16-bit words; on a big-endian host they are
    // brought into stored byte order in a copy.
    const Uint8 *words = reinterpret_cast<const Uint8 *>(job.pixelData);
    std::vector<Uint8> swapped;
    if (bytesPerSample == 1 && gLocalByteOrder == EBO_BigEndian) {
        swapped.assign(words, words + job.length);
        swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, swapped.data(), Uint32(swapped.size()), sizeof(Uint16));
        words = swapped.data();
    }

    job.sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    job.sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    // Uses Bits Stored, so unused bits do not inflate the ratio: a 512 x 512 frame with 12 bits
    // stored counts as 393216 bytes, though it fills 524288 in memory.
    job.uncompressedSize = double(frames) * rows * columns * samplesPerPixel * bitsStored / 8.0;

    FrameLayout &layout = job.layout;
    layout.width = columns;
    layout.height = rows;
    layout.components = samplesPerPixel;
    layout.bytesPerSample = bytesPerSample;
    // The whole allocated word is coded, so bits above Bits Stored are kept as well, including any
    // overlay held there.
    layout.precision = bitsAllocated;
    layout.isSigned = pixelRepresentation != 0;
    layout.planar = planarConfiguration == 1;
    layout.colourSpace = colourSpaceOf(photometric);
    // The raw path codes reversibly whichever encoder runs.
    job.parameters = codingParameters(*job.cp, true, 0, bitsAllocated, layout);

    for (Sint32 frame = 0; frame < frames && result.good(); ++frame) {
        J2KImagePtr image = createImage(words + size_t(frame) * frameBytes, layout);
        result = image ? storeFrame(job, EC_CorruptedData, image.get(), frameBytes) : OFCondition(EC_MemoryExhausted);
    }
    return finishSequence(job, result);
}

// Runs one image through a fresh OpenJPEG codec and appends the code stream to the job's sequence.
// The library needs the order setup, start, encode, end. setupFailure is the condition returned if
// the codec cannot be created or set up, which lets each path report its own error.
OFCondition DJ2KEncoderBase::storeFrame(Job &job, const OFCondition &setupFailure, opj_image_t *image,
                                        size_t frameBytes) const
{
    // OPJ_CODEC_J2K writes the bare code stream without the JP2 file wrapper.
    J2KCodecPtr codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec)
        return setupFailure;
    discardJ2KMessages(codec.get());
    if (!opj_setup_encoder(codec.get(), &job.parameters, image))
        return setupFailure;
    setJ2KThreads(codec.get(), job.cp->threadsForFrame(size_t(job.layout.width) * job.layout.height));

    // Leaves room for the uncompressed size plus 1024 bytes, because headers can outweigh the
    // samples of a tiny frame: 8 x 8 pixels of 8 bits are only 64 bytes and get a buffer of 1088.
    std::vector<Uint8> buffer(frameBytes + 1024);
    // Declared before the stream that points to it, so that it is destroyed after it.
    J2KMemoryStream memory;
    memory.data = buffer.data();
    memory.capacity = buffer.size();
    J2KStreamPtr stream(createJ2KWriteStream(&memory));
    if (!stream)
        return EC_MemoryExhausted;
    if (!opj_start_compress(codec.get(), image, stream.get()))
        return EC_CorruptedData;
    if (!opj_encode(codec.get(), stream.get()))
        return EC_InvalidStream;
    if (!opj_end_compress(codec.get(), stream.get()))
        return EC_InvalidStream;
    // Closes the stream before the byte count is read, so nothing more can be written to the
    // buffer afterwards.
    stream.reset();

    const Uint32 written = Uint32(memory.written);
    if (written == 0)
        return EC_InvalidStream;
    // Splits the code stream into fragments of the configured size and notes the frame in the
    // offset list. A negative fragment size is treated as 0, which sets no limit and keeps the
    // frame in one fragment.
    OFCondition result = job.sequence->storeCompressedFrame(job.offsets, buffer.data(), written,
                                                            Uint32(std::max(job.cp->fragmentSize, 0)));
    // Only frames that reached the sequence count towards the ratio.
    if (result.good())
        job.compressedSize += written;
    return result;
}

// Closes both paths. It takes the result of the frame loop and passes a failure through unchanged,
// after deleting the partly filled sequence so that encode has nothing to hand out.
OFCondition DJ2KEncoderBase::finishSequence(Job &job, OFCondition result) const
{
    if (result.good() && job.cp->createOffsetTable)
        result = EncapsulatedFrames::writeOffsetTable(job.sequence, job.offsets);
    if (result.bad()) {
        delete job.sequence;
        job.sequence = nullptr;
    }
    return result;
}

// Records the lossy step in the data set, with a readable description and the ratio as a separate
// value. The PSNR in the text is the one from the representation parameter, not a measured one; 50
// gives " (PSNR=50)".
OFCondition DJ2KEncoderBase::markLossy(DcmItem *item, double ratio, Uint16 psnr) const
{
    const std::string ratioString = LossyCompressionMarks::ratioText(ratio);
    char psnrText[32];
    std::snprintf(psnrText, sizeof psnrText, " (PSNR=%lu)", static_cast<unsigned long>(psnr));
    return LossyCompressionMarks::record(item, "near lossless JPEG-2000 compression, factor " + ratioString + psnrText,
                                         ratioString, "ISO_15444_1");
}
