// The server binary uploads its series to the regional PACS in an upload
// window of TASKS_SCHEDULE (open all of today): to storescp without storage
// commitment, to the commitment test peer with it, across a SIGKILL.
#include "dicom/objects/DicomCodecs.h"
#include "tests/codecs/LossyValues.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/storage_commitment/CommitmentPeer.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

using namespace DicomNetTest;
using CommitmentPeer::CommitmentProvider;
using TestSupport::PeerProcess;
using TestSupport::SampleObject;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

// The peers run under this title and the server's configuration names it, so both sides must take
// it from here.
const QString kRegionalTitle = QStringLiteral("REGIONAL");
// UPLOADED is 0 while a series waits, 1 once it is uploaded and 2 when its upload failed. A count
// of 0 therefore means that every series is finished, not that every one succeeded.
const QString kPending = QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE UPLOADED = 0");

// Runs each test once per database driver, the parameter. A test calls setConfiguration first, as
// it sets the port and the text the server starts with, then fillArchive, openUploadWindow and
// uploadOnce. Filling must come before the window is open: otherwise the server could upload while
// it is still receiving, and the check for pending series at the end of fillArchive would fail.
// Most helpers use ASSERT, which leaves only the helper itself, so tests wrap them in
// ASSERT_NO_FATAL_FAILURE.
class UploadTest : public ::testing::TestWithParam<QString>
{
protected:
    // Registers the codecs in the test program, which writes and reads compressed files itself.
    // The server is a separate process and gains nothing from this.
    static void SetUpTestSuite() { DicomCodecs::registerAll(); }

    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests may rely on the
        // database and both folders.
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<DatabaseTest::ScratchDatabase>(GetParam());
        ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
        storage = dir.filePath(QStringLiteral("storage"));
        received = dir.filePath(QStringLiteral("regional"));
        ASSERT_TRUE(QDir().mkpath(storage));
        ASSERT_TRUE(QDir().mkpath(received));
        // Tells the server where to store: the device row points at the folder created above,
        // which a test may then search for the stored files.
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) "
                                        "VALUES ('%1', 1, 50000)")
                             .arg(storage)));
        // fillArchive sends under the title STORESCU, so this row has to carry the same one.
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, "
                                        "TITLE_TYPE) VALUES ('STORESCU', 'modality', '127.0.0.1', 0, 15, 1)")));
    }

    // The server's settings with the regional PACS on regionalPort and the
    // extra regional_pacs values; the server's own ports stay those of the
    // first call.
    void setConfiguration(int regionalPort, const QMap<QString, QString> &regional = {})
    {
        // Made once and reused, because tests call this again when the peer's port is known, and
        // by then the peer may already have been given the server's port.
        if (baseIni.isEmpty()) {
            baseIni = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
            // Some expected messages, such as the upload time, are logged at TRACE and would be
            // missing at DEBUG.
            baseIni.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=TRACE"));
        }
        // Works on a copy, so a second call replaces the regional_pacs section of the first
        // instead of adding another one.
        QString ini = baseIni;
        // The placeholders are numbered by the order of the arg calls, not by their place in the
        // text: title, port, address. The section has to stay last, since the extra values are
        // appended right behind it and belong to whichever section was opened last.
        ini += QStringLiteral("\n[regional_pacs]\nenabled=true\nae_title=%1\naddress=%3\nport=%2\n"
                              "connection_timeout=5000\ntcp_connection_timeout=3000\n")
                   .arg(kRegionalTitle)
                   .arg(regionalPort)
                   .arg(regionalAddress);
        for (auto it = regional.cbegin(); it != regional.cend(); ++it)
            ini += it.key() + QLatin1Char('=') + it.value() + QLatin1Char('\n');
        // Read back from the text, so the tests talk to the very port the server will open.
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        ASSERT_GT(storePort, 0);
        configuration = ini;
    }

    // Waits for the line that names the store port, so a client started after a true result
    // doesn't connect too early. The pattern has two spaces before the number, as in the server's
    // output.
    bool startServer(ServerProcess &server)
    {
        return server.startWithConfiguration(dir.path(), configuration)
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    // Stores a study of seriesCount series into the server with storescu
    // (no upload window yet), then stops it. The series take the syntaxes
    // in turn (Explicit VR Little Endian when none is given).
    void fillArchive(int seriesCount, int objectsPerSeries, int rows = 32, const QString &sopClass = QString(),
                     const QList<E_TransferSyntax> &seriesSyntaxes = {})
    {
        // The order of the list matters below: objects of one series follow each other, so the
        // position alone tells the series.
        sent
            = TestSupport::writeStudy(dir.filePath(QStringLiteral("sent")), QStringLiteral("1.2.826.0.1.3680043.10.42"),
                                      seriesCount, objectsPerSeries, EXS_LittleEndianExplicit, rows, rows);
        ASSERT_EQ(sent.size(), seriesCount * objectsPerSeries);
        // storescu proposes a compressed syntax only when told: one run per syntax.
        static const QMap<E_TransferSyntax, QString> proposals { { EXS_LittleEndianExplicit, QStringLiteral("-x=") },
                                                                 { EXS_RLELossless, QStringLiteral("-xr") },
                                                                 { EXS_JPEGLSLossless, QStringLiteral("-xt") } };
        QMap<E_TransferSyntax, QStringList> pathsBySyntax;
        for (int i = 0; i < sent.size(); ++i) {
            // Division comes first, then the remainder: the position gives the series, and the
            // series picks the syntax. With 3 objects per series and two syntaxes, object 4 is in
            // series 1 and takes the second syntax, while object 7 is in series 2 and takes the
            // first again.
            const E_TransferSyntax syntax = seriesSyntaxes.isEmpty()
                ? EXS_LittleEndianExplicit
                : seriesSyntaxes.at(i / objectsPerSeries % seriesSyntaxes.size());
            // A syntax without a storescu option would be run with an empty argument, so a new one
            // must be added to the table above first.
            ASSERT_TRUE(proposals.contains(syntax));
            // The study was written in Explicit VR Little Endian with the default class; only
            // objects that differ from that are written again.
            if (!sopClass.isEmpty() || syntax != EXS_LittleEndianExplicit) {
                sent[i].sopClassUid = sopClass;
                ASSERT_TRUE(TestSupport::writeObject(sent.at(i), syntax, i + 1, rows, rows));
            }
            pathsBySyntax[syntax] << sent.at(i).path;
        }
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        // All runs go to the same server, one after another, so a series mixed from several runs
        // can't occur: each series has one syntax and so one run.
        for (auto it = pathsBySyntax.cbegin(); it != pathsBySyntax.cend(); ++it) {
            // storescu proposes the classes of the files (-R): its own list lacks many.
            const ToolResult result = TestSupport::runTool(
                QStringLiteral("storescu"),
                QStringList { QStringLiteral("-R"), proposals.value(it.key()), QStringLiteral("-aet"),
                              QStringLiteral("STORESCU"), QStringLiteral("-aec"), QStringLiteral("PACS_TEST"),
                              QStringLiteral("127.0.0.1"), QString::number(storePort) }
                    + it.value());
            ASSERT_EQ(result.exitCode, 0) << qPrintable(result.output);
        }
        // Stopped before counting, so the numbers are final and the next server starts from a
        // settled archive.
        ASSERT_TRUE(server.terminate());
        ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), sent.size());
        // Proves that nothing was uploaded while filling: every series is still waiting.
        ASSERT_EQ(scalar(kPending).toInt(), seriesCount);
    }

    // An upload window over the whole of today.
    void openUploadWindow()
    {
        // Qt counts the days from 1 for Monday to 7 for Sunday, the table from 0, hence the minus
        // one: on a Wednesday 3 becomes 2.
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                        "VALUES (0, %1, '00:00:00.000', '23:59:59.999')")
                             .arg(QDate::currentDate().dayOfWeek() - 1)));
    }

    // Starts the server, waits until no series is pending and stops it.
    void uploadOnce(ServerProcess &server)
    {
        // The server comes from the caller, who can still search its output after it has stopped.
        // Callers have to check uploadedFlags as well, since a failed series also ends the wait.
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(waitFor(kPending, 0)) << qPrintable(server.output());
        EXPECT_TRUE(server.terminate());
        // A clean exit is part of the check: a server that crashed after marking the series would
        // otherwise pass.
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
    }

    bool waitFor(const QString &statement, const QVariant &value, int timeoutMs = 120000)
    {
        // Counts only the sleeps, so slow queries lengthen the real limit. The default of 120000
        // ms allows 1200 queries.
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            if (scalar(statement) == value)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Like waitFor for conditions outside the database, but with a step of 20 ms, so a test that
    // kills the server reacts soon after the condition holds.
    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 120000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (condition())
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    bool exec(const QString &statement) { return database->exec(statement); }
    QVariant scalar(const QString &statement) { return database->scalar(statement); }

    // The values of the first column of an ordered selection, row by row.
    QVariantList column(const QString &ordered)
    {
        // Fetches one row per query and uses the number of values so far as the offset: three rows
        // take four queries, with offsets 0 to 3, the last one finding nothing. The statement must
        // have an ORDER BY, as otherwise the rows could change places between queries and be read
        // twice or missed.
        QVariantList values;
        for (QVariant value;
             (value = scalar(ordered + QStringLiteral(" LIMIT 1 OFFSET %1").arg(values.size()))).isValid();)
            values << value;
        return values;
    }

    QList<int> uploadedFlags()
    {
        // Ordered by series, so a flag's position stays tied to its series and the tests can
        // compare whole lists.
        QList<int> flags;
        for (const QVariant &value : column(QStringLiteral("SELECT UPLOADED FROM SERIES_STATUSES ORDER BY SERIES_ID")))
            flags << value.toInt();
        return flags;
    }

    QSet<QString> sentUids() const
    {
        // A set, because the order in which objects arrive at the peer is of no interest.
        QSet<QString> uids;
        for (const SampleObject &object : sent)
            uids.insert(object.sopInstanceUid);
        return uids;
    }

    QSet<QString> receivedUids() const
    {
        // Reads the files themselves and keys them by SOP Instance UID, so the names the peer gave
        // its files don't matter. It looks in the folder received names at the time of the call,
        // which one test changes.
        const QMap<QString, TestSupport::ObjectContents> objects = TestSupport::objectsUnder(received);
        return QSet<QString>(objects.keyBegin(), objects.keyEnd());
    }

    static bool logged(const ServerProcess &server, const QString &pattern)
    {
        // The pattern is a regular expression searched in everything logged so far, so literal
        // brackets and parentheses must be escaped. A message that may still be on its way needs
        // waitUntil around this.
        return QRegularExpression(pattern).match(server.output()).hasMatch();
    }

    // storescp as the regional PACS, its files under received; the options
    // choose the transfer syntaxes it takes.
    bool startStorescp(PeerProcess &storescp, const QStringList &syntaxOptions = { QStringLiteral("+xa") })
    {
        // Chosen anew on every call, so the server has to be configured from the peer's port()
        // after this has succeeded.
        const int port = TestSupport::freePort();
        return storescp.start(QStringLiteral("storescp"),
                              QStringList { QStringLiteral("-aet"), kRegionalTitle } + syntaxOptions
                                  + QStringList { QStringLiteral("-od"), received, QString::number(port) },
                              port);
    }

    // Declared first and so destroyed last, after the database and the strings that point into it.
    QTemporaryDir dir;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    QString storage;
    QString received;
    // Empty until the first setConfiguration and unchanged from then on, which is what keeps the
    // server's ports the same across calls.
    QString baseIni;
    QString configuration; // with the regional PACS of the last setConfiguration
    // Read by setConfiguration, so a test that wants another address must set it before calling
    // that.
    QString regionalAddress = QStringLiteral("127.0.0.1"); // as configured: an IP address or a host name
    // In the order written, series by series; the files remain on disk as the originals that
    // arrived objects are compared with.
    QList<SampleObject> sent;
    // 0 until setConfiguration has run; startServer and the peers that report to the server depend
    // on it.
    int storePort = 0;
};

