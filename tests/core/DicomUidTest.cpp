// The form of a DICOM UID: components of digits, no leading zero, at most
// 64 characters.

#include "core/DicomUid.h"

#include <gtest/gtest.h>

// The limit rows sit on both sides of 64: "2.25." is 5 characters, so 59 nines make 64 and 60 make
// 65.
TEST(DicomUid, FormOfAUid)
{
    const struct
    {
        // A QString can carry a NUL: \000 ends after three octal digits, so the five characters
        // are 1, dot, 2, NUL and 3.
        QString uid;
        bool valid;
    } cases[] = {
        { QStringLiteral("1.2.840.10008.1.1"), true },
        { QStringLiteral("0"), true },
        { QStringLiteral("0.0.10.0"), true },
        { QStringLiteral("2.25.") + QString(59, QLatin1Char('9')), true }, // 64 characters
        { QStringLiteral("2.25.") + QString(60, QLatin1Char('9')), false }, // 65 characters
        { QString(), false },
        { QStringLiteral("1.2.03"), false },
        { QStringLiteral("01.2"), false },
        { QStringLiteral("1..2"), false },
        { QStringLiteral(".1.2"), false },
        { QStringLiteral("1.2."), false },
        { QStringLiteral("1.2a"), false },
        { QStringLiteral("1.2 "), false },
        { QStringLiteral("1.2\n"), false },
        { QString::fromLatin1("1.2\0003", 5), false },
        { QStringLiteral("1.2.*"), false },
        { QStringLiteral("1.2.\u0663"), false }, // a digit of another script
    };
    // A failing row does not stop the rest. The printed text ends at a NUL, so that row shows as
    // 1.2.
    for (const auto &testCase : cases)
        EXPECT_EQ(DicomUid::isValid(testCase.uid), testCase.valid) << qPrintable(testCase.uid);
}
