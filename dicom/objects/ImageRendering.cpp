/*
 * Turns one stored frame of a DICOM object into an encoded picture. The entry points read the
 * object's file, load its description and frame through the image loader, and draw the frame over
 * opaque black; the picture is then annotated, cropped, scaled onto a canvas and encoded. Pixels
 * are coloured through a table built beforehand: the pixel form says how samples are stored and
 * may carry a table from the data set, and the frame table combines it with the window and
 * palette. The description must be loaded before the pixel form is read, since the form copies
 * size, sample format and rescale from the object.
 */
#include "dicom/objects/ImageRendering.h"

#include "core/Logger.h"
#include "dicom/objects/Annotations.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/GifWriter.h"
#include "dicom/objects/ImageLoading.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cmath>

// Edges are percentages of the picture's width and height, as cropToRegion divides them by 100.
// The strict comparisons reject a region whose opposite edges coincide, so left 50 with right 50
// is refused.
bool ImageRegion::isValid() const
{
    return left >= 0 && left < right && right <= 100 && top >= 0 && top < bottom && bottom <= 100;
}

namespace {

// DICOM pads code strings with spaces, so the value is trimmed before callers compare it. A
// missing attribute matches none of the names they test for.
QString photometricOf(DcmItem &dataset)
{
    OFString value;
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, value);
    return QString::fromLatin1(value.c_str()).trimmed().toUpper();
}

// Samples of 8 and 16 bits: one entry per stored value.
StoredValueMapping entriesOf(const PixelForm &form)
{
    StoredValueMapping mapping;
    mapping.slope = form.slope;
    mapping.intercept = form.intercept;
    // Must agree with the bias in renderFrameToImage, which adds 32768 to signed samples before
    // indexing: entry 0 then stands for -32768, and stored -1 finds its colour at entry 32767.
    mapping.firstStored = form.signedSamples ? -32768 : 0;
    mapping.invert = form.monochrome1;
    return mapping;
}

// Samples of 32 bits: the entries span the window (one more below and above
// it), where the colours change; outside it they stay those of its edges.
// Both presets place their points relative to the window.
void spanWindow(StoredValueMapping &mapping, const WindowLevel &window)
{
    const double center = window.center.toDouble();
    const double half = window.width.toDouble() / 2;
    // The window is in rescaled units, so its edges are taken back to stored values. With centre
    // 40, width 400, slope 1 and intercept -1024 they are 864 and 1264. The division needs a slope
    // other than 0, which readPixelForm provides.
    double low = (center - half - mapping.intercept) / mapping.slope;
    double high = (center + half - mapping.intercept) / mapping.slope;
    // A negative slope turns the edges round; the step below has to be positive.
    if (low > high)
        std::swap(low, high);
    // Entry 0 lies one step below the window, entry 1 on its low edge, the last but one on its
    // high edge and the last one step above. That leaves LookupTableSize - 3 steps between the
    // edges.
    const double step = (high - low) / (LookupTableSize - 3);
    // A window without extent, or a result that is not finite, falls back to steps of one stored
    // value, which keeps the mapping's step above 0.
    mapping.storedStep = std::isfinite(step) && step > 0 ? step : 1;
    mapping.firstStored = low - mapping.storedStep;
}

// Entries of a LUT (descriptor: count, first mapped value, bits) scaled to 0..255.
struct Lut
{
    int count = 0;
    int first = 0;
    int bits = 8;
    std::vector<Uint16> data;

