// The table of objects awaited from the regional PACS, and who may fill it.

#include "core/ConfigKeys.h"
#include "dicom/objects/RegionalRetrieveRegistry.h"
#include "dicom/objects/StoreDicomFileOperationHandler.h"
#include "tests/incoming/IncomingTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Exercises a process-wide table that links an object UID to the file awaited for it, and the
// check of who may fill it. A retrieve announces a UID with expect, a receiver offers a path with
// setFilePath, and the retrieve collects it with takeFilePath. The first two tests share one
// instance, so they use different UIDs and take out each entry they add. The last test leaves the
// table alone: it writes two Config values and asks isFromRegionalPacs about a sender.
TEST(RegionalRetrieveRegistry, EntriesAreFilledAndTakenOneByOne)
{
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.1");
    EXPECT_FALSE(registry.contains(uid));
    EXPECT_EQ(registry.setFilePath(uid, QStringLiteral("/tmp/a")), 0) << "nobody waits for it";
    EXPECT_EQ(registry.takeFilePath(uid), QString());

    // Two retrieves wait for the same object.
    registry.expect(uid);
    registry.expect(uid);
    EXPECT_TRUE(registry.contains(uid));
    EXPECT_EQ(registry.count(uid), 2);

    // The return value is the number of entries filled. One delivery serves both empty entries, so
    // it is 2 here and 0 for the next copy, which finds none empty.
    EXPECT_EQ(registry.setFilePath(uid, QStringLiteral("/tmp/first")), 2);
    // A second copy is not needed: each entry keeps the file its retrieve may be reading.
    EXPECT_EQ(registry.setFilePath(uid, QStringLiteral("/tmp/second")), 0);
    EXPECT_EQ(registry.filePath(uid), QStringLiteral("/tmp/first"));

    bool stillNamed = false;
    EXPECT_EQ(registry.takeFilePath(uid, &stillNamed), QStringLiteral("/tmp/first"));
    EXPECT_TRUE(stillNamed) << "the other retrieve still needs the file";
    // A third retrieve starts waiting: the next copy is its own.
    registry.expect(uid);
    // One entry still holds /tmp/first and only the new one is empty, so 1 is filled.
    EXPECT_EQ(registry.setFilePath(uid, QStringLiteral("/tmp/third")), 1);
    QStringList taken;
    for (int i = 0; i < 2; ++i) {
        taken << registry.takeFilePath(uid, &stillNamed);
        EXPECT_FALSE(stillNamed) << "the last taker of a file may delete it";
    }
    // The test does not rely on which entry is taken first, so the paths are sorted before they
    // are compared.
    taken.sort();
    EXPECT_EQ(taken, QStringList({ QStringLiteral("/tmp/first"), QStringLiteral("/tmp/third") }));
    EXPECT_FALSE(registry.contains(uid));
}

TEST(RegionalRetrieveRegistry, ConcurrentFillersAndReaders)
{
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    constexpr int kObjects = 400;
    const auto uidOf = [](int i) { return QStringLiteral("1.2.826.0.1.3680043.10.2.%1").arg(i); };
    for (int i = 0; i < kObjects; ++i)
        registry.expect(uidOf(i));

    // Stays true until both writers are joined. The readers test it after a pass, so each makes at
    // least one even if the writers finish first, and seen can't stay 0.
    std::atomic<bool> filling { true };
    std::atomic<int> seen { 0 };
    std::vector<std::thread> threads;
    // Parity 0 writes the even objects and parity 1 the odd ones, so each UID is filled once. It
    // is captured by value because the loop variable changes while the threads run.
    for (int parity = 0; parity < 2; ++parity) {
        threads.emplace_back([&, parity] {
            for (int i = parity; i < kObjects; i += 2)
                registry.setFilePath(uidOf(i), QStringLiteral("/tmp/file-%1").arg(i));
        });
        threads.emplace_back([&] {
            do {
                for (int i = 0; i < kObjects; i += 7)
                    seen += registry.contains(uidOf(i)) ? 1 : 0;
            } while (filling);
        });
    }
    // Each round adds a writer and then a reader, so the writers are threads 0 and 2. Joining a
    // reader before filling is cleared would never return.
    threads[0].join();
    threads[2].join();
    filling = false;
    threads[1].join();
    threads[3].join();

    EXPECT_GT(seen.load(), 0);
    for (int i = 0; i < kObjects; ++i)
        EXPECT_EQ(registry.takeFilePath(uidOf(i)), QStringLiteral("/tmp/file-%1").arg(i));
    EXPECT_FALSE(registry.contains(uidOf(0)));
}

// Only the configured regional PACS, by calling AE title and address.
TEST(RegionalRetrieveSender, OnlyTheRegionalPacsMayHandOver)
{
    struct Case
    {
        const char *name;
        QString configuredTitle;
        QString configuredAddress;
        QString callingTitle;
        QString peerAddress;
        bool accepted;
    };
    const QString title = QStringLiteral("REGIONAL");
    const QString v4 = QStringLiteral("192.0.2.10");
    // Equal values are not enough: with nothing configured, an empty calling title matches the
    // empty setting and must still be refused. A host name is resolved on the configured side
    // only.
    const Case cases[] = {
        { "the regional PACS", title, v4, title, v4, true },
        { "AE title with DICOM padding", title, v4, QStringLiteral("REGIONAL "), v4, true },
        { "IPv4 seen as an IPv6-mapped address", title, v4, title, QStringLiteral("::ffff:192.0.2.10"), true },
        { "configured by host name", title, QStringLiteral("localhost"), title, QStringLiteral("127.0.0.1"), true },
        { "another AE title from the right address", title, v4, QStringLiteral("MODALITY"), v4, false },
        { "AE titles differ in case", title, v4, QStringLiteral("regional"), v4, false },
        { "the right AE title from another address", title, v4, title, QStringLiteral("192.0.2.11"), false },
        { "a name instead of the peer's address", title, QStringLiteral("localhost"), title,
          QStringLiteral("localhost"), false },
        { "no sender (exchange receiver)", title, v4, QString(), QString(), false },
        { "no regional PACS configured", QString(), QString(), QString(), QString(), false },
        { "no address configured", title, QString(), title, v4, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::regionalPacsAeTitle.setValue(c.configuredTitle);
        Config::regionalPacsAddress.setValue(c.configuredAddress);
        EXPECT_EQ(CheckIsTheFileFromRegionalPacsCommand::isFromRegionalPacs(c.callingTitle, c.peerAddress), c.accepted);
    }
}

} // namespace
