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

void appendUint16(QByteArray &bytes, int value)
{
    bytes.append(char((value >> 8) & 0xff));
    bytes.append(char(value & 0xff));
}

void appendUint32(QByteArray &bytes, quint32 value)
{
    appendUint16(bytes, int(value >> 16));
    appendUint16(bytes, int(value & 0xffff));
}

QByteArray aeField(const char *title)
{
    return QByteArray(title).leftJustified(16, ' ', true);
}

// An item of an association PDU: type, reserved byte, 16-bit length, value.
QByteArray item(int type, const QByteArray &value)
{
    QByteArray bytes;
    bytes.append(char(type));
    bytes.append('\0');
    appendUint16(bytes, value.size());
    return bytes + value;
}

// A complete A-ASSOCIATE-RQ for Verification in Implicit VR Little Endian.
QByteArray associateRequest()
{
    QByteArray context;
    context.append(char(1)); // presentation context id
    context.append(QByteArray(3, '\0'));
    context += item(0x30, UID_VerificationSOPClass);
    context += item(0x40, UID_LittleEndianImplicitTransferSyntax);

    QByteArray maxLength;
    appendUint32(maxLength, 16384);

    QByteArray body;
    appendUint16(body, 1); // protocol version
    appendUint16(body, 0);
    body += aeField(kServerTitle) + aeField(kCaller) + QByteArray(32, '\0');
    body += item(0x10, "1.2.840.10008.3.1.1.1");
    body += item(0x20, context);
    body += item(0x50, item(0x51, maxLength));

    QByteArray pdu;
    pdu.append(char(0x01));
    pdu.append('\0');
    appendUint32(pdu, quint32(body.size()));
    return pdu + body;
}

// A TCP peer of the test's own, below any DICOM toolkit.
class RawPeer
{
public:
    RawPeer() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~RawPeer()
    {
        stopDripping();
        if (socket >= 0)
            ::close(socket);
    }

    bool connectTo(int port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }

    bool send(const QByteArray &bytes)
    {
        return ::send(socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Sends the bytes one at a time with a pause between them, on a thread
    // of its own, until they are all sent or the server closes.
    void drip(const QByteArray &bytes, int pauseMs)
    {
        dripper = std::thread([this, bytes, pauseMs] {
            for (char byte : bytes) {
                if (stopping || !send(QByteArray(1, byte)))
                    return;
                QThread::msleep(unsigned(pauseMs));
            }
        });
    }

    void stopDripping()
    {
        stopping = true;
        if (dripper.joinable())
            dripper.join();
    }

    // True once the server has closed the connection (end of stream, reset).
    bool closedByServerWithin(int waitMs)
    {
        pollfd waiting { socket, POLLIN, 0 };
        if (::poll(&waiting, 1, waitMs) <= 0)
            return false;
        char buffer[512];
        const ssize_t received = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        return received <= 0 && !(received < 0 && errno == EAGAIN);
    }

    // The type of the first PDU the server answers with; 0 when none came.
    int answerPduType(int waitMs)
    {
        pollfd waiting { socket, POLLIN, 0 };
        if (::poll(&waiting, 1, waitMs) <= 0)
            return 0;
        unsigned char type = 0;
        return ::recv(socket, &type, 1, 0) == 1 ? type : 0;
    }

private:
    int socket;
    std::thread dripper;
    std::atomic<bool> stopping { false };
};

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
    const QByteArray request = associateRequest();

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
    EXPECT_EQ(count(QStringLiteral(": peer aborted association")), 20);
}

TEST_F(ListenerResilienceTest, AssociationsBeyondTheCapAreRejectedTransientlyAndTheServiceGoesOn)
{
    DescriptorLimit limit(1024);
    startService({ { QStringLiteral("dicom/max_associations"), QStringLiteral("50") } });

    std::vector<std::unique_ptr<TestRequester>> held;
    for (int i = 0; i < 50; ++i) {
        held.push_back(std::make_unique<TestRequester>());
        ASSERT_TRUE(held.back()->connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass }))
            << i << ": " << held.back()->lastCondition.text();
    }
    for (int i = 50; i < 60; ++i) {
        TestRequester refused;
        EXPECT_FALSE(refused.connect(QLatin1String(kCaller), port, { UID_VerificationSOPClass })) << i;
        EXPECT_EQ(refused.rejection.result, ASC_RESULT_REJECTEDTRANSIENT) << i;
        EXPECT_EQ(refused.rejection.source, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED) << i;
        EXPECT_EQ(refused.rejection.reason, ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED) << i;
    }
    const ToolResult refusedEcho = echo();
    EXPECT_FALSE(refusedEcho.succeeded());
    EXPECT_TRUE(refusedEcho.output.contains(QStringLiteral("Rejected"))) << qPrintable(refusedEcho.output);

    held.back()->release();
    ASSERT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() < 50; }, 10000));
    const ToolResult echoed = echo();
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);

    // Refusals of one address within a few seconds share a line or two.
    EXPECT_GE(count(QStringLiteral("association refused")), 1);
    EXPECT_LE(count(QStringLiteral("association refused")), 3);
    held.clear();
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return server().openAssociations() == 0; }, 10000));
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
    ASSERT_TRUE(waiting.send(associateRequest()));
    EXPECT_EQ(waiting.answerPduType(20000), 0x02) << "A-ASSOCIATE-AC";
    const ToolResult echoed = echo();
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);
}
