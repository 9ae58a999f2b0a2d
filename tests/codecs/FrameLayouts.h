#pragma once

// Multi-frame objects whose frames lie in the pixel items as real senders
// lay them out: camera JPEGs (641x479, 4:2:0, an EXIF thumbnail in APP1)
// and streams of the server's encoders, each frame cut into several pixel
// items (at fixed sizes, at a thumbnail's start and end of image), with an
// empty, a right or a wrong offset table, an Extended Offset Table, and
// fewer or more frames than Number of Frames names. Each layout says which
// stream every frame asked for is, or that it cannot be told.

#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace CodecTest {

// A JPEG as a camera writes it: baseline, 4:2:0, with an APP1 EXIF segment
// right after its start of image holding a JPEG thumbnail of the picture (a
// quarter of its size). Each index draws a picture far from the others'.
struct CameraJpeg
{
    QByteArray stream; // even length
    int thumbnailStart = 0; // offset of the thumbnail's start of image (even)
    int thumbnailEnd = 0; // offset just past its end of image (even)
};
struct PictureSize
{
    int columns;
    int rows;
};
constexpr PictureSize kCameraSize { 641, 479 };
constexpr PictureSize kSmallCameraSize { 161, 119 };
CameraJpeg cameraJpeg(int index, PictureSize size = kCameraSize);

// A JPEG stream decoded alone by Qt's own JPEG reader (libjpeg-turbo, not
// the server's decoders): pixel-interleaved RGB; empty when it does not
// decode.
QByteArray rgbOfJpeg(const QByteArray &stream);
// Pixel-interleaved 8-bit RGB of an image (of any format).
QByteArray rgbOfImage(const QImage &image);

// Where a frame's stream is cut into pixel items: offsets inside it (even,
// increasing).
using Cuts = std::function<QList<int>(int frame, const QByteArray &stream)>;
// At every `size` bytes.
Cuts cutEvery(int size);
// Into `pieces` items of nearly equal sizes.
Cuts cutInto(int pieces);
// At a camera JPEG's thumbnail start and end of image, and at every `size`
// bytes beyond.
Cuts cutAtThumbnail(const QList<CameraJpeg> &jpegs, int size);

enum class OffsetTable {
    Empty,
    Right, // the offsets of each frame's first item, item headers counted
    WithoutItemHeaders, // a known encoder mistake: the offsets leave out the 8-byte item headers
    Extended, // an Extended Offset Table (with its lengths), the basic one empty
    WrongExtended, // an Extended Offset Table that leaves out the item headers, the basic one empty
};

// One object: the attributes of `image` (its Pixel Data replaced) with the
// streams (the frames present, in order) cut into items in the syntax,
// Number of Frames `declaredFrames`.
struct FrameLayout
{
    const char *name;
    E_TransferSyntax syntax;
    QList<QByteArray> streams;
    int declaredFrames;
    Cuts cuts;
    OffsetTable table;
    bool toldApart = true; // false: no frame can be found
};

// The object of the layout over the image's attributes (Rows, Columns,
// Samples, Photometric ...); null when it could not be made.
std::unique_ptr<DcmFileFormat> makeLayoutObject(const DcmDataset &image, const FrameLayout &layout);

// The stream that frame `number` (from 1) of the layout's object is, or -1
// when it must be refused.
int expectedStream(const FrameLayout &layout, int number);

// The image a camera JPEG layout's attributes come from: colour of the size,
// YBR_FULL_422, 8 bits, Secondary Capture.
std::unique_ptr<DcmFileFormat> cameraImage(int frames, PictureSize size = kCameraSize);

// A 128x96 grey image of 12 bits whose frames are far from each other (a
// disc at a place of its own, stripes of their own slant).
std::unique_ptr<DcmFileFormat> distinctGreyImage(int frames);

// The frames of the image as the server's encoder in the syntax writes
// them, one stream a frame; empty when it refused.
QList<QByteArray> encodedFrames(DcmFileFormat &image, E_TransferSyntax syntax);

// Largest difference of one sample between two frames of 8-bit samples; -1
// when their sizes differ.
int largestByteDifference(const QByteArray &a, const QByteArray &b);
// Of the candidate pictures (pixel-interleaved RGB of the same size as
// `picture`), the one whose mean difference to it is smallest; -1 when
// none is of its size.
int closestPicture(const QByteArray &picture, const QList<QByteArray> &candidates, double *meanDifference = nullptr);

} // namespace CodecTest