    // Fills the table from a descriptor and data pair of the item. On false the members may be
    // partly filled, so callers drop the whole table. signedFirst says how to read the first
    // mapped value, which has the sign of the pixels.
    bool read(DcmItem &item, const DcmTagKey &descriptorTag, const DcmTagKey &dataTag, bool signedFirst)
    {
        const Uint16 *descriptor = nullptr;
        unsigned long descriptorCount = 0;
        const Uint16 *values = nullptr;
        unsigned long valueCount = 0;
        if (item.findAndGetUint16Array(descriptorTag, descriptor, &descriptorCount).bad() || descriptorCount < 3
            || item.findAndGetUint16Array(dataTag, values, &valueCount).bad() || valueCount == 0)
            return false;
        // The 16-bit count cannot hold 65536, so DICOM writes it as 0.
        count = descriptor[0] == 0 ? 65536 : descriptor[0];
        // The same word means different values by sign: 0xFC00 is -1024 for signed pixels and
        // 64512 for unsigned ones.
        first = signedFirst ? int(Sint16(descriptor[1])) : int(descriptor[1]);
        bits = descriptor[2];
        // Fewer words than entries, but at least half as many, shows the packing: 256 entries in
        // 128 words are packed, 256 words hold one entry each.
        if (bits == 8 && valueCount * 2 >= size_t(count) && valueCount < size_t(count)) {
            // 8-bit entries packed two to a word.
            for (unsigned long i = 0; i < valueCount; ++i) {
                // The low byte comes first: the word 0x0201 gives entry 1, then entry 2.
                data.push_back(values[i] & 0xFF);
                data.push_back(values[i] >> 8);
            }
        } else {
            data.assign(values, values + valueCount);
        }
        // Brings the data to exactly count entries, so that level can index by count alone. Short
        // data repeat their last entry; the spare byte of an odd packed count is cut off.
        data.resize(size_t(count), data.empty() ? 0 : data.back());
        return bits > 0 && bits <= 16;
    }

    // Needs a successful read, as it relies on count entries and on bits from 1 to 16.
    int level(double input) const
    {
        // Inputs below the first mapped value take the first entry, those past the end the last.
        // With first -1024 and 4096 entries, input -2000 gives index 0 and input 5000 gives index
        // 4095.
        const int index = std::clamp(int(std::floor(input)) - first, 0, count - 1);
        const double top = std::pow(2.0, bits) - 1;
        // Scales from the table's own depth: for 12 bits the top is 4095, and entry 2048 becomes
        // level 128. The clamp holds entries that exceed the stated bits at 255.
        return std::clamp(int(std::lround(data[size_t(index)] * 255.0 / top)), 0, 255);
    }
};

std::uint32_t opaque(int red, int green, int blue)
{
    // The parts are not masked, so each must be within 0..255, as Lut::level returns them. Red
    // 255, green 128 and blue 0 give 0xFFFF8000.
    return 0xFF000000u | std::uint32_t(red) << 16 | std::uint32_t(green) << 8 | std::uint32_t(blue);
}

// Returns an empty table unless all three colour tables can be read; buildFrameTable then takes
// the window path instead.
LookupTable paletteColourTable(DcmItem &dataset, const PixelForm &form)
{
    const bool signedSamples = form.signedSamples;
    Lut red, green, blue;
    if (!red.read(dataset, DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData, signedSamples)
        || !green.read(dataset, DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData,
                       signedSamples)
        || !blue.read(dataset, DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData,
                      signedSamples))
        return {};
    const StoredValueMapping entries = entriesOf(form);
    LookupTable table(LookupTableSize);
    for (int i = 0; i < LookupTableSize; ++i) {
        // Palette indices are looked up as stored: neither the rescale nor a window applies to
        // them.
        const double stored = entries.storedValue(i);
        table[size_t(i)] = opaque(red.level(stored), green.level(stored), blue.level(stored));
    }
    return table;
}

