// The server binary's DICOM listeners while two other addresses hold as many
// silent connections as they may, reopening each one the server drops: a
// known modality still gets its echoes through on the Store and worklist
// ports, and one that is over its own cap is told so by an A-ASSOCIATE-RJ.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <poll.h>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const char *const kCalled = "PACS_TEST"; // dicom/ae_title of serverConfiguration
const char *const kModality = "ECHOSCU"; // echoscu's own title

// Keeps count connections from one address to a port open without a byte
// sent, on a thread of its own; each one the server closes is opened again
// at once (at most every 20 ms, so that the test does not spin).
class SilentHolder
{
public:
    SilentHolder(QString fromAddress, int port, int count)
        : fromAddress(std::move(fromAddress)), port(port), count(count)
    {
    }
    ~SilentHolder() { stop(); }

    void start()
    {
        worker = std::thread([this] { hold(); });
    }
    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
    }
    int openNow() const { return open.load(); }
    int dropped() const { return drops.load(); }

private:
    void hold()
    {
        std::vector<std::unique_ptr<RawPeer>> peers(static_cast<size_t>(count));
        while (!stopping) {
            const auto round = std::chrono::steady_clock::now();
            std::vector<pollfd> waiting;
            for (auto &peer : peers) {
                if (!peer) {
                    peer = std::make_unique<RawPeer>();
                    if (!peer->connectTo(port, fromAddress)) {
                        peer.reset();
                        continue;
                    }
                }
                waiting.push_back(pollfd { peer->descriptor(), POLLIN, 0 });
            }
            open = int(waiting.size());
            ::poll(waiting.data(), nfds_t(waiting.size()), 50);
            for (auto &peer : peers) {
                if (peer && peer->closedByServerWithin(0)) {
                    peer.reset();
                    ++drops;
                }
            }
            std::this_thread::sleep_until(round + std::chrono::milliseconds(20));
        }
    }

    const QString fromAddress;
    const int port;
    const int count;
    std::thread worker;
    std::atomic<bool> stopping { false };
    std::atomic<int> open { 0 };
    std::atomic<int> drops { 0 };
};

class ListenerAbuseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(TestDatabase::drivers().first());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addAeTitle(QLatin1String(kModality)));
    }

    // The binary on the default caps (200 associations per port, 100 per
    // address) unless the extra keys say otherwise.
    void startServer(const QMap<QString, QString> &extra = {})
    {
        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection());
        for (auto value = extra.begin(); value != extra.end(); ++value)
            ini = TestSupport::withIniValue(ini, value.key(), value.value());
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("dicom/store_service\\unsecure\\port"));
        mwlPort = TestSupport::configuredNumber(ini, QStringLiteral("dicom/mwl_service\\unsecure\\port"));
        QFile config(dir.filePath(QStringLiteral("server.ini")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly) && config.write(ini.toUtf8()) > 0);
        config.close();
        ASSERT_TRUE(server.startOnConfiguration(dir.path())) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(storePort) && TestSupport::waitUntilListening(mwlPort));
    }

    ToolResult echo(int port)
    {
        return runTool(QStringLiteral("echoscu"),
                       QStringList { QStringLiteral("-ta"), QStringLiteral("20") }
                           + peerArguments(QLatin1String(kModality), port, QLatin1String(kCalled)),
                       60000);
    }

    // Starts 100 silent connections from each of 127.0.0.2 and 127.0.0.3 to
    // each port and waits until they are all open.
    void holdFromTwoAddresses(const QList<int> &ports)
    {
        for (int port : ports) {
            for (const char *address : { "127.0.0.2", "127.0.0.3" }) {
                holders.push_back(std::make_unique<SilentHolder>(QLatin1String(address), port, 100));
                holders.back()->start();
            }
        }
        for (auto &holder : holders)
            ASSERT_TRUE(DatabaseTest::waitUntil([&] { return holder->openNow() == 100; }, 10000));
        // Long enough for the server to have dropped and the holders to have
        // reopened some of them.
        std::this_thread::sleep_for(std::chrono::seconds(6));
    }

    void TearDown() override
    {
        holders.clear();
        if (server.isRunning()) {
            EXPECT_TRUE(server.terminate(60000)) << qPrintable(server.output().right(4000));
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    std::vector<std::unique_ptr<SilentHolder>> holders;
    int storePort = 0;
    int mwlPort = 0;
};

TEST_F(ListenerAbuseTest, SilentConnectionsOfTwoAddressesDoNotKeepAModalityOff)
{
    QElapsedTimer attack;
    attack.start();
    startServer();
    holdFromTwoAddresses({ storePort, mwlPort });
    for (auto &holder : holders)
        EXPECT_GT(holder->dropped(), 0) << "the holders kept their connections up against the server";

    for (int port : { storePort, mwlPort }) {
        SCOPED_TRACE(port == storePort ? "Store port" : "worklist port");
        int succeeded = 0;
        QString failures;
        for (int i = 0; i < 10; ++i) {
            const ToolResult echoed = echo(port);
            if (echoed.succeeded())
                ++succeeded;
            else
                failures += echoed.output + QLatin1Char('\n');
        }
        EXPECT_GE(succeeded, 9) << qPrintable(failures);
        for (auto &holder : holders)
            EXPECT_GT(holder->openNow(), 0) << "the attack went on while the modality echoed";
    }

    // The dropped connections are logged at a bounded rate per address and
    // port: five lines and a count every five seconds.
    int drops = 0;
    for (auto &holder : holders)
        drops += holder->dropped();
    holders.clear();
    // The count of the lines left out is written when its interval ends,
    // however soon the attack stopped.
    const QString summary = QStringLiteral("more connections without an association request from 127.0.0.2 not logged");
    EXPECT_TRUE(server.waitForOutput(summary, 30000)) << qPrintable(server.output().right(3000));
    const QString log = server.output();
    const int lines = log.count(QStringLiteral("cannot establish the association"));
    const qint64 intervals = attack.elapsed() / 5000 + 1;
    std::printf("%d silent connections dropped, %d lines about them in %lld ms\n", drops, lines,
                static_cast<long long>(attack.elapsed()));
    EXPECT_LE(lines, 4 * 5 * intervals) << qPrintable(log.right(3000));
}

TEST_F(ListenerAbuseTest, AModalityOverItsOwnCapIsToldByAnAssociateRejectWhileOthersPileUp)
{
    startServer({ { QStringLiteral("dicom/max_associations_per_address"), QStringLiteral("2") } });
    // The modality holds its two associations; the two other addresses hold
    // theirs and fill the answers for refused connections with silent ones.
    // (The probe that found the port listening may hold a slot of the
    // modality's address for a moment.)
    std::vector<std::unique_ptr<RawPeer>> associations;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(DatabaseTest::waitUntil([&] {
            auto peer = std::make_unique<RawPeer>();
            if (!peer->connectTo(storePort) || !peer->send(associateRequest(kCalled, kModality))
                || peer->answerPduType(10000) != 0x02)
                return false;
            associations.push_back(std::move(peer));
            return true;
        }, 10000)) << "A-ASSOCIATE-AC";
    }
    holdFromTwoAddresses({ storePort });

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const ToolResult refused = echo(storePort);
        EXPECT_FALSE(refused.succeeded());
        EXPECT_TRUE(refused.output.contains(QStringLiteral("Association Rejected"))) << qPrintable(refused.output);
        EXPECT_TRUE(refused.output.contains(QStringLiteral("Local Limit Exceeded"), Qt::CaseInsensitive))
            << qPrintable(refused.output);
    }

    // One association less, and the modality is served again.
    associations.pop_back();
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return echo(storePort).succeeded(); }, 10000));
}

