/*
 * Builds DCMTK's JPEG encoders and decoders, enters them into the process-wide DcmCodecList and
 * owns them until they are taken out again. Both register functions copy the caller's parameters
 * to the heap, hand the copies on with each codec through add, and set a flag that makes a
 * repeated call return at once. cleanup undoes both registrations and clears the flags, so
 * registering can start afresh afterwards. One mutex guards the shared lists and flags in all
 * three functions.
 */
#include "dicom/objects/codecs/ToolkitJpegCodecs.h"

#include "dicom/objects/codecs/ColourByPixelEncoder.h"

#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdecbas.h>
#include <dcmtk/dcmjpeg/djdecext.h>
#include <dcmtk/dcmjpeg/djdeclol.h>
#include <dcmtk/dcmjpeg/djdecpro.h>
#include <dcmtk/dcmjpeg/djdecsps.h>
#include <dcmtk/dcmjpeg/djdecsv1.h>
#include <dcmtk/dcmjpeg/djencbas.h>
#include <dcmtk/dcmjpeg/djencext.h>
#include <dcmtk/dcmjpeg/djenclol.h>
#include <dcmtk/dcmjpeg/djencpro.h>
#include <dcmtk/dcmjpeg/djencsps.h>
#include <dcmtk/dcmjpeg/djencsv1.h>

#include <memory>
#include <mutex>
#include <vector>

namespace ToolkitJpegCodecs {

namespace {

std::mutex registrationMutex;
// Registered codecs and their parameters outlive every conversion: they are
// freed only after deregistration.
std::vector<DcmCodec *> registered;
std::vector<DJCodecParameter *> parameters;
bool encodersRegistered = false;
bool decodersRegistered = false;

// Copies the parameter, so the caller's object may go away after registration. The vector holds
// pointers, so an address handed out stays valid when the vector grows.
const DJCodecParameter *keep(const DJCodecParameter &parameter)
{
    parameters.push_back(new DJCodecParameter(parameter));
    return parameters.back();
}

// Takes over the codec: from here on cleanup deletes it. The caller must hold registrationMutex.
void add(DcmCodec *codec, const DJCodecParameter *parameter)
{
    DcmCodecList::registerCodec(codec, nullptr, parameter);
    registered.push_back(codec);
}

} // namespace

void registerEncoders(const DJCodecParameter &parameter)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (encodersRegistered)
        return;
    const DJCodecParameter *kept = keep(parameter);
    std::vector<std::unique_ptr<DcmCodec>> encoders;
    encoders.push_back(std::make_unique<DJEncoderBaseline>());
    encoders.push_back(std::make_unique<DJEncoderExtended>());
    encoders.push_back(std::make_unique<DJEncoderSpectralSelection>());
    encoders.push_back(std::make_unique<DJEncoderProgressive>());
    encoders.push_back(std::make_unique<DJEncoderP14SV1>());
    encoders.push_back(std::make_unique<DJEncoderLossless>());
    // Each encoder moves into its wrapper, so only the wrapper is registered and later deleted.
    for (std::unique_ptr<DcmCodec> &encoder : encoders)
        add(new ColourByPixelEncoder(std::move(encoder)), kept);
    encodersRegistered = true;
}

void registerDecoders(const DJCodecParameter &lossyParameter, const DJCodecParameter &losslessParameter)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (decodersRegistered)
        return;
    const DJCodecParameter *lossy = keep(lossyParameter);
    const DJCodecParameter *lossless = keep(losslessParameter);
    add(new DJDecoderBaseline(), lossy);
    add(new DJDecoderExtended(), lossy);
    add(new DJDecoderSpectralSelection(), lossy);
    add(new DJDecoderProgressive(), lossy);
    add(new DJDecoderP14SV1(), lossless);
    add(new DJDecoderLossless(), lossless);
    decodersRegistered = true;
}

void cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    // Deregistration comes before the delete because the codec list holds the bare pointer. The
    // parameters are freed last, as the registered codecs were entered with their addresses.
    for (DcmCodec *codec : registered) {
        DcmCodecList::deregisterCodec(codec);
        delete codec;
    }
    registered.clear();
    for (DJCodecParameter *parameter : parameters)
        delete parameter;
    parameters.clear();
    encodersRegistered = false;
    decodersRegistered = false;
}

} // namespace ToolkitJpegCodecs
