// Named locks that keep concurrent inserts of one key apart: a name is held
// per database, so two archives on one database server never wait for each
// other's keys.
#include "database/DatabaseConnectionPool.h"
#include "database/NamedLock.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

using namespace DatabaseTest;

namespace {

class NamedLockTest : public ::testing::TestWithParam<QString>
{
};

TEST_P(NamedLockTest, ANameHeldInOneDatabaseIsFreeInAnother)
{
    ScratchDatabase first(GetParam(), false);
    ScratchDatabase second(GetParam(), false);
    ASSERT_TRUE(first.isReady()) << first.error().toStdString();
    ASSERT_TRUE(second.isReady()) << second.error().toStdString();
    DatabaseConnectionPool firstPool(first.settings(2), QStringLiteral("lock-a-"));
    DatabaseConnectionPool secondPool(second.settings(2), QStringLiteral("lock-b-"));

    SqlConnection holder(&firstPool);
    SqlConnection other(&secondPool);
    ASSERT_TRUE(holder.isValid());
    ASSERT_TRUE(other.isValid());
    NamedLock held(holder);
    NamedLock wanted(other);
    SqlTransaction holding(holder);
    SqlTransaction wanting(other);
    ASSERT_TRUE(held.lock(QStringLiteral("1.2.3.4"), QStringLiteral("first database")));
    // A lock spanning the whole server would keep this waiting and then fail.
    EXPECT_TRUE(wanted.lock(QStringLiteral("1.2.3.4"), QStringLiteral("second database")));
}

INSTANTIATE_TEST_SUITE_P(BothServers, NamedLockTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
