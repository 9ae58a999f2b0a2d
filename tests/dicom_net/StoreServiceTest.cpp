/*
 * Runs a StoreService inside the test process and talks to it over real sockets, with DCMTK's
 * command line tools or with TestRequester where an association must be driven by hand. A received
 * object travels from the peer into a file in the temporary folder and from there to the recording
 * processor, whose calls and kept files are compared with what was sent. The other evidence is the
 * text of the log, where exact wording and spacing count. Settings go in before the service
 * starts, and the fixture must destroy the service ahead of the recorder it was built on.
 */
#include "dicom/net/StoreService.h"
#include "dicom/net/RightsCheckerMiddleware.h"
#include "events/EventSource.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/SmallFilesystem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <thread>

using namespace DicomNetTest;

namespace {

const char *const kCtImageStorage = UID_CTImageStorage;

class StoreServiceTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for here before its directory is used.
        if (HasFatalFailure())
            return;
        recorder = std::make_unique<RecordingProcessor>(dir.filePath(QStringLiteral("kept")));
    }

    // The service goes first, while the recorder still exists and before the base fixture takes
    // down its own part, because the service may still have associations open until it is
    // destroyed.
    void TearDown() override
    {
        service.reset();
        ServiceTest::TearDown();
    }

    // Starts the plain Store service with the recording processor.
    void startService()
    {
        // Kept in the member because echo(), store() and find() connect to it, and a test that
        // stops the service starts it again on the same port.
        port = TestSupport::freePort();
        service = std::make_unique<StoreService>(false, recorder->processor());
        ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    }

    // Sample objects in the transfer syntax, one file each.
    QStringList sampleFiles(int count, E_TransferSyntax transferSyntax = EXS_LittleEndianExplicit)
    {
        QStringList files;
        const QString folder = dir.filePath(QStringLiteral("send"));
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i) {
            // The counter grows with each file and is not reset between calls, so UIDs stay
            // distinct within a test: sampleFiles(3) ends in 1.1, 2.2 and 3.3, and a following
            // sampleFiles(1) ends in 4.1.
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.%1.%2").arg(++sampleCounter).arg(i + 1);
            const QString path = QStringLiteral("%1/%2.dcm").arg(folder, uid);
            EXPECT_TRUE(writeSampleObject(path, uid, transferSyntax));
            files.append(path);
        }
        return files;
    }

    ToolResult echo(const QString &callingTitle, const QString &calledTitle = kServerTitle)
    {
        return runTool(QStringLiteral("echoscu"), peerArguments(callingTitle, port, calledTitle));
    }

    // storescu proposing each file's own transfer syntax only, so that the
    // data set travels exactly as it is in the file.
    ToolResult store(const QString &callingTitle, const QStringList &files, const QStringList &options = {})
    {
        // Extra options go in front of the peer's address and port, and the files come last, as
        // storescu expects its positional arguments.
        return runTool(QStringLiteral("storescu"),
                       QStringList { QStringLiteral("-R") } + options + peerArguments(callingTitle, port) + files);
    }

    // Needs -v, because the caller looks for the abort message in the tool's output and not only
    // at its exit code.
    ToolResult find(const QString &callingTitle)
    {
        return runTool(QStringLiteral("findscu"),
                       QStringList { QStringLiteral("-v"), QStringLiteral("-S"), QStringLiteral("-k"),
                                     QStringLiteral("QueryRetrieveLevel=STUDY") }
                           + peerArguments(callingTitle, port));
    }

    // Counts occurrences in the whole log text, so numbers add up over a test: a second check of
    // the same fragment includes what the first one found.
    int count(const QString &fragment) const { return logText().count(fragment); }
    // Lines written after the peer has gone (the end of an association) may
    // come a moment after the peer's tool has exited.
    int countSoon(const QString &fragment, int expected) const
    {
        // The wait ends as soon as enough lines are there, or after 10 seconds. The fresh count
        // that follows returns the true number either way, so callers comparing for equality
        // notice both missing and surplus lines.
        DatabaseTest::waitUntil([&] { return count(fragment) >= expected; }, 10000);
        return count(fragment);
    }

    // Declared ahead of the service, so even without TearDown it would be destroyed after the
    // service that holds its processor.
    std::unique_ptr<RecordingProcessor> recorder;
    std::unique_ptr<StoreService> service;
    int port = 0;
    int sampleCounter = 0;
};

} // namespace

