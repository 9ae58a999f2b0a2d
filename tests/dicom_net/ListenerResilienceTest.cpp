// The Store service's listener against hostile and unlucky peers: raw
// sockets that stall or drip their association request, aborts, more
// associations than the cap, and a process out of descriptors.
#include "dicom/net/StoreService.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHostInfo>
#include <QThread>

#include <dcmtk/dcmdata/dcuid.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace DicomNetTest;

namespace {

const char *const kCaller = "MODALITY";

class ListenerResilienceTest : public ServiceTest
{
protected:
    void TearDown() override
    {
        service.reset();
        ServiceTest::TearDown();
    }

    void startService(const QMap<QString, QString> &settings)
    {
        loadSettings(settings);
        addAeTitle(QLatin1String(kCaller), QStringLiteral("127.0.0.1"), AETitle::Store);
        recorder = std::make_unique<RecordingProcessor>(dir.filePath(QStringLiteral("kept")));
        port = TestSupport::freePort();
        service = std::make_unique<StoreService>(false, recorder->processor());
        ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    }

    ToolResult echo() { return runTool(QStringLiteral("echoscu"), peerArguments(QLatin1String(kCaller), port)); }

    int count(const QString &fragment) const { return logText().count(fragment); }
    // The count once it has reached `expected` or five seconds have passed:
    // a line can be logged just after what the test saw (a closed socket, a
    // refusal, a counter fallen) happened.
    int countReaching(const QString &fragment, int expected) const
    {
        DatabaseTest::waitUntil([&] { return count(fragment) >= expected; }, 5000);
        return count(fragment);
    }

    Dicom::Server &server() { return service->server(); }

    std::unique_ptr<RecordingProcessor> recorder;
    std::unique_ptr<StoreService> service;
    int port = 0;
};

// Lowers the process's soft descriptor limit for one test.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(saved.rlim_cur, soft);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved {};
};

struct StallCase
{
    const char *name;
    int silentPeers; // connections that send nothing
    int headerBytes; // a peer that sends this much of a request and waits (0: none)
    bool drips; // a peer that sends its request a byte every 250 ms
};

// The AE-title cache resolves its hosts on a thread pool of Qt's, whose
// threads each need descriptors as they start. Qt looks one host name up at
// a time: an answer to one more look-up of it comes after theirs.
void waitForHostLookups(const QString &host)
{
    QEventLoop loop;
    QHostInfo::lookupHost(host, &loop, [&loop](const QHostInfo &) { loop.quit(); });
    loop.exec();
}

const StallCase kStallCases[] = {
    { "four silent connections", 4, 0, false },
    { "six bytes and a wait", 0, 6, false },
    { "a request dripped byte by byte", 0, 0, true },
};

} // namespace

TEST_F(ListenerResilienceTest, StalledRequestsHoldOnlyTheirOwnConnectionUntilTheirDeadline)
{
    startService({ { QStringLiteral("dicom/acse_timeout"), QStringLiteral("4") } });
    const QByteArray request = associateRequest(kServerTitle, kCaller);

    for (const StallCase &stall : kStallCases) {
        SCOPED_TRACE(stall.name);
        const int failedBefore = count(QStringLiteral(": cannot establish the association: "));
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < stall.silentPeers + (stall.headerBytes > 0 || stall.drips ? 1 : 0); ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->connectTo(port));
        }
        if (stall.headerBytes > 0) {
            ASSERT_TRUE(peers.back()->send(request.left(stall.headerBytes)));
        }
        if (stall.drips)
            peers.back()->drip(request, 250);

        // Served while every stalled peer is still connected.
        const ToolResult echoed = echo();
        EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);
        for (auto &peer : peers) {
            EXPECT_FALSE(peer->closedByServerWithin(0)) << "the echo did not wait for the stalled peers' deadlines";
        }

        // Each is cut off by its deadline: the dripped request would take
        // far longer to arrive whole.
        for (auto &peer : peers) {
            EXPECT_TRUE(peer->closedByServerWithin(20000));
        }
        for (auto &peer : peers)
            peer->stopDripping();
        EXPECT_TRUE(DatabaseTest::waitUntil([&] {
            return count(QStringLiteral(": cannot establish the association: ")) == failedBefore + int(peers.size());
        }, 10000)) << qPrintable(logText());
    }
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() == 0; }, 10000));
}

