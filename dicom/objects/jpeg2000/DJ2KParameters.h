#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcpixel.h>

// Settings shared by the operations of one JPEG 2000 codec (encoders or decoder).
class DJ2KCodecParameter : public DcmCodecParameter
{
public:
    // When a new SOP Instance UID is made.
    enum UidCreation { UidDefault = 0, UidAlways = 1, UidNever = 2 };
    // Decoder output layout for colour images.
    enum PlanarConfiguration { PlanarRestore = 0, PlanarAuto = 1, ColorByPixel = 2, ColorByPlane = 3 };

    DJ2KCodecParameter() = default;
    DJ2KCodecParameter(const DJ2KCodecParameter &) = default;
    ~DJ2KCodecParameter() override = default;

    DcmCodecParameter *clone() const override;
    const char *className() const override;

    // OpenJPEG worker threads for one frame of at least threadPixelThreshold
    // pixels: 0 = as many as the machine has cores, 1 = the calling thread only.
    int threadsForFrame(size_t pixels) const;

    int uidCreation = UidNever;
    int planarConfiguration = PlanarRestore;
    // Not read: a frame's pixel items are found by the one rule of every road (FrameMap).
    bool ignoreOffsetTable = false;
    bool convertToSC = false;
    bool useCustomBlockSize = false;
    Uint16 blockWidth = 64;
    Uint16 blockHeight = 64;
    int fragmentSize = 0; // in kbytes as the toolkit counts them; 0 = one fragment per frame
    bool createOffsetTable = true;
    bool preferCookedEncoding = true;
    int threadCount = 0;
    size_t threadPixelThreshold = 1024 * 1024;
};

// Per-conversion choice: lossless, or lossy with a quality target.
class DJ2KRepresenatationParameter : public DcmRepresentationParameter
{
public:
    explicit DJ2KRepresenatationParameter(Uint16 psnr = 0, bool losslessProcess = true);
    DJ2KRepresenatationParameter(const DJ2KRepresenatationParameter &) = default;
    ~DJ2KRepresenatationParameter() override = default;

    DcmRepresentationParameter *clone() const override;
    const char *className() const override;
    OFBool operator==(const DcmRepresentationParameter &other) const override;

    // Quality target in decibels for lossy coding; 0 = the default by sample size.
    Uint16 psnr = 0;
    bool losslessProcess = true;
};
