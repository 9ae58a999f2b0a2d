/*
 * Runs dcmqrscp as a second archive beside the server under test and checks when the server asks
 * it for studies and what happens to the objects it sends. SetUp starts the server first, then
 * writes a dcmqrscp configuration that names the server's port, feeds six objects straight into
 * dcmqrscp, and finally points the server's settings at it. The tests then query, move and get
 * through the server with DCMTK tools, and compare what arrives with the fed originals. Pulled
 * objects must leave neither index rows nor temporary files behind. The last test skips the pull
 * and registers awaited objects directly in the server's registry, which lives in the same
 * process.
 */
#include "tests/retrieve/RetrieveServerFixture.h"

#include "dicom/objects/RegionalRetrieveRegistry.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

using namespace RetrieveTest;

namespace {

const QString kRegionalTitle = QStringLiteral("REGIONAL");
const QString kRegionalStudy = QStringLiteral("1.2.826.0.1.3680043.9.7433.3");
const QString kLocalStudy = QStringLiteral("1.2.826.0.1.3680043.9.7433.4");

// dcmqrscp as the regional PACS, knowing this server as a move destination,
// holding a study this server does not have.
class RegionalPacsTest : public RetrieveServerTest
{
protected:
    // The base SetUp must come first, because the configuration below needs the server's port and
    // the folder helpers need the temporary directory.
    void SetUp() override
    {
        RetrieveServerTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code would go on with no server to talk to.
        if (HasFatalFailure())
            return;
        regionalPort = TestSupport::freePort();
        const QString storage = path(QStringLiteral("regional-db"));
        ASSERT_TRUE(QDir().mkpath(storage));
        const QString configuration = path(QStringLiteral("dcmqrscp.cfg"));
        {
            // The inner block ends before dcmqrscp is started, which closes the file. The stream
            // is declared after the file and so is destroyed first, flushing its text while the
            // file is still open.
            QFile file(configuration);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Text));
            QTextStream out(&file);
            // The HostTable entry is how dcmqrscp turns the move destination, this server's AE
            // title, into a host and port. The AETable line gives its own title a storage folder
            // with read and write access for any peer, which lets FEEDER store without a host
            // entry.
            out << "NetworkTCPPort = " << regionalPort << "\n"
                << "MaxPDUSize = 65536\nMaxAssociations = 16\n"
                << "HostTable BEGIN\n"
                << "pacs = (" << kServerTitle << ", localhost, " << serverPort << ")\n"
                << "HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                << "AETable BEGIN\n"
                << kRegionalTitle << " " << storage << " RW (100, 1024mb) ANY\n"
                << "AETable END\n";
        }
        ASSERT_TRUE(regional.start(QStringLiteral("dcmqrscp"), { "-c", configuration, QString::number(regionalPort) },
                                   regionalPort, dir.path()));

        // Two series of three images make six objects. They go directly to dcmqrscp and not
        // through the server, whose index therefore starts empty.
        regionalObjects
            = writeStudy(path(QStringLiteral("regional-originals")), kRegionalStudy, 2, 3, EXS_LittleEndianExplicit);
        QStringList arguments { "-aet", "FEEDER", "-aec", kRegionalTitle, "127.0.0.1", QString::number(regionalPort) };
        for (const SampleObject &object : qAsConst(regionalObjects))
            arguments << object.path;
        const ToolResult fed = runTool(QStringLiteral("storescu"), arguments);
        ASSERT_TRUE(fed.succeeded()) << qPrintable(fed.output + regional.output());

        // Comes last because the address is known to answer by now. applySettings remembers these
        // values, so a test that later changes one of them keeps the others.
        applySettings({ { "regional_pacs/enabled", "true" },
                        { "regional_pacs/extended_search_enabled", "true" },
                        { "regional_pacs/ae_title", kRegionalTitle },
                        { "regional_pacs/address", "127.0.0.1" },
                        { "regional_pacs/port", QString::number(regionalPort) } });
    }

    // GoogleTest calls TearDown even after a fatal failure in SetUp, so this can run when dcmqrscp
    // was never started.
    void TearDown() override
    {
        regional.stop();
        RetrieveServerTest::TearDown();
    }

    // Each key becomes its own -k option. A key with a value restricts the match, while one
    // without a value, such as StudyInstanceUID, asks for the attribute to be returned.
    ToolResult findScu(const QStringList &keys)
    {
        QStringList arguments { "-S", "-aet", kRequesterTitle, "-aec", kServerTitle };
        for (const QString &key : keys)
            arguments << "-k" << key;
        arguments << "127.0.0.1" << QString::number(serverPort);
        return runTool(QStringLiteral("findscu"), arguments);
    }

    // Relies on findscu printing this heading once for each pending response, so the count is the
    // number of matches.
    static int answers(const ToolResult &result) { return result.output.count(QStringLiteral("Find Response:")); }

    // Used inside waitUntil, because the tool may already have its final answer while the server
    // is still deleting its temporary files.
    bool temporaryFolderEmpty() { return filesUnder(temporaryFolder()).isEmpty(); }

    PeerProcess regional;
    int regionalPort = 0;
    QList<SampleObject> regionalObjects;
};

