/*
 * Checks how AETitlesCache answers look-ups from records that the tests insert through AETitleDAO.
 * The cache is a single shared instance that outlives each test, while the database and the pool
 * are made anew by the fixture, so a test has to call reload() after changing records and before
 * looking anything up. reload() reads through whichever pool is installed at that moment, which
 * the failure test uses by swapping the pool. Look-ups return shared pointers that are null when
 * nothing matches.
 */
#include "dicom/net/AETitlesCache.h"
#include "database/AETitleDAO.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>


using DicomNetTest::ServiceTest;

namespace {

class AETitlesCacheTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        // Made first and released last, so that messages logged while the database and pool are
        // set up or taken down are captured too.
        log = std::make_unique<DatabaseTest::LogCapture>(1);
        database = std::make_unique<DatabaseTest::ScratchDatabase>(GetParam());
        ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
        pool = std::make_unique<DatabaseConnectionPool>(database->settings(4), QStringLiteral("cache-"));
        DatabaseConnectionPool::setInstance(pool.get());
    }

    void TearDown() override
    {
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        database.reset();
        log.reset();
    }

    // Inserts a record and returns the id that the database gave it; the 0 in the record is just a
    // placeholder. The ip may also be a host name. A failed insert marks the test as failed and
    // still returns, because ASSERT cannot be used in a function with a result.
    int add(const char *title, const char *ip, int type = AETitle::Dicom, int rights = AETitle::Store)
    {
        AETitle record(0, QLatin1String(title), QLatin1String(ip), 104, false, rights, type, QString(), QString(),
                       QString());
        int id = 0;
        EXPECT_TRUE(AETitleDAO::insert(record, &id));
        return id;
    }


    std::unique_ptr<DatabaseTest::LogCapture> log;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

} // namespace

TEST_P(AETitlesCacheTest, LooksEntriesUpByTitleAddressTypeAndId)
{
    // Two records share a title and differ in address, so a look-up by title alone is ambiguous
    // and one with the address is not.
    const int first = add("ALPHA", "127.0.0.1");
    const int second = add("ALPHA", "127.0.0.2");
    add("BETA", "127.0.0.3");
    const int web = add("VIEWER", "127.0.0.9", AETitle::DicomWeb);

    AETitlesCache &cache = AETitlesCache::instance();
    cache.reload();

    // Four records were added: the three DICOM ones and the DICOMweb one go to separate lists.
    ASSERT_EQ(cache.dicomTitleList().size(), 3);
    ASSERT_EQ(cache.wadoTitleList().size(), 1);

    // The pointer is asserted before it is dereferenced, since a miss would otherwise crash the
    // whole test program.
    ASSERT_TRUE(cache.findByTitle(QStringLiteral("ALPHA")));
    EXPECT_EQ(cache.findByTitle(QStringLiteral("ALPHA"))->id, first) << "the first in database order";
    ASSERT_TRUE(cache.findByTitleAndAddress(QStringLiteral("ALPHA"), QStringLiteral("127.0.0.2")));
    EXPECT_EQ(cache.findByTitleAndAddress(QStringLiteral("ALPHA"), QStringLiteral("127.0.0.2"))->id, second);
    EXPECT_FALSE(cache.findByTitleAndAddress(QStringLiteral("ALPHA"), QStringLiteral("127.0.0.3")));
    EXPECT_FALSE(cache.findByTitle(QStringLiteral("alpha"))) << "titles are compared exactly";

    // DICOMweb entries are found only by the predicate, DICOM ones never by it.
    EXPECT_FALSE(cache.findByTitle(QStringLiteral("VIEWER")));
    EXPECT_FALSE(cache.findByTitleAndAddress(QStringLiteral("VIEWER"), QStringLiteral("127.0.0.9")));
    const auto atAddress
        = [](const char *ip) { return [ip](const AETitlePtr &entry) { return entry->ip == QLatin1String(ip); }; };
    ASSERT_TRUE(cache.findIf(atAddress("127.0.0.9")));
    EXPECT_EQ(cache.findIf(atAddress("127.0.0.9"))->id, web);
    EXPECT_FALSE(cache.findIf(atAddress("127.0.0.1")));

    // Unlike the title look-ups, findById() covers both kinds of entry, here the DICOMweb one and
    // then a DICOM one.
    ASSERT_TRUE(cache.findById(web));
    EXPECT_EQ(cache.findById(web)->aeTitle, QStringLiteral("VIEWER"));
    ASSERT_TRUE(cache.findById(second));
    EXPECT_EQ(cache.findById(second)->ip, QStringLiteral("127.0.0.2"));
    EXPECT_FALSE(cache.findById(-5));
}