TEST_F(StoreServiceTest, KnownAeEchoesAndStoresIntoTheTemporaryFolderThroughThePipeline)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    const ToolResult echoed = echo(QStringLiteral("MODALITY"));
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);

    const QStringList files = sampleFiles(3);
    const ToolResult stored = store(QStringLiteral("MODALITY"), files);
    EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    ASSERT_EQ(recorder->calls(), 3) << qPrintable(logText());
    for (const QString &sender : recorder->senders())
        EXPECT_EQ(sender, QStringLiteral("MODALITY@127.0.0.1"));

    // Each object reached the pipeline as a file with a meta header and the
    // data set exactly as sent, under a braced UUID in the temporary folder.
    QSet<QByteArray> sent;
    // A set of contents, because the kept files are matched by their bytes and not by position or
    // name.
    for (const QString &file : files)
        sent.insert(datasetBytes(file));
    for (const QString &kept : recorder->keptFiles())
        EXPECT_TRUE(sent.contains(datasetBytes(kept))) << qPrintable(kept);
    // Nothing may remain here once the pipeline has handled the three objects, or the folder would
    // grow with each store.
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty());

    const QString log = logText();
    EXPECT_EQ(count(QStringLiteral("command:  C-Echo request  from  127.0.0.1  ( MODALITY )")), 1) << qPrintable(log);
    // The command line, then the router's two lines around the handler.
    const int commandLine = log.indexOf(QStringLiteral("command:  C-Echo request"));
    // The newline in the fragment ties it to the line written before the handler; the line written
    // afterwards continues with "time:" at that place.
    const int executing = log.indexOf(QStringLiteral("executing  C-Echo request  command\n"));
    const int timed = log.indexOf(QStringLiteral("executing  C-Echo request  command time:"));
    // A missing line would give -1. The count above proves the command line is present, so its
    // position is at least 0, and the two strict comparisons then prove presence as well as order.
    EXPECT_LT(commandLine, executing);
    EXPECT_LT(executing, timed);
    EXPECT_EQ(count(QStringLiteral("command:  C-Store request  from  127.0.0.1  ( MODALITY )")), 3);
    EXPECT_EQ(count(QStringLiteral("\"Store Service\"  DicomConnection #")) > 0, true);
    // One association for the echo and one for storescu, which sends its three objects over a
    // single one.
    EXPECT_EQ(countSoon(QStringLiteral(": association destroyed"), 2), 2);
    // A release is acknowledged without a word; nothing was aborted.
    EXPECT_EQ(count(QStringLiteral("peer aborted association")), 0);
    EXPECT_EQ(count(QStringLiteral("can not receive command")), 0);
}

TEST_F(StoreServiceTest, UnknownCallersAndWrongCalledTitlesAreRejectedWhileNegotiating)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store | AETitle::Find);
    addAeTitle(QStringLiteral("ELSEWHERE"), QStringLiteral("192.0.2.44"), AETitle::Store);
    startService();

    // The called title is right in the first three rows and the calling title in the last, so a
    // refusal can be put down to one side; the reason text must name that side.
    const struct
    {
        const char *calling;
        const char *called;
        const char *reason;
    } refused[] = {
        { "STRANGER", kServerTitle, "Calling AE Title Not Recognized" }, // not configured
        { "ELSEWHERE", kServerTitle, "Calling AE Title Not Recognized" }, // known only at another address
        { "modality", kServerTitle, "Calling AE Title Not Recognized" }, // titles are compared exactly
        { "MODALITY", "OTHER_PACS", "Called AE Title Not Recognized" }, // this server is not the one called
    };
    for (const auto &row : refused) {
        const ToolResult result = echo(QLatin1String(row.calling), QLatin1String(row.called));
        EXPECT_FALSE(result.succeeded()) << row.calling;
        EXPECT_TRUE(result.output.contains(QStringLiteral("Association Rejected"))) << qPrintable(result.output);
        EXPECT_TRUE(result.output.contains(QLatin1String(row.reason), Qt::CaseInsensitive))
            << qPrintable(result.output);
    }
    // The first refusal of the address in full; the others, within the same
    // few seconds, counted in the line written when the interval ends.
    EXPECT_EQ(count(QStringLiteral(" Store Service can not find called \"%1\" or calling \"STRANGER\" AETitle, or "
                                   "called and responding \"%1\" are not equal. Association will be rejected (peer "
                                   "127.0.0.1)")
                        .arg(QLatin1String(kServerTitle))),
              1)
        << qPrintable(logText());
    // A rejected association never reaches the chain.
    EXPECT_EQ(count(QStringLiteral(" command: ")), 0);

    // A fifth refusal from the same address, after the four rows of the table, this time from a
    // peer that wanted to store. The recorder shows that no object got through.
    const ToolResult stored = store(QStringLiteral("STRANGER"), sampleFiles(1));
    EXPECT_FALSE(stored.succeeded());
    EXPECT_EQ(recorder->calls(), 0);
    EXPECT_TRUE(echo(QStringLiteral("MODALITY")).succeeded());
    // Four refused echoes and one refused store make 5; the accepted echo adds none. Most of them
    // appear only in the summary line, which comes when the interval ends, hence the wait of up to
    // 20 seconds.
    EXPECT_TRUE(DatabaseTest::waitUntil(
        [&] { return refusalsInLog(logText(), QStringLiteral("Store Service"), QStringLiteral("127.0.0.1")) == 5; },
        20000))
        << qPrintable(logText());
}

