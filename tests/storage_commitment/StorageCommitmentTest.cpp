// Storage commitment in both roles of the Store service: requests from a
// DCMTK peer answered with a report on a new association, and reports for
// this server's own requests handed to the waiting requester.

#include "core/ConfigKeys.h"
#include "core/SystemHelpers.h"
#include "database/AETitleDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StorageCommitmentHandlers.h"
#include "dicom/net/StoreService.h"
#include "maintenance/StorageCommitmentSCU.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/storage_commitment/CommitmentPeer.h"
#include "tests/storage_commitment/RecordingRequester.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QThread>

#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace DicomNetTest;
using CommitmentPeer::Instance;

// The UID of CT Image Storage. Both archived instances are stored under it, so a reference naming
// this class matches them, while one naming another class conflicts.
const QString kCtClass = QStringLiteral("1.2.840.10008.5.1.4.1.1.2");

// An array as compact JSON text, readable in a failure message.
std::string jsonText(const QJsonArray &array)
{
    // A JSON array keeps its order and its duplicates in the text, so comparing two such texts
    // also checks the order of the items and how often each occurs.
    return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}
// Sets the low 16 bits, so a peer added without explicit rights is refused nothing that those bits
// govern.
const int kAllRights = 0xFFFF;

// Runs the Store service on a database with a tiny archive. The test parameter is the name of a Qt
// SQL driver, so every TEST_P below runs once per database server. A test first adds its peers,
// then calls startService(), then lets a peer talk to `port`.
class StorageCommitmentTest : public ServiceTest, public ::testing::WithParamInterface<QString>
{
protected:
    QString driver() const override { return GetParam(); }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // An ASSERT that fails in the base SetUp() only returns from that function. Without this
        // check the inserts below would go on with a database that may not be ready.
        if (HasFatalFailure())
            return;
        // The archive holds two CT instances.
        ASSERT_TRUE(database->exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED) "
                                                  "VALUES ('/nonexistent/storage', 1)")));
        ASSERT_TRUE(database->exec(QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID) VALUES ('1.2.826.0.1.1')")));
        // The ID is read back without a WHERE clause, which works because the archive holds a
        // single study. The series and device look-ups below rest on the same rule, so a second
        // row in one of these tables would make the choice arbitrary.
        const int studyId = database->scalar(QStringLiteral("SELECT ID FROM DICOM_STUDIES")).toInt();
        ASSERT_TRUE(database->exec(
            QStringLiteral("INSERT INTO DICOM_SERIES (STUDY_ID, SERIES_UID) VALUES (%1, '1.2.826.0.1.1.1')")
                .arg(studyId)));
        const int seriesId = database->scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toInt();
        const int deviceId = database->scalar(QStringLiteral("SELECT ID FROM DICOM_STORAGE_DEVICES")).toInt();
        // Instances ending in .1.1 and .1.2 exist after this loop. The tests use the one ending in
        // .1.9 as the unknown instance, so it must not be added here.
        for (const QString &uid : { QStringLiteral("1.2.826.0.1.1.1.1"), QStringLiteral("1.2.826.0.1.1.1.2") }) {
            // Each arg() call fills the lowest placeholders still open: the series ID takes %1,
            // the two-string call takes %2 and %3 together, and the device ID takes %4. Changing
            // the order of the calls would put values into the wrong columns.
            ASSERT_TRUE(database->exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (SERIES_ID, SOP_INSTANCE_UID, "
                                                      "SOP_CLASS_UID, TRANSFER_SYNTAX_UID, STORAGE_DEVICE_ID) "
                                                      "VALUES (%1, '%2', '%3', '1.2.840.10008.1.2', %4)")
                                           .arg(seriesId)
                                           .arg(uid, kCtClass)
                                           .arg(deviceId)));
        }
    }

    void TearDown() override
    {
        // The service is destroyed first, while what the base fixture set up, such as the
        // database, is still there for it.
        service.reset();
        ServiceTest::TearDown();
    }

    // Picks a new port for each test. `port` means nothing before this call, so anything that
    // takes it by value, such as a CommitmentProvider, must be created afterwards.
    void startService()
    {
        port = TestSupport::freePort();
        service = std::make_unique<StoreService>(false);
        ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    }

    // Registers a peer on the loopback address. The given port is where the server sends its
    // reports to that peer, so it must be the port of the peer's own listener, not the one it
    // calls from.
    void addPeer(const QString &title, int peerPort, int rights = kAllRights)
    {
        AETitle record(0, title, QStringLiteral("127.0.0.1"), peerPort, false, rights, AETitle::Dicom, QString(),
                       QStringLiteral("commitment peer"), QString());
        int id = 0;
        ASSERT_TRUE(AETitleDAO::insert(record, &id));
        // The cache is reloaded after the insert, because a reload before it would not pick up the
        // new row.
        AETitlesCache::instance().reload();
    }

    // 0 until startService() has chosen a port.
    int port = 0;
    std::unique_ptr<StoreService> service;
};

