// The service registry: port checks, start routines, stop order.
#include "core/Logger.h"
#include "app/ServerCore.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace {

using Service = ServerCore::Service;

// A service that really listens, and records when it is stopped.
class ListeningService : public IService
{
public:
    // With failStart set, start() returns false without touching the port, and problem is the text
    // startProblem() hands out. A test that passes a stopOrder list must stop the core itself
    // before the list goes out of scope: TearDown stops the core after the locals of the test body
    // are gone, and a service still started would then append to a dead list.
    ListeningService(QString name, QStringList *stopOrder, bool failStart = false, QString problem = {})
        : name(std::move(name)), stopOrder(stopOrder), failStart(failStart), problem(std::move(problem))
    {
    }
    // The call is counted before its outcome is known, so startCalls separates "never tried" (0)
    // from "tried and failed" (1). Nothing in this class sets the inherited started flag; the
    // tests read it to see what the core recorded.
    bool start(int port) override
    {
        ++startCalls;
        return !failStart && server.listen(QHostAddress::AnyIPv4, quint16(port));
    }
    QString startProblem() const override { return problem; }
    void stop() override
    {
        server.close();
        if (stopOrder)
            stopOrder->append(name);
    }

    QString name;
    QStringList *stopOrder;
    bool failStart;
    QString problem;
    int startCalls = 0;
    QTcpServer server;
};

// The core is one instance shared by the tests of this process, so what a test registers stays
// there until TearDown takes it out again.
class ServerCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(Logger::openLogFile(dir.path() + QStringLiteral("/core_%1.log"), QStringLiteral("hhmmsszzz")));
        Logger::setCurrentLogLevel(LogLevel::Trace);
    }

    // Services are stopped while they are still registered, then dropped, and the log is closed
    // last so that it is open during the stop. A test that registers a further kind of service
    // must add it to this list, or the next test inherits it; AbsentServiceIsSkipped depends on
    // empty places.
    void TearDown() override
    {
        ServerCore &core = ServerCore::instance();
        core.stop();
        for (Service kind : {Service::UnsecureMwl, Service::SecureMwl, Service::UnsecureUps, Service::SecureUps,
                             Service::UnsecureStore, Service::SecureStore, Service::Http, Service::WadoRs,
                             Service::Exchange})
            core.setService(kind, nullptr);
        Logger::closeLogFile();
    }

    // Returns the whole log of the current test. If the file cannot be opened the text is empty,
    // and a check for an expected line then fails.
    QString logText() const
    {
        QFile file(Logger::currentLogFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }

    QTemporaryDir dir;
};

TEST_F(ServerCoreTest, StartsOnAFreePortAndReportsASecondStart)
{
    // The test keeps its own reference, so it can look into the service after the core has taken
    // it.
    auto http = std::make_shared<ListeningService>(QStringLiteral("http"), nullptr);
    ServerCore::instance().setService(Service::Http, http);
    const int port = TestSupport::freePort();

    EXPECT_TRUE(ServerCore::instance().startHttpService(port));
    EXPECT_TRUE(http->started);
    EXPECT_TRUE(http->server.isListening());

    // The second call returns true, as the service does run, but must not reach start() again:
    // startCalls stays at 1 and the log tells the difference.
    EXPECT_TRUE(ServerCore::instance().startHttpService(port));
    EXPECT_EQ(http->startCalls, 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("Main: Unsecure HTTP-service is already started")));
}

TEST_F(ServerCoreTest, TakenPortIsOneErrorLineWithServicePortAndReason)
{
    QTcpServer occupant;
    // Port 0 lets the system pick a free port. The occupant lives until the end of the test, so
    // the port stays taken during the start attempt.
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    const int port = occupant.serverPort();
    auto store = std::make_shared<ListeningService>(QStringLiteral("store"), nullptr);
    ServerCore::instance().setService(Service::SecureStore, store);

    EXPECT_FALSE(ServerCore::instance().startSecureStoreService(port));
    EXPECT_FALSE(store->started);
    // The core finds the port taken before it asks the service, so start() is not called at all.
    EXPECT_EQ(store->startCalls, 0);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Main: Port %1 is not valid. Secure DICOM Store Service won't be "
                                            "started: The bound address is already in use\n")
                                 .arg(port)))
        << qPrintable(log);
    // Guards against a second message about the same port, for instance from another layer that
    // reports the failure again.
    EXPECT_EQ(log.count(QStringLiteral("Port %1").arg(port)), 1) << qPrintable(log);
}

TEST_F(ServerCoreTest, PortsOutsideTheTcpRangeAreNotUsable)
{
    // Several of these would turn into usable ports if cut to 16 bits: 65536 + 8000 becomes 8000,
    // 100000 becomes 34464 and -1 becomes 65535. The check therefore has to work on the full int,
    // before any narrowing.
    for (int port : {0, -1, 65536, 65536 + 8000, 100000}) {
        EXPECT_FALSE(ServerCore::isPortAvailable(port)) << port;
        EXPECT_EQ(ServerCore::portProblem(port), QStringLiteral("the port number is out of range 1 to 65535")) << port;
    }
    EXPECT_TRUE(ServerCore::isPortAvailable(TestSupport::freePort()));
    EXPECT_TRUE(ServerCore::portProblem(TestSupport::freePort()).isEmpty());
}

