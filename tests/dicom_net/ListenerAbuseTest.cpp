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
    const QString log = server.output();
    const int lines = log.count(QStringLiteral("cannot establish the association"));
    const qint64 intervals = attack.elapsed() / 5000 + 1;
    std::printf("%d silent connections dropped, %d lines about them in %lld ms\n", drops, lines,
                static_cast<long long>(attack.elapsed()));
    EXPECT_LE(lines, 4 * 5 * intervals) << qPrintable(log.right(3000));
    EXPECT_TRUE(log.contains(QStringLiteral("more connections without an association request from 127.0.0.2 not logged")))
        << qPrintable(log.right(3000));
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

} // namespace