TEST_F(StoreServiceTest, AcceptUnknownAdmitsStrangersAndStillJudgesKnownEntriesByTheirRights)
{
    // Loaded before the start, so that the service runs with strangers admitted from its first
    // association.
    loadSettings({ { QStringLiteral("dicom/accept_unknown"), QStringLiteral("true") } });
    addAeTitle(QStringLiteral("FINDER"), QStringLiteral("127.0.0.1"), AETitle::Find);
    startService();

    EXPECT_TRUE(echo(QStringLiteral("STRANGER")).succeeded());
    // With strangers admitted, the called title is not held against the caller either, although it
    // differs from the server's own.
    EXPECT_TRUE(echo(QStringLiteral("STRANGER"), QStringLiteral("ANY_TITLE")).succeeded());
    const ToolResult strangerStore = store(QStringLiteral("STRANGER"), sampleFiles(1));
    EXPECT_TRUE(strangerStore.succeeded()) << qPrintable(strangerStore.output);
    EXPECT_EQ(recorder->calls(), 1);

    // FINDER has an entry, so its rights decide: it may find but not store. The recorder's count
    // stays at the 1 left by the stranger's object.
    const ToolResult finderStore = store(QStringLiteral("FINDER"), sampleFiles(1));
    EXPECT_FALSE(finderStore.succeeded()) << qPrintable(finderStore.output);
    EXPECT_EQ(recorder->calls(), 1);
    EXPECT_EQ(count(QStringLiteral(" Store Service command C-Store request is not allowed for FINDER")), 1)
        << qPrintable(logText());
}

// The refusal has to come before the router and the file handling, so the test looks at the order
// of the log lines, at the recorder and at the temporary folder.
TEST_F(StoreServiceTest, ACommandOutsideTheRightsEndsTheAssociationWithoutAResponse)
{
    addAeTitle(QStringLiteral("FINDER"), QStringLiteral("127.0.0.1"), AETitle::Find);
    startService();

    EXPECT_TRUE(echo(QStringLiteral("FINDER")).succeeded()) << "C-ECHO is always allowed";
    const ToolResult stored = store(QStringLiteral("FINDER"), sampleFiles(1));
    EXPECT_FALSE(stored.succeeded()) << qPrintable(stored.output);
    EXPECT_EQ(recorder->calls(), 0);
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty());

    const QString log = logText();
    const int command = log.indexOf(QStringLiteral("command:  C-Store request  from  127.0.0.1  ( FINDER )"));
    // A regular expression, because the bracketed number varies from run to run. It also pins the
    // level: this refusal is logged as INFO, not as a warning.
    const int refused = log.indexOf(QRegularExpression(QStringLiteral(
        R"(\[INFO\] DICOMCore Module: \[\d+\]  Store Service command C-Store request is not allowed for FINDER)")));
    // Without this check a missing command line, found at -1, would let the comparison below pass
    // for a refusal at any position.
    ASSERT_GE(command, 0) << qPrintable(log);
    EXPECT_GT(refused, command) << qPrintable(log);
    EXPECT_EQ(count(QStringLiteral("executing  C-Store request")), 0) << "the router never saw it";
}

