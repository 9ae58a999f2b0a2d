// Repeated events logged once per interval, and slots counted per address.
#include "core/AddressSlots.h"
#include "core/LogThrottle.h"

#include <gtest/gtest.h>

#include <QThread>

TEST(LogThrottle, FirstEventAtOnceThenOneLinePerIntervalWithTheCount)
{
    LogThrottle throttle(200);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 1);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 0);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 0);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.2")), 1); // each address on its own
    QThread::msleep(250);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 3); // the two held back and this one
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 0);
}

TEST(LogThrottle, BurstOfLinesAtTheStartOfEachInterval)
{
    LogThrottle throttle(200, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 1) << i;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 0) << i;
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.2")), 1);
    QThread::msleep(250);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 11); // the ten counted and this one
    // A new interval: its burst again, nothing held back before it.
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 1);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 1);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.1")), 0);
    QThread::msleep(250);
    EXPECT_EQ(throttle.note(QStringLiteral("10.0.0.2")), 1);
}

TEST(AddressSlots, EachAddressUpToItsCapAndSlotsComeBack)
{
    AddressSlots perAddress(2);
    auto first = perAddress.take(QStringLiteral("10.0.0.1"));
    auto second = perAddress.take(QStringLiteral("10.0.0.1"));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(perAddress.take(QStringLiteral("10.0.0.1")));
    EXPECT_TRUE(perAddress.take(QStringLiteral("10.0.0.2"))); // given back at once: a temporary
    EXPECT_EQ(perAddress.heldBy(QStringLiteral("10.0.0.2")), 0);
    auto copy = first;
    first.reset();
    EXPECT_FALSE(perAddress.take(QStringLiteral("10.0.0.1"))); // a copy still holds it
    copy.reset();
    EXPECT_TRUE(perAddress.take(QStringLiteral("10.0.0.1")));
    EXPECT_EQ(perAddress.heldBy(QStringLiteral("10.0.0.1")), 1);
}
