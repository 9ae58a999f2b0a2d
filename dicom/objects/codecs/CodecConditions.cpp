/*
 * Defines the error values that the codecs return as an OFCondition, built as constants. All ten
 * share one module number and have the status OF_error, so bad() is true for each. The code, 1 to
 * 10, tells them apart, so a new condition needs a number not yet used here. The header has to
 * stay included: its extern declarations give these constants external linkage, which a const at
 * namespace scope lacks by default.
 */
#include "dicom/objects/codecs/CodecConditions.h"

// Module numbers from 1024 on are left to applications by the toolkit.
const unsigned short OFM_pacsCodecs = 1024;

makeOFConditionConst(EC_CodecUnsupportedImage, OFM_pacsCodecs, 1, OF_error,
                     "The image cannot be coded in this transfer syntax");
makeOFConditionConst(EC_CodecUnsupportedBitDepth, OFM_pacsCodecs, 2, OF_error,
                     "Unsupported bit depth for this transfer syntax");
makeOFConditionConst(EC_CodecUncompressedDataTooShort, OFM_pacsCodecs, 3, OF_error,
                     "Uncompressed pixel data shorter than the image");
makeOFConditionConst(EC_CodecCannotFindFragments, OFM_pacsCodecs, 4, OF_error,
                     "Cannot tell the fragments of a compressed frame");
// EncapsulatedFrames::readFrame also answers this for a frame whose fragments add up to no bytes.
makeOFConditionConst(EC_CodecInvalidCompressedData, OFM_pacsCodecs, 5, OF_error,
                     "Compressed pixel data damaged or incomplete");
makeOFConditionConst(EC_CodecImageDataMismatch, OFM_pacsCodecs, 6, OF_error,
                     "Compressed pixel data do not match the image attributes");
makeOFConditionConst(EC_CodecEncodingFailed, OFM_pacsCodecs, 7, OF_error, "Encoding of the pixel data failed");
makeOFConditionConst(EC_CodecMissingFrames, OFM_pacsCodecs, 8, OF_error,
                     "Compressed pixel data hold fewer frames than Number of Frames");
makeOFConditionConst(EC_CodecValuesDoNotFit, OFM_pacsCodecs, 9, OF_error,
                     "The image's values do not fit this transfer syntax and no Modality LUT may carry them");
makeOFConditionConst(EC_CodecStoredValuesNotKept, OFM_pacsCodecs, 10, OF_error,
                     "The image's stored values do not go as they are into this transfer syntax, and samples sent "
                     "without their data set carry no Rescale");
