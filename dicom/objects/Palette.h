#pragma once

#include "dicom/objects/FixedPoint.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

// A display window in modality values (3 decimals).
struct WindowLevel
{
    WindowLevel() = default;
    WindowLevel(double center, double width);

    // The width is an ordinary number above 0.
    bool isValid() const;

    FixedPoint center;
    FixedPoint width;
};

// One point of a palette curve (3 decimals each).
struct ControlPoint
{
    ControlPoint();

    FixedPoint position;
    FixedPoint alpha; // 0 to 1
    FixedPoint red, green, blue; // 0 to 255
    FixedPoint unused1, unused2, unused3;
};

// 65536 premultiplied ARGB pixels (0xAARRGGBB, as QImage's
// Format_ARGB32_Premultiplied stores them); entry i stands for one stored value.
using LookupTable = std::vector<std::uint32_t>;
constexpr int LookupTableSize = 65536;

// How the entries of a table map to the values the palette is drawn over:
// entry i stands for stored value firstStored + i × storedStep (−32768 + i
// for signed 16-bit samples, i for unsigned ones; wider samples spread the
// entries over a range of their values), which the modality rescale turns
// into value × slope + intercept. invert shows the result as its negative
// (MONOCHROME1), opaque.
struct StoredValueMapping
{
    double slope = 1;
    double intercept = 0;
    double firstStored = -32768;
    double storedStep = 1;
    bool invert = false;

    double storedValue(int entry) const { return firstStored + entry * storedStep; }
    // The entry nearest to a stored value; values outside the table's range
    // take its first or last entry.
    int entryOf(double stored) const;
};

class Palette
{
public:
    static Palette makeGreyLevel();
    static Palette makeGreySigmoid();

    // The table for the window; without points every entry is 0.
    static LookupTable buildLookupTable(const WindowLevel &window, const Palette &palette,
                                        const StoredValueMapping &mapping = StoredValueMapping());

    QString name;
    bool relativeToWindow = false;
    QList<ControlPoint> points; // in increasing position
};