TEST_P(RegionalPacsTest, FindListsTheRegionalStudyAfterTheLocalOnesAndOnlyOnce)
{
    const QList<SampleObject> local
        = writeStudy(path(QStringLiteral("local-originals")), kLocalStudy, 1, 2, EXS_LittleEndianExplicit);
    QString output;
    ASSERT_TRUE(archive(local, &output)) << qPrintable(output);
    // The local study is also in the regional PACS: answered once.
    QStringList arguments { "-aet", "FEEDER", "-aec", kRegionalTitle, "127.0.0.1", QString::number(regionalPort) };
    for (const SampleObject &object : local)
        arguments << object.path;
    ASSERT_TRUE(runTool(QStringLiteral("storescu"), arguments).succeeded());

    // The patient has two studies, and the local one is now held by both archives. The right total
    // is therefore 2, and a merge that did not drop the duplicate would give 3.
    const ToolResult result = findScu(
        { "QueryRetrieveLevel=STUDY", "PatientID=RETRIEVE-1", "StudyInstanceUID", "NumberOfStudyRelatedInstances" });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_EQ(answers(result), 2) << qPrintable(result.output);
    // The closing bracket ends the value in findscu's output, so the study UID does not match as
    // the beginning of a longer UID. indexOf gives -1 when nothing is found, hence the check for 0
    // or more before the two positions are compared.
    const int localAt = result.output.indexOf(kLocalStudy + QLatin1Char(']'));
    const int regionalAt = result.output.indexOf(kRegionalStudy + QLatin1Char(']'));
    EXPECT_GE(localAt, 0);
    EXPECT_GT(regionalAt, localAt) << qPrintable(result.output);

    // Series of the regional study, found only there.
    const ToolResult series
        = findScu({ "QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + kRegionalStudy, "SeriesInstanceUID" });
    ASSERT_TRUE(series.succeeded());
    EXPECT_EQ(answers(series), 2) << qPrintable(series.output);

    // The regional PACS's own queries are not answered (no loop).
    const ToolResult fromRegional
        = runTool(QStringLiteral("findscu"),
                  { "-S", "-aet", kRegionalTitle, "-aec", kServerTitle, "-k", "QueryRetrieveLevel=STUDY", "-k",
                    "StudyInstanceUID", "127.0.0.1", QString::number(serverPort) });
    // The tool's exit status is not examined here. The test rests on the absence of matches and on
    // the log line that names the reason.
    EXPECT_EQ(answers(fromRegional), 0) << qPrintable(fromRegional.output);
    EXPECT_TRUE(logText().contains(QStringLiteral(
        "HandlerCFind: calling AE Title and regional AE Title is the same. Abort command to avoid loop")));

    // Without the extended search a study query stays local.
    applySettings({ { "regional_pacs/extended_search_enabled", "false" } });
    const ToolResult localOnly = findScu({ "QueryRetrieveLevel=STUDY", "PatientID=RETRIEVE-1", "StudyInstanceUID" });
    EXPECT_EQ(answers(localOnly), 1) << qPrintable(localOnly.output);
    // Two rows are the two local images, which shows that none of the queries brought a regional
    // object into the index.
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 2);
}

TEST_P(RegionalPacsTest, MoveDeliversAStudyHeldOnlyByTheRegionalPacsWithoutArchivingIt)
{
    PeerProcess storescp;
    const QString received = path(QStringLiteral("received"));
    ASSERT_TRUE(startStorescp(storescp, QStringLiteral("DEST"), received));
    // The destination must be in the AE title table for the server to find its address, and its
    // port is known once storescp has been started.
    addAeTitle(QStringLiteral("DEST"), storescp.port(), AETitle::Store);

    const ToolResult result
        = moveScu(QStringLiteral("DEST"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kRegionalStudy });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText() + regional.output());
    EXPECT_TRUE(sameObjects(regionalObjects, objectsUnder(received))) << qPrintable(logText());
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_STUDIES")), 0);
    // The move has ended for the requester at this point, but the cleanup of the pulled files may
    // lag behind, so the check waits for it.
    EXPECT_TRUE(DatabaseTest::waitUntil([this] { return temporaryFolderEmpty(); }))
        << qPrintable(filesUnder(temporaryFolder()).join(QLatin1Char('\n')));
    EXPECT_TRUE(filesUnder(storageFolder()).isEmpty());

    // One instance: only that one is pulled and sent.
    const QString single = path(QStringLiteral("single"));
    // A second receiver with a folder of its own keeps the six files of the first move out of the
    // comparison, as sameObjects fails on any difference in number.
    PeerProcess singlePeer;
    ASSERT_TRUE(startStorescp(singlePeer, QStringLiteral("SINGLE"), single));
    addAeTitle(QStringLiteral("SINGLE"), singlePeer.port(), AETitle::Store);
    // All three UIDs of the request come from this one sample. An IMAGE level request has to name
    // the study and series above the instance as well.
    const SampleObject &chosen = regionalObjects.at(4);
    const ToolResult one
        = moveScu(QStringLiteral("SINGLE"),
                  { "QueryRetrieveLevel=IMAGE", "StudyInstanceUID=" + kRegionalStudy,
                    "SeriesInstanceUID=" + chosen.seriesUid, "SOPInstanceUID=" + chosen.sopInstanceUid });
    ASSERT_TRUE(one.succeeded()) << qPrintable(one.output);
    EXPECT_TRUE(sameObjects({ chosen }, objectsUnder(single)));
    EXPECT_TRUE(DatabaseTest::waitUntil([this] { return temporaryFolderEmpty(); }));
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 0);
}

