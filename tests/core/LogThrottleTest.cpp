// Repeated events logged once per interval, and slots counted per address.
#include "core/AddressSlots.h"
#include "core/LogThrottle.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QThread>

#include <functional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using TestSupport::LoopbackConnection;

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

// At the cap, a connection gone both ways gives its slot to the newcomer even
// before its owner has seen the end; one whose client only ended its input
// keeps it until its owner closes it (its answer may still be on the way).
TEST(AddressSlots, AtTheCapAnEndedConnectionCountsNoMore)
{
    struct Case
    {
        const char *what;
        std::function<void(LoopbackConnection &)> happens;
        bool ended;
    };
    LoopbackConnection other; // alive all along
    ASSERT_TRUE(other.isValid());
    const auto reset = [](LoopbackConnection &held) {
        const linger abortive { 1, 0 };
        ASSERT_EQ(::setsockopt(held.client, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
        LoopbackConnection::closeEnd(held.client);
    };
    const std::vector<Case> cases {
        { "idle", [](LoopbackConnection &) {}, false },
        { "a request waiting", [](LoopbackConnection &held) { EXPECT_EQ(::write(held.client, "GET", 3), 3); }, false },
        { "the server's sending side shut down (a lingering close)",
          [](LoopbackConnection &held) { ::shutdown(held.server, SHUT_WR); }, false },
        { "the client shut its sending side down", [](LoopbackConnection &held) { ::shutdown(held.client, SHUT_WR); },
          false },
        { "the client shut its sending side down after a request",
          [](LoopbackConnection &held) {
              EXPECT_EQ(::write(held.client, "GET", 3), 3);
              ::shutdown(held.client, SHUT_WR);
          },
          false },
        // Seen from the server, the same as a half-close until it writes.
        { "the client closed", [](LoopbackConnection &held) { LoopbackConnection::closeEnd(held.client); }, false },
        { "the client reset the connection", reset, true },
        { "the client closed with an answer unread (a reset)",
          [](LoopbackConnection &held) {
              EXPECT_EQ(::write(held.server, "HTTP", 4), 4);
              LoopbackConnection::closeEnd(held.client);
          },
          true },
        { "the client closed after a lingering close",
          [](LoopbackConnection &held) {
              ::shutdown(held.server, SHUT_WR);
              LoopbackConnection::closeEnd(held.client);
          },
          true },
        { "the server wrote to a client that had closed (a reset)",
          [](LoopbackConnection &held) {
              LoopbackConnection::closeEnd(held.client);
              EXPECT_EQ(::send(held.server, "HTTP", 4, MSG_NOSIGNAL), 4);
          },
          true },
        { "the owner closed its descriptor", [](LoopbackConnection &held) { LoopbackConnection::closeEnd(held.server); }, true },
        { "the owner's descriptor number now names another live connection",
          [&other](LoopbackConnection &held) { ASSERT_EQ(::dup2(other.server, held.server), held.server); },
          true },
    };
    const QString address = QStringLiteral("10.0.0.1");
    for (const Case &item : cases) {
        AddressSlots perAddress(1);
        LoopbackConnection held;
        LoopbackConnection newcomer;
        ASSERT_TRUE(held.isValid() && newcomer.isValid());
        std::shared_ptr<void> heldSlot = perAddress.take(address, held.server);
        ASSERT_TRUE(heldSlot) << item.what;
        item.happens(held);
        std::shared_ptr<void> newcomerSlot = perAddress.take(address, newcomer.server);
        EXPECT_EQ(bool(newcomerSlot), item.ended) << item.what;
        // The owner gives the slot back in the end: counted once.
        heldSlot.reset();
        EXPECT_EQ(perAddress.heldBy(address), newcomerSlot ? 1 : 0) << item.what;
        newcomerSlot.reset();
        EXPECT_EQ(perAddress.heldBy(address), 0) << item.what;
    }
}
