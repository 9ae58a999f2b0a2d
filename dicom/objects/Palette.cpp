/*
 * Turns a palette curve and a display window into a table of ready-made pixels, one for each table
 * entry. The curve's points are first moved to modality values; then each entry's stored value is
 * rescaled, placed between two points, interpolated and packed as a pixel. The factory methods
 * supply curves whose positions run from 0 to 100 percent of the window, white throughout with
 * only the opacity rising.
 */
#include "dicom/objects/Palette.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

WindowLevel::WindowLevel(double centerValue, double widthValue)
{
    center.setValue(centerValue);
    width.setValue(widthValue);
}

bool WindowLevel::isValid() const
{
    return width.isFinite() && width.value > 0;
}

int StoredValueMapping::entryOf(double stored) const
{
    // Adding 0.5 before floor rounds to the nearest entry. With the default mapping, stored value
    // 0 gives entry 32768.
    const double entry = std::floor((stored - firstStored) / storedStep + 0.5);
    // Clamped while still a double, because converting a value outside the range of int is
    // undefined. By default, 40000 gives 72768 and so becomes 65535.
    return int(std::clamp(entry, 0.0, double(LookupTableSize - 1)));
}

ControlPoint::ControlPoint()
{
    alpha = FixedPoint(1, 3);
}

namespace {

ControlPoint whitePoint(double position, double alpha)
{
    ControlPoint point;
    point.position.setValue(position);
    point.alpha.setValue(alpha);
    point.red = point.green = point.blue = FixedPoint(255, 3);
    return point;
}

struct Colour
{
    double alpha, red, green, blue;
};

Colour colourOf(const ControlPoint &point)
{
    return { point.alpha.toDouble(), point.red.toDouble(), point.green.toDouble(), point.blue.toDouble() };
}

// Straight line between the two colours: fraction 0 gives a, fraction 1 gives b. The parts are not
// yet multiplied by alpha; premultiplied() does that afterwards.
Colour interpolate(const Colour &a, const Colour &b, double fraction)
{
    return { a.alpha + fraction * (b.alpha - a.alpha), a.red + fraction * (b.red - a.red),
             a.green + fraction * (b.green - a.green), a.blue + fraction * (b.blue - a.blue) };
}

int clampedByte(double value)
{
    return std::clamp(int(value), 0, 255); // cut toward zero
}

// White at alpha 0.5: alpha is cut from 127.5 to 127 and each colour part becomes 255 * 127 / 255
// = 127, giving 0x7F7F7F7F. Inverted, each part is 255 - 127 = 128 and the pixel is opaque,
// 0xFF808080.
std::uint32_t premultiplied(const Colour &colour, bool invert)
{
    const int alpha = clampedByte(colour.alpha * 255);
    int red = clampedByte(colour.red) * alpha / 255;
    int green = clampedByte(colour.green) * alpha / 255;
    int blue = clampedByte(colour.blue) * alpha / 255;
    if (!invert)
        return std::uint32_t(alpha) << 24 | std::uint32_t(red) << 16 | std::uint32_t(green) << 8 | std::uint32_t(blue);
    // What shows over black, as its negative.
    red = 255 - red;
    green = 255 - green;
    blue = 255 - blue;
    return 0xFF000000u | std::uint32_t(red) << 16 | std::uint32_t(green) << 8 | std::uint32_t(blue);
}

} // namespace

Palette Palette::makeGreyLevel()
{
    Palette palette;
    palette.name = QCoreApplication::translate("Palette", "[WL]Grey level");
    palette.relativeToWindow = true;
    palette.points << whitePoint(0, 0) << whitePoint(100, 1);
    return palette;
}

Palette Palette::makeGreySigmoid()
{
    Palette palette;
    palette.name = QCoreApplication::translate("Palette", "[WL]Grey sigmoid");
    palette.relativeToWindow = true;
    // A logistic curve in 101 points, its exponent running from -6 to 6: about 0.002 at position
    // 0, 0.5 at 50 and 0.998 at 100, so the ends come close to 0 and 1 without reaching them.
    for (int i = 0; i <= 100; ++i)
        palette.points << whitePoint(i, 1.0 / (1.0 + std::exp(-(12.0 * i / 100.0 - 6.0))));
    return palette;
}

LookupTable Palette::buildLookupTable(const WindowLevel &window, const Palette &palette,
                                      const StoredValueMapping &mapping)
{
    LookupTable table(LookupTableSize, 0);
    if (palette.points.isEmpty())
        return table;

    // With an unusable window, the positions of a relative palette are taken as modality values as
    // they stand.
    const bool relative = palette.relativeToWindow && window.isValid();
    const double center = window.center.toDouble();
    const double width = window.width.toDouble();
    std::vector<double> positions;
    std::vector<Colour> colours;
    for (const ControlPoint &point : palette.points) {
        const double p = point.position.toDouble();
        // Percent of the window to modality value: for center 40 and width 400, position 0 gives
        // -160, 50 gives 40 and 100 gives 240.
        positions.push_back(relative ? width * (p * 0.01 - 0.5) + center : p);
        colours.push_back(colourOf(point));
    }

    // Outside the points the colour is constant: computed once.
    const std::uint32_t below = premultiplied(colours.front(), mapping.invert);
    const std::uint32_t above = premultiplied(colours.back(), mapping.invert);
    for (int i = 0; i < LookupTableSize; ++i) {
        const double value = mapping.storedValue(i) * mapping.slope + mapping.intercept;
        if (value < positions.front()) {
            table[size_t(i)] = below;
        } else if (value >= positions.back()) {
            // The last position itself belongs here, so the search below finds a point above an
            // ordinary value. A palette of one point gets its colour from these two branches
            // alone.
            table[size_t(i)] = above;
        } else {
            // The first point whose value lies above: its predecessor starts the stretch.
            const size_t b = size_t(std::upper_bound(positions.begin(), positions.end(), value) - positions.begin());
            // The value is not below the first position, so b is at least 1. Where points share a
            // position, the search passes them all, so the two positions differ and the division
            // below has no zero divisor.
            const size_t a = b - 1;
            const Colour colour
                = interpolate(colours[a], colours[b], (value - positions[a]) / (positions[b] - positions[a]));
            table[size_t(i)] = premultiplied(colour, mapping.invert);
        }
    }
    return table;
}
