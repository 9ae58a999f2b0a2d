/*
 * Implements copying, naming and comparing for the codec parameter classes. The toolkit compares
 * representation parameters to decide whether an existing representation already meets a request,
 * so equality here must mean the same coding result.
 */
#include "dicom/objects/codecs/CodecSettings.h"

#include <cstring>

DcmCodecParameter *CodecSettings::clone() const
{
    return new CodecSettings(*this);
}

const char *CodecSettings::className() const
{
    return "CodecSettings";
}

JlsRepresentationParameter::JlsRepresentationParameter(Uint16 allowedDeviation, bool losslessProcess)
    : allowedDeviation(allowedDeviation)
    , losslessProcess(losslessProcess)
{
}

DcmRepresentationParameter *JlsRepresentationParameter::clone() const
{
    return new JlsRepresentationParameter(*this);
}

const char *JlsRepresentationParameter::className() const
{
    return "JlsRepresentationParameter";
}

OFBool JlsRepresentationParameter::operator==(const DcmRepresentationParameter &other) const
{
    // The class name stands in for a type check and makes the cast below valid; a derived class
    // therefore needs its own name.
    if (std::strcmp(className(), other.className()) != 0)
        return OFFalse;
    const auto &that = static_cast<const JlsRepresentationParameter &>(other);
    if (losslessProcess != that.losslessProcess)
        return OFFalse;
    // The deviation counts only for near-lossless coding: lossless with 2 equals lossless with 0,
    // but near-lossless with 2 differs from near-lossless with 3.
    return losslessProcess || allowedDeviation == that.allowedDeviation;
}

StoredValuesLossyParameter::StoredValuesLossyParameter(int quality) : DJ_RPLossy(quality) { }

DcmRepresentationParameter *StoredValuesLossyParameter::clone() const
{
    return new StoredValuesLossyParameter(*this);
}

const char *StoredValuesLossyParameter::className() const
{
    return "StoredValuesLossyParameter";
}

OFBool StoredValuesLossyParameter::operator==(const DcmRepresentationParameter &other) const
{
    // A plain DJ_RPLossy of quality 90 is not equal to this class at 90, as its samples may have
    // been shifted or scaled.
    if (std::strcmp(className(), other.className()) != 0)
        return OFFalse;
    return getQuality() == static_cast<const StoredValuesLossyParameter &>(other).getQuality();
}
