#pragma once

#include <cstdint>

// A decimal fixed-point number: value = number × 10^decimals. Windows and
// palette points use 3 decimals. Four values of `value` are reserved for
// +infinity, NaN, −infinity and the indeterminate result of ∞ − ∞ (which
// reads back as NaN).
class FixedPoint
{
public:
    static constexpr std::int64_t PlusInfinity = INT64_MAX;
    static constexpr std::int64_t NotANumber = INT64_MIN;
    static constexpr std::int64_t MinusInfinity = INT64_MIN + 1;
    static constexpr std::int64_t Indeterminate = INT64_MIN + 2;

    FixedPoint() : FixedPoint(0, 3) { }
    FixedPoint(std::int64_t number, int decimals);

    void setValue(double x);
    double toDouble() const;
    // An ordinary number, none of the reserved values.
    bool isFinite() const;

    int decimals = 3;
    std::int64_t value = 0;
    std::int64_t scale = 1000;
};

FixedPoint operator-(const FixedPoint &a, const FixedPoint &b);