TEST_P(UploadTest, SendsTheSeriesToStorescpAndMarksItUploaded)
{
    PeerProcess storescp;
    // The peer comes first because its port goes into the server's configuration.
    ASSERT_TRUE(startStorescp(storescp));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 });
    EXPECT_EQ(receivedUids(), sentUids()) << qPrintable(storescp.output());
    // The UIDs alone would hide a surplus file of the same object, so the files are counted too.
    EXPECT_EQ(TestSupport::filesUnder(received).size(), 3);
    // The archive holds a single series here, so the query needs no condition.
    const QString seriesId = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES")).toString();
    EXPECT_TRUE(logged(server,
                       QStringLiteral("\\[DEBUG\\] ServerCore Module: \\[\\d+\\] UploadTask: Uploading Series "
                                      "with ID %1 to the regional DICOM Server")
                           .arg(seriesId)))
        << qPrintable(server.output());
    EXPECT_TRUE(logged(server,
                       QStringLiteral("\\[DEBUG\\] ServerCore Module: \\[\\d+\\] UploadTask: The Series with ID "
                                      "%1 uploaded to the regional PACS successfully")
                           .arg(seriesId)));
    EXPECT_TRUE(logged(server,
                       QStringLiteral("\\[TRACE\\] ServerCore Module: \\[\\d+\\] UploadTask: Uploading Series "
                                      "time: \\d+ msec")));
}