TEST_P(StorageCommitmentTest, ReportsStoredAndUnknownInstancesToTheRequester)
{
    CommitmentPeer::ReportReceiver receiver(QStringLiteral("COMMIT_SCU"));
    ASSERT_TRUE(receiver.start());
    addPeer(QStringLiteral("COMMIT_SCU"), receiver.port());
    startService();

    // The first and third instances are in the archive and the middle one is not, so the report
    // must be of event type 2, with two referenced items and one failed item.
    const QList<Instance> requested { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") },
                                      { kCtClass, QStringLiteral("1.2.826.0.1.1.1.9") },
                                      { kCtClass, QStringLiteral("1.2.826.0.1.1.1.2") } };
    Uint16 status = 0;
    ASSERT_TRUE(CommitmentPeer::requestCommitment(port, QStringLiteral("COMMIT_SCU"), kServerTitle,
                                                  QStringLiteral("1.2.3.99.1"), requested, &status))
        << qPrintable(logText());
    EXPECT_EQ(status, 0x0000);
    // The report travels on an association of its own after the request has been answered, so its
    // arrival has to be awaited separately from the response.
    ASSERT_TRUE(receiver.waitForReports(1, 30000)) << qPrintable(logText());
    const CommitmentPeer::Report report = receiver.reports().first();
    EXPECT_EQ(report.callingTitle, QByteArray(kServerTitle));
    // The side that opens an association is the SCU by default. The server opens this one but acts
    // as the provider of storage commitment, so it has to propose the SCP role for itself.
    EXPECT_EQ(report.proposedRole, int(ASC_SC_ROLE_SCP));
    EXPECT_EQ(report.eventTypeId, 2);
    EXPECT_EQ(report.transactionUid, QStringLiteral("1.2.3.99.1"));
    QList<Instance> referenced = report.referenced;
    // Sorting leaves the order of the report out of this check. The expected list is already
    // sorted: the classes are equal, and the UID ending in .1.1 comes before the one ending in
    // .1.2. The order itself is checked in the test with odil.
    std::sort(referenced.begin(), referenced.end());
    EXPECT_EQ(referenced, (QList<Instance> { requested.at(0), requested.at(2) }));
    ASSERT_EQ(report.failed.size(), 1);
    EXPECT_EQ(report.failed.first().first, requested.at(1));
    EXPECT_EQ(report.failed.first().second, int(kNoSuchObjectInstance));

    // Everything stored: event type 1 and no failed items.
    ASSERT_TRUE(CommitmentPeer::requestCommitment(port, QStringLiteral("COMMIT_SCU"), kServerTitle,
                                                  QStringLiteral("1.2.3.99.2"), { requested.at(0) }, &status));
    // The count covers all reports since the receiver started. The first report is still in the
    // list, so this waits for a total of two and the new one is at index 1.
    ASSERT_TRUE(receiver.waitForReports(2, 30000)) << qPrintable(logText());
    EXPECT_EQ(receiver.reports().at(1).eventTypeId, 1);
    EXPECT_EQ(receiver.reports().at(1).referenced, QList<Instance> { requested.at(0) });
    EXPECT_TRUE(receiver.reports().at(1).failed.isEmpty());
}

