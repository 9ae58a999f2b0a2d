#pragma once

#include "dicom/objects/codecs/CodecGuard.h"

// A lossy JPEG encoder of the toolkit behind the server's guard of the
// image's values. The toolkit's lossy encoder codes an image into the bits of
// its process by mapping the range of the stored values onto them, and says
// so only where the data set already has a Rescale: elsewhere a viewer reads
// other values than were stored. The guard hands it unsigned samples of
// exactly the bits it codes (8 for the baseline process, 8 or 12 for the
// others), with no Modality or VOI LUT in sight, which it codes as they are:
// - values that fit those bits stay as they are (a signed image without
//   negative values, 10 bits among 12);
// - values that do not fit are shifted, and scaled when their range is the
//   wider, only where the object's IOD has a Modality LUT given by Rescale
//   Slope and Intercept: the new ones, composed with those the object had,
//   give back the values, so its Modality LUT gives the same output and its
//   windows and VOI LUTs still select what they selected;
// - otherwise the encoding is refused (EC_CodecValuesDoNotFit): the object
//   is not made lossy.
// Samples that leave without their data set (asked with a
// StoredValuesLossyParameter: a WADO-RS frame) are read through the stored
// object's attributes, where no new Rescale, Bits Stored or Pixel
// Representation can be said: they are coded only when the stored values go
// as they are and every decoded sample reads back as itself through the
// object's own Bits Stored and Pixel Representation (grey or RGB); otherwise
// the encoding is refused (EC_CodecStoredValuesNotKept, with the reason).
// When the wrapped encoder fails, the pixels and attributes are put back.
class ValueKeepingEncoder : public CodecGuard
{
public:
    // processBits: the most bits per sample the wrapped encoder's process
    // codes (8 or 12).
    ValueKeepingEncoder(std::unique_ptr<DcmCodec> wrapped, int processBits);
    using CodecGuard::encode;

    // Whether the guard's answer for the item's image (a whole object, its
    // attributes with it) depends on the range of its values, which it then
    // reads: samples not coded as they are, of an IOD whose Rescale cannot
    // carry every range. Otherwise the attributes alone decide.
    static bool valuesDecide(DcmItem &item, int processBits);

    OFCondition encode(const Uint16 *pixelData, const Uint32 length, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&pixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                       OFBool &removeOldRep) const override;

private:
    int processBits;
};