TEST_P(UploadTest, ConvertsToThePreferredTransferSyntax)
{
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp));
    // The archive is filled in Explicit VR Little Endian, so any JPEG-LS file at the peer must
    // have been encoded by the server.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(
        storescp.port(), { { QStringLiteral("preferred_ts"), QStringLiteral(UID_JPEGLSLosslessTransferSyntax) } }));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 });
    const QStringList files = TestSupport::filesUnder(received);
    ASSERT_EQ(files.size(), 3) << qPrintable(storescp.output());
    for (const QString &file : files) {
        // -Un makes dcmdump print UIDs as numbers instead of names, and +P limits the output to
        // the transfer syntax in the file's meta header.
        const ToolResult dump
            = TestSupport::runTool(QStringLiteral("dcmdump"),
                                   { QStringLiteral("-Un"), QStringLiteral("+P"), QStringLiteral("0002,0010"), file });
        EXPECT_TRUE(dump.output.contains(QStringLiteral(UID_JPEGLSLosslessTransferSyntax))) << qPrintable(dump.output);
    }
    const QMap<QString, TestSupport::ObjectContents> objects = TestSupport::objectsUnder(received);
    for (const SampleObject &object : qAsConst(sent)) {
        const TestSupport::ObjectContents original = TestSupport::readObject(object.path);
        ASSERT_TRUE(objects.contains(object.sopInstanceUid));
        // Guards the comparison below, which two unreadable objects with empty pixels would also
        // satisfy.
        EXPECT_FALSE(original.pixels.isEmpty());
        EXPECT_EQ(objects.value(object.sopInstanceUid).pixels, original.pixels) << qPrintable(object.sopInstanceUid);
    }
}

// A regional PACS that takes Implicit VR Little Endian alone receives a
// series of a class outside the list earlier versions proposed.
TEST_P(UploadTest, ReachesARegionalPacsTakingImplicitVrOnlyWithAnyStorageClass)
{
    const QString parametricMap = QStringLiteral("1.2.840.10008.5.1.4.1.1.30");
    PeerProcess storescp;
    // +xi limits storescp to Implicit VR Little Endian, so the stored Explicit VR objects have to
    // be converted on the way.
    ASSERT_TRUE(startStorescp(storescp, { QStringLiteral("+xi") }));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3, 32, parametricMap));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 }) << qPrintable(server.output());
    const QMap<QString, TestSupport::ObjectContents> objects = TestSupport::objectsUnder(received);
    ASSERT_EQ(objects.size(), 3) << qPrintable(storescp.output());
    for (const SampleObject &object : qAsConst(sent)) {
        // For a UID that did not arrive, value() gives empty contents, and the class check then
        // fails instead of the test crashing.
        const TestSupport::ObjectContents arrived = objects.value(object.sopInstanceUid);
        EXPECT_EQ(arrived.sopClassUid, parametricMap);
        EXPECT_EQ(arrived.transferSyntaxUid, QStringLiteral(UID_LittleEndianImplicitTransferSyntax));
        EXPECT_EQ(arrived.pixels, TestSupport::readObject(object.path).pixels) << qPrintable(object.sopInstanceUid);
    }
}

