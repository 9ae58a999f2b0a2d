#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmjpeg/djrploss.h>

// Settings of the server's JPEG-LS codec and RLE decoder, shared by all their
// conversions. Colour frames are decoded in the planar configuration the data
// set names (pixel by pixel when it names none); the UID of an object is never
// changed by a conversion.
class CodecSettings : public DcmCodecParameter
{
public:
    CodecSettings() = default;
    CodecSettings(const CodecSettings &) = default;
    ~CodecSettings() override = default;

    DcmCodecParameter *clone() const override;
    const char *className() const override;

    bool createOffsetTable = true;
    Uint32 fragmentSize = 0; // in kbytes as the toolkit counts them; 0 = one fragment per frame
    // Not read: a frame's pixel items are found by the one rule of every road (FrameMap).
    bool ignoreOffsetTable = false;
};

// Per-conversion choice for JPEG-LS: the largest error allowed per sample
// (NEAR) for near-lossless coding, or lossless coding.
class JlsRepresentationParameter : public DcmRepresentationParameter
{
public:
    explicit JlsRepresentationParameter(Uint16 allowedDeviation = 2, bool losslessProcess = true);
    JlsRepresentationParameter(const JlsRepresentationParameter &) = default;
    ~JlsRepresentationParameter() override = default;

    DcmRepresentationParameter *clone() const override;
    const char *className() const override;
    OFBool operator==(const DcmRepresentationParameter &other) const override;

    Uint16 allowedDeviation = 2;
    bool losslessProcess = true;
};

// The quality of a lossy JPEG encoding whose samples leave without their data
// set (a WADO-RS frame): a reader takes them through the stored object's own
// Bits Stored, Pixel Representation and Rescale, so the lossy encoders code
// the stored values as they are, or refuse (EC_CodecStoredValuesNotKept),
// rather than shift or scale them behind a Rescale of their own.
class StoredValuesLossyParameter : public DJ_RPLossy
{
public:
    explicit StoredValuesLossyParameter(int quality = 90);
    StoredValuesLossyParameter(const StoredValuesLossyParameter &) = default;
    ~StoredValuesLossyParameter() override = default;

    DcmRepresentationParameter *clone() const override;
    const char *className() const override;
    OFBool operator==(const DcmRepresentationParameter &other) const override;
};