TEST_P(AETitlesCacheTest, HostNamesMatchTheirResolvedAddressOnceLookedUp)
{
    add("NAMED", "localhost");
    AETitlesCache &cache = AETitlesCache::instance();
    cache.reload();

    // Until the look-up has answered the entry is matched by its text.
    const AETitlePtr entry = cache.findByTitle(QStringLiteral("NAMED"));
    ASSERT_TRUE(entry);
    // The name is resolved in the background after the reload, so the test polls until the
    // effective address is no longer the text.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return cache.effectiveAddress(*entry) != QLatin1String("localhost"); }));
    EXPECT_EQ(cache.effectiveAddress(*entry), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(cache.findByTitleAndAddress(QStringLiteral("NAMED"), QStringLiteral("127.0.0.1")));
    // Once resolved, the address replaces the name for matching, and the name itself no longer
    // matches.
    EXPECT_FALSE(cache.findByTitleAndAddress(QStringLiteral("NAMED"), QStringLiteral("localhost")));

    // A name that does not resolve is matched by its text alone.
    add("NOWHERE", "no-such-host.invalid");
    cache.reload();
    // No wait is needed here: the text matches both before the look-up has answered and after it
    // has failed.
    EXPECT_TRUE(cache.findByTitleAndAddress(QStringLiteral("NOWHERE"), QStringLiteral("no-such-host.invalid")));
}

TEST_P(AETitlesCacheTest, RecordsOutliveAReload)
{
    const int id = add("GONE", "127.0.0.4");
    AETitlesCache &cache = AETitlesCache::instance();
    cache.reload();
    // The shared pointer keeps this record alive when the reload below drops it from the cache.
    const AETitlePtr held = cache.findById(id);
    ASSERT_TRUE(held);

    AETitle removed;
    // Setting the id is enough to select the row to remove.
    removed.id = id;
    ASSERT_TRUE(AETitleDAO::remove(removed));
    cache.reload();

    EXPECT_FALSE(cache.findById(id));
    EXPECT_EQ(held->aeTitle, QStringLiteral("GONE")) << "the holder's copy stays usable";
}

TEST_P(AETitlesCacheTest, AFailingDatabaseLeavesTheListsEmptyAndIsLogged)
{
    add("ALPHA", "127.0.0.1");
    AETitlesCache &cache = AETitlesCache::instance();
    cache.reload();
    // The list must be filled first; otherwise the empty list at the end would not show that the
    // failed reload cleared it.
    ASSERT_EQ(cache.dicomTitleList().size(), 1);

    DatabaseSettings unreachable = database->settings(4);
    // A free port has no listener, so connecting to it fails.
    unreachable.port = TestSupport::freePort();
    DatabaseConnectionPool deadPool(unreachable, QStringLiteral("dead-"));
    DatabaseConnectionPool::setInstance(&deadPool);
    cache.reload();
    // The working pool goes back before deadPool is destroyed at the end of the scope, and before
    // TearDown().
    DatabaseConnectionPool::setInstance(pool.get());

    EXPECT_TRUE(cache.dicomTitleList().isEmpty());
    EXPECT_TRUE(cache.wadoTitleList().isEmpty());
    // Two lines are expected, although just one reload in this test runs on the dead pool.
    EXPECT_EQ(log->count(QStringLiteral("[ERROR] DICOMCore Module: AETitlesCache: Can't get AE Titles from database.")),
              2)
        << qPrintable(log->text());
}

INSTANTIATE_TEST_SUITE_P(Servers, AETitlesCacheTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