// storescp without --fork serves one association at a time and takes
// Implicit VR Little Endian alone: RLE and JPEG-LS series, uploaded by the
// worker's threads at once, reach it decoded, each over the one association
// it serves.
TEST_P(UploadTest, ReachesASingleAssociationRegionalPacsTakingImplicitVrOnlyWithCompressedSeries)
{
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp, { QStringLiteral("+xi") }));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port()));
    // Added to the finished text, so it must follow setConfiguration, which builds the text anew
    // and would drop it. Four threads for six series make uploads compete for the one association.
    configuration += QStringLiteral("\n[workers]\nthread_count=4\n");
    // The syntaxes alternate: series 0, 2 and 4 are RLE, 1, 3 and 5 JPEG-LS, 18 objects in all.
    ASSERT_NO_FATAL_FAILURE(fillArchive(6, 3, 32, QString(), { EXS_RLELossless, EXS_JPEGLSLossless }));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), (QList<int> { 1, 1, 1, 1, 1, 1 })) << qPrintable(server.output());
    const QMap<QString, TestSupport::ObjectContents> objects = TestSupport::objectsUnder(received);
    ASSERT_EQ(objects.size(), sent.size()) << qPrintable(storescp.output());
    for (const SampleObject &object : qAsConst(sent)) {
        const TestSupport::ObjectContents arrived = objects.value(object.sopInstanceUid);
        EXPECT_EQ(arrived.transferSyntaxUid, QStringLiteral(UID_LittleEndianImplicitTransferSyntax));
        EXPECT_EQ(arrived.pixels, TestSupport::readObject(object.path).pixels) << qPrintable(object.sopInstanceUid);
    }
    // Flags and pixels show only the final result; a warning logged by the upload command on the
    // way would not appear in them.
    EXPECT_FALSE(logged(server, QStringLiteral("\\[WARN\\].*UploadDicomObjectCommand"))) << qPrintable(server.output());
}

// An object is made lossy only for a regional PACS whose preferred transfer
// syntax asks for it; one that the peer takes only lossy is otherwise not
// uploaded. The RLE series goes, case by case, to a storescp of its own.
TEST_P(UploadTest, MakesALossyCopyOnlyWhenThePreferredSyntaxAsksForIt)
{
    // A storescp profile that accepts CT images in JPEG-LS lossy and nothing else, which no plain
    // command-line option used here offers.
    const QString lossyOnly = dir.filePath(QStringLiteral("lossy-only.cfg"));
    {
        // The inner block closes the file, so its text is on disk before storescp reads it.
        QFile file(lossyOnly);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[[TransferSyntaxes]]\n[LossyOnly]\nTransferSyntax1 = " UID_JPEGLSLossyTransferSyntax "\n"
                   "[[PresentationContexts]]\n[LossyOnly]\nPresentationContext1 = " UID_CTImageStorage "\\LossyOnly\n"
                   "[[Profiles]]\n[LossyOnly]\nPresentationContexts = LossyOnly\n");
    }
    const QStringList takesOnlyLossy { QStringLiteral("-xf"), lossyOnly, QStringLiteral("LossyOnly") };
    const QString jpegLsLossy = QStringLiteral(UID_JPEGLSLossyTransferSyntax);
    struct Case
    {
        const char *name;
        // The storescp options that fix what this peer accepts.
        QStringList peer;
        // Empty leaves preferred_ts out of the configuration altogether.
        QString preferred;
        // The expected UPLOADED flag: 1 for uploaded, 2 for failed.
        int uploaded;
        QString arrivedIn; // empty: nothing arrives
    };
    // In "asked and refused" the server makes a JPEG-LS lossy copy, the peer takes only Implicit
    // VR, and the stored RLE object is decoded for it instead. In "taken only lossy, not asked" no
    // lossless way is left, so the series must fail with nothing sent.
    const Case cases[] = {
        { "asked and taken", { QStringLiteral("+xa") }, jpegLsLossy, 1, jpegLsLossy },
        { "asked and refused",
          { QStringLiteral("+xi") },
          jpegLsLossy,
          1,
          QStringLiteral(UID_LittleEndianImplicitTransferSyntax) },
        { "taken only lossy, not asked", takesOnlyLossy, QString(), 2, QString() },
        { "taken only lossy, asked", takesOnlyLossy, jpegLsLossy, 1, jpegLsLossy },
    };
    // The port only completes the configuration for filling the archive; each case sets the port
    // of its own peer later.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 2, 32, QString(), { EXS_RLELossless }));
    openUploadWindow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the same series back among the waiting ones, so the archive needs filling only
        // once.
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 0")));
        // The distance from the start of the array is the index of the case. A folder per case
        // keeps the files of an earlier one out of the counts; startStorescp and objectsUnder both
        // follow this member.
        received = dir.filePath(QStringLiteral("regional-%1").arg(int(&c - cases)));
        ASSERT_TRUE(QDir().mkpath(received));
        PeerProcess storescp;
        ASSERT_TRUE(startStorescp(storescp, c.peer)) << qPrintable(storescp.output());
        QMap<QString, QString> regional;
        if (!c.preferred.isEmpty())
            regional.insert(QStringLiteral("preferred_ts"), c.preferred);
        // Replaces the section of the previous case, so a preferred syntax set there does not
        // carry over.
        ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port(), regional));

        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
        EXPECT_EQ(uploadedFlags(), QList<int> { c.uploaded }) << qPrintable(server.output());
        const QMap<QString, TestSupport::ObjectContents> objects = TestSupport::objectsUnder(received);
        if (c.arrivedIn.isEmpty()) {
            EXPECT_TRUE(objects.isEmpty()) << qPrintable(storescp.output());
            // Nothing arrived, as expected, so there are no objects to compare.
            continue;
        }
        ASSERT_EQ(objects.size(), sent.size()) << qPrintable(server.output() + storescp.output());
        for (const SampleObject &object : qAsConst(sent)) {
            const TestSupport::ObjectContents arrived = objects.value(object.sopInstanceUid);
            EXPECT_EQ(arrived.transferSyntaxUid, c.arrivedIn);
            // A lossless arrival carries the stored pixels, not those of the lossy copy made first.
            if (c.arrivedIn != jpegLsLossy) {
                // Compared with the file that was sent to the archive: equal pixels prove that the
                // server went back to the stored object, since a decoded lossy copy would carry
                // its losses along.
                EXPECT_EQ(arrived.pixels, TestSupport::readObject(object.path).pixels);
            }
        }
    }
}

