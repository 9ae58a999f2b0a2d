#include "dicom/objects/codecs/CodecRegistration.h"

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/codecs/JlsDecoder.h"
#include "dicom/objects/codecs/JlsEncoder.h"
#include "dicom/objects/codecs/JpegDecoder.h"
#include "dicom/objects/codecs/RleDecoder.h"

#include <mutex>
#include <vector>

namespace CodecRegistration {

namespace {

std::mutex registrationMutex;
// Registered codecs outlive every conversion: they are freed only after deregistration.
CodecSettings *settings = nullptr;
std::vector<DcmCodec *> registered;
bool jpegLsRegistered = false;
bool rleRegistered = false;
bool jpegRegistered = false;

void add(DcmCodec *codec)
{
    if (!settings)
        settings = new CodecSettings();
    DcmCodecList::registerCodec(codec, nullptr, settings);
    registered.push_back(codec);
}

} // namespace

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

void cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    for (DcmCodec *codec : registered) {
        DcmCodecList::deregisterCodec(codec);
        delete codec;
    }
    registered.clear();
    delete settings;
    settings = nullptr;
    jpegLsRegistered = false;
    rleRegistered = false;
    jpegRegistered = false;
}

} // namespace CodecRegistration