TEST_F(StoreServiceTest, ACancelNamingNoOperationInProgressIsIgnored)
{
    // A C-CANCEL that comes after its operation's final response (the two
    // crossed), or names a message never sent, needs no right, gets no
    // response and keeps the association; the release is answered.
    addAeTitle(QStringLiteral("STORER"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    TestRequester storer;
    ASSERT_TRUE(storer.connect(QStringLiteral("STORER"), port, { UID_VerificationSOPClass, UID_CTImageStorage }));
    // Starts at a value other than success, which is 0x0000, so a call that returned without
    // filling in the status could not pass for a good answer.
    DIC_US status = 0xFFFF;
    ASSERT_TRUE(storer.requestEcho(&status)) << storer.lastCondition.text();
    EXPECT_EQ(status, STATUS_Success);
    const DIC_US answered = 1; // the echo's message ID
    // The three rows are the echo's ID on the context it used, the same ID on a different context,
    // and an ID that was never used.
    const struct
    {
        const char *context;
        DIC_US messageId;
    } cancels[]
        = { { UID_VerificationSOPClass, answered }, { UID_CTImageStorage, answered }, { UID_CTImageStorage, 4711 } };
    for (const auto &cancel : cancels)
        ASSERT_TRUE(storer.sendCancel(cancel.context, cancel.messageId)) << storer.lastCondition.text();
    // The first echo left success here. It is overwritten so that the second echo has to deliver
    // its own status.
    status = 0xFFFF;
    ASSERT_TRUE(storer.requestEcho(&status)) << "the association goes on: " << storer.lastCondition.text();
    EXPECT_EQ(status, STATUS_Success);
    storer.release();
    EXPECT_TRUE(storer.lastCondition.good()) << storer.lastCondition.text();

    // All three cancels must have been read as commands, and the three lines below show that they
    // were dropped as naming nothing in progress. Neither the rights check nor the router's answer
    // for unknown commands may have been involved.
    EXPECT_EQ(count(QStringLiteral("command:  C-Cancel request  from  127.0.0.1  ( STORER )")), 3)
        << qPrintable(logText());
    EXPECT_EQ(count(QStringLiteral("is not allowed")), 0) << qPrintable(logText());
    EXPECT_EQ(count(QStringLiteral(": Unsupported command")), 0);
    EXPECT_EQ(count(QStringLiteral("names no operation in progress, ignored")), 3);
}

// No AE title is added and strangers are not admitted by the settings, so the import title gets in
// on its own account, from the loopback address. Its rights end at echo and store.
TEST_F(StoreServiceTest, ImportClientFromLoopbackMayEchoAndStoreOnly)
{
    startService();

    EXPECT_TRUE(echo(QLatin1String(dcmImportTitle)).succeeded());
    const ToolResult stored = store(QLatin1String(dcmImportTitle), sampleFiles(2));
    EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    EXPECT_EQ(recorder->calls(), 2);

    const ToolResult found = find(QLatin1String(dcmImportTitle));
    // A find outside these rights is ended by an abort, without a response, so the tool's own
    // message about the abort is what shows the refusal at the peer's end.
    EXPECT_TRUE(found.output.contains(QStringLiteral("Peer aborted Association"))) << qPrintable(found.output);
    EXPECT_EQ(count(QStringLiteral("command C-Find request is not allowed for dcm_import")), 1)
        << qPrintable(logText());
}

TEST_F(StoreServiceTest, RegionalPacsIsAdmittedForEveryCommandAndUnservedCommandsGetAFailureResponse)
{
    // The regional PACS is known from these settings alone; no AE title entry is made for it.
    loadSettings({ { QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL") },
                   { QStringLiteral("regional_pacs/address"), QStringLiteral("127.0.0.1") },
                   { QStringLiteral("regional_pacs/port"), QStringLiteral("11112") } });
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store | AETitle::Find);
    startService();

    EXPECT_TRUE(echo(QStringLiteral("REGIONAL")).succeeded());
    const ToolResult stored = store(QStringLiteral("REGIONAL"), sampleFiles(1));
    EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);

    // N-GET needs every right: the regional PACS gets through, and as the Store service has no N-GET handler the peer is answered
    // "unrecognized operation" at once instead of being left waiting.
    TestRequester regional;
    ASSERT_TRUE(regional.connect(QStringLiteral("REGIONAL"), port, { UID_VerificationSOPClass }));
    // A value the service is not expected to return, so the 0x0211 below must have come with the
    // response.
    DIC_US status = 0;
    ASSERT_TRUE(regional.requestNGet(UID_VerificationSOPClass, &status)) << regional.lastCondition.text();
    EXPECT_EQ(status, 0x0211);
    // A second request over the same association shows that the failure response did not end it.
    // It also brings the count of unsupported commands to 2.
    EXPECT_TRUE(regional.requestNGet(UID_VerificationSOPClass, &status)) << "the association goes on";
    regional.release();
    EXPECT_TRUE(regional.lastCondition.good()) << regional.lastCondition.text();
    EXPECT_EQ(count(QStringLiteral(": Unsupported command")), 2) << qPrintable(logText());

    TestRequester modality;
    ASSERT_TRUE(modality.connect(QStringLiteral("MODALITY"), port, { UID_VerificationSOPClass }));
    // Refused as "not authorized"; the association goes on.
    ASSERT_TRUE(modality.requestNGet(UID_VerificationSOPClass, &status)) << modality.lastCondition.text();
    // The status still held 0x0211 from the regional PACS, so 0x0124 can only come from this
    // response. Store and Find together are not enough for N-GET.
    EXPECT_EQ(status, 0x0124);
    EXPECT_TRUE(modality.requestNGet(UID_VerificationSOPClass, &status)) << "the association goes on";
    modality.release();
    EXPECT_EQ(count(QStringLiteral(" Store Service command N-Get request is not allowed for MODALITY")), 2);
    // Still the 2 from the regional PACS: the modality's two requests were stopped by the rights
    // check and never got as far as the lookup of a handler.
    EXPECT_EQ(count(QStringLiteral(": Unsupported command")), 2);
}

TEST_F(StoreServiceTest, PipelineFailureAnswersA700AndKeepsTheAssociation)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    // The recorder still counts the calls but reports failure, which stands for a pipeline that
    // received the file and could not store it.
    recorder->setResult(false);
    startService();

    const QStringList files = sampleFiles(2);
    // The -nh option makes storescu send the second object after the first is refused, and -v
    // prints the responses that are counted next.
    const ToolResult stored = store(QStringLiteral("MODALITY"), files, { QStringLiteral("-nh"), QStringLiteral("-v") });
    EXPECT_EQ(stored.output.count(QStringLiteral("Received Store Response (Refused: OutOfResources)")), 2)
        << qPrintable(stored.output);
    EXPECT_EQ(recorder->calls(), 2) << "the second object came over the same association";
    EXPECT_EQ(countSoon(QStringLiteral(": association destroyed"), 1), 1);
    for (const QString &file : files) {
        // Only the last suffix may be cut off. The UID is full of dots, so baseName() would stop
        // at the first and return just "1".
        const QString uid = QFileInfo(file).completeBaseName();
        EXPECT_EQ(
            count(QStringLiteral("[WARN] StoreService Module:  C-Store: saving file with uid %1 is failed").arg(uid)),
            1)
            << qPrintable(logText());
    }
}

TEST_F(StoreServiceTest, AnUncreatableTemporaryFolderAnswersA700)
{
    // An ordinary file in the place of a parent directory makes creating the folder impossible
    // even for root, which plain permissions would not.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString impossible = blocker.fileName() + QStringLiteral("/incoming");
    loadSettings({ { QStringLiteral("storage/dcm_temporary_folder"), impossible } });
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    const ToolResult stored = store(QStringLiteral("MODALITY"), sampleFiles(1), { QStringLiteral("-v") });
    EXPECT_FALSE(stored.output.contains(QStringLiteral("Success"))) << qPrintable(stored.output);
    EXPECT_TRUE(stored.output.contains(QStringLiteral("Received Store Response (Refused: OutOfResources)")))
        << qPrintable(stored.output);
    // Without a file there is nothing to hand over, so the pipeline must not be called. The log
    // has one line for the directory and one for the object that was not saved.
    EXPECT_EQ(recorder->calls(), 0);
    EXPECT_EQ(count(QStringLiteral(" C-Store: Can not create temporary directory ") + impossible), 1)
        << qPrintable(logText());
    EXPECT_EQ(count(QStringLiteral(" C-Store: image file name is empty. The file is not saved")), 1);
}