TEST_F(ListenerResilienceTest, AbortedAssociationsGiveTheirThreadsBackAtOnce)
{
    startService({});
    const int idleBefore = server().threads().idleCount() + server().threads().busyCount();

    std::vector<std::unique_ptr<TestRequester>> peers;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<TestRequester>());
        ASSERT_TRUE(peers.back()->connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass }))
            << peers.back()->lastCondition.text();
    }
    EXPECT_EQ(server().openAssociations(), 20);
    for (auto &peer : peers)
        peer->abort();

    EXPECT_TRUE(DatabaseTest::waitUntil(
        [&] { return server().threads().busyCount() == 0 && server().openAssociations() == 0; }, 5000))
        << "busy " << server().threads().busyCount() << ", open " << server().openAssociations();
    EXPECT_GE(server().threads().idleCount(), idleBefore);
    EXPECT_EQ(countReaching(QStringLiteral(": peer aborted association"), 20), 20);
}

TEST_F(ListenerResilienceTest, AssociationsBeyondTheCapAreRejectedTransientlyAndTheServiceGoesOn)
{
    DescriptorLimit limit(1024);
    // Every caller admitted, so that peers of other addresses get in too.
    startService({ { QStringLiteral("dicom/max_associations"), QStringLiteral("50") },
                   { QStringLiteral("dicom/accept_unknown"), QStringLiteral("true") } });

    // The last five slots (a tenth of the cap) are kept for addresses that
    // hold none: this one gets 45.
    std::vector<std::unique_ptr<TestRequester>> held;
    for (int i = 0; i < 45; ++i) {
        held.push_back(std::make_unique<TestRequester>());
        ASSERT_TRUE(held.back()->connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass }))
            << i << ": " << held.back()->lastCondition.text();
    }
    for (int i = 45; i < 55; ++i) {
        TestRequester refused;
        EXPECT_FALSE(refused.connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass })) << i;
        EXPECT_EQ(refused.rejection.result, ASC_RESULT_REJECTEDTRANSIENT) << i;
        EXPECT_EQ(refused.rejection.source, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED) << i;
        EXPECT_EQ(refused.rejection.reason, ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED) << i;
    }
    const ToolResult refusedEcho = echo();
    EXPECT_FALSE(refusedEcho.succeeded());
    EXPECT_TRUE(refusedEcho.output.contains(QStringLiteral("Rejected"))) << qPrintable(refusedEcho.output);

    // Peers of other addresses take the kept slots until the listener is full.
    std::vector<std::unique_ptr<RawPeer>> others;
    for (int host = 2; host <= 7; ++host) {
        SCOPED_TRACE(host);
        others.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(others.back()->connectTo(port, QStringLiteral("127.0.0.%1").arg(host)));
        ASSERT_TRUE(others.back()->send(associateRequest(kServerTitle, kCaller)));
        EXPECT_EQ(others.back()->answerPduType(20000), host < 7 ? 0x02 : 0x03) << "A-ASSOCIATE-AC, then -RJ";
    }
    EXPECT_EQ(server().openAssociations(), 50);

    // Back below the kept slots, the first address gets in again.
    for (int i = 0; i < 6; ++i) {
        held.back()->release();
        held.pop_back();
    }
    ASSERT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() < 45; }, 10000));
    const ToolResult echoed = echo();
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);

    // Refusals of one address within a few seconds share a line or two.
    EXPECT_GE(count(QStringLiteral("association refused")), 2);
    EXPECT_LE(count(QStringLiteral("association refused")), 4);
    held.clear();
    others.clear();
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() == 0; }, 10000));
}

