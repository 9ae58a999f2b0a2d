#pragma once

#include "dicom/objects/jpeg2000/DJ2KParameters.h"

// Registers the JPEG 2000 codecs with the toolkit's process-wide codec list.
// A second registration without cleanup in between does nothing. Register
// and clean up only while no other thread converts data sets.
class DJ2KEncoderRegistration
{
public:
    // The lossless (.90) and near-lossless (.91) encoders, sharing one parameter.
    static void registerCodecs(const DJ2KCodecParameter &parameter = DJ2KCodecParameter());
    static void cleanup();
    static bool isRegistered();
};

class DJ2KDecoderRegistration
{
public:
    static void registerCodecs(const DJ2KCodecParameter &parameter = DJ2KCodecParameter());
    static void cleanup();
    static bool isRegistered();
};