// A requester that takes its report in Implicit VR Little Endian alone (the
// syntax every entity supports) gets it; one that takes both gets it too.
TEST_P(StorageCommitmentTest, ReportReachesARequesterTakingImplicitVrOnly)
{
    // The second argument restricts this receiver to Implicit VR Little Endian.
    CommitmentPeer::ReportReceiver implicitOnly(QStringLiteral("IMPLICIT_SCU"), true);
    CommitmentPeer::ReportReceiver both(QStringLiteral("BOTH_SCU"));
    ASSERT_TRUE(implicitOnly.start());
    ASSERT_TRUE(both.start());
    addPeer(QStringLiteral("IMPLICIT_SCU"), implicitOnly.port());
    addPeer(QStringLiteral("BOTH_SCU"), both.port());
    startService();

    const QList<Instance> requested { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } };
    struct Case
    {
        const char *title;
        CommitmentPeer::ReportReceiver *receiver;
        const char *syntax;
    };
    // A receiver that takes both syntaxes is expected to get Explicit VR, so Implicit VR must be
    // used only where the peer accepts nothing else.
    const Case cases[] = { { "IMPLICIT_SCU", &implicitOnly, UID_LittleEndianImplicitTransferSyntax },
                           { "BOTH_SCU", &both, UID_LittleEndianExplicitTransferSyntax } };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.title);
        Uint16 status = 0xFFFF;
        ASSERT_TRUE(CommitmentPeer::requestCommitment(port, QLatin1String(test.title), kServerTitle,
                                                      QStringLiteral("1.2.3.98.1"), requested, &status))
            << qPrintable(logText());
        EXPECT_EQ(status, 0x0000);
        // Each case has a receiver of its own, so both wait for a first report. The transaction
        // UID is the same in both requests, and it is the calling title that decides which
        // receiver gets the report.
        ASSERT_TRUE(test.receiver->waitForReports(1, 30000)) << qPrintable(logText());
        const CommitmentPeer::Report report = test.receiver->reports().first();
        EXPECT_EQ(report.transferSyntax, QByteArray(test.syntax));
        EXPECT_EQ(report.eventTypeId, 1);
        EXPECT_EQ(report.referenced, requested);
    }
}

// odil as the requester, a peer that shares no code with the server: each
// instance is answered once, as its first reference asks; one stored under
// another SOP class than the reference names fails with a class/instance
// conflict, one not stored with no such object instance; the report follows
// the order of the request.
TEST_P(StorageCommitmentTest, OdilRequesterGetsEachInstanceOnceWithItsFailureReason)
{
    // The port is chosen here because the server must know it before the request arrives. The
    // script is given the same number below and has to listen on it.
    const int reportPort = TestSupport::freePort();
    addPeer(QStringLiteral("ODIL_SCU"), reportPort);
    startService();
    const QString mrClass = QStringLiteral("1.2.840.10008.5.1.4.1.1.4");
    const QString stored = QStringLiteral("1.2.826.0.1.1.1.1");
    const QString storedAsCt = QStringLiteral("1.2.826.0.1.1.1.2");
    const QString unknown = QStringLiteral("1.2.826.0.1.1.1.9");
    // Six references name three instances. The second one asks for a CT instance as MR and the
    // fifth asks for the same instance as CT. As the first reference decides, it must fail with a
    // conflict and must not turn up as committed as well.
    const QJsonArray references { QJsonArray { kCtClass, stored },     QJsonArray { mrClass, storedAsCt },
                                  QJsonArray { kCtClass, stored },     QJsonArray { kCtClass, unknown },
                                  QJsonArray { kCtClass, storedAsCt }, QJsonArray { kCtClass, unknown } };
    const QJsonObject request { { QStringLiteral("transactionUid"), QStringLiteral("1.2.3.99.7") },
                                { QStringLiteral("references"), references } };
    const QString requestFile = dir.filePath(QStringLiteral("request.json"));
    const QString resultFile = dir.filePath(QStringLiteral("result.json"));
    QFile file(requestFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(request).toJson());
    // Closing writes out what is still buffered, so the script finds the complete request when it
    // starts.
    file.close();

    const TestSupport::ProcessResult run = TestSupport::runTool(
        QStringLiteral("/usr/bin/python3"),
        { TestSupport::sourceDir() + QStringLiteral("/tests/storage_commitment/commitment_requester.py"),
          QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("ODIL_SCU"), QLatin1String(kServerTitle),
          QString::number(reportPort), requestFile, resultFile });
    ASSERT_TRUE(run.succeeded()) << qPrintable(run.output) << qPrintable(logText());
    QFile resultJson(resultFile);
    ASSERT_TRUE(resultJson.open(QIODevice::ReadOnly));
    const QJsonObject result = QJsonDocument::fromJson(resultJson.readAll()).object();
    // A missing status is read as -1. With the usual default of 0, a result file without this key
    // would pass for success.
    EXPECT_EQ(result.value(QStringLiteral("actionStatus")).toInt(-1), 0);
    EXPECT_EQ(result.value(QStringLiteral("eventTypeId")).toInt(), 2) << qPrintable(logText());
    EXPECT_EQ(result.value(QStringLiteral("transactionUid")).toString(), QStringLiteral("1.2.3.99.7"));
    // The inner array is wrapped in a QJsonValue so that the outer one is a list with one element.
    // With the inner array alone in the braces, the compiler may take it for a copy and drop one
    // level of nesting.
    EXPECT_EQ(jsonText(result.value(QStringLiteral("referenced")).toArray()),
              jsonText(QJsonArray { QJsonValue(QJsonArray { kCtClass, stored }) }));
    // The conflict comes before the unknown instance because the second reference precedes the
    // fourth. The text comparison fails if the order differs or if a repeated reference is
    // reported twice.
    EXPECT_EQ(jsonText(result.value(QStringLiteral("failed")).toArray()),
              jsonText({ QJsonArray { mrClass, storedAsCt, int(kClassInstanceConflict) },
                         QJsonArray { kCtClass, unknown, int(kNoSuchObjectInstance) } }));
}

