// The sign-in throttle on an injected clock: five failures within a minute
// lock an address, each later failure doubles the lock up to 15 minutes, a
// success forgets the address, and other addresses are not touched.
#include "rest/LoginThrottle.h"

#include <gtest/gtest.h>

namespace {

const QString kGuesser = QStringLiteral("192.0.2.7");

class LoginThrottleTest : public ::testing::Test
{
protected:
    void fail(int times, const QString &address = kGuesser)
    {
        for (int i = 0; i < times; ++i)
            throttle.recordFailure(address);
    }

    qint64 nowMs = 5000;
    LoginThrottle throttle { [this] { return nowMs; } };
};

TEST_F(LoginThrottleTest, FifthFailureWithinAMinuteLocksOnlyThatAddress)
{
    fail(4);
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 0);
    fail(1);
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 60);
    EXPECT_EQ(throttle.secondsLocked(QStringLiteral("192.0.2.8")), 0);
    nowMs += 59500;
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 1); // rounded up, never 0 while locked
    nowMs += 500;
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 0);
}

TEST_F(LoginThrottleTest, FailuresSpreadOverMoreThanAMinuteDoNotLock)
{
    for (int i = 0; i < 20; ++i) {
        fail(1);
        nowMs += 15001; // four failures at most within any minute
    }
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 0);
}

TEST_F(LoginThrottleTest, EachFailureAfterALockDoublesItUpToFifteenMinutes)
{
    fail(5);
    for (int expected : { 120, 240, 480, 900, 900 }) {
        nowMs += 1000 * throttle.secondsLocked(kGuesser);
        // Attempts refused while locked neither count nor lengthen the lock.
        fail(1);
        EXPECT_EQ(throttle.secondsLocked(kGuesser), expected);
        fail(3);
        EXPECT_EQ(throttle.secondsLocked(kGuesser), expected);
    }
}

TEST_F(LoginThrottleTest, SuccessOrLongQuietForgetsTheAddress)
{
    fail(5);
    nowMs += 60000;
    throttle.recordSuccess(kGuesser);
    fail(4);
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 0);

    fail(1); // locked for a minute
    nowMs += 60000 + LoginThrottle::kLongestLockMs;
    fail(1); // a fresh start: no lock after one failure
    EXPECT_EQ(throttle.secondsLocked(kGuesser), 0);
}

} // namespace