// Uses only the first item of the sequence and returns an empty table when it is missing or
// unreadable.
LookupTable voiLutTable(DcmItem &dataset, const PixelForm &form)
{
    DcmItem *item = nullptr;
    if (dataset.findAndGetSequenceItem(DCM_VOILUTSequence, item, 0).bad() || !item)
        return {};
    Lut lut;
    if (!lut.read(*item, DCM_LUTDescriptor, DCM_LUTData, form.signedSamples))
        return {};
    const StoredValueMapping entries = entriesOf(form);
    LookupTable table(LookupTableSize);
    for (int i = 0; i < LookupTableSize; ++i) {
        // The LUT's input is the rescaled value, unlike palette indices. Stored 1000 with slope 1
        // and intercept -1024 is looked up as -24.
        int grey = lut.level(entries.storedValue(i) * form.slope + form.intercept);
        // MONOCHROME1 shows its lowest values as white, so the level is turned round: 0 becomes
        // 255.
        if (form.monochrome1)
            grey = 255 - grey;
        table[size_t(i)] = opaque(grey, grey, grey);
    }
    return table;
}

// Opens and parses the file for the public functions here; caller only names the function in the
// log. An empty path, a file that does not open and an empty file are warnings, while a file that
// cannot be parsed is an error.
bool readPictureFile(const QString &path, DcmFileFormat &fileFormat, const char *caller)
{
    QSharedPointer<QIODevice> file(new QFile(path));
    // An empty file would read as an object without pixels.
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly) || file->size() == 0) {
        LogRecord(LogLevel::Warn, LogCategory::ServerCore) << caller << ": error loading file: " << path;
        return false;
    }
    if (DicomDeviceIO::readFileFormat(file, fileFormat, DicomDeviceIO::DelayedLoadingLength).bad()) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << caller << ": cannot load dicom image by path " << path;
        return false;
    }
    return true;
}

int thumbnailResultOf(ImageLoadError error)
{
    switch (error) {
    case ImageLoadError::NotEnoughMemory: return ThumbnailResult::NotEnoughMemory;
    case ImageLoadError::NoImage: return ThumbnailResult::NoImage;
    case ImageLoadError::NotDrawable: return ThumbnailResult::NotDrawable;
    case ImageLoadError::Undecodable: return ThumbnailResult::Undecodable;
    // Failed ends here, and so does None, should a load fail without setting a reason.
    default: return ThumbnailResult::NotRenderable;
    }
}

int statusOfThumbnailResult(int result)
{
    switch (result) {
    case ThumbnailResult::Done: return RenderStatus::Ok;
    case ThumbnailResult::NotEnoughMemory: return RenderStatus::NotEnoughMemory;
    case ThumbnailResult::NoImage: return RenderStatus::NoImage;
    case ThumbnailResult::NotDrawable: return RenderStatus::NotDrawable;
    case ThumbnailResult::Undecodable: return RenderStatus::Undecodable;
    // FileNotReadable and NotRenderable have no status of their own and both become Failed.
    default: return RenderStatus::Failed;
    }
}

QImage blackImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(Qt::black));
    return image;
}

