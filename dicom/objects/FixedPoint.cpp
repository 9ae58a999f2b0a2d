#include "dicom/objects/FixedPoint.h"

#include <cmath>
#include <limits>

namespace {

constexpr std::int64_t Limit = 1000000000000000000LL; // 10^18

// 10^18 still fits in a signed 64-bit integer, 10^19 does not. 0 is refused too; operator- uses it
// to mark a result whose operands had no common scale.
bool decimalsInRange(int decimals)
{
    return decimals >= 1 && decimals <= 18;
}

bool isReserved(std::int64_t v)
{
    return v == FixedPoint::PlusInfinity || v == FixedPoint::NotANumber || v == FixedPoint::MinusInfinity
        || v == FixedPoint::Indeterminate;
}

} // namespace

FixedPoint::FixedPoint(std::int64_t number, int decimals) : decimals(decimals)
{
    if (!decimalsInRange(decimals)) {
        value = NotANumber;
        scale = 1;
        return;
    }
    // With 3 decimals the scale is 1000: 10^15 and above become +infinity, -10^15 and below become
    // -infinity, and 999999999999999 is the largest number kept.
    scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // Checked before multiplying so that the product never overflows.
    if (number >= Limit / scale)
        value = PlusInfinity;
    else if (number < -((Limit - 1) / scale))
        value = MinusInfinity;
    else
        value = number * scale;
}

void FixedPoint::setValue(double x)
{
    if (!decimalsInRange(decimals) || std::isnan(x)) {
        value = NotANumber;
        return;
    }
    if (std::isinf(x)) {
        value = x > 0 ? PlusInfinity : MinusInfinity;
        return;
    }
    // With a scale of 1000, 2.0625 gives 2062.5 and is stored as 2062, and -2.0625 as -2062.
    const double v = double(scale) * x;
    if (v > double(Limit))
        value = PlusInfinity;
    else if (v < -double(Limit))
        value = MinusInfinity;
    else
        value = std::int64_t(v); // cut toward zero
}

double FixedPoint::toDouble() const
{
    switch (value) {
    case PlusInfinity: return std::numeric_limits<double>::infinity();
    case MinusInfinity: return -std::numeric_limits<double>::infinity();
    case NotANumber:
    case Indeterminate: return std::numeric_limits<double>::quiet_NaN();
    default: return double(value) / double(scale);
    }
}

bool FixedPoint::isFinite() const
{
    return !isReserved(value);
}

FixedPoint operator-(const FixedPoint &a, const FixedPoint &b)
{
    FixedPoint result(0, a.decimals);
    if (a.decimals != b.decimals) {
        result.decimals = 0;
        result.scale = 1;
        result.value = FixedPoint::NotANumber;
        return result;
    }
    // The order of the branches settles the mixed cases: infinities are handled before NaN, so
    // +infinity minus NaN is +infinity and NaN minus +infinity is -infinity.
    if (a.value == FixedPoint::PlusInfinity) {
        result.value = b.value == FixedPoint::PlusInfinity ? FixedPoint::Indeterminate : FixedPoint::PlusInfinity;
    } else if (a.isFinite() && b.isFinite()) {
        // Both lie within ±10^18, so the difference fits in 64 bits.
        const std::int64_t d = a.value - b.value;
        // For stored values, 6×10^17 minus -6×10^17 is 1.2×10^18, which is past the limit and
        // becomes +infinity.
        if (d > Limit - 1)
            result.value = FixedPoint::PlusInfinity;
        else if (d < -(Limit - 1))
            result.value = FixedPoint::MinusInfinity;
        else
            result.value = d;
    } else if (b.value == FixedPoint::PlusInfinity) {
        result.value = FixedPoint::MinusInfinity;
    } else if (a.value == FixedPoint::MinusInfinity) {
        result.value = b.value == FixedPoint::MinusInfinity ? FixedPoint::Indeterminate : FixedPoint::MinusInfinity;
    } else if (b.value == FixedPoint::MinusInfinity) {
        result.value = FixedPoint::PlusInfinity;
    } else if (a.value == FixedPoint::NotANumber || b.value == FixedPoint::NotANumber) {
        result.value = FixedPoint::NotANumber;
    } else {
        result.value = FixedPoint::Indeterminate;
    }
    return result;
}