// With JPEG baseline preferred, pydicom's CT_small.dcm goes lossy, its
// values carried by its Rescale; MR_small.dcm, whose values 8 bits cannot
// hold and whose IOD has no Modality LUT, is not made lossy: it is not sent
// and its series fails, as for a syntax the server cannot produce.
TEST_P(UploadTest, AnObjectWhoseValuesTheLossyPreferredSyntaxCannotKeepIsNotSent)
{
    const QString ct = DicomTestImages::samplePath(QStringLiteral("CT_small.dcm"));
    const QString mr = DicomTestImages::samplePath(QStringLiteral("MR_small.dcm"));
    // samplePath gives an empty path for a missing file, which would otherwise surface later as an
    // unclear storescu error.
    ASSERT_FALSE(ct.isEmpty() || mr.isEmpty()) << "pydicom's test files are missing (install python3-pydicom)";
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp, { QStringLiteral("+xy") })) << qPrintable(storescp.output());
    ASSERT_NO_FATAL_FAILURE(setConfiguration(
        storescp.port(), { { QStringLiteral("preferred_ts"), QStringLiteral(UID_JPEGProcess1TransferSyntax) } }));
    {
        // Does the work of fillArchive with real images, which that helper can't supply. As there,
        // the upload window is opened only after this server has stopped.
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        const ToolResult stored
            = storeFiles(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"), { ct, mr });
        ASSERT_TRUE(stored.succeeded()) << qPrintable(stored.output);
        ASSERT_TRUE(server.terminate());
    }
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    // The series is looked up by its UID, because the test does not fix which of the two images
    // gets the lower series number in the database.
    const QString ctSeries
        = DicomTestImages::stringValue(DicomTestImages::load(ct)->getDataset(), DCM_SeriesInstanceUID);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT s.UPLOADED FROM SERIES_STATUSES s JOIN DICOM_SERIES d ON d.ID = s.SERIES_ID "
                              "WHERE d.SERIES_UID = '%1'")
                   .arg(ctSeries))
            .toInt(),
        1)
        << qPrintable(server.output());
    // Two series were stored and the CT one is at 1, so the one at 2 is the MR series.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE UPLOADED = 2")).toInt(), 1);
    const QMap<QString, QString> arrived = filesByInstance(received);
    // Just one file at the peer: the refused MR object must not arrive in another syntax either.
    ASSERT_EQ(arrived.size(), 1) << qPrintable(storescp.output());
    const QString ctUid = sopInstanceOf(ct);
    ASSERT_TRUE(arrived.contains(ctUid));
    auto original = DicomTestImages::load(ct);
    LossyValues::Values values;
    QString error;
    // Reads the values of the original as the reference. Lossy pixels can't be compared byte for
    // byte, so the test compares the values they stand for.
    ASSERT_TRUE(LossyValues::readValues(*original->getDataset(), values, &error)) << qPrintable(error);
    // Decoded by two independent tools, so a file that only one of them can read properly does not
    // pass.
    for (const QString &decoder : { QStringLiteral("dcmdjpeg"), QStringLiteral("gdcmconv") })
        LossyValues::expectValuesKept(decoder, arrived.value(ctUid), values,
                                      QStringLiteral("CT_small.dcm uploaded in JPEG baseline"));
    EXPECT_TRUE(logged(server,
                       QStringLiteral("\\[WARN\\] DICOMCore Module: ChangeTransferSyntaxCommand: object .* "
                                      "cannot be encoded in JPEG Baseline \\(The image's values do not fit")))
        << qPrintable(server.output());
}

TEST_P(UploadTest, AnUnreadableObjectStopsTheSeriesAndMarksItFailed)
{
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3));
    QStringList stored;
    // Ordered by ID because the test counts on objects being sent in that order: what comes before
    // the gap arrives, what follows does not.
    for (const QVariant &uid : column(QStringLiteral("SELECT SOP_INSTANCE_UID FROM DICOM_OBJECTS ORDER BY ID")))
        stored << uid.toString();
    ASSERT_EQ(stored.size(), 3);
    const QMap<QString, QString> files = filesByInstance(storage);
    // Removes only the second file and leaves its database row, so the server learns of the loss
    // just when it wants to send the object.
    ASSERT_TRUE(QFile::remove(files.value(stored.at(1))));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), QList<int> { 2 });
    // Exactly the first object: the second can't be read, and the third must not be tried after
    // that failure.
    EXPECT_EQ(receivedUids(), QSet<QString> { stored.at(0) });
    EXPECT_FALSE(server.output().contains(QStringLiteral("uploaded to the regional PACS successfully")));
}