TEST_P(StorageCommitmentTest, MalformedRequestsGetAFailureStatusAndNoReport)
{
    CommitmentPeer::ReportReceiver receiver(QStringLiteral("COMMIT_SCU"));
    ASSERT_TRUE(receiver.start());
    addPeer(QStringLiteral("COMMIT_SCU"), receiver.port());
    startService();
    // This instance is in the archive, so the only thing wrong with each request is the part left
    // out of it.
    const QList<Instance> one { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } };

    struct Case
    {
        const char *name;
        QString transactionUid;
        bool withSequence;
        QString logged;
    };
    // Each case leaves out one part and keeps the other: the first has a sequence but a null
    // transaction UID, the second has a UID but no sequence. The log text shows that the request
    // was refused for that very reason.
    const Case cases[] = {
        { "no transaction UID", QString(), true, QStringLiteral("N-Action: do not have transaction UID") },
        { "no referenced sequence", QStringLiteral("1.2.3.99.3"), false,
          QStringLiteral("N-Action: request doesn't have sequence with referenced UID instances") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Uint16 status = 0;
        // The return value tells whether the exchange worked, and the verdict is in the status. A
        // refused request is therefore expected to return true here.
        EXPECT_TRUE(CommitmentPeer::requestCommitment(port, QStringLiteral("COMMIT_SCU"), kServerTitle,
                                                      c.transactionUid, one, &status, c.withSequence));
        EXPECT_NE(status, 0x0000);
        // Success is ruled out above, and this also rules out the values 0x0001 to 0x00FF.
        EXPECT_GE(status, 0x0100);
        EXPECT_TRUE(logText().contains(c.logged)) << qPrintable(logText());
    }
    // There is no event to wait for when nothing should come. The pause gives a wrongly sent
    // report time to reach the receiver, which is still listening and whose port is configured for
    // this title.
    QThread::msleep(500);
    EXPECT_TRUE(receiver.reports().isEmpty());
}

TEST_P(StorageCommitmentTest, RequesterWithoutConfiguredAddressGetsNoReport)
{
    // Admitted by accept_unknown, but there is nowhere to send the report.
    loadSettings({ { QStringLiteral("dicom/accept_unknown"), QStringLiteral("true") } });
    startService();
    Uint16 status = 0xFFFF;
    // STRANGER was never passed to addPeer(), so the server has no address for it. The return
    // value and the status are left unchecked, and the test rests on the log line alone.
    CommitmentPeer::requestCommitment(port, QStringLiteral("STRANGER"), kServerTitle, QStringLiteral("1.2.3.99.4"),
                                      { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } }, &status);
    EXPECT_TRUE(TestSupport::waitUntil([this] {
        return logText().contains(QStringLiteral("N-Action: Can't find AETitle: STRANGER"));
    })) << qPrintable(logText());
}

TEST_P(StorageCommitmentTest, ReportUnreachableRequesterEndsWithinTheTimeOut)
{
    // The requester's configured port has nobody listening.
    addPeer(QStringLiteral("COMMIT_SCU"), TestSupport::freePort());
    startService();
    Uint16 status = 0xFFFF;
    // The request itself succeeds, as the instance is known and the response goes back on the
    // requester's own association. Only the later connection for the report fails, and that shows
    // in the log.
    EXPECT_TRUE(CommitmentPeer::requestCommitment(port, QStringLiteral("COMMIT_SCU"), kServerTitle,
                                                  QStringLiteral("1.2.3.99.5"),
                                                  { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } }, &status));
    EXPECT_EQ(status, 0x0000);
    EXPECT_TRUE(TestSupport::waitUntil([this] {
        return logText().contains(QStringLiteral("N-Action: cannot send N-EventReport-RSP message: "));
    })) << qPrintable(logText());
}