TEST_P(RegionalPacsTest, GetDeliversPulledObjectsOnTheRequestingAssociation)
{
    const QString folder = path(QStringLiteral("got"));
    const ToolResult result = getScu(folder,
                                     { "QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + kRegionalStudy,
                                       "SeriesInstanceUID=" + kRegionalStudy + ".2" });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
    QList<SampleObject> series;
    // Picks the expected three of the six originals by series UID, so an object of the other
    // series in the folder would fail the comparison by count.
    for (const SampleObject &object : qAsConst(regionalObjects)) {
        if (object.seriesUid == kRegionalStudy + ".2")
            series.append(object);
    }
    EXPECT_TRUE(sameObjects(series, objectsUnder(folder)));
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_TRUE(DatabaseTest::waitUntil([this] { return temporaryFolderEmpty(); }));
}

TEST_P(RegionalPacsTest, WithoutTheExtendedSearchNothingIsPulled)
{
    applySettings({ { "regional_pacs/extended_search_enabled", "false" } });
    PeerProcess storescp;
    const QString received = path(QStringLiteral("received"));
    ASSERT_TRUE(startStorescp(storescp, QStringLiteral("DEST"), received));
    addAeTitle(QStringLiteral("DEST"), storescp.port(), AETitle::Store);
    // Uses the in-process requester because it exposes the numeric status. A good condition
    // together with a failure status means that the exchange worked and the server itself refused
    // the move.
    const MoveOutcome outcome
        = requestMove(serverPort, QLatin1String(kRequesterTitle), QLatin1String(kServerTitle), QStringLiteral("DEST"),
                      { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kRegionalStudy } });
    ASSERT_TRUE(outcome.condition.good());
    EXPECT_EQ(outcome.final().status, 0xC000);
    EXPECT_TRUE(filesUnder(received).isEmpty());
}

TEST_P(RegionalPacsTest, AnAwaitedObjectIsTakenFromTheRegionalPacsOnly)
{
    const QList<SampleObject> objects
        = writeStudy(path(QStringLiteral("awaited")), QStringLiteral("1.2.826.0.1.3680043.9.7433.5"), 1, 2,
                     EXS_LittleEndianExplicit);
    // The server runs in this process, so the test and the storage handler share this one
    // instance. That lets the test announce awaited UIDs without starting a retrieve.
    RegionalRetrieveRegistry &registry = RegionalRetrieveRegistry::instance();
    for (const SampleObject &object : objects)
        registry.expect(object.sopInstanceUid);

    // Any other sender that knows the UID has its object archived.
    QString output;
    // The object comes from LOADER, so it must be indexed as usual although its UID is awaited,
    // and the registry must still have no file for it.
    ASSERT_TRUE(archive({ objects.first() }, &output)) << qPrintable(output);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 1);
    EXPECT_TRUE(registry.filePath(objects.first().sopInstanceUid).isEmpty());

    // The regional PACS's copy goes to the waiting retrieve.
    const ToolResult sent = runTool(QStringLiteral("storescu"),
                                    { "-aet", kRegionalTitle, "-aec", kServerTitle, "127.0.0.1",
                                      QString::number(serverPort), objects.last().path });
    ASSERT_TRUE(sent.succeeded()) << qPrintable(sent.output);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 1);
    // The row count stayed at 1, so the second object was accepted without being archived. Its
    // file must lie in the temporary folder, ready for whoever waits for it.
    const QString handedOver = registry.filePath(objects.last().sopInstanceUid);
    EXPECT_TRUE(handedOver.startsWith(temporaryFolder())) << qPrintable(handedOver);
    EXPECT_TRUE(sameObjects({ objects.last() }, { { objects.last().sopInstanceUid, readObject(handedOver) } }));

    // The registry outlives the test, so both UIDs are taken back out. The first object has no
    // path, since it was archived, which is why an empty path is skipped before the removal.
    for (const SampleObject &object : objects) {
        const QString path = registry.takeFilePath(object.sopInstanceUid);
        if (!path.isEmpty())
            QFile::remove(path);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RegionalPacsTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