TEST_P(UploadTest, AnUnreachableRegionalPacsMarksTheSeriesFailed)
{
    // A free port has no listener, so the connection to the regional PACS is bound to fail.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(2, 2));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    // Both series are marked, so a dead peer leaves nothing waiting forever and the first failure
    // does not keep the second series from being tried.
    EXPECT_EQ(uploadedFlags(), (QList<int> { 2, 2 }));
    EXPECT_TRUE(logged(server,
                       QStringLiteral("\\[WARN\\] ServerCore Module: UploadDicomObjectCommand: Association "
                                      "rejected")))
        << qPrintable(server.output());
}

// One run of the server per script of the commitment peer, which stands as
// the whole regional PACS.
TEST_P(UploadTest, CountsASeriesUploadedOnlyWhenThePeerCommitsEveryObject)
{
    // One behaviour of the peer and the flag and message it must lead to.
    struct Case
    {
        const char *name;
        CommitmentProvider::Script script;
        // A different title must make the server disregard the report, even if it commits
        // everything.
        QString reporter; // empty: the regional PACS itself
        // Set against the commitment interval of 2000 ms below: 4000 ms arrives too late.
        int reportDelayMs;
        int uploaded;
        // Besides the flag, because most cases end in 2 and only the message shows that the
        // intended reason led to it.
        QString logged; // a pattern of the server's output
    };
    const Case cases[] = {
        { "all committed", CommitmentProvider::CommitAll, QString(), 0, 1,
          QStringLiteral("StorageCommitmentSCU: committed images \\(3/3\\)") },
        { "event type 2 with a failed item", CommitmentProvider::FailOne, QString(), 0, 2,
          QStringLiteral("\\[WARN\\] DICOMCore Module: \\[\\d+\\] StorageCommitmentSCU: instance with UID .* has a "
                         "failure reason: 274") },
        { "as many items under other UIDs", CommitmentProvider::OtherUids, QString(), 0, 2,
          QStringLiteral("StorageCommitmentSCU: failed images \\(3/3\\)") },
        { "no report", CommitmentProvider::NoReport, QString(), 0, 2,
          QStringLiteral("StorageCommitmentSCU: execution time: \\d+ msec. Verification is failed") },
        { "request refused", CommitmentProvider::RefuseRequest, QString(), 0, 2,
          QStringLiteral("StorageCommitmentSCU: get failed N-Action status fromREGIONAL. DIMSE Status: 42752") },
        { "report from another AE", CommitmentProvider::CommitAll, QStringLiteral("OTHER_AE"), 0, 2,
          QStringLiteral("Verification is failed") },
        { "report after the interval", CommitmentProvider::CommitAll, QString(), 4000, 2,
          QStringLiteral("Received and sended transaction UID's is not equal") },
    };
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3));
    openUploadWindow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 0")));
        // A folder per case, so objects stored by an earlier peer don't mix with the new ones.
        const QString folder = dir.filePath(QStringLiteral("peer-%1").arg(int(&c - cases)));
        ASSERT_TRUE(QDir().mkpath(folder));
        CommitmentProvider peer(kRegionalTitle, storePort, QStringLiteral("PACS_TEST"), c.script, folder);
        peer.setReportingTitle(c.reporter);
        peer.setReportDelay(c.reportDelayMs);
        ASSERT_TRUE(peer.start());
        // Keeps the store port of the first call, which the peer has already been given for its
        // reports.
        ASSERT_NO_FATAL_FAILURE(
            setConfiguration(peer.port(),
                             { { QStringLiteral("storage_commitment_enabled"), QStringLiteral("true") },
                               { QStringLiteral("storage_commitment_interval"), QStringLiteral("2000") } }));
        ServerProcess server;
        // Not uploadOnce, as that would stop the server as soon as the series is marked, before a
        // late report or a last message could come in.
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(waitFor(kPending, 0)) << qPrintable(server.output());
        // In the delayed case the series fails after 2 seconds but the report comes after 4, so
        // the server has to be kept running for it.
        if (c.reportDelayMs > 0) {
            EXPECT_TRUE(waitUntil([&] { return peer.reportsSent() == 1; }));
        }
        // Polled, because the flag in the database may change before the message appears in the
        // output.
        EXPECT_TRUE(waitUntil([&] { return logged(server, c.logged); }, 30000)) << qPrintable(server.output());
        EXPECT_TRUE(server.terminate());
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
        EXPECT_EQ(uploadedFlags(), QList<int> { c.uploaded }) << qPrintable(server.output());
        // All three objects arrive in every case, so a flag of 2 comes from the commitment and not
        // from the sending.
        EXPECT_EQ(peer.stored(), 3);
        // A single request for the whole series, not repeated after a refusal or a missing report.
        EXPECT_EQ(peer.requests(), 1);
    }
}