TEST_P(StorageCommitmentTest, ReportsReachTheWaitingRequesterOnlyFromItsPeer)
{
    // Reports are admitted from the regional PACS only.
    loadSettings({ { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                   { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                   { QStringLiteral("regional_pacs/port"), QStringLiteral("11112") } });
    addPeer(QStringLiteral("REGIONAL"), 11112);
    startService();
    RecordingRequester requester;
    // The registration names the title and the address that the report must come from. The
    // registry is given a pointer to a local object, so the entries are removed at the end of the
    // test, before the requester goes out of scope.
    HandlerNEventReport::addTransaction("1.2.3.77.1", &requester, QStringLiteral("REGIONAL"),
                                        QStringLiteral("127.0.0.1"));
    // A transaction requested from another peer.
    HandlerNEventReport::addTransaction("1.2.3.77.3", &requester, QStringLiteral("OTHER_PACS"));

    struct Case
    {
        const char *name;
        QString caller;
        QString transactionUid;
        bool delivered;
    };
    // All three reports come from REGIONAL. The first matches its registration, the second has no
    // registration, and the third belongs to a transaction registered for OTHER_PACS, so a known
    // UID alone must not be enough.
    const Case cases[] = {
        { "registered transaction from its peer", QStringLiteral("REGIONAL"), QStringLiteral("1.2.3.77.1"), true },
        { "unregistered transaction", QStringLiteral("REGIONAL"), QStringLiteral("1.2.3.77.2"), false },
        { "transaction sent to another peer", QStringLiteral("REGIONAL"), QStringLiteral("1.2.3.77.3"), false },
    };
    // A running total to compare with the requester's own count. It becomes 1 with the first case
    // and must stay 1 through the two refused ones.
    int deliveries = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CommitmentPeer::ReportAnswer answer;
        // A fresh answer starts with message ID 0 and status 0xFFFF, so if no answer comes, the
        // comparison with 4711 below fails.
        CommitmentPeer::sendReport(port, c.caller, kServerTitle, c.transactionUid, &answer);
        // Every answer, a refusal too, names what it answers.
        EXPECT_EQ(answer.messageId, 4711);
        EXPECT_EQ(answer.affectedClassUid, QLatin1String(UID_StorageCommitmentPushModelSOPClass));
        EXPECT_EQ(answer.affectedInstanceUid, QLatin1String(UID_StorageCommitmentPushModelSOPInstance));
        // No failed instances are passed to sendReport(), so the report is of event type 1, and
        // the answer must echo that.
        EXPECT_EQ(answer.eventTypeId, 1);
        const Uint16 status = answer.status;
        if (c.delivered) {
            ++deliveries;
            EXPECT_EQ(status, 0x0000);
            EXPECT_TRUE(TestSupport::waitUntil([&] {
                // The lock is held only for one look at the counter. It must be free between
                // looks, or receiveNEventReport() could not record the call, and free again before
                // the lock below, since this mutex is not recursive.
                QMutexLocker locker(&requester.mutex);
                return requester.calls == deliveries;
            }));
            QMutexLocker locker(&requester.mutex);
            EXPECT_EQ(requester.transactionUid, c.transactionUid);
            EXPECT_EQ(requester.messageId, 4711);
        } else {
            EXPECT_NE(status, 0x0000);
            // The requester lives on this thread, so a call queued for it would run only when
            // events are processed. Doing so here lets a wrong delivery show up in the count
            // before it is checked.
            QCoreApplication::processEvents();
            QMutexLocker locker(&requester.mutex);
            EXPECT_EQ(requester.calls, deliveries);
        }
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("Received and sended transaction UID's is not equal")));
    HandlerNEventReport::removeTransaction("1.2.3.77.3");
    HandlerNEventReport::removeTransaction("1.2.3.77.1");
    HandlerNEventReport::Entry entry;
    EXPECT_FALSE(HandlerNEventReport::find(QStringLiteral("1.2.3.77.1"), &entry));

    // A report that comes after the transaction is over reaches nobody.
    CommitmentPeer::ReportAnswer late;
    // The same report was accepted in the first case above. The removed registration is the only
    // thing that has changed.
    CommitmentPeer::sendReport(port, QStringLiteral("REGIONAL"), kServerTitle, QStringLiteral("1.2.3.77.1"), &late);
    EXPECT_NE(late.status, 0x0000);
}

