#pragma once

#include "database/DicomObject.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdint>
#include <functional>
#include <memory>

// Image loading for rendering: the image description of a stored object and
// its frames in the form the renderer maps through a lookup table. Grey
// frames keep their stored values (1 sample of 8, 16 or 32 bits, masked to
// Bits Stored and sign-extended when Pixel Representation is 1; the
// description's bitsStored and pixelRepresentation say which; 1-bit frames
// become one byte per pixel, 0 or 1); colour frames become 8-bit RGB,
// pixel-interleaved, whatever their colour model, planar configuration or
// sample size (wider samples keep their 8 highest stored bits, as DCMTK
// shows them); PALETTE COLOR frames keep their indices. Messages go to
// "ServerCore Module".

// Why an object could not be loaded; callers answer "no image", "cannot be
// drawn" and "decoding failed" differently.
enum class ImageLoadError {
    None,
    NoImage, // nothing to draw: no pixel data at all
    NotDrawable, // pixels in a form or transfer syntax the renderer does not draw
    Failed, // unreadable file, missing description
    Undecodable, // pixel data that do not decode to the frames the data set describes (damaged, cut short)
    NotEnoughMemory,
};

// Bits of one sample of a loaded frame: 8 for colour and for 1 to 8 bits
// allocated, else Bits Allocated (16 or 32).
int loadedSampleBits(int samplesPerPixel, int bitsAllocated);

bool readDcmFileFormat(const QString &path, DcmFileFormat &fileFormat);

// Float or Double Float Pixel Data: pixels, though none the renderer draws.
bool hasFloatPixelData(DcmItem &dataset);

bool loadObjectImageInfo(DicomObject &object, DcmItem &dataset);

// Opens the object's file, describes it and loads all its frames or the first.
bool loadObject(DicomObject &object, bool allFrames, ImageLoadError *error = nullptr);
// Loads only the given frame (from 0) into the object's frames and pixelData,
// after checking that memory suffices for it.
bool loadObjectFrame(DicomObject &object, DcmFileFormat &fileFormat, int frameNumber, ImageLoadError *error = nullptr);

bool loadObjectPixdata(QByteArray &pixelData, DcmDataset &dataset, DcmImageInfo &imageInfo,
                       QList<std::shared_ptr<FramePixels>> &frames, bool allFrames, ImageLoadError *error = nullptr);

// Window Center and Width (first values, decimals kept); false when either is
// missing or the width is not above 0.
bool readWindowFromDataset(DcmItem &item, float &center, float &width);

bool supportedRenderTransferSyntaxes(const QString &uid);

// A window for an object without one: the first frame's window in this
// rescale, else the window that shows the pixel range (smallestPixelValue..
// largestPixelValue, stored values), else the range of Bits Stored, from
// black to white (centre (low + high + 1) / 2, width high - low + 1 after the
// rescale, as DCMTK's min-max window).
void computeDefaultWindow(const DicomObject &object, float &center, float &width);

// The first frame's description from the functional-group macros (first
// Per-frame item, else the Shared item).
void loadFirstFrameInfo(DicomObject &object, DcmItem &dataset);

// Free memory covers frameCount frames of the image plus 1 GiB.
bool isEnoughMemoryToRender(const DcmImageInfo &imageInfo, int columns, int rows, int bitsAllocated,
                            qint64 frameCount = 1);

// Bytes of memory free for new allocations: MemAvailable + SwapFree, bounded by
// the cgroup's limit when one is set. Tests replace it; null restores it.
using FreeMemoryProvider = std::function<qint64()>;
void setFreeMemoryProvider(FreeMemoryProvider provider);
qint64 freeMemoryBytes();
