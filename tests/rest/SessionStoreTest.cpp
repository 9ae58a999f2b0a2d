// Login sessions: one per address, sliding expiry on an injected clock, ids
// from the cryptographic source.
#include "core/ConfigKeys.h"
#include "core/SecretCompare.h"
#include "rest/SessionStore.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

namespace {

// Checks the login session store, the comparison of secret strings and the making of random UUIDs.
// The fixture gives the store a clock that reads nowMs, so a test moves time by adding to that
// field and needs no sleeping. Sessions are judged from outside, by what a check or a removal
// answers after a login. The secret tests use no fixture and share no state with the sessions.
class SessionStoreTest : public ::testing::Test
{
protected:
    // SetUp runs after the members are constructed, so the store already exists when this timeout,
    // in seconds, is set.
    void SetUp() override { Config::webAdminSessionTimeout.setValue(10); }

    qint64 nowMs = 1000;
    // The clock reads nowMs through this at each call, so a later change of the field is seen.
    // nowMs must stay declared above the store, as members are initialised in the order of their
    // declaration.
    SessionStore store { [this] { return nowMs; } };
};

TEST_F(SessionStoreTest, SessionIsBoundToItsAddressAndId)
{
    store.addSession(QStringLiteral("127.0.0.1"), QStringLiteral("abc"));
    EXPECT_TRUE(store.checkSession(QStringLiteral("127.0.0.1"), QStringLiteral("abc")));
    EXPECT_FALSE(store.checkSession(QStringLiteral("127.0.0.1"), QStringLiteral("ABC")));
    EXPECT_FALSE(store.checkSession(QStringLiteral("127.0.0.1"), QStringLiteral("ab")));
    EXPECT_FALSE(store.checkSession(QStringLiteral("127.0.0.2"), QStringLiteral("abc")));
}

TEST_F(SessionStoreTest, SecondLoginReplacesTheFirst)
{
    store.addSession(QStringLiteral("10.0.0.1"), QStringLiteral("first"));
    store.addSession(QStringLiteral("10.0.0.1"), QStringLiteral("second"));
    EXPECT_FALSE(store.checkSession(QStringLiteral("10.0.0.1"), QStringLiteral("first")));
    EXPECT_TRUE(store.checkSession(QStringLiteral("10.0.0.1"), QStringLiteral("second")));
}

TEST_F(SessionStoreTest, EveryUseExtendsTheSessionUntilItIdlesOut)
{
    store.addSession(QStringLiteral("a"), QStringLiteral("s"));
    // Five steps of 9 s take the clock from 1000 to 46000, well past the first 10 s. The checks
    // pass only if each one moves the expiry on.
    for (int i = 0; i < 5; ++i) {
        nowMs += 9000; // within the 10 s each time
        EXPECT_TRUE(store.checkSession(QStringLiteral("a"), QStringLiteral("s"))) << i;
    }
    // The last good check was at 46000, so the clock now stands at 56000.
    nowMs += 10000; // exactly the lifetime: expired
    EXPECT_FALSE(store.checkSession(QStringLiteral("a"), QStringLiteral("s")));
    // A new login from the address works again.
    store.addSession(QStringLiteral("a"), QStringLiteral("t"));
    EXPECT_TRUE(store.checkSession(QStringLiteral("a"), QStringLiteral("t")));
}

TEST_F(SessionStoreTest, RemovalNeedsTheLiveSessionOfTheAddress)
{
    store.addSession(QStringLiteral("a"), QStringLiteral("s"));
    EXPECT_FALSE(store.removeSession(QStringLiteral("b"), QStringLiteral("s")));
    EXPECT_FALSE(store.removeSession(QStringLiteral("a"), QStringLiteral("x")));
    // Succeeds only if the two refused removals above left the session in place.
    EXPECT_TRUE(store.removeSession(QStringLiteral("a"), QStringLiteral("s")));
    EXPECT_FALSE(store.checkSession(QStringLiteral("a"), QStringLiteral("s")));
    EXPECT_FALSE(store.removeSession(QStringLiteral("a"), QStringLiteral("s")));
}

TEST(SecretCompareTest, ComparesWholeValues)
{
    const struct
    {
        const char *given;
        const char *expected;
        bool equal;
        bool equalIgnoringCase;
    } cases[] = {
        { "secret", "secret", true, true },   { "Secret", "secret", false, true },
        { "secre", "secret", false, false },  { "secret1", "secret", false, false },
        { "", "", true, true },               { "", "x", false, false },
        { "pä&ss=word", "pä&ss=word", true, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 / %2").arg(QString::fromUtf8(c.given), QString::fromUtf8(c.expected)).toStdString());
        EXPECT_EQ(SecretCompare::equals(QString::fromUtf8(c.given), QString::fromUtf8(c.expected)), c.equal);
        // Shares its expected column with equals, so the comparison of tokens must heed case too.
        EXPECT_EQ(SecretCompare::equalTokens(QString::fromUtf8(c.given), QString::fromUtf8(c.expected)), c.equal);
        EXPECT_EQ(SecretCompare::equalsIgnoringCase(QString::fromUtf8(c.given), QString::fromUtf8(c.expected)),
                  c.equalIgnoringCase);
    }
}

TEST(SecretCompareTest, RandomUuidsAreVersionFourAndDistinct)
{
    // The third group must begin with the version digit 4 and the fourth with a variant digit from
    // 8 to b, all in lower case.
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = SecretCompare::randomUuid();
        ASSERT_TRUE(form.match(id).hasMatch()) << qPrintable(id);
        seen.insert(id);
    }
    // A set drops duplicates, so one repeated id would leave 999.
    EXPECT_EQ(seen.size(), 1000);
}

} // namespace