TEST_F(ListenerResilienceTest, ASilentConnectionGivesItsSlotToANewcomerWhenTheListenerIsFull)
{
    startService({ { QStringLiteral("dicom/max_associations"), QStringLiteral("10") },
                   { QStringLiteral("dicom/accept_unknown"), QStringLiteral("true") } });
    // Nine connections of one address that say nothing (the tenth slot is
    // kept for another address), and one association of another address.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 9; ++i) {
        silent.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(silent.back()->connectTo(port, QStringLiteral("127.0.0.2")));
    }
    ASSERT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() == 9; }, 3000));
    RawPeer associated;
    ASSERT_TRUE(associated.connectTo(port, QStringLiteral("127.0.0.3")));
    ASSERT_TRUE(associated.send(associateRequest(kServerTitle, kCaller)));
    ASSERT_EQ(associated.answerPduType(3000), 0x02) << "A-ASSOCIATE-AC";
    EXPECT_EQ(server().openAssociations(), 10);
    QThread::msleep(700); // a fresh connection is given time for its request

    // Full: each newcomer takes the slot of the silent connection that has
    // waited longest, well before the silent ones' own five seconds.
    RawPeer newcomer;
    ASSERT_TRUE(newcomer.connectTo(port, QStringLiteral("127.0.0.4")));
    ASSERT_TRUE(newcomer.send(associateRequest(kServerTitle, kCaller)));
    EXPECT_EQ(newcomer.answerPduType(3000), 0x02) << "A-ASSOCIATE-AC";
    EXPECT_TRUE(silent[0]->closedByServerWithin(1000));
    const ToolResult echoed = echo();
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);
    EXPECT_TRUE(silent[1]->closedByServerWithin(1000));
    EXPECT_EQ(countReaching(QStringLiteral("cut off before its association request was in"), 2), 2);
    EXPECT_FALSE(silent.back()->closedByServerWithin(0));
    EXPECT_FALSE(associated.closedByServerWithin(0));
}

TEST_F(ListenerResilienceTest, ARefusalStaysAnAssociateRejectWhileRefusedConnectionsPileUp)
{
    startService({ { QStringLiteral("dicom/max_associations"), QStringLiteral("2") },
                   { QStringLiteral("dicom/max_associations_per_address"), QStringLiteral("1") } });
    TestRequester held;
    ASSERT_TRUE(held.connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass }));
    // Another address fills the listener and then the refused connections
    // that wait for their request; beyond them its connections are closed.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 18; ++i) {
        silent.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(silent.back()->connectTo(port, QStringLiteral("127.0.0.2")));
    }
    EXPECT_TRUE(silent.back()->closedByServerWithin(2000));
    EXPECT_FALSE(silent.front()->closedByServerWithin(0));
    QThread::msleep(700);

    // The first address is over its own cap: it is told so by an
    // A-ASSOCIATE-RJ, in the place of a silent refused connection.
    const ToolResult refused = echo();
    EXPECT_FALSE(refused.succeeded());
    EXPECT_TRUE(refused.output.contains(QStringLiteral("Association Rejected"))) << qPrintable(refused.output);
    EXPECT_EQ(countReaching(QStringLiteral("cut off before its association request was in"), 1), 1);
    EXPECT_FALSE(silent.front()->closedByServerWithin(0)) << "the served one keeps its slot";
}

TEST_F(ListenerResilienceTest, AFailedAcceptIsLoggedOncePerPauseAndTheServiceRecovers)
{
    startService({});
    // A thread that starts needs descriptors: none may be starting meanwhile.
    waitForHostLookups(QStringLiteral("127.0.0.1"));

    RawPeer waiting; // its socket is opened first
    bool connected = false;
    {
        // New descriptors get numbers below the limit: with only the
        // standard streams' numbers below it, none is handed out, not even
        // one that a thread of Qt's gives back as it ends, so the server
        // cannot accept the peer. (Zero would fail poll() itself.)
        DescriptorLimit none(3);
        ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        ASSERT_EQ(errno, EMFILE);
        connected = waiting.connectTo(port); // completes in the backlog
        // Nothing of Qt's runs meanwhile: it may need a descriptor too.
        ::usleep(3500 * 1000);
    }

    ASSERT_TRUE(connected);
    const int failures = count(QStringLiteral("accept failed: "));
    EXPECT_GE(failures, 1) << qPrintable(logText());
    // About one line a second; never a loop.
    EXPECT_LE(failures, 6) << qPrintable(logText());

    // The peer that waited in the backlog is served once descriptors are back.
    ASSERT_TRUE(waiting.send(associateRequest(kServerTitle, kCaller)));
    EXPECT_EQ(waiting.answerPduType(20000), 0x02) << "A-ASSOCIATE-AC";
    const ToolResult echoed = echo();
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);
}
