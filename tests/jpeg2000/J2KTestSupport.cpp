/*
 * Supports JPEG 2000 tests in two ways: it puts the codecs into the toolkit's global registry and
 * takes them out again, and it moves encoded bytes in and out of data sets. CodecEnvironment does
 * the registration once around the whole test program, while a test may call registerCodecs again
 * with other parameters. Streams from makeCodeStream can go through setFragments into a data set,
 * and fragments reads back whatever representation is current, such as the one encode has just
 * chosen.
 */
#include "tests/jpeg2000/J2KTestSupport.h"

#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "dicom/objects/jpeg2000/J2KMemoryStream.h"
#include "dicom/objects/jpeg2000/J2KOpenJpeg.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <cstring>

namespace J2KTest {

DJ2KCodecParameter serverParameter()
{
    DJ2KCodecParameter parameter;
    parameter.uidCreation = DJ2KCodecParameter::UidNever;
    parameter.planarConfiguration = DJ2KCodecParameter::PlanarRestore;
    parameter.ignoreOffsetTable = false;
    parameter.convertToSC = false;
    parameter.fragmentSize = 0;
    parameter.createOffsetTable = true;
    parameter.preferCookedEncoding = true;
    return parameter;
}

// Touches the JPEG 2000 encoder and decoder alone; the RLE and JPEG decoders are registered by
// CodecEnvironment::SetUp and stay in place when a test calls this again.
void registerCodecs(const DJ2KCodecParameter &encoder, const DJ2KCodecParameter &decoder)
{
    unregisterCodecs();
    DJ2KEncoderRegistration::registerCodecs(encoder);
    DJ2KDecoderRegistration::registerCodecs(decoder);
}

void unregisterCodecs()
{
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
}

void CodecEnvironment::SetUp()
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    registerCodecs();
}

void CodecEnvironment::TearDown()
{
    unregisterCodecs();
    DJDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
}

OFCondition encode(DcmDataset *dataset, E_TransferSyntax syntax, const DJ2KRepresenatationParameter *parameter)
{
    return dataset->chooseRepresentation(syntax, parameter);
}

namespace {

DcmPixelSequence *pixelSequence(DcmDataset *dataset)
{
    DcmElement *element = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, element).bad() || !element)
        return nullptr;
    auto *pixelData = static_cast<DcmPixelData *>(element);
    E_TransferSyntax syntax = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    pixelData->getCurrentRepresentationKey(syntax, parameter);
    DcmPixelSequence *sequence = nullptr;
    // Uncompressed pixel data has no encapsulated representation, so the lookup fails and the
    // caller gets null.
    if (pixelData->getEncapsulatedRepresentation(syntax, parameter, sequence).bad())
        return nullptr;
    return sequence;
}

} // namespace

std::vector<std::vector<Uint8>> fragments(DcmDataset *dataset)
{
    std::vector<std::vector<Uint8>> result;
    DcmPixelSequence *sequence = pixelSequence(dataset);
    if (!sequence)
        return result;
    // Item 0 is the offset table, so the result's index is the item number less one: item 1
    // becomes result[0].
    for (unsigned long k = 1; k < sequence->card(); ++k) {
        DcmPixelItem *item = nullptr;
        Uint8 *data = nullptr;
        sequence->getItem(item, k);
        // An empty or unreadable item still adds an empty vector, which keeps the later indexes
        // aligned with their items.
        if (item && item->getLength() > 0 && item->getUint8Array(data).good() && data)
            result.emplace_back(data, data + item->getLength());
        else
            result.emplace_back();
    }
    return result;
}

void setFragments(DcmDataset *dataset, const std::vector<std::vector<Uint8>> &fragments, E_TransferSyntax syntax)
{
    // Ownership passes upwards: the sequence takes the items, the pixel data takes the sequence,
    // and the data set takes the pixel data.
    auto *sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    for (const auto &bytes : fragments) {
        auto *item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        if (!bytes.empty())
            item->putUint8Array(bytes.data(), Uint32(bytes.size()));
        sequence->insert(item);
    }
    auto *pixelData = new DcmPixelData(DCM_PixelData);
    pixelData->putOriginalRepresentation(syntax, nullptr, sequence);
    dataset->insert(pixelData, OFTrue);
    // Brings the data set's own transfer syntax in line with the new pixel data.
    dataset->updateOriginalXfer();
}

std::vector<Uint8> makeCodeStream(const StreamSpec &spec)
{
    std::vector<opj_image_cmptparm_t> parameters(spec.components);
    for (auto &component : parameters) {
        std::memset(&component, 0, sizeof component);
        component.dx = spec.dx;
        component.dy = spec.dy;
        // Rounds up, so a partly covered last column still counts: width 65, x0 0 and dx 2 give
        // (65 + 1) / 2 = 33.
        component.w = (spec.width - spec.x0 + spec.dx - 1) / spec.dx;
        component.h = (spec.height - spec.y0 + spec.dy - 1) / spec.dy;
        component.x0 = spec.x0;
        component.y0 = spec.y0;
        component.prec = spec.precision;
        component.sgnd = spec.isSigned;
    }
    J2KImagePtr image(
        opj_image_create(spec.components, parameters.data(), spec.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
    image->x0 = spec.x0;
    image->y0 = spec.y0;
    image->x1 = spec.width;
    image->y1 = spec.height;
    for (int k = 0; k < spec.components; ++k) {
        const opj_image_comp_t &component = image->comps[k];
        // The modulus is half the sample range, so values fit signed and unsigned components
        // alike. With precision 8, sample 4 of component 1 is (148 + 11) % 128 = 31.
        for (size_t i = 0; i < size_t(component.w) * component.h; ++i)
            component.data[i] = OPJ_INT32((i * 37 + k * 11) % (1u << (spec.precision - 1)));
    }
    opj_cparameters_t coding;
    opj_set_default_encoder_parameters(&coding);
    coding.tcp_numlayers = 1;
    // Rate 0 asks for no size limit, which makes the single layer lossless.
    coding.tcp_rates[0] = 0;
    coding.cp_disto_alloc = 1;
    coding.numresolution = 3;
    J2KCodecPtr codec(opj_create_compress(spec.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    discardJ2KMessages(codec.get());
    // Four bytes a sample plus a fixed reserve: the default 64 x 64 image gets 16384 + 4096 =
    // 20480 bytes. The stream writes through a raw pointer, so the vector must keep its size until
    // encoding ends.
    std::vector<Uint8> buffer(size_t(spec.width) * spec.height * spec.components * 4 + 4096);
    J2KMemoryStream memory;
    memory.data = buffer.data();
    memory.capacity = buffer.size();
    J2KStreamPtr stream(createJ2KWriteStream(&memory));
    // OpenJPEG needs these calls in this order; the first failure skips the rest and returns an
    // empty vector.
    if (!opj_setup_encoder(codec.get(), &coding, image.get())
        || !opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get())
        || !opj_end_compress(codec.get(), stream.get()))
        return {};
    stream.reset();
    buffer.resize(memory.written);
    return buffer;
}

} // namespace J2KTest