// Maps the frame and draws it onto a black image of the object's size.
int renderOntoBlack(const DicomObject &object, const QByteArray &pixels, DcmItem &dataset, const WindowLevel &window,
                    const Palette &palette, QImage &image)
{
    // Set before rendering, so on failure the caller's image is a black one of the object's size,
    // not a half-drawn frame.
    image = blackImage(object.columns, object.rows);
    const PixelForm form = readPixelForm(object, dataset);
    const FrameTable table = buildFrameTable(form, object, window, palette);
    QImage frame;
    if (renderFrameToImage(pixels, form, table, frame) != 0)
        return ThumbnailResult::NotRenderable;
    // The usual case, as the form takes its rows and columns from the same object. It saves a
    // second picture and a painter pass.
    if (frame.size() == image.size()) {
        // Premultiplied pixels over opaque black keep their colour and become opaque.
        const int width = frame.width();
        for (int y = 0; y < frame.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(frame.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] |= 0xFF000000u;
        }
        // Only relabels the pixels without converting them, which works because both formats have
        // 32 bits per pixel. It must follow the loop above, since RGB32 expects 0xFF in the top
        // byte.
        frame.reinterpretAsFormat(QImage::Format_RGB32);
        image = frame;
        return ThumbnailResult::Done;
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(0, 0, frame.scaled(image.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return ThumbnailResult::Done;
}

bool isRequestValid(int height, int width, const std::optional<ImageRegion> &region)
{
    // Zero is let through: finishPicture reads it as the picture's own size.
    if (height < 0 || width < 0 || height > MaximumRequestedSide || width > MaximumRequestedSide)
        return false;
    return !region || region->isValid();
}

// Annotation, region, scaling onto a black canvas, encoding.
int finishPicture(QImage &image, DicomObject &object, QByteArray &out, int height, int width, int annotationMode,
                  const QString &format, int quality, const std::optional<ImageRegion> &region)
{
    // Annotation comes before cropping, so it is placed on the whole picture and whatever lies
    // outside the region is cut off with it. Scaling comes last and works on the cropped pixels.
    drawAnnotation(image, &object, annotationMode);
    cropToRegion(image, region);
    // One zero side is enough to replace both: a request for width 512 and height 0 gives the size
    // of the cropped picture, not a height worked out from 512.
    if (width == 0 || height == 0) {
        width = image.width();
        height = image.height();
    }
    const QImage scaled = image.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull())
        return RenderStatus::Failed;
    QImage canvas;
    if (scaled.size() == QSize(width, height) && !scaled.hasAlphaChannel()) {
        canvas = scaled; // fills the canvas and is opaque already
    } else {
        canvas = QImage(width, height, QImage::Format_RGB32);
        if (canvas.isNull())
            return RenderStatus::NotEnoughMemory;
        canvas.fill(QColor(QStringLiteral("black")));
        QPainter painter(&canvas);
        // Centres the picture between black bars. A 512 x 256 picture asked for at 400 x 400 is
        // scaled to 400 x 200 and drawn at x 0, y 100.
        painter.drawImage(width / 2 - scaled.width() / 2, height / 2 - scaled.height() / 2, scaled);
    }
    if (!encodeImage(canvas, format, quality, out)) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << "encodeImage: cannot write the picture as " << format;
        return RenderStatus::Failed;
    }
    return RenderStatus::Ok;
}

bool isGreyPicture(const QImage &image)
{
    // The pixel loop below reads 32-bit pixels, so other formats are left to Qt's own test. The
    // alpha check covers RGB32 as well: its top byte must be 0xFF for the picture to count as
    // grey.
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32
        && image.format() != QImage::Format_ARGB32_Premultiplied)
        return image.isGrayscale();
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            // A grey copy keeps no alpha: translucent pictures stay in colour.
            if (qRed(line[x]) != qGreen(line[x]) || qGreen(line[x]) != qBlue(line[x]) || qAlpha(line[x]) != 255)
                return false;
        }
    }
    return true;
}

} // namespace

QString notDrawableText()
{
    return QStringLiteral("The object's pixels are in a form or transfer syntax that cannot be drawn as a picture.");
}

QString undecodableText()
{
    return QStringLiteral("The object's pixel data do not decode to the image it describes (a damaged or cut-short "
                          "stream).");
}