TEST_F(StoreServiceTest, AReceptionCutShortRemovesThePartialFileAndRaisesTheFailureEvent)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    // The slot runs directly on the thread that raises the event, which may be one of the
    // service's, so the list needs a lock. Both are declared before the receiver and so outlive
    // the connection.
    QMutex eventsMutex;
    QList<Event> events;
    // The connection ends with this receiver, before the list it fills goes.
    QObject receiver;
    QObject::connect(
        EventSource::instance(), &EventSource::sendEvent, &receiver,
        [&](const Event &event) {
            QMutexLocker locker(&eventsMutex);
            events.append(event);
        },
        Qt::DirectConnection);
    startService();

    const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.99.1");
    // Much larger than the 8192 bytes sent below, so the service is certain to be still waiting
    // for the rest when the peer aborts.
    const QByteArray dataset = encodedDataset(uid, 256, 256);
    ASSERT_GT(dataset.size(), 100000);
    {
        TestRequester peer;
        ASSERT_TRUE(peer.connect(QStringLiteral("MODALITY"), port, { kCtImageStorage })) << peer.lastCondition.text();
        ASSERT_TRUE(peer.sendPartialStore(uid, dataset, 8192)) << peer.lastCondition.text();
        // The server is writing the file when the peer goes.
        ASSERT_TRUE(DatabaseTest::waitUntil([&] { return !filesIn(temporaryFolder()).isEmpty(); }));
        peer.abort();
    }
    // Waits for the end of the association first, because the warning, the removal of the file and
    // the event all have to be finished before they are counted.
    ASSERT_EQ(countSoon(QStringLiteral(": association destroyed"), 1), 1) << qPrintable(logText());

    EXPECT_EQ(count(QStringLiteral("[WARN] StoreService Module: ")), 1) << qPrintable(logText());
    EXPECT_EQ(count(QStringLiteral(" C-Store provider failed. Text: ")), 1);
    EXPECT_EQ(count(QStringLiteral(": peer aborted association")), 0) << "the store provider saw the abort";
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty()) << "no partial file is left";
    EXPECT_EQ(recorder->calls(), 0);

    QMutexLocker locker(&eventsMutex);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().type(), EventType::SaveFileFailed);
    const QJsonObject context = events.first().context();
    // Collects the values without their keys: the test asks that the reason and the file path are
    // in the event, not under which name.
    QStringList values;
    for (const QJsonValue &value : context)
        values.append(value.toString());
    EXPECT_TRUE(values.contains(QStringLiteral("C-Store provider failed"))) << qPrintable(values.join(' '));
    // The folder is escaped, as its path may contain characters with a meaning in a pattern. The
    // rest demands a lower case UUID in braces with nothing after it, so no suffix is allowed.
    const QRegularExpression uuidFile(QStringLiteral("^%1/\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$")
                                          .arg(QRegularExpression::escape(temporaryFolder())));
    EXPECT_EQ(values.filter(uuidFile).size(), 1) << qPrintable(values.join(' '));
}

TEST_F(StoreServiceTest, SeveralAssociationsAreServedAtOnce)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    // Holds each object in the pipeline for 300 ms, long enough for objects of different peers to
    // overlap. Without the delay they could be processed one after another by chance.
    recorder->setDelayMs(300);
    startService();

    const int peers = 4;
    const int filesPerPeer = 3;
    // The processes are all started before the first is waited for; waiting inside the starting
    // loop would run the peers in turn and leave nothing concurrent to observe.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < peers; ++i)
        processes.push_back(startTool(QStringLiteral("storescu"),
                                      QStringList { QStringLiteral("-R") }
                                          + peerArguments(QStringLiteral("MODALITY"), port)
                                          + sampleFiles(filesPerPeer)));
    for (auto &process : processes) {
        const ToolResult result = finishTool(*process);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    }

    // Four peers with three files each must give 12 calls, so no object is lost or handled twice
    // under load.
    EXPECT_EQ(recorder->calls(), peers * filesPerPeer);
    EXPECT_GE(recorder->maxConcurrent(), 2) << "objects of different associations were processed together";

    // One connection number per association, never repeated.
    countSoon(QStringLiteral(": association destroyed"), peers);
    // A set keeps a repeated number once, so four associations of which two shared a number would
    // leave a size of 3.
    QSet<QString> numbers;
    QRegularExpressionMatchIterator matches
        = QRegularExpression(QStringLiteral("DicomConnection # (\\d+) : association destroyed")).globalMatch(logText());
    while (matches.hasNext())
        numbers.insert(matches.next().captured(1));
    EXPECT_EQ(numbers.size(), peers);
}

