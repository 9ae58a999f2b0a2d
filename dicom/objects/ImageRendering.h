#pragma once

#include "database/DicomObject.h"
#include "dicom/objects/Palette.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

class DcmItem;

// Statuses of the picture producers; the HTTP routes answer them as they stand.
namespace RenderStatus {
enum : int {
    Ok = 200,
    BadRequest = 400, // no object, no such frame, a size or region out of range
    NoImage = 404, // nothing to draw: the object has no pixel data
    Undecodable = 404, // pixel data that do not decode to their frames: no picture to draw either
    NotDrawable = 406, // pixels in a form or transfer syntax the renderer does not draw
    NotEnoughMemory = 413,
    Failed = 500, // unreadable file, encoding failed
};
}

// Results of makeThumbnailWithKeepingAspectRatio.
namespace ThumbnailResult {
enum : int {
    Done = 0,
    FileNotReadable = 1,
    NotEnoughMemory = 2,
    NotRenderable = 3,
    NoImage = 4,
    NotDrawable = 5,
    Undecodable = 6, // the pixel data do not decode to the frame the data set describes
};
}

// What the routes answer with a NotDrawable result, as plain text.
QString notDrawableText();
// What the administration API answers with an Undecodable result, as plain text.
QString undecodableText();

// A part of a picture in percent: 0 ≤ left < right ≤ 100, 0 ≤ top < bottom ≤ 100.
struct ImageRegion
{
    double left = 0;
    double top = 0;
    double right = 100;
    double bottom = 100;

    bool isValid() const;
};

// Largest picture side a request may ask for.
constexpr int MaximumRequestedSide = 4096;

// How the stored values of one object become colours beyond window and
// palette: read from the data set next to its frames.
struct PixelForm
{
    int rows = 0;
    int columns = 0;
    int samples = 1;
    int sampleBits = 8; // of a loaded frame (loadedSampleBits)
    bool signedSamples = false;
    bool monochrome1 = false;
    bool hasOwnWindow = false; // Window Center/Width of its own (top level or first frame)
    double slope = 1;
    double intercept = 0;
    // PALETTE COLOR or VOI LUT entries by stored value (samples of 8 or 16
    // bits); empty otherwise.
    LookupTable colourTable;
    bool colourTableIsVoi = false;
};

PixelForm readPixelForm(const DicomObject &object, DcmItem &dataset);

// A frame's lookup table with the stored value each entry stands for.
struct FrameTable
{
    LookupTable colours;
    StoredValueMapping entries;
};

// The table for one frame: palette colours, or the window (the given one when
// valid, else the object's) over the palette, MONOCHROME1 shown inverted.
// For 32-bit samples the entries span the window, where the colours change.
FrameTable buildFrameTable(const PixelForm &form, const DicomObject &object, const WindowLevel &window,
                           const Palette &palette);

// Maps one frame (in the loader's final form) through the table into a
// columns × rows premultiplied ARGB image: 0, or 3 for a form not drawn.
int renderFrameToImage(const QByteArray &pixels, const PixelForm &form, const FrameTable &table, QImage &image);

int makeThumbnailWithKeepingAspectRatio(DicomObject &object, QImage &image, const WindowLevel &window,
                                        const Palette &palette);

int makeThumbnailImage(DicomObject *object, QByteArray &out, int height, int width, int annotationMode,
                       const WindowLevel &window, const Palette &palette, const QString &format, int quality,
                       const std::optional<ImageRegion> &region);

// One frame (from 0) of the object; only that frame is decoded unless the
// object holds it already.
int makeRenderedImage(DicomObject *object, int frameNumber, QByteArray &out, int height, int width,
                      int annotationMode, const WindowLevel &window, const Palette &palette, const QString &format,
                      int quality, const std::optional<ImageRegion> &region);

// Frames the renderer can draw of the object: 0 when it has no pixels or no
// image description, else Number of Frames (absent means one), also when its
// pixels cannot be drawn (the renderer then answers NotDrawable); -1 when the
// file cannot be read. Loads the image description on the way.
int renderableFrameCount(DicomObject &object);

void cropToRegion(QImage &image, const std::optional<ImageRegion> &region);

// "jpeg"/"jpg", "png" or "gif" (giflib); false with nothing written on failure.
bool encodeImage(const QImage &image, const QString &format, int quality, QByteArray &out);