TEST_P(UploadTest, ASeriesWithoutObjectsIsUploadedWithoutACommitmentRequest)
{
    // Called for storePort, which the peer below takes in its constructor.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    // A peer that never reports: a request would leave the series failed.
    CommitmentProvider peer(kRegionalTitle, storePort, QStringLiteral("PACS_TEST"), CommitmentProvider::NoReport,
                            received);
    ASSERT_TRUE(peer.start());
    ASSERT_NO_FATAL_FAILURE(
        setConfiguration(peer.port(),
                         { { QStringLiteral("storage_commitment_enabled"), QStringLiteral("true") },
                           { QStringLiteral("storage_commitment_interval"), QStringLiteral("2000") } }));
    // The rows are written directly, since a series without objects can't be made by sending
    // files. The database is otherwise empty, so the selections below each yield exactly one row.
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID) VALUES ('1.2.826.0.1.3680043.10.42.7')")));
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_SERIES (STUDY_ID, SERIES_UID) SELECT ID, "
                                    "'1.2.826.0.1.3680043.10.42.7.1' FROM DICOM_STUDIES")));
    // UPLOADED is left to the column's default, which has to make the series a waiting one for the
    // server to pick it up.
    ASSERT_TRUE(
        exec(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) SELECT ID, 2.1 FROM DICOM_SERIES")));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    // Tells the two outcomes apart: had a request been made, the silent peer would have led to 2.
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 });
    EXPECT_EQ(peer.requests(), 0);
    EXPECT_TRUE(server.output().contains(QStringLiteral("uploaded to the regional PACS successfully")));
    EXPECT_FALSE(server.output().contains(QStringLiteral("StorageCommitmentSCU: start verification")));
}

// A regional PACS that closes associations idle for a second and reports
// three seconds after each request: every series after the first finds its
// pooled association dropped. The regional PACS is configured by host name,
// both for the associations to it and for its reports.
TEST_P(UploadTest, SeriesAfterThePeerDroppedThePooledAssociationAreUploaded)
{
    // Must come before setConfiguration, which copies it into the text.
    regionalAddress = QStringLiteral("localhost");
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(3, 2));
    openUploadWindow();
    CommitmentProvider peer(kRegionalTitle, storePort, QStringLiteral("PACS_TEST"), CommitmentProvider::CommitAll,
                            received);
    // Longer than the idle limit of one second below, so an association left open while the server
    // waits for the report has been closed by the time the next series starts.
    peer.setReportDelay(3000);
    peer.setIdleLimit(1);
    ASSERT_TRUE(peer.start());
    // The interval of 10 seconds leaves ample room for the 3-second delay, so no series fails for
    // lack of a report.
    ASSERT_NO_FATAL_FAILURE(
        setConfiguration(peer.port(),
                         { { QStringLiteral("storage_commitment_enabled"), QStringLiteral("true") },
                           { QStringLiteral("storage_commitment_interval"), QStringLiteral("10000") } }));

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), (QList<int> { 1, 1, 1 })) << qPrintable(server.output());
    // Three series of two objects; a higher number would mean that objects were sent again after
    // the dropped association.
    EXPECT_EQ(peer.stored(), 6);
    EXPECT_EQ(peer.requests(), 3);
    EXPECT_EQ(peer.completeAnswers(), 3);
    EXPECT_EQ(receivedUids(), sentUids());
    // The closed association has to be noticed before a file goes over it: a failed send that was
    // repeated could still end with the right flags.
    EXPECT_FALSE(logged(server, QStringLiteral("\\[WARN\\].*File send failed"))) << qPrintable(server.output());
}

// Orthanc as a real regional PACS, known by host name: it stores the objects
// and reports its commitment to this server's Store service, whom it knows
// as a modality; its commitment jobs end in success only when our answers to
// its reports are well formed.
TEST_P(UploadTest, OrthancCommitsEverySeriesOfAStudy)
{
    regionalAddress = QStringLiteral("localhost");
    // Fixes storePort, which Orthanc must know for its reports before it starts.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    const QString folder = dir.filePath(QStringLiteral("orthanc"));
    const int dicomPort = TestSupport::freePort();
    const int httpPort = TestSupport::freePort();
    PeerProcess orthanc;
    // The archive entry is where Orthanc sends its reports. The finder entry makes the title used
    // by findscu below known to it; its port is not used, as findscu gets its answers over the
    // association it opened.
    ASSERT_TRUE(TestSupport::startOrthanc(orthanc,
                                          { folder,
                                            kRegionalTitle,
                                            dicomPort,
                                            httpPort,
                                            { { QStringLiteral("archive"), { QStringLiteral("PACS_TEST"), storePort } },
                                              { QStringLiteral("finder"), { QStringLiteral("FINDSCU"), 104 } } } }))
        << qPrintable(orthanc.output());
    // No interval is given, so this runs with the server's default one.
    ASSERT_NO_FATAL_FAILURE(
        setConfiguration(dicomPort, { { QStringLiteral("storage_commitment_enabled"), QStringLiteral("true") } }));
    ASSERT_NO_FATAL_FAILURE(fillArchive(3, 4));
    openUploadWindow();

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), (QList<int> { 1, 1, 1 })) << qPrintable(orthanc.output());
    // One message per series; the flags alone would not show that the commitment took place.
    EXPECT_EQ(server.output().count(QStringLiteral("Verification is successful")), 3);

    // Orthanc's own record of its commitment reports.
    QJsonArray jobs;
    // The server has already stopped here, but Orthanc may finish its jobs a little later, so its
    // list is asked for repeatedly.
    ASSERT_TRUE(waitUntil(
        [&] {
            const TestSupport::CurlAnswer answer = TestSupport::runCurl(
                { QStringLiteral("http://127.0.0.1:%1/jobs?expand").arg(httpPort) }, folder + QStringLiteral("/jobs"));
            jobs = QJsonDocument::fromJson(answer.body).array();
            int ended = 0;
            // A job counts as ended when it is neither running nor pending, failed ones included.
            // The conditions give 0 or 1 to add. Counting only successes would turn a failed job
            // into a timeout instead of a clear message below.
            for (const QJsonValue &job : qAsConst(jobs))
                ended
                    += job.toObject().value(QStringLiteral("Type")).toString() == QLatin1String("StorageCommitmentScp")
                    && job.toObject().value(QStringLiteral("State")).toString() != QLatin1String("Running")
                    && job.toObject().value(QStringLiteral("State")).toString() != QLatin1String("Pending");
            return ended == 3;
        },
        30000))
        << QJsonDocument(jobs).toJson().constData();
    // Orthanc may list jobs of other kinds, which say nothing about the commitment.
    for (const QJsonValue &job : qAsConst(jobs)) {
        if (job.toObject().value(QStringLiteral("Type")).toString() != QLatin1String("StorageCommitmentScp"))
            continue;
        EXPECT_EQ(job.toObject().value(QStringLiteral("State")).toString(), QStringLiteral("Success"))
            << QJsonDocument(job.toObject()).toJson().constData() << qPrintable(orthanc.output());
    }

    // Asks at image level for the instances of the study, so the answer shows what Orthanc really
    // holds and not only what it reported.
    const ToolResult found = TestSupport::runTool(
        QStringLiteral("findscu"),
        { QStringLiteral("-S"), QStringLiteral("+sr"), QStringLiteral("-aet"), QStringLiteral("FINDSCU"),
          QStringLiteral("-aec"), kRegionalTitle, QStringLiteral("127.0.0.1"), QString::number(dicomPort),
          QStringLiteral("-k"), QStringLiteral("QueryRetrieveLevel=IMAGE"), QStringLiteral("-k"),
          QStringLiteral("StudyInstanceUID=") + sent.first().studyUid, QStringLiteral("-k"),
          QStringLiteral("SOPInstanceUID") });
    ASSERT_EQ(found.exitCode, 0) << qPrintable(found.output);
    // The UID is escaped because its dots would match any character, and closed by the brackets so
    // that one ending in 1 does not match another ending in 10. The optional space allows for a
    // value padded to even length.
    for (const SampleObject &object : qAsConst(sent))
        EXPECT_TRUE(found.output.contains(
            QRegularExpression(QStringLiteral("\\[%1 ?\\]").arg(QRegularExpression::escape(object.sopInstanceUid)))))
            << qPrintable(object.sopInstanceUid + QLatin1Char('\n') + found.output);
}