TEST_F(ServerCoreTest, ServiceThatFailsToListenStaysNotStartedAndSaysWhy)
{
    struct Case
    {
        const char *problem; // what the service tells
        const char *reason; // what the line says
    };
    // The service's own text is passed on word for word; if it is empty, the core puts in its
    // general sentence, so the line does not end without a reason.
    const Case cases[] = {
        { "unable to load the private TLS key from certs/key.pem", "unable to load the private TLS key from certs/key.pem" },
        { "", "it could not listen on the port (see the lines above)" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        auto wado = std::make_shared<ListeningService>(QStringLiteral("wado"), nullptr, true, QLatin1String(c.problem));
        ServerCore::instance().setService(Service::WadoRs, wado);
        const int port = TestSupport::freePort();
        EXPECT_FALSE(ServerCore::instance().startWadoRsService(port));
        EXPECT_FALSE(wado->started);
        // One call shows that the free port passed the check and the failure came from the service
        // itself, unlike the taken port, where the count stays at 0.
        EXPECT_EQ(wado->startCalls, 1);
        EXPECT_TRUE(logText().contains(
            QStringLiteral("[ERROR] Main: Port %1: Unsecure WADO-RS-service could not be started: %2\n")
                .arg(port)
                .arg(QLatin1String(c.reason))))
            << qPrintable(logText());
    }
}

TEST_F(ServerCoreTest, AbsentServiceIsSkipped)
{
    // Nothing is registered here, so both calls meet an empty place; they have to return false
    // instead of using a null pointer.
    EXPECT_FALSE(ServerCore::instance().startUnsecureUpsService(TestSupport::freePort()));
    EXPECT_FALSE(ServerCore::instance().startExchangeService());
}

TEST_F(ServerCoreTest, StopsStartedServicesInOrder)
{
    QStringList stopOrder;
    const QList<QPair<Service, QString>> services = {
        {Service::SecureStore, QStringLiteral("tls store")}, {Service::UnsecureMwl, QStringLiteral("mwl")},
        {Service::Http, QStringLiteral("http")},             {Service::UnsecureStore, QStringLiteral("store")},
        {Service::WadoRs, QStringLiteral("wado")},           {Service::SecureUps, QStringLiteral("tls ups")},
    };
    ServerCore &core = ServerCore::instance();
    for (const auto &entry : services)
        core.setService(entry.first, std::make_shared<ListeningService>(entry.second, &stopOrder));
    // The start order is deliberately unlike the expected stop order and its reverse: TLS store,
    // MWL, HTTP, store, WADO, TLS UPS. The stop order must therefore come from the core: the two
    // web services first, then the unsecured DICOM services, then the secure ones.
    EXPECT_TRUE(core.startSecureStoreService(TestSupport::freePort()));
    EXPECT_TRUE(core.startUnsecureMwlService(TestSupport::freePort()));
    EXPECT_TRUE(core.startHttpService(TestSupport::freePort()));
    EXPECT_TRUE(core.startUnsecureStoreService(TestSupport::freePort()));
    EXPECT_TRUE(core.startWadoRsService(TestSupport::freePort()));
    EXPECT_TRUE(core.startSecureUpsService(TestSupport::freePort()));

    core.stop();
    EXPECT_EQ(stopOrder, (QStringList{QStringLiteral("http"), QStringLiteral("wado"), QStringLiteral("mwl"),
                                      QStringLiteral("store"), QStringLiteral("tls ups"), QStringLiteral("tls store")}));
    // A second stop finds nothing started.
    core.stop();
    // Still six names: a service that has been stopped once is not stopped again.
    EXPECT_EQ(stopOrder.size(), 6);
}

TEST_F(ServerCoreTest, ReleaseDestroysTheStoppedServicesAndThreads)
{
    QStringList stopOrder;
    ServerCore &core = ServerCore::instance();
    // The weak pointers watch without owning. Both shared pointers are moved into the core, so the
    // test holds no reference that would keep the objects alive and expired() speaks for the core
    // alone.
    auto service = std::make_shared<ListeningService>(QStringLiteral("mwl"), &stopOrder);
    const std::weak_ptr<ListeningService> watchedService = service;
    core.setService(Service::UnsecureMwl, std::move(service));
    auto thread = std::make_shared<QThread>();
    const std::weak_ptr<QThread> watchedThread = thread;
    core.setMaintenanceThread(ServerCore::MaintenanceThread::Scheduler, std::move(thread));
    EXPECT_TRUE(core.startUnsecureMwlService(TestSupport::freePort()));

    core.stop();
    EXPECT_EQ(stopOrder, QStringList { QStringLiteral("mwl") });
    EXPECT_FALSE(watchedService.expired()) << "a stop alone keeps the services";
    // Release comes after stop: stop() ends the services but keeps them registered, and only
    // release() gives up the last references to service and thread.
    core.release();
    EXPECT_TRUE(watchedService.expired());
    EXPECT_TRUE(watchedThread.expired());
    // Nothing left to stop.
    core.stop();
    EXPECT_EQ(stopOrder.size(), 1);
}

} // namespace

// Outside any namespace: the macro declares the bundle's function where it stands.
static void registerCertificateBundle()
{
    // Qt needs this explicit call for resources linked in through a static library, where the
    // linker may otherwise drop their registration. The argument is the base name of the resource
    // collection.
    Q_INIT_RESOURCE(certificate);
}

namespace {

TEST(EmbeddedResources, CaCertificateBundleIsRegistered)
{
    // Must run before the file is opened, because a ":/" path is found only among registered
    // resources.
    registerCertificateBundle();
    QFile ca(QStringLiteral(":/Certificate/CA"));
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ca.readAll().startsWith("-----BEGIN CERTIFICATE-----"));
}

} // namespace