// Collects what drawing needs to know about the samples. The object's description must already be
// loaded. The dataset adds the photometric interpretation, the window and any lookup tables.
PixelForm readPixelForm(const DicomObject &object, DcmItem &dataset)
{
    PixelForm form;
    form.rows = object.rows;
    form.columns = object.columns;
    form.samples = object.imageInfo.samplesPerPixel;
    form.sampleBits = loadedSampleBits(form.samples, object.bitsAllocated);
    form.signedSamples = object.imageInfo.pixelRepresentation == 1;
    const QString photometric = photometricOf(dataset);
    form.monochrome1 = photometric == QLatin1String("MONOCHROME1");
    float center = 0;
    float width = 0;
    // Only the presence of a window matters here; the values read are dropped. A window in the
    // dataset or in the first frame's description keeps the VOI LUT from being used.
    form.hasOwnWindow = readWindowFromDataset(dataset, center, width) || object.frameInfo.windowWidth > 0;
    // A slope of practically 0 would map all pixels to one value and make spanWindow divide by 0,
    // so 1 stands in for it.
    form.slope = std::fabs(object.imageInfo.rescaleSlope) > 0.00001f ? object.imageInfo.rescaleSlope : 1;
    form.intercept = object.imageInfo.rescaleIntercept;
    // The tables below have one entry per stored value of up to 16 bits, so colour and 32-bit
    // frames go without. The fields above must be set by now, because the table builders read
    // sign, rescale and MONOCHROME1 from the form.
    if (form.samples != 1 || form.sampleBits > 16)
        return form;
    if (photometric == QLatin1String("PALETTE COLOR")) {
        form.colourTable = paletteColourTable(dataset, form);
    } else if (!form.hasOwnWindow) {
        form.colourTable = voiLutTable(dataset, form);
        form.colourTableIsVoi = !form.colourTable.empty();
    }
    return form;
}

// Chooses the colours in this order: a PALETTE COLOR table, whatever window is asked for; the
// caller's window; the object's VOI LUT; the object's window. The palette argument plays no part
// when a table from the data set is used.
FrameTable buildFrameTable(const PixelForm &form, const DicomObject &object, const WindowLevel &window,
                           const Palette &palette)
{
    FrameTable table;
    table.entries = entriesOf(form);
    if (!form.colourTable.empty() && !(form.colourTableIsVoi && window.isValid())) {
        table.colours = form.colourTable;
        return table;
    }
    const WindowLevel chosen = window.isValid()
        ? window
        : WindowLevel(object.imageInfo.windowCenter, object.imageInfo.windowWidth);
    // DICOM's linear window: the ramp runs from c − 0.5 − (w − 1)/2 to
    // c − 0.5 + (w − 1)/2, as the standard and DCMTK's renderers draw it.
    const double width = chosen.width.toDouble();
    // Centre 40 and width 400 become 39.5 and 399, a ramp from -160 to 239. A width of 1 or less
    // is passed on unchanged, as taking 1 off would leave no positive width.
    const WindowLevel used = width > 1 ? WindowLevel(chosen.center.toDouble() - 0.5, width - 1) : chosen;
    // Has to precede buildLookupTable, which computes its colours for the stored values these
    // entries stand for.
    if (form.sampleBits == 32)
        spanWindow(table.entries, used);
    table.colours = Palette::buildLookupTable(used, palette, table.entries);
    return table;
}