TEST_F(StoreServiceTest, AnIdleAssociationIsAbortedAfterTheDimseTimeout)
{
    // A short limit keeps the test quick. The peer below waits up to 30 seconds for the end, which
    // leaves a slow machine plenty of room without loosening the check on the logged 2 seconds.
    loadSettings({ { QStringLiteral("dicom/dimse_timeout"), QStringLiteral("2") } });
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    TestRequester idle;
    ASSERT_TRUE(idle.connect(QStringLiteral("MODALITY"), port, { UID_VerificationSOPClass }));
    EXPECT_TRUE(idle.endedByPeerWithin(30)) << idle.lastCondition.text();
    EXPECT_EQ(count(QStringLiteral(": no command within  2  seconds, association aborted")), 1)
        << qPrintable(logText());

    // The listener went on serving others meanwhile and afterwards.
    EXPECT_TRUE(echo(QStringLiteral("MODALITY")).succeeded());
}

TEST_F(StoreServiceTest, StartReportsWhetherTheServiceListensAndAStoppedServiceStartsAgain)
{
    // Keeps its port taken until the test ends, so the first service fails to listen for certain
    // and not by luck.
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    const int busyPort = occupant.serverPort();
    StoreService blocked(false, recorder->processor());
    EXPECT_FALSE(blocked.start(busyPort));
    EXPECT_EQ(count(QStringLiteral("\"Store Service\" : can not initialize network. Text: ")), 1)
        << qPrintable(logText());
    // A start that failed leaves nothing to stop, so no such line may be written. It also makes
    // the count of 1 after the real stop unambiguous.
    EXPECT_EQ(count(QStringLiteral("\"Store Service\"  stopped")), 0);

    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();
    EXPECT_TRUE(echo(QStringLiteral("MODALITY")).succeeded());
    service->stop();
    EXPECT_EQ(count(QStringLiteral("\"Store Service\"  stopped")), 1);
    // The echo must fail between stop and restart; otherwise the success after it could come from
    // a listener that had never closed.
    EXPECT_FALSE(echo(QStringLiteral("MODALITY")).succeeded());
    // The same object on the same port: stopping must release the socket and leave the service in
    // a state from which it can start again.
    ASSERT_TRUE(service->start(port));
    EXPECT_TRUE(echo(QStringLiteral("MODALITY")).succeeded());
}

TEST_F(StoreServiceTest, ContextsAreNegotiatedByTheServicePreferenceAndUnlistedClassesRefused)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    TestRequester peer;
    const char *worklistFind = UID_FINDModalityWorklistInformationModel;
    // The peer lists explicit before implicit little endian, yet implicit is accepted, so the
    // order of preference is the service's and not the proposer's.
    ASSERT_TRUE(peer.connect(QStringLiteral("MODALITY"), port, { kCtImageStorage, worklistFind }, kServerTitle,
                             { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax,
                               UID_JPEG2000TransferSyntax }));
    EXPECT_EQ(peer.acceptedTransferSyntax(kCtImageStorage), QByteArray(UID_LittleEndianImplicitTransferSyntax));
    // Presentation context IDs are odd numbers from 1 to 255, so 0 can only mean that no context
    // was accepted for the class.
    EXPECT_EQ(peer.contextFor(worklistFind), 0) << "acknowledged, with the unlisted class refused";

    // With JPEG 2000 as the only offer there is nothing the service prefers to it, and the
    // compressed syntax is accepted instead of refused.
    TestRequester jpeg2000;
    ASSERT_TRUE(jpeg2000.connect(QStringLiteral("MODALITY"), port, { kCtImageStorage }, kServerTitle,
                                 { UID_JPEG2000TransferSyntax }));
    EXPECT_EQ(jpeg2000.acceptedTransferSyntax(kCtImageStorage), QByteArray(UID_JPEG2000TransferSyntax));
}

TEST_F(StoreServiceTest, EveryProposedStorageClassIsAcceptedAndRefusalsNameTheirReason)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();
    const char *unknownClass = "1.2.826.0.1.3680043.10.5434.77";

    TestRequester peer;
    // CT is proposed twice and an unknown class stands among the known ones, so neither a repeated
    // class nor a refused neighbour may disturb the remaining contexts.
    ASSERT_TRUE(peer.connect(QStringLiteral("MODALITY"), port,
                             { UID_VerificationSOPClass, unknownClass, kCtImageStorage, UID_MRImageStorage,
                               UID_SecondaryCaptureImageStorage, kCtImageStorage },
                             kServerTitle,
                             { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax }));
    for (const char *sopClass :
         { UID_VerificationSOPClass, kCtImageStorage, UID_MRImageStorage, UID_SecondaryCaptureImageStorage }) {
        EXPECT_EQ(peer.resultFor(sopClass), int(ASC_P_ACCEPTANCE)) << sopClass;
        EXPECT_EQ(peer.acceptedTransferSyntax(sopClass), QByteArray(UID_LittleEndianImplicitTransferSyntax))
            << sopClass;
    }
    // The transfer syntaxes offered here are good for the other classes, so the refusal has to
    // name the class as its reason.
    EXPECT_EQ(peer.resultFor(unknownClass), int(ASC_P_ABSTRACTSYNTAXNOTSUPPORTED));

    // The reverse case: the only transfer syntax offered is unknown, so the refusal names the
    // transfer syntax for the storage class and for the query class alike.
    TestRequester unknownSyntax;
    ASSERT_TRUE(unknownSyntax.connect(QStringLiteral("MODALITY"), port,
                                      { UID_FINDStudyRootQueryRetrieveInformationModel, kCtImageStorage }, kServerTitle,
                                      { "1.2.826.0.1.3680043.10.5434.78" }));
    EXPECT_EQ(unknownSyntax.resultFor(UID_FINDStudyRootQueryRetrieveInformationModel),
              int(ASC_P_TRANSFERSYNTAXESNOTSUPPORTED));
    EXPECT_EQ(unknownSyntax.resultFor(kCtImageStorage), int(ASC_P_TRANSFERSYNTAXESNOTSUPPORTED));
}

