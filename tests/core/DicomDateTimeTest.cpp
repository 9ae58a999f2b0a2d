// The form of a DICOM date-time (DT): components from the year on, a
// fraction after the seconds, an offset from UTC; nothing else.

#include "core/DicomDateTime.h"

#include <gtest/gtest.h>

TEST(DicomDateTime, DateTimesAreTakenWholeOrNotAtAll)
{
    const struct
    {
        const char *value;
        bool valid;
        const char *digits;
    } cases[] = {
        { "2026", true, "2026" },
        { "202612", true, "202612" },
        { "20261215", true, "20261215" },
        { "20261215093015.123456+0100", true, "20261215093015" },
        { "20261215-0500", true, "20261215" },
        { "20261215093015 ", true, "20261215093015" },
        { "20260101996000", false, "" }, // hour 99
        { "20260101XYZ", false, "" },
        { "20260101-20260102", false, "" }, // a range
        { "2026121", false, "" }, // half a component
        { "20261232", false, "" },
        { "202612150930.5", false, "" }, // a fraction before the seconds
        { "20261215+1500", false, "" }, // no such offset
        { "", false, "" },
    };
    for (const auto &row : cases) {
        QString digits;
        EXPECT_EQ(DicomDateTime::isDateTime(QLatin1String(row.value), &digits), row.valid) << row.value;
        EXPECT_EQ(digits, QLatin1String(row.digits)) << row.value;
    }
}
