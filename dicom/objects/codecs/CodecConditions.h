#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

// The conditions the server's own codecs (JPEG-LS, JPEG and RLE decoding, JPEG 2000)
// answer, under a module number of their own.
extern const unsigned short OFM_pacsCodecs;

// The image cannot be coded in the syntax asked for (colour model, samples, overlays in the pixel data).
extern const OFConditionConst EC_CodecUnsupportedImage;
// Bits Allocated or Bits Stored the codec does not take.
extern const OFConditionConst EC_CodecUnsupportedBitDepth;
// The uncompressed pixel data are shorter than Rows, Columns, Samples and Number of Frames say.
extern const OFConditionConst EC_CodecUncompressedDataTooShort;
// The fragments of a frame cannot be told.
extern const OFConditionConst EC_CodecCannotFindFragments;
// The compressed stream is damaged or does not decode to a whole frame.
extern const OFConditionConst EC_CodecInvalidCompressedData;
// The compressed stream describes another image than the data set.
extern const OFConditionConst EC_CodecImageDataMismatch;
// The encoder library failed.
extern const OFConditionConst EC_CodecEncodingFailed;
// Fewer frames in the pixel items than Number of Frames names: the object cannot be decoded whole.
extern const OFConditionConst EC_CodecMissingFrames;
// A lossy encoding would change the image's values: they do not fit the bits
// of the process (or its unsigned samples) and no Modality LUT may carry them.
extern const OFConditionConst EC_CodecValuesDoNotFit;
// A lossy encoding whose samples leave without their data set (a frame) would
// not code the stored values as they are: they would have to be shifted or
// scaled, or a decoded sample would not read back through the image's own
// Bits Stored and Pixel Representation (or palette, or colour model).
extern const OFConditionConst EC_CodecStoredValuesNotKept;