TEST_P(UploadTest, ASeriesKilledWhileSendingIsSentAgainAfterTheRestart)
{
    // Many and larger objects, so that sending lasts long enough for the kill to fall in the
    // middle of it.
    const int objects = 200;
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(storescp.port()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, objects, 256));
    openUploadWindow();

    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        // Some files must have arrived, so the restarted server meets a peer that already has part
        // of the series.
        ASSERT_TRUE(waitUntil([&] { return TestSupport::filesUnder(received).size() >= 20; }))
            << qPrintable(server.output());
        // A kill leaves the server no chance to write anything, unlike terminate, which lets it
        // finish in order.
        ASSERT_TRUE(server.kill());
    }
    // Checks the premise of the test: with all files already there, the restart would prove
    // nothing about an interrupted upload.
    EXPECT_LT(TestSupport::filesUnder(received).size(), objects) << "the kill came while sending";
    // A series is marked only at its end, so the interrupted one is still waiting and is picked up
    // again in full.
    EXPECT_EQ(uploadedFlags(), QList<int> { 0 });

    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(uploadOnce(server));
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 });
    // Compared as sets, so objects sent twice count once; what matters is that none is missing.
    EXPECT_EQ(receivedUids(), sentUids());
}

TEST_P(UploadTest, ASeriesKilledWhileWaitingForTheReportIsCommittedAfterTheRestart)
{
    // The peer reports six seconds after each request: the first report
    // reaches the restarted server, which no longer knows its transaction.
    ASSERT_NO_FATAL_FAILURE(setConfiguration(TestSupport::freePort()));
    ASSERT_NO_FATAL_FAILURE(fillArchive(1, 3));
    openUploadWindow();
    // This peer outlives both servers, so it counts the requests and reports of the two runs
    // together.
    CommitmentProvider peer(kRegionalTitle, storePort, QStringLiteral("PACS_TEST"), CommitmentProvider::CommitAll,
                            received);
    // Long enough to kill the server between its request and the report, and to have the new one
    // listening when that report arrives.
    peer.setReportDelay(6000);
    ASSERT_TRUE(peer.start());
    ASSERT_NO_FATAL_FAILURE(
        setConfiguration(peer.port(), { { QStringLiteral("storage_commitment_enabled"), QStringLiteral("true") } }));
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        // At the first request all objects have been sent and only the answer is outstanding,
        // which is the moment the test is about.
        ASSERT_TRUE(waitUntil([&] { return peer.requests() == 1; })) << qPrintable(server.output());
        ASSERT_TRUE(server.kill());
    }
    // Sent but not committed must not count as uploaded.
    EXPECT_EQ(uploadedFlags(), QList<int> { 0 });

    ServerProcess server;
    // Not uploadOnce, because the reports and the message about the foreign transaction are
    // checked while the server is still running.
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    EXPECT_TRUE(waitFor(kPending, 0)) << qPrintable(server.output());
    // One report answers the request of the killed server, the other that of the restarted one.
    EXPECT_TRUE(waitUntil([&] { return peer.reportsSent() == 2; }));
    // The first report carries the transaction UID of the killed server. It must be turned down
    // with this message, and the series must wait for the report that belongs to its new request.
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("Received and sended transaction UID's is not equal")))
        << qPrintable(server.output());
    EXPECT_TRUE(server.terminate());
    EXPECT_EQ(uploadedFlags(), QList<int> { 1 });
    EXPECT_EQ(receivedUids(), sentUids());
}

// Every test above runs once for each driver in the list, with the driver made part of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Servers, UploadTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
