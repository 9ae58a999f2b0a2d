/*
 * Creates the JPEG 2000 codec objects, enters them in DCMTK's codec list and takes them out again.
 * Encoders and decoder are kept in two separate groups, so either can be registered without the
 * other, while one mutex guards both. Each group owns its codecs and a private copy of the
 * settings from registerCodecs() until cleanup().
 */
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"

#include "dicom/objects/jpeg2000/DJ2KDecoder.h"
#include "dicom/objects/jpeg2000/DJ2KEncoder.h"

#include <mutex>

namespace {

std::mutex registrationMutex;

struct EncoderGroup
{
    bool registered = false;
    DJ2KCodecParameter *parameter = nullptr;
    DJ2KLosslessEncoder *lossless = nullptr;
    DJ2KNearLosslessEncoder *nearLossless = nullptr;
} encoders;

struct DecoderGroup
{
    bool registered = false;
    DJ2KCodecParameter *parameter = nullptr;
    DJ2KDecoder *decoder = nullptr;
} decoders;

} // namespace

void DJ2KEncoderRegistration::registerCodecs(const DJ2KCodecParameter &parameter)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    // The settings of a repeated call are ignored; to change them, call cleanup() first.
    if (encoders.registered)
        return;
    // The list keeps plain pointers, so the settings are copied to the heap and outlive the
    // caller's argument, which may be a temporary.
    encoders.parameter = new DJ2KCodecParameter(parameter);
    encoders.lossless = new DJ2KLosslessEncoder();
    encoders.nearLossless = new DJ2KNearLosslessEncoder();
    DcmCodecList::registerCodec(encoders.lossless, nullptr, encoders.parameter);
    DcmCodecList::registerCodec(encoders.nearLossless, nullptr, encoders.parameter);
    encoders.registered = true;
}

void DJ2KEncoderRegistration::cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (!encoders.registered)
        return;
    // Deregistration comes before the deletes, otherwise the list would still hold pointers to
    // destroyed codecs. The parameter goes last because both encoders were registered with it.
    DcmCodecList::deregisterCodec(encoders.lossless);
    DcmCodecList::deregisterCodec(encoders.nearLossless);
    delete encoders.lossless;
    delete encoders.nearLossless;
    delete encoders.parameter;
    // Resetting the group clears the flag and the pointers, so a later registerCodecs() starts
    // afresh.
    encoders = EncoderGroup();
}

bool DJ2KEncoderRegistration::isRegistered()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    return encoders.registered;
}

void DJ2KDecoderRegistration::registerCodecs(const DJ2KCodecParameter &parameter)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (decoders.registered)
        return;
    decoders.parameter = new DJ2KCodecParameter(parameter);
    decoders.decoder = new DJ2KDecoder();
    DcmCodecList::registerCodec(decoders.decoder, nullptr, decoders.parameter);
    decoders.registered = true;
}

void DJ2KDecoderRegistration::cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (!decoders.registered)
        return;
    DcmCodecList::deregisterCodec(decoders.decoder);
    delete decoders.decoder;
    delete decoders.parameter;
    decoders = DecoderGroup();
}

bool DJ2KDecoderRegistration::isRegistered()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    return decoders.registered;
}
