// The session registries in process: one id counter for every kind, lookups
// per kind, removal, and the idle sweep with long and zero timeouts.
#include "tests/core/CoreTestHelpers.h"

#include "exchange/ArchiveContext.h"
#include "exchange/ReceiverContext.h"

#include <QThread>

namespace {

// Each test loads its timeout before it creates a session, then asks the registries by id and
// takes out what the sweep leaves.
class ExchangeRegistryTest : public CoreTest::SettingsTest
{
protected:
    void useTimeout(const QByteArray &seconds)
    {
        loadConfig("[import]\nsession_timeout=" + seconds + "\n[storage]\ndcm_temporary_folder=" + dir.path().toUtf8()
                   + "/tmp\n");
    }
};

TEST_F(ExchangeRegistryTest, OneIdCounterForEveryKind)
{
    useTimeout("180");
    const auto receivers = ContextManager<ReceiverContext>::instance();
    const auto archivers = ContextManager<ArchiveContext>::instance();
    const auto archive = archivers->create();
    const auto receiver = receivers->create();
    EXPECT_GT(archive->id(), 0);
    // Neighbouring ids show the shared counter: archive 5 makes receiver 6. This needs both
    // create() calls to follow each other directly.
    EXPECT_EQ(receiver->id(), archive->id() + 1);
    EXPECT_EQ(receivers->find(receiver->id()), receiver);
    EXPECT_EQ(archivers->find(receiver->id()), nullptr);
    EXPECT_EQ(receivers->find(0), nullptr);

    receivers->remove(receiver->id());
    receivers->remove(receiver->id()); // twice: nothing more happens
    receivers->remove(999999);
    EXPECT_EQ(receivers->find(receiver->id()), nullptr);
    EXPECT_EQ(archivers->find(archive->id()), archive);
    archivers->remove(archive->id());
}

TEST_F(ExchangeRegistryTest, TimeoutsOfWeeksDoNotWrapAround)
{
    useTimeout("2592000"); // thirty days
    const auto receivers = ContextManager<ReceiverContext>::instance();
    const auto receiver = receivers->create();
    // 2592000 s times 1000 is 2,592,000,000 ms, more than the 2,147,483,647 a 32-bit int holds;
    // wrapped to a negative lifetime, the session could look expired to the sweep below.
    EXPECT_EQ(receiver->lifetime(), 2592000000LL);
    receivers->removeExpired();
    EXPECT_EQ(receivers->find(receiver->id()), receiver);
    receivers->remove(receiver->id());
}

TEST_F(ExchangeRegistryTest, IdleSessionsGo)
{
    useTimeout("0");
    const auto receivers = ContextManager<ReceiverContext>::instance();
    // Only the id is kept, so the lookup after the sweep needs no pointer to the removed session.
    const qint64 id = receivers->create()->id();
    // With a timeout of zero, the pause makes the session measurably idle before the sweep.
    QThread::msleep(5);
    receivers->removeExpired();
    EXPECT_EQ(receivers->find(id), nullptr);

    // Archiver sessions never expire while they are not finished.
    const auto archivers = ContextManager<ArchiveContext>::instance();
    const auto archive = archivers->create();
    EXPECT_EQ(archive->lifetime(), -1);
    archivers->removeExpired();
    EXPECT_EQ(archivers->find(archive->id()), archive);
    archive->finish(ArchiveState::Failed, QStringLiteral("test"));
    // Once finished, the lifetime is a day, 86,400,000 ms, though the configured timeout is still
    // zero.
    EXPECT_EQ(archive->lifetime(), 24LL * 60 * 60 * 1000);
    archivers->remove(archive->id());
}

} // namespace
