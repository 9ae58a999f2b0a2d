/*
 * Puts codecs into the toolkit's global codec list, once per family, and takes them out again. The
 * register functions build codec objects and pass them to add, which registers them and remembers
 * them for cleanup. One mutex covers the shared pointers, flags and list of codecs. The toolkit
 * keeps plain pointers to codecs and parameters, so both must live until cleanup has deregistered
 * the codecs. After cleanup the families can be registered anew.
 */
#include "dicom/objects/codecs/CodecRegistration.h"

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/ColourByPixelEncoder.h"
#include "dicom/objects/codecs/JlsDecoder.h"
#include "dicom/objects/codecs/JlsEncoder.h"
#include "dicom/objects/codecs/JpegDecoder.h"
#include "dicom/objects/codecs/RleDecoder.h"
#include "dicom/objects/codecs/ValueKeepingEncoder.h"

#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djencbas.h>
#include <dcmtk/dcmjpeg/djencext.h>
#include <dcmtk/dcmjpeg/djenclol.h>
#include <dcmtk/dcmjpeg/djencpro.h>
#include <dcmtk/dcmjpeg/djencsps.h>
#include <dcmtk/dcmjpeg/djencsv1.h>

#include <memory>
#include <mutex>
#include <vector>

namespace CodecRegistration {

namespace {

std::mutex registrationMutex;
// Registered codecs outlive every conversion: they are freed only after deregistration.
CodecSettings *settings = nullptr;
// Doubles as the flag that the JPEG encoders are registered: null means they are not.
DJCodecParameter *jpegEncoding = nullptr; // of the toolkit's JPEG encoders
std::vector<DcmCodec *> registered;
bool jpegLsRegistered = false;
bool rleRegistered = false;
bool jpegRegistered = false;

// The caller must hold registrationMutex; locking it here as well would deadlock, as std::mutex is
// not recursive. Ownership of the codec passes to the registered list.
void add(DcmCodec *codec, const DcmCodecParameter *parameter = nullptr)
{
    // The shared settings are made when the first codec without a parameter of its own arrives, so
    // registering only the JPEG encoders never creates them.
    if (!parameter && !settings)
        settings = new CodecSettings();
    DcmCodecList::registerCodec(codec, nullptr, parameter ? parameter : settings);
    registered.push_back(codec);
}

} // namespace

// Touches no shared state and so needs no lock.
int lossyProcessBits(E_TransferSyntax syntax)
{
    switch (syntax) {
    case EXS_JPEGProcess1:
        return 8;
    case EXS_JPEGProcess2_4:
    case EXS_JPEGProcess6_8:
    case EXS_JPEGProcess10_12:
        return 12;
    default:
        return 0;
    }
}

void registerJpegLs()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (jpegLsRegistered)
        return;
    add(new JlsEncoder(EXS_JPEGLSLossless));
    add(new JlsEncoder(EXS_JPEGLSLossy));
    add(new JlsDecoder(EXS_JPEGLSLossless));
    add(new JlsDecoder(EXS_JPEGLSLossy));
    jpegLsRegistered = true;
}

void registerRleDecoder()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (rleRegistered)
        return;
    add(new RleDecoder());
    rleRegistered = true;
}

void registerJpegDecoders()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (jpegRegistered)
        return;
    for (E_TransferSyntax syntax : { EXS_JPEGProcess1, EXS_JPEGProcess2_4, EXS_JPEGProcess6_8, EXS_JPEGProcess10_12,
                                     EXS_JPEGProcess14, EXS_JPEGProcess14SV1 })
        add(new JpegDecoder(syntax));
    jpegRegistered = true;
}

void registerJpegEncoders(const DJCodecParameter &parameter)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    // A later call is ignored even if it brings another parameter; new settings take effect only
    // after cleanup.
    if (jpegEncoding)
        return;
    // Copied because the list keeps the pointer, while the caller's object may be gone after this
    // call.
    jpegEncoding = new DJCodecParameter(parameter);
    // The guard keeps the image's values within the bits of the process or refuses.
    auto lossy = [](std::unique_ptr<DJCodecEncoder> encoder) {
        // The bit limit follows from the encoder's own syntax: DJEncoderBaseline supports
        // EXS_JPEGProcess1 and gets 8, the other three lossy encoders get 12.
        const int bits = lossyProcessBits(encoder->supportedTransferSyntax());
        return std::make_unique<ValueKeepingEncoder>(std::move(encoder), bits);
    };
    std::vector<std::unique_ptr<DcmCodec>> encoders;
    encoders.push_back(lossy(std::make_unique<DJEncoderBaseline>()));
    encoders.push_back(lossy(std::make_unique<DJEncoderExtended>()));
    encoders.push_back(lossy(std::make_unique<DJEncoderSpectralSelection>()));
    encoders.push_back(lossy(std::make_unique<DJEncoderProgressive>()));
    // The two lossless encoders need no limit on bits and go without a ValueKeepingEncoder.
    encoders.push_back(std::make_unique<DJEncoderP14SV1>());
    encoders.push_back(std::make_unique<DJEncoderLossless>());
    // The colour guard is the outermost layer, so a ValueKeepingEncoder inside it already meets
    // colour pixels in the order the wrapped encoder is to code.
    for (std::unique_ptr<DcmCodec> &encoder : encoders)
        add(new ColourByPixelEncoder(std::move(encoder)), jpegEncoding);
}

// No conversion may still be running, since its codec and parameter are freed here.
void cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    for (DcmCodec *codec : registered) {
        // Deregistering comes first, so that the list never holds a pointer to a freed codec.
        DcmCodecList::deregisterCodec(codec);
        delete codec;
    }
    registered.clear();
    // The parameters go after the codecs, because list entries refer to them until deregistered.
    // Either pointer may still be null, which delete accepts.
    delete settings;
    settings = nullptr;
    delete jpegEncoding;
    jpegEncoding = nullptr;
    jpegLsRegistered = false;
    rleRegistered = false;
    jpegRegistered = false;
}

} // namespace CodecRegistration