TEST_F(StoreServiceTest, SampleFilesInManyTransferSyntaxesArriveUnchanged)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    // Each file with the storescu option that proposes its own transfer
    // syntax, so that it travels without conversion.
    const struct
    {
        const char *name;
        const char *option;
    } samples[] = {
        { "CT_small.dcm", "-x=" }, // Explicit VR Little Endian
        { "MR_small_implicit.dcm", "-xi" },
        { "MR_small_bigendian.dcm", "-xb" },
        { "image_dfl.dcm", "-xd" }, // deflated
        { "SC_rgb_jpeg_dcmtk.dcm", "-xy" }, // JPEG baseline
        { "JPGExtended.dcm", "-xx" }, // JPEG extended, 12 bit
        { "MR_small_jpeg_ls_lossless.dcm", "-xt" },
        { "MR_small_jp2klossless.dcm", "-xv" },
        { "JPEG2000.dcm", "-xw" },
        { "MR_small_RLE.dcm", "-xr" },
        { "rtplan.dcm", "-xi" }, // not an image
    };
    // A string literal defined by the build, naming the folder of pydicom's sample files.
    const QString folder = QStringLiteral(PYDICOM_TEST_FILES);
    for (const auto &sample : samples) {
        const QString file = folder + QLatin1Char('/') + QLatin1String(sample.name);
        ASSERT_TRUE(QFile::exists(file)) << sample.name;
        // The recorder's count runs on through the loop, so each sample is measured against the
        // number before it.
        const int before = recorder->calls();
        const ToolResult stored = runTool(QStringLiteral("storescu"),
                                          QStringList { QLatin1String(sample.option), QStringLiteral("-v") }
                                              + peerArguments(QStringLiteral("MODALITY"), port) + QStringList { file });
        EXPECT_TRUE(stored.output.contains(QStringLiteral("Received Store Response (Success)")))
            << sample.name << qPrintable(stored.output);
        // Fatal, because the last kept file is taken as this sample's: without a new call it would
        // be the previous one's, and the comparison would mislead.
        ASSERT_EQ(recorder->calls(), before + 1) << sample.name;
        // storescu writes the data set anew as it sends it: compared by content,
        // in the same transfer syntax.
        const QString kept = recorder->keptFiles().last();
        EXPECT_EQ(transferSyntaxOf(kept), transferSyntaxOf(file)) << sample.name;
        const QByteArray received = normalisedDataset(kept);
        // Two data sets that both failed to load could come back empty and compare equal, so
        // emptiness is ruled out first.
        EXPECT_FALSE(received.isEmpty()) << sample.name;
        EXPECT_TRUE(received == normalisedDataset(file)) << sample.name;
    }
}

TEST_F(StoreServiceTest, ASilentConnectionIsDroppedAfterTheAcseTimeoutAndOthersAreServed)
{
    // Limits how long a connection may stay open without asking for an association; the 15 seconds
    // allowed below are well above these 2.
    loadSettings({ { QStringLiteral("dicom/acse_timeout"), QStringLiteral("2") } });
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    // Connects and never sends an association request.
    QTcpSocket silent;
    silent.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    ASSERT_TRUE(silent.waitForConnected(5000));

    // The echo is made while the other connection has still sent nothing, which shows that one
    // silent peer does not hold up the listener.
    const ToolResult echoed = echo(QStringLiteral("MODALITY"));
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);
    // The state is asked first because waitForDisconnected() returns false on a socket that is
    // already closed, and the server may have closed it during the echo.
    EXPECT_TRUE(silent.state() == QAbstractSocket::UnconnectedState || silent.waitForDisconnected(15000))
        << "the server closed the silent connection";
}

TEST_F(StoreServiceTest, ClosingTheServiceAbortsAssociationsStillOpen)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    TestRequester open;
    ASSERT_TRUE(open.connect(QStringLiteral("MODALITY"), port, { UID_VerificationSOPClass }));
    // Stopping and destroying are told apart here: stop() ends only the listening, and the open
    // association has to last through the two seconds watched below.
    service->stop();
    EXPECT_FALSE(open.endedByPeerWithin(2)) << "stopping the listener leaves open associations alone";

    // Destroyed on a thread of its own while the peer listens for the abort.
    QElapsedTimer clock;
    clock.start();
    std::thread closer([this] { service.reset(); });
    // Not a fatal assertion: returning here would destroy a thread that has not been joined, and
    // that terminates the whole program.
    EXPECT_TRUE(open.endedByPeerWithin(10)) << open.lastCondition.text();
    // Must come before the test ends, as TearDown resets the same pointer and may not do so while
    // the thread is still at it.
    closer.join();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(count(QStringLiteral(": the service is closing, association aborted")), 1) << qPrintable(logText());
}