// Requests the toolkit cannot parse (or would parse with a loss of memory)
// are closed without an answer, as any unreadable request; well-formed ones
// are answered as ever. Under the sanitizer build the server's stop then
// shows no leak of either kind.
TEST_F(ListenerAbuseTest, MalformedAssociationRequestsAreClosedAndLeaveNothingBehind)
{
    startServer();
    const QByteArray application = pduItem(0x10, "1.2.840.10008.3.1.1.1");
    const auto withItems = [](const char *calling, const QByteArray &items) {
        return associateRequestWithItems(kCalled, calling, items);
    };
    QByteArray truncated = associateRequest(kCalled, kModality);
    truncated.chop(3);
    truncated[5] = char(truncated.size() - 6); // the PDU's length agrees: its last item does not
    const QByteArray contextHead = QByteArray::fromHex("01000000");
    struct Case
    {
        const char *name;
        QByteArray pdu;
        int answer; // PDU type, 0 for a connection closed without one
    };
    const QList<Case> cases = {
        { "last item cut short", truncated, 0 },
        { "an item length beyond the request",
          withItems(kModality, application + QByteArray::fromHex("2000ff00") + QByteArray(8, '\0')), 0 },
        { "a presentation context of two bytes", withItems(kModality, application + pduItem(0x20, "\1\1")), 0 },
        { "a presentation context without a transfer syntax",
          withItems(kModality, application + pduItem(0x20, contextHead + pduItem(0x30, "1.2.840.10008.1.1"))
                                   + maximumLengthInformation()),
          0 },
        { "a presentation context without an abstract syntax",
          withItems(kModality, application + pduItem(0x20, contextHead + pduItem(0x40, "1.2.840.10008.1.2"))
                                   + maximumLengthInformation()),
          0x02 },
        { "an item of a type nobody knows",
          withItems(kModality, application + pduItem(0x7e, "x") + verificationContext() + maximumLengthInformation()),
          0x02 },
        { "an unknown calling AE title", associateRequest(kCalled, "STRANGER"), 0x03 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // The malformed ones from an address of their own: the lines about
        // requests that never came whole are rate-limited per address, and
        // the probes that found the port listening took their share on
        // 127.0.0.1, where the modality is known.
        RawPeer peer;
        ASSERT_TRUE(peer.connectTo(storePort, QLatin1String(item.answer == 0 ? "127.0.0.4" : "127.0.0.1")));
        ASSERT_TRUE(peer.send(item.pdu));
        EXPECT_EQ(peer.answerPduType(15000), item.answer);
        if (item.answer == 0) {
            EXPECT_TRUE(peer.closedByServerWithin(1000));
        }
    }
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("malformed A-ASSOCIATE-RQ: a presentation context without a "
                                                    "transfer syntax"),
                                     10000))
        << qPrintable(server.output().right(3000));
    EXPECT_TRUE(server.terminate(60000)) << qPrintable(server.output().right(3000));
}

// An echo loop from a title nobody knows: every association is refused as
// before, and the log holds the first refusal of each interval in full and
// the count of the others when the interval ends.
TEST_F(ListenerAbuseTest, RefusedUnknownTitlesAreLoggedAtABoundedRate)
{
    QElapsedTimer loop;
    loop.start();
    startServer();
    const int attempts = 20;
    for (int i = 0; i < attempts; ++i) {
        const ToolResult refused = runTool(QStringLiteral("echoscu"),
                                           QStringList { QStringLiteral("-ta"), QStringLiteral("20") }
                                               + peerArguments(QStringLiteral("INTRUDER"), storePort,
                                                               QLatin1String(kCalled)),
                                           60000);
        EXPECT_FALSE(refused.succeeded());
        EXPECT_TRUE(refused.output.contains(QStringLiteral("Calling AE Title Not Recognized"), Qt::CaseInsensitive))
            << qPrintable(refused.output);
    }

    const QString refusalLine = QStringLiteral("can not find called \"%1\" or calling \"INTRUDER\"").arg(kCalled);
    const auto accounted = [&] {
        return refusalsInLog(server.output(), QStringLiteral("Store Service"), QStringLiteral("127.0.0.1"));
    };
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return accounted() == attempts; }, 30000))
        << accounted() << " refusals accounted for\n" << qPrintable(server.output().right(3000));
    const QString log = server.output();
    const int fullLines = log.count(refusalLine);
    EXPECT_GE(fullLines, 1);
    EXPECT_LE(fullLines, int(loop.elapsed() / 5000 + 1)) << qPrintable(log.right(3000));
    EXPECT_TRUE(log.contains(refusalLine + QStringLiteral(" AETitle"))) << "the refusal names both titles";
    EXPECT_TRUE(log.contains(QStringLiteral("Association will be rejected (peer 127.0.0.1)")));
}

} // namespace