// Returns 0 when the frame is drawn and 3 otherwise. The table must have come from buildFrameTable
// for the same form. Each branch first checks that the buffer holds the whole frame; surplus bytes
// at its end are ignored.
int renderFrameToImage(const QByteArray &pixels, const PixelForm &form, const FrameTable &frameTable, QImage &image)
{
    const qint64 count = qint64(form.rows) * form.columns;
    const LookupTable &table = frameTable.colours;
    // Applies to colour frames too, although they do not look anything up, so they also need a
    // table of full size.
    if (count <= 0 || table.size() != size_t(LookupTableSize))
        return 3;
    image = QImage(form.columns, form.rows, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return 3;
    const int bias = form.signedSamples ? 32768 : 0;
    if (form.samples == 1 && form.sampleBits == 32 && pixels.size() >= count * 4) {
        const auto *in = reinterpret_cast<const std::uint32_t *>(pixels.constData());
        for (int y = 0; y < form.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < form.columns; ++x, ++in) {
                // The sign has to be settled before widening to double: the bits 0xFFFFFFFF are -1
                // when signed and 4294967295 when not.
                const double stored = form.signedSamples ? double(std::int32_t(*in)) : double(*in);
                // 32-bit values are too many for an entry each, so the mapping finds the entry
                // instead of the fixed bias used for 8 and 16 bits.
                line[x] = table[size_t(frameTable.entries.entryOf(stored))];
            }
        }
        return 0;
    }
    if (form.samples == 1 && form.sampleBits == 8 && pixels.size() >= count) {
        const auto *in = reinterpret_cast<const std::uint8_t *>(pixels.constData());
        for (int y = 0; y < form.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            // 8-bit samples use the same table as 16-bit ones and touch only a small part of it:
            // entries 0 to 255, or 32640 to 32895 when signed.
            for (int x = 0; x < form.columns; ++x, ++in)
                line[x] = table[size_t((form.signedSamples ? int(std::int8_t(*in)) : int(*in)) + bias)];
        }
        return 0;
    }
    if (form.samples == 1 && form.sampleBits == 16 && pixels.size() >= count * 2) {
        const auto *in = reinterpret_cast<const std::uint16_t *>(pixels.constData());
        for (int y = 0; y < form.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < form.columns; ++x, ++in)
                line[x] = table[size_t((form.signedSamples ? int(std::int16_t(*in)) : int(*in)) + bias)];
        }
        return 0;
    }
    if (form.samples == 3 && pixels.size() >= count * 3) {
        const auto *in = reinterpret_cast<const std::uint8_t *>(pixels.constData());
        for (int y = 0; y < form.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < form.columns; ++x, in += 3)
                line[x] = qRgb(in[0], in[1], in[2]);
        }
        return 0;
    }
    return 3;
}

// Draws a frame at the object's own size; scaling is left to the caller. Pixels already in the
// object are used as they are, otherwise frame 0 is loaded. The file is read in both cases,
// because the photometric interpretation and lookup tables come from its dataset.
int makeThumbnailWithKeepingAspectRatio(DicomObject &object, QImage &image, const WindowLevel &window,
                                        const Palette &palette)
{
    DcmFileFormat fileFormat;
    if (!readPictureFile(object.filePath(), fileFormat, "makeThumbnailWithKeepingAspectRatio"))
        return ThumbnailResult::FileNotReadable;
    DcmDataset &dataset = *fileFormat.getDataset();
    // Reports, documents and other objects without pixels have nothing to draw.
    if (!dataset.tagExists(DCM_PixelData))
        return hasFloatPixelData(dataset) ? ThumbnailResult::NotDrawable : ThumbnailResult::NoImage;
    if (!loadObjectImageInfo(object, dataset))
        return ThumbnailResult::NotRenderable;
    // The black image of the object's size is drawn on once its frame is
    // loaded: a stream that only claims a huge image costs no picture.
    if (object.pixelData.isEmpty()) {
        ImageLoadError error = ImageLoadError::None;
        if (!loadObjectFrame(object, fileFormat, 0, &error))
            return thumbnailResultOf(error);
    }
    return renderOntoBlack(object, object.pixelData, dataset, window, palette, image);
}

// Checks the request before any file is read, then draws and finishes the picture. The result is a
// RenderStatus, translated from the ThumbnailResult of the drawing step.
int makeThumbnailImage(DicomObject *object, QByteArray &out, int height, int width, int annotationMode,
                       const WindowLevel &window, const Palette &palette, const QString &format, int quality,
                       const std::optional<ImageRegion> &region)
{
    if (!object || !isRequestValid(height, width, region))
        return RenderStatus::BadRequest;
    QImage image;
    const int result = makeThumbnailWithKeepingAspectRatio(*object, image, window, palette);
    if (result != ThumbnailResult::Done)
        return statusOfThumbnailResult(result);
    return finishPicture(image, *object, out, height, width, annotationMode, format, quality, region);
}

