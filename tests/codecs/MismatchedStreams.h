#pragma once

// Compressed objects whose stream does not hold the image their data set
// describes, made for the codec tests as a faulty modality or a hostile
// sender would store them, the DICOM structure intact: an image encoded by
// the server's encoder, then its data set or its first frame's stream edited.

#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <QString>

#include <functional>

namespace CodecTest {

// Changes a valid encoded data set into the one stored; false when it could not.
using StreamEdit = std::function<bool(DcmDataset &)>;

// A square grey (or RGB) image of the size, depth and frames.
DicomTestImages::ImageSpec squareImage(int size, int bitsAllocated, int bitsStored, int samples = 1, int frames = 1);

// The data set says other Rows and Columns, another Samples per Pixel
// (MONOCHROME2 or RGB), 8 bits allocated and stored, or another Number of
// Frames than the stream holds.
StreamEdit saysSize(Uint16 rows, Uint16 columns);
StreamEdit saysSamples(Uint16 samples);
StreamEdit saysEightBits();
StreamEdit saysFrames(int frames);
// The first frame's JPEG frame header (SOF) says another value: field 3 is
// its number of rows, 5 its number of columns.
StreamEdit jpegFrameHeaderSays(int field, quint16 value);
// The first frame's JPEG 2000 image and tile size marker (SIZ, right after
// the code stream's start) holds another value of length bytes at the
// offset from the stream's start: 8 the width (4 bytes), 42 the first
// component's precision - 1 (1 byte).
StreamEdit j2kSizeSays(int at, quint32 value, int length);

// The image encoded in the syntax by the server's encoder, edited and saved
// with its meta header at path; false when a step failed.
bool writeMismatchedObject(DcmFileFormat &image, E_TransferSyntax syntax, const StreamEdit &edit, const QString &path);

} // namespace CodecTest
