/*
 * Encodes a picture as a GIF in memory. writeGif brings the picture to 32-bit RGB, indexPixels
 * turns it into one palette index per pixel plus the palette, and giflib then takes screen
 * description, image description and rows in that order, sending its bytes through
 * appendToByteArray. The caller's array is set only after the GIF was closed without error, so a
 * failure leaves it unchanged.
 */
#include "dicom/objects/GifWriter.h"

#include <gif_lib.h>

#include <memory>
#include <vector>

namespace {

// Write callback of giflib: UserData is the array given to EGifOpen. A returned count other than
// length would count as a write error.
int appendToByteArray(GifFileType *gif, const GifByteType *data, int length)
{
    static_cast<QByteArray *>(gif->UserData)->append(reinterpret_cast<const char *>(data), length);
    return length;
}

// Reads scan lines as QRgb, so the picture must already have 32 bits per pixel.
bool isGrey(const QImage &image)
{
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (qRed(line[x]) != qGreen(line[x]) || qGreen(line[x]) != qBlue(line[x]))
                return false;
        }
    }
    return true;
}

struct MapDeleter
{
    void operator()(ColorMapObject *map) const { GifFreeMapObject(map); }
};
using ColourMap = std::unique_ptr<ColorMapObject, MapDeleter>;

// Indices of every pixel and their colour map.
bool indexPixels(const QImage &rgb, std::vector<GifByteType> &indices, ColourMap &map)
{
    const int width = rgb.width();
    const int height = rgb.height();
    const size_t count = size_t(width) * size_t(height);
    indices.resize(count);
    if (isGrey(rgb)) {
        map.reset(GifMakeMapObject(256, nullptr));
        if (!map)
            return false;
        // Entry i is grey i, so a pixel's red value is its index and no grey is lost: 90 becomes
        // index 90.
        for (int i = 0; i < 256; ++i)
            map->Colors[i] = { GifByteType(i), GifByteType(i), GifByteType(i) };
        for (int y = 0; y < height; ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            for (int x = 0; x < width; ++x)
                indices[size_t(y) * size_t(width) + size_t(x)] = GifByteType(qRed(line[x]));
        }
        return true;
    }
    // GifQuantizeBuffer takes each channel as a plane of its own.
    std::vector<GifByteType> red(count), green(count), blue(count);
    for (int y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            red[i] = GifByteType(qRed(line[x]));
            green[i] = GifByteType(qGreen(line[x]));
            blue[i] = GifByteType(qBlue(line[x]));
        }
    }
    map.reset(GifMakeMapObject(256, nullptr));
    int size = 256;
    return map
        && GifQuantizeBuffer(unsigned(width), unsigned(height), &size, red.data(), green.data(), blue.data(),
                             indices.data(), map->Colors)
        == GIF_OK;
}

} // namespace

bool writeGif(const QImage &image, QByteArray &out)
{
    if (image.isNull())
        return false;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    std::vector<GifByteType> indices;
    ColourMap map;
    if (!indexPixels(rgb, indices, map))
        return false;

    QByteArray bytes;
    int error = 0;
    GifFileType *gif = EGifOpen(&bytes, appendToByteArray, &error);
    if (!gif)
        return false;
    bool written = EGifPutScreenDesc(gif, rgb.width(), rgb.height(), 8, 0, map.get()) == GIF_OK
        && EGifPutImageDesc(gif, 0, 0, rgb.width(), rgb.height(), false, nullptr) == GIF_OK;
    for (int y = 0; written && y < rgb.height(); ++y)
        written = EGifPutLine(gif, indices.data() + size_t(y) * size_t(rgb.width()), rgb.width()) == GIF_OK;
    // The close stands before written in the expression so that it runs, and frees gif, even after
    // a failed row.
    written = EGifCloseFile(gif, &error) == GIF_OK && written;
    if (!written)
        return false;
    out = bytes;
    return true;
}