// Draws the frame with the given number, counted from 0. A frame already held by the object is
// reused; otherwise only that frame is loaded, which changes the object's frames and pixelData.
int makeRenderedImage(DicomObject *object, int frameNumber, QByteArray &out, int height, int width,
                      int annotationMode, const WindowLevel &window, const Palette &palette, const QString &format,
                      int quality, const std::optional<ImageRegion> &region)
{
    if (!object || frameNumber < 0 || !isRequestValid(height, width, region))
        return RenderStatus::BadRequest;
    DcmFileFormat fileFormat;
    if (!readPictureFile(object->filePath(), fileFormat, "makeRenderedImage"))
        return RenderStatus::Failed;
    DcmDataset &dataset = *fileFormat.getDataset();
    if (!loadObjectImageInfo(*object, dataset))
        return RenderStatus::Failed;
    // Can only be checked once the description is loaded. An object that states no frame count has
    // one frame, so number 0 is accepted and 1 is refused.
    if (frameNumber >= std::max(1, object->numberOfFrames))
        return RenderStatus::BadRequest;
    std::shared_ptr<FramePixels> frame;
    for (const auto &loaded : qAsConst(object->frames)) {
        if (loaded->frameNumber == frameNumber)
            frame = loaded;
    }
    if (!frame) {
        ImageLoadError error = ImageLoadError::None;
        if (!loadObjectFrame(*object, fileFormat, frameNumber, &error))
            return statusOfThumbnailResult(thumbnailResultOf(error));
        // A successful loadObjectFrame leaves the requested frame as the only one in the list, so
        // the first is the right one whatever its number.
        frame = object->frames.first();
    }
    QImage image;
    if (renderOntoBlack(*object, frame->pixels, dataset, window, palette, image) != ThumbnailResult::Done)
        return RenderStatus::Failed;
    return finishPicture(image, *object, out, height, width, annotationMode, format, quality, region);
}

// Returns -1 when the file cannot be read, 0 when it has no pixels or no usable description, and
// otherwise at least 1. No frame is decoded, and float pixels count too, so a positive result does
// not promise that a frame can be drawn.
int renderableFrameCount(DicomObject &object)
{
    DcmFileFormat fileFormat;
    if (!readPictureFile(object.filePath(), fileFormat, "renderableFrameCount"))
        return -1;
    DcmDataset &dataset = *fileFormat.getDataset();
    const bool hasPixels = dataset.tagExists(DCM_PixelData) || hasFloatPixelData(dataset);
    if (!hasPixels || !loadObjectImageInfo(object, dataset))
        return 0;
    return std::max(1, object.numberOfFrames);
}

// Expects a region that passed isValid; without one the picture stays whole.
void cropToRegion(QImage &image, const std::optional<ImageRegion> &region)
{
    if (!region)
        return;
    const int w = image.width();
    const int h = image.height();
    // Right and bottom are inclusive; the last column and row are the image's own.
    const int left = int(region->left / 100 * w);
    const int top = int(region->top / 100 * h);
    // For a width of 200, left 25 and right 75 give columns 50 to 150, 101 in all. Right 100 would
    // give column 200, one past the end, and is held at 199; QImage::copy would otherwise add
    // blank pixels there.
    const int right = std::min(int(region->right / 100 * w), w - 1);
    const int bottom = std::min(int(region->bottom / 100 * h), h - 1);
    image = image.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
}

bool encodeImage(const QImage &image, const QString &format, int quality, QByteArray &out)
{
    const QString name = format.toLower();
    // Grey pictures are written with one channel: smaller and faster.
    const QImage picture = isGreyPicture(image) ? image.convertToFormat(QImage::Format_Grayscale8) : image;
    // Qt can read GIF but has no writer for it, so this format takes its own path, where quality
    // is not used.
    if (name == QLatin1String("gif"))
        return writeGif(picture, out);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format.toLatin1());
    writer.setQuality(quality);
    if (!writer.write(picture) || bytes.isEmpty())
        return false;
    // Assigned only after a complete write, so a failure of Qt's writer leaves the caller's bytes
    // as they were.
    out = bytes;
    return true;
}
