/*
 * Supplies the copying, naming and comparing that DCMTK needs to handle codec settings and
 * representation parameters through their base classes, and picks the thread count for a frame.
 */
#include "dicom/objects/jpeg2000/DJ2KParameters.h"

#include <cstring>
#include <thread>

DcmCodecParameter *DJ2KCodecParameter::clone() const
{
    return new DJ2KCodecParameter(*this);
}

const char *DJ2KCodecParameter::className() const
{
    return "DJ2KCodecParameter";
}

int DJ2KCodecParameter::threadsForFrame(size_t pixels) const
{
    // With the defaults, a 512 x 512 frame (262144 pixels) is below the threshold of 1048576 and
    // stays on the calling thread, even if threadCount asks for more.
    if (threadCount == 1 || pixels < threadPixelThreshold)
        return 1;
    if (threadCount > 1)
        return threadCount;
    // hardware_concurrency() may return 0 when the number is unknown, which ends as 1.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? int(cores) : 1;
}

DJ2KRepresenatationParameter::DJ2KRepresenatationParameter(Uint16 psnr, bool losslessProcess)
    : psnr(psnr), losslessProcess(losslessProcess)
{
}

DcmRepresentationParameter *DJ2KRepresenatationParameter::clone() const
{
    return new DJ2KRepresenatationParameter(*this);
}

const char *DJ2KRepresenatationParameter::className() const
{
    return "DJ2KRepresenatationParameter";
}

OFBool DJ2KRepresenatationParameter::operator==(const DcmRepresentationParameter &other) const
{
    const char *otherName = other.className();
    // The name check has to come before the static_cast, which is valid only for an object of this
    // class.
    if (!otherName || std::strcmp(otherName, className()) != 0)
        return OFFalse;
    const auto &rhs = static_cast<const DJ2KRepresenatationParameter &>(other);
    // psnr has no bearing on lossless coding, so two lossless parameters with 0 and 50 are equal.
    if (losslessProcess && rhs.losslessProcess)
        return OFTrue;
    return losslessProcess == rhs.losslessProcess && psnr == rhs.psnr;
}