TEST_F(StoreServiceTest, GroupTwoElementsInsideTheDataSetAreDroppedFromTheStoredFile)
{
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    // The data set names a byte order of its own, unlike the one negotiated.
    const QString file = sampleFiles(1, EXS_LittleEndianExplicit).first();
    {
        // The file is rewritten in explicit little endian while its data set claims big endian and
        // another writer, so a reader that believed those elements would read the rest in the
        // wrong byte order.
        DcmFileFormat format;
        ASSERT_TRUE(format.loadFile(file.toLocal8Bit().constData()).good());
        format.getDataset()->putAndInsertString(DCM_TransferSyntaxUID, UID_BigEndianExplicitTransferSyntax);
        format.getDataset()->putAndInsertString(DCM_ImplementationVersionName, "OTHER_WRITER");
        ASSERT_TRUE(format.saveFile(file.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
    }
    const ToolResult stored = store(QStringLiteral("MODALITY"), { file });
    ASSERT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    ASSERT_EQ(recorder->keptFiles().size(), 1);
    const QString kept = recorder->keptFiles().first();

    // The meta header must name the syntax that was negotiated, not the one claimed inside the
    // data set.
    EXPECT_EQ(transferSyntaxOf(kept), QLatin1String(UID_LittleEndianExplicitTransferSyntax));
    const ToolResult dumped = runTool(QStringLiteral("dcmdump"), { QStringLiteral("-M"), kept });
    EXPECT_TRUE(dumped.succeeded()) << qPrintable(dumped.output);
    // DCMTK's tools mark warnings with this prefix, so a file that loads but is questionable fails
    // here too.
    EXPECT_FALSE(dumped.output.contains(QStringLiteral("W: "))) << qPrintable(dumped.output);
    EXPECT_FALSE(dumped.output.contains(QStringLiteral("OTHER_WRITER"))) << qPrintable(dumped.output);
    // Transfer Syntax UID may occur once, in the meta header; a second occurrence would be the one
    // planted in the data set.
    EXPECT_EQ(dumped.output.count(QStringLiteral("(0002,0010)")), 1) << qPrintable(dumped.output);

    // Debian's interpreter, which has python3-pydicom.
    const QString check = QStringLiteral(
        "import sys, warnings\n"
        "warnings.simplefilter('error')\n"
        "import pydicom\n"
        "ds = pydicom.dcmread(sys.argv[1])\n"
        "assert ds.is_little_endian and not ds.is_implicit_VR, 'byte order'\n"
        "assert not [e for e in ds if e.tag.group == 2], 'group 2 in the data set'\n"
        "ds.SOPInstanceUID\n"
        "print('read')\n");
    // With -c the path that follows the script is sys.argv[1]. A failed assertion or any warning,
    // turned into an error by the filter, gives a failing exit code, and "read" is printed only
    // after the last check.
    const ToolResult read = runTool(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), check, kept });
    EXPECT_TRUE(read.succeeded() && read.output.contains(QStringLiteral("read"))) << qPrintable(read.output);
}

TEST_F(StoreServiceTest, AFullTemporaryFolderAnswersTheObjectA700AndKeepsTheAssociation)
{
    // The limit of 96 KiB lies below the 131072 bytes of pixels in the large object and leaves
    // room for a small one, so the same folder refuses the first and takes the second.
    TestSupport::SmallFilesystem small(dir.filePath(QStringLiteral("small")), QStringLiteral("96k"));
    if (!small.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString temporary = dir.filePath(QStringLiteral("small/incoming"));
    loadSettings({ { QStringLiteral("storage/dcm_temporary_folder"), temporary } });
    addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);
    startService();

    // 128 KiB of pixels cannot be written there; the small object after it can.
    const QString large = dir.filePath(QStringLiteral("large.dcm"));
    ASSERT_TRUE(writeSampleObject(large, QStringLiteral("1.2.826.0.1.3680043.10.543.77.1"), EXS_LittleEndianExplicit,
                                  256, 256));
    // The large object goes first, so the success of the small one also proves that the space
    // taken by the unfinished file was given back.
    const QStringList files = QStringList { large } + sampleFiles(1);
    const ToolResult stored
        = store(QStringLiteral("MODALITY"), files, { QStringLiteral("-v"), QStringLiteral("--no-halt") });

    EXPECT_EQ(stored.output.count(QStringLiteral("Received Store Response (Refused: OutOfResources)")), 1)
        << qPrintable(stored.output);
    EXPECT_EQ(stored.output.count(QStringLiteral("Received Store Response (Success)")), 1) << qPrintable(stored.output);
    EXPECT_EQ(stored.output.count(QStringLiteral("Requesting Association")), 1) << "one association for both";
    EXPECT_TRUE(stored.output.contains(QStringLiteral("Releasing Association"))) << qPrintable(stored.output);
    EXPECT_EQ(recorder->calls(), 1);
    EXPECT_EQ(count(QStringLiteral(" is not saved: ")), 1) << qPrintable(logText());
    // The peer sent its object completely, so this must not be reported as a broken reception; the
    // line about the object not being saved takes its place.
    EXPECT_EQ(count(QStringLiteral(" C-Store provider failed. Text: ")), 0);
    EXPECT_TRUE(filesIn(temporary).isEmpty()) << "no partial file is left";
    // The small filesystem is a local of the test and goes before TearDown runs, so the service
    // using a folder on it has to be destroyed here.
    service.reset();
}