// The address a report must come from may be a host name. Its look-up, here
// a resolver that waits until the test lets it go, holds up that report
// alone: meanwhile transactions are added and removed and another report
// reaches its requester.
TEST_P(StorageCommitmentTest, SlowPeerLookUpHoldsUpNoOtherReport)
{
    loadSettings({ { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                   { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                   { QStringLiteral("regional_pacs/port"), QStringLiteral("11112") } });
    addPeer(QStringLiteral("REGIONAL"), 11112);
    startService();
    const QString slowHost = QStringLiteral("slow-regional.test");
    // The two semaphores put the threads in order: the resolver releases this one once the look-up
    // is under way, then waits on the other until the test releases it.
    QSemaphore lookUpStarted;
    QSemaphore lookUpMayEnd;
    // The resolver captures the semaphores and the host name by reference, so it has to be
    // replaced before this test returns.
    setHostNameResolver([&](const QString &host) {
        if (host == slowHost) {
            lookUpStarted.release();
            // The limit of 60 seconds keeps the server's thread from waiting for ever if the test
            // never gets to release it.
            lookUpMayEnd.tryAcquire(1, 60000);
        }
        // The slow host also resolves to the loopback address, which is where the report comes
        // from, so the delayed report is accepted in the end.
        return QList<QHostAddress> { QHostAddress(QHostAddress::LocalHost) };
    });
    RecordingRequester slowRequester;
    RecordingRequester otherRequester;
    HandlerNEventReport::addTransaction("1.2.3.78.1", &slowRequester, QStringLiteral("REGIONAL"), slowHost);
    HandlerNEventReport::addTransaction("1.2.3.78.2", &otherRequester, QStringLiteral("REGIONAL"),
                                        QStringLiteral("127.0.0.1"));

    CommitmentPeer::ReportAnswer slowAnswer;
    // sendReport() returns only when the exchange is over, and the look-up holds that up, so it
    // needs a thread of its own.
    std::thread slowReport([&] {
        CommitmentPeer::sendReport(port, QStringLiteral("REGIONAL"), kServerTitle, QStringLiteral("1.2.3.78.1"),
                                   &slowAnswer);
    });
    // The other work may start only when the look-up is known to be waiting, or it could finish
    // before there was anything to be held up by. This is an EXPECT because returning early with a
    // running std::thread would end the whole program.
    EXPECT_TRUE(lookUpStarted.tryAcquire(1, 30000)) << qPrintable(logText());

    CommitmentPeer::ReportAnswer otherAnswer;
    std::atomic<bool> otherDone { false };
    std::thread otherWork([&] {
        // Adding and removing an entry both change the registry, so they would get stuck here if
        // it stayed locked during the look-up.
        HandlerNEventReport::addTransaction("1.2.3.78.3", &otherRequester, QStringLiteral("REGIONAL"));
        HandlerNEventReport::removeTransaction("1.2.3.78.3");
        CommitmentPeer::sendReport(port, QStringLiteral("REGIONAL"), kServerTitle, QStringLiteral("1.2.3.78.2"),
                                   &otherAnswer);
        // Set last, so true means that the entry was added and removed and that the other report
        // was sent as well.
        otherDone = true;
    });
    // All of it while the slow look-up still waits.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return otherDone.load(); })) << "the registry waited for the slow look-up";
    // Released before the joins, as the slow report cannot finish earlier. The answers are read
    // only after both threads have ended, so they need no lock.
    lookUpMayEnd.release();
    otherWork.join();
    slowReport.join();
    // The resolver is reset only after the joins, when neither report can still be using it.
    setHostNameResolver({});

    EXPECT_EQ(otherAnswer.status, 0x0000);
    EXPECT_EQ(slowAnswer.status, 0x0000);
    for (RecordingRequester *requester : { &slowRequester, &otherRequester }) {
        QMutexLocker locker(&requester->mutex);
        EXPECT_EQ(requester->calls, 1);
    }
    HandlerNEventReport::removeTransaction("1.2.3.78.1");
    HandlerNEventReport::removeTransaction("1.2.3.78.2");
}

TEST_P(StorageCommitmentTest, RequesterReceivesTheRegionalReportOverTheStoreService)
{
    startService();
    // The regional peer reports to `port`, so the service must be running by now. The list names
    // the one instance that this peer declares failed, and it commits the others.
    CommitmentPeer::CommitmentProvider regional(QStringLiteral("REGIONAL"), port, kServerTitle,
                                                { QStringLiteral("1.2.826.0.1.1.1.9") });
    // The peer's port is known once it has started, so the settings and the AETitle below can be
    // filled in only after this.
    ASSERT_TRUE(regional.start());
    loadSettings({ { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                   { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                   { QStringLiteral("regional_pacs/port"), QString::number(regional.port()) },
                   { QStringLiteral("regional_pacs/connection_timeout"), QStringLiteral("5000") },
                   { QStringLiteral("regional_pacs/tcp_connection_timeout"), QStringLiteral("3000") } });
    AETitle peer(QStringLiteral("REGIONAL"));
    peer.ip = QStringLiteral("127.0.0.1");
    peer.port = regional.port();
    peer.type = AETitle::Dicom;

    // The report is handed over on the Store service's thread: the waiting
    // thread needs no event loop.
    StorageCommitmentSCU requester;
    StorageCommitmentSCU::Outcome outcome;
    // True means that a report arrived, not that everything was committed. Here one of the two
    // instances fails, so the call returns true while allCommitted is false.
    const bool reported = requester.commit(
        peer, { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") }, { kCtClass, QStringLiteral("1.2.826.0.1.1.1.9") } },
        30000, &outcome);
    ASSERT_TRUE(reported) << qPrintable(logText());
    EXPECT_EQ(regional.requests(), 1);
    EXPECT_EQ(outcome.committed, QStringList { QStringLiteral("1.2.826.0.1.1.1.1") });
    EXPECT_EQ(outcome.failed, QStringList { QStringLiteral("1.2.826.0.1.1.1.9") });
    EXPECT_FALSE(outcome.allCommitted);

    // Nobody answers: the request fails without waiting for a report.
    AETitle gone = peer;
    gone.port = TestSupport::freePort();
    EXPECT_FALSE(requester.commit(gone, { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } }, 30000, &outcome));
}

TEST_P(StorageCommitmentTest, AReportBeforeTheResponseEndsTheWaitAtOnce)
{
    // The transaction is registered before the request goes out and the
    // report is kept until the wait begins: were it lost, commit() would
    // wait out the whole interval (longer than the test may run).
    startService();
    CommitmentPeer::CommitmentProvider regional(QStringLiteral("REGIONAL"), port, kServerTitle,
                                                CommitmentPeer::CommitmentProvider::ReportBeforeResponse, QString());
    ASSERT_TRUE(regional.start());
    loadSettings({ { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                   { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                   { QStringLiteral("regional_pacs/port"), QString::number(regional.port()) } });
    // The peer is read from the settings just loaded, so this has to come after loadSettings().
    const AETitle peer = Config::regionalPacs.value();
    StorageCommitmentSCU requester;
    StorageCommitmentSCU::Outcome outcome;
    // The interval is 3,600,000 milliseconds, which is one hour.
    ASSERT_TRUE(requester.commit(peer, { { kCtClass, QStringLiteral("1.2.826.0.1.1.1.1") } }, 3600 * 1000, &outcome))
        << qPrintable(logText());
    EXPECT_EQ(regional.reportsSent(), 1);
    // The count of sent reports does not show how they were received. This status starts at
    // 0xFFFF, so 0x0000 proves that the server accepted the early report.
    EXPECT_EQ(regional.lastReportStatus(), 0x0000);
    EXPECT_TRUE(outcome.allCommitted);
}

// Runs the whole suite once for each driver. The names end in the server's name, as in
// Servers/StorageCommitmentTest.<test>/PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Servers, StorageCommitmentTest,
                         ::testing::Values(QStringLiteral("QPSQL"), QStringLiteral("QMYSQL")),
                         [](const ::testing::TestParamInfo<QString> &info) {
                             // Any driver other than QPSQL is named MariaDB. GoogleTest needs
                             // unique names made of letters, digits and underscores, so a third
                             // driver would need a branch of its own here.
                             return std::string(info.param == QLatin1String("QPSQL") ? "PostgreSQL" : "MariaDB");
                         });

} // namespace
