/*
 * Exercises C-MOVE against a retrieve server, once for each database driver the test support
 * returns. A test archives generated objects, starts a destination, registers its AE title and
 * port, and then requests the move, because the server finds a destination only through that
 * registration. Real storescp processes are used where the delivered files are compared; a
 * TestAcceptor takes their place where stores have to be answered with chosen statuses, held,
 * dropped or recorded. Requests go out through movescu or through requestMove, which exposes the
 * response counters and the failed UIDs. Stopping the server in the middle of a move and moves too
 * large for one association are covered too.
 */
#include "tests/retrieve/RetrieveServerFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>

#include <thread>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

using namespace RetrieveTest;

namespace {

// Tests that need a further study append a digit without a dot, which changes the last component:
// root plus "4" ends in .14, a separate UID and not one below this study.
const QString kStudyRoot = QStringLiteral("1.2.826.0.1.3680043.9.7433.1");

// Storage classes the store port accepts that earlier versions could not move.
const char *const kNewerClasses[] = {
    "1.2.840.10008.5.1.4.1.1.88.34", // Comprehensive 3D SR
    "1.2.840.10008.5.1.4.1.1.30", // Parametric Map
    "1.2.840.10008.5.1.4.1.1.104.3", // Encapsulated STL
    "1.2.840.10008.5.1.4.1.1.66.6", // Tractography Results
    "1.2.840.10008.5.1.4.1.1.88.73", // Patient Radiation Dose SR
    "1.2.840.10008.5.1.4.1.1.88.68", // Radiopharmaceutical Radiation Dose SR
    "1.2.840.10008.5.1.4.1.1.88.71", // Acquisition Context SR
    "1.2.840.10008.5.1.4.1.1.200.2", // CT Performed Procedure Protocol
};

// Adds to the server fixture the helpers for archiving test studies and for sending a move under
// the fixed requester and server titles.
class CMoveTest : public RetrieveServerTest
{
protected:
    // A study of two series with three objects each, archived.
    QList<SampleObject> archiveStudy(E_TransferSyntax syntax = EXS_LittleEndianExplicit,
                                     const QString &root = kStudyRoot)
    {
        // Counting from the present number of rows lets one test archive several studies; the
        // second call then expects 12 rows where the first expected 6.
        const int before = rowCount(QStringLiteral("DICOM_OBJECTS"));
        const QList<SampleObject> objects = writeStudy(path(QStringLiteral("originals")), root, 2, 3, syntax);
        // EXPECT and not ASSERT, since GoogleTest's fatal checks cannot be used in a function that
        // returns a value.
        EXPECT_EQ(objects.size(), 6);
        QString output;
        EXPECT_TRUE(archive(objects, &output)) << qPrintable(output);
        EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), before + 6) << qPrintable(logText());
        return objects;
    }

    // One object of each class in one series of a study of its own, in the
    // transfer syntax, archived by storescu runs of at most 60 classes (one
    // association carries 128 contexts).
    QList<SampleObject> archiveClasses(const QString &root, const QStringList &classes, E_TransferSyntax syntax)
    {
        // The last UID component names the folder, so a root ending in .15 writes to originals-15
        // and studies of one test do not mix.
        const QString folder = path(QStringLiteral("originals-") + root.section(QLatin1Char('.'), -1));
        QDir().mkpath(folder);
        QList<SampleObject> objects;
        for (int i = 0; i < classes.size(); ++i) {
            // The objects share one series and differ in class and number; the number follows the
            // position in the class list, beginning at 1.
            SampleObject object { root, root + QStringLiteral(".1"), QStringLiteral("%1.1.%2").arg(root).arg(i + 1),
                                  QString(), classes.at(i) };
            object.path = QStringLiteral("%1/%2.dcm").arg(folder, object.sopInstanceUid);
            EXPECT_TRUE(writeObject(object, syntax, i + 1)) << qPrintable(classes.at(i));
            objects.append(object);
        }
        const int before = rowCount(QStringLiteral("DICOM_OBJECTS"));
        // For 135 classes the runs start at 0, 60 and 120 and hold 60, 60 and 15 objects; mid()
        // returns just what is left for the last one.
        for (int first = 0; first < objects.size(); first += 60) {
            QString output;
            EXPECT_TRUE(archive(objects.mid(first, 60), &output)) << qPrintable(output);
        }
        // Checked once after the last run, so objects refused in any of the runs show up as a
        // missing row.
        EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), before + objects.size()) << qPrintable(logText());
        return objects;
    }

    // Keeps the order of the input, which matters where callers use positions in the result as
    // object numbers.
    static QList<SampleObject> ofSeries(const QList<SampleObject> &objects, const QString &seriesUid)
    {
        QList<SampleObject> selected;
        for (const SampleObject &object : objects) {
            if (object.seriesUid == seriesUid)
                selected.append(object);
        }
        return selected;
    }

    // Leaves the move uncancelled by default. With a cancelAfter value the requester cancels after
    // that many pending responses, and afterCancel then runs, which lets a test release a
    // destination it has been holding.
    MoveOutcome move(const QString &destination, const QMap<QString, QString> &keys, int cancelAfter = -1,
                     std::function<void()> afterCancel = {})
    {
        return requestMove(serverPort, QLatin1String(kRequesterTitle), QLatin1String(kServerTitle), destination, keys,
                           cancelAfter, std::move(afterCancel));
    }
};

// The counters of every pending response add up to the number of objects.
::testing::AssertionResult countersAddUp(const MoveOutcome &outcome, int total)
{
    // Starting from 0 means that the first pending response must already report a finished
    // sub-operation.
    int completedBefore = 0;
    // Stops before the last response, which is the final one: of seven responses, numbers 0 to 5
    // are checked. Writing it as i + 1 < size also keeps an empty list from being read.
    for (int i = 0; i + 1 < outcome.responses.size(); ++i) {
        const RetrieveResponseRecord &pending = outcome.responses.at(i);
        if (pending.status != STATUS_Pending)
            return ::testing::AssertionFailure() << "response " << i << " has status " << pending.status;
        // Holds after every sub-operation whatever its result, as one object only passes from
        // remaining to one of the other three counters. With 6 objects the first pending response
        // may read 5+1+0+0.
        if (pending.remaining + pending.completed + pending.failed + pending.warning != total)
            return ::testing::AssertionFailure()
                << "response " << i << " counts " << pending.remaining << "+" << pending.completed << "+"
                << pending.failed << "+" << pending.warning << " != " << total;
        // Failures are left out of this sum, so a pending response sent for a failed sub-operation
        // alone is rejected. With the store results success, warning, failure, the sums 1 and 2
        // pass, and a third pending response still at 2 would not.
        if (pending.completed + pending.warning <= completedBefore)
            return ::testing::AssertionFailure() << "response " << i << " reports no new sub-operation";
        completedBefore = pending.completed + pending.warning;
    }
    return ::testing::AssertionSuccess();
}

// Moves the same study at the three query levels, each time to a new destination.
TEST_P(CMoveTest, MovescuDeliversStudySeriesAndInstancesWithTheirPixelData)
{
    const QList<SampleObject> objects = archiveStudy();
    PeerProcess storescp;
    const QString received = path(QStringLiteral("received"));
    ASSERT_TRUE(startStorescp(storescp, QStringLiteral("DEST"), received));
    // The title has to be known with this port before the move is requested, otherwise the server
    // refuses the destination.
    addAeTitle(QStringLiteral("DEST"), storescp.port(), AETitle::Store);

    // A whole study.
    ToolResult result
        = moveScu(QStringLiteral("DEST"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
    EXPECT_TRUE(sameObjects(objects, objectsUnder(received))) << qPrintable(storescp.output());

    // One series.
    const QString series = objects.first().seriesUid;
    // A separate peer and folder for this level keep the comparison to the three objects of the
    // series, with nothing left over from the study move.
    const QString seriesFolder = path(QStringLiteral("series"));
    PeerProcess seriesPeer;
    ASSERT_TRUE(startStorescp(seriesPeer, QStringLiteral("SERIES_DEST"), seriesFolder));
    addAeTitle(QStringLiteral("SERIES_DEST"), seriesPeer.port(), AETitle::Store);
    result = moveScu(QStringLiteral("SERIES_DEST"),
                     { "QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + kStudyRoot, "SeriesInstanceUID=" + series });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_TRUE(sameObjects(ofSeries(objects, series), objectsUnder(seriesFolder)));

    // Two single instances of different series.
    const QString imageFolder = path(QStringLiteral("images"));
    PeerProcess imagePeer;
    ASSERT_TRUE(startStorescp(imagePeer, QStringLiteral("IMAGE_DEST"), imageFolder));
    addAeTitle(QStringLiteral("IMAGE_DEST"), imagePeer.port(), AETitle::Store);
    // The series key names the first series only, while object 4 is in the second one (objects 0
    // to 2 and 3 to 5); both instances are expected to arrive.
    result = moveScu(QStringLiteral("IMAGE_DEST"),
                     { "QueryRetrieveLevel=IMAGE", "StudyInstanceUID=" + kStudyRoot, "SeriesInstanceUID=" + series,
                       "SOPInstanceUID=" + objects.at(1).sopInstanceUid + "\\" + objects.at(4).sopInstanceUid });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_TRUE(sameObjects({ objects.at(1), objects.at(4) }, objectsUnder(imageFolder)));
}

TEST_P(CMoveTest, PendingCountersAddUpAndEachStoreNamesItsOriginator)
{
    const QList<SampleObject> objects = archiveStudy();
    TestAcceptor destination;
    ASSERT_TRUE(destination.start());
    addAeTitle(QStringLiteral("COUNTING"), destination.port(), AETitle::Store);

    const MoveOutcome outcome
        = move(QStringLiteral("COUNTING"), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } });
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    // One pending response for each of the six objects and the final one.
    ASSERT_EQ(outcome.responses.size(), 7);
    EXPECT_TRUE(countersAddUp(outcome, 6));
    // The first pending response goes out once one sub-operation has been counted, so 6 - 1 are
    // left.
    EXPECT_EQ(outcome.responses.first().remaining, 5);
    EXPECT_EQ(outcome.final().status, STATUS_Success);
    EXPECT_EQ(outcome.final().completed, 6);
    EXPECT_EQ(outcome.final().failed, 0);
    EXPECT_EQ(outcome.final().warning, 0);
    EXPECT_TRUE(outcome.failedSopInstanceUids.isEmpty());

    const QList<TestAcceptor::Store> stores = destination.stores();
    // Fatal, because with no stores recorded the loop below would pass without checking anything.
    ASSERT_EQ(stores.size(), 6);
    for (const TestAcceptor::Store &store : stores) {
        // The originator is the requester of the move, not the server that opens the association
        // to the destination.
        EXPECT_EQ(store.moveOriginatorTitle, QByteArray(kRequesterTitle));
        // Together with the title, the message ID lets a destination trace a store back to the
        // C-MOVE request that caused it.
        EXPECT_EQ(store.moveOriginatorId, outcome.messageId);
    }
}

TEST_P(CMoveTest, UnknownDestinationIsRefusedWithA801AndTheAssociationGoesOn)
{
    archiveStudy();
    const MoveOutcome outcome
        = move(QStringLiteral("NOBODY"), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } });
    // A good condition along with a refusal shows that the failure came as a response and not as a
    // broken association.
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    // The destination is looked up before anything is sent, so no pending response comes ahead of
    // the refusal.
    ASSERT_EQ(outcome.responses.size(), 1);
    EXPECT_EQ(outcome.final().status, 0xA801);
    EXPECT_TRUE(logText().contains(QStringLiteral(" C-Move: Called AE Title was not found. ")));

    // Repeats the refusal with movescu, which has to recognise the status and print its name.
    const ToolResult result
        = moveScu(QStringLiteral("NOBODY"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
    EXPECT_TRUE(result.output.contains(QStringLiteral("MoveDestinationUnknown"))) << qPrintable(result.output);

    // An unknown requester, admitted by dicom/accept_unknown, is answered too.
    applySettings({ { "dicom/accept_unknown", "true" } });
    // The destination is running and registered this time, so the answer for an unknown
    // destination is ruled out and 0xC000 belongs to the requester's title.
    TestAcceptor destination;
    ASSERT_TRUE(destination.start());
    addAeTitle(QStringLiteral("KNOWN_DEST"), destination.port(), AETitle::Store);
    const MoveOutcome stranger
        = requestMove(serverPort, QStringLiteral("STRANGER"), QLatin1String(kServerTitle), QStringLiteral("KNOWN_DEST"),
                      { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } });
    ASSERT_TRUE(stranger.condition.good()) << stranger.condition.text();
    EXPECT_EQ(stranger.final().status, 0xC000);
    EXPECT_TRUE(logText().contains(QStringLiteral(" C-Move: Calling AE Title was not found. ")));
    // The refusal has to come before any object is sent.
    EXPECT_TRUE(destination.stores().isEmpty());
}

// One row of the table below: how the destination behaves for three objects, and the counters,
// status and failed UIDs that the final response must then show.
struct FailureCase
{
    const char *name;
    // May be shorter than the number of objects or empty; a store beyond its end is answered with
    // success.
    QList<Uint16> statuses; // C-STORE status per object, in order
    int abortAt; // the destination drops at this store, -1 never
    Uint16 finalStatus;
    int completed;
    int failed;
    int warning;
    // Positions in the series, turned into SOP Instance UIDs before they are compared.
    QList<int> failedObjects;
};

// Sub-operation outcomes against destinations answering each C-STORE as
// told (one series of three objects).
TEST_P(CMoveTest, FinalStatusAndFailedListFollowTheStoreStatuses)
{
    // In the second row 0x0000 counts as completed, 0xB007 as warning and 0xA700 as failed, giving
    // 1, 1 and 1, and object 2 is listed. Warnings alone also end in 0xB000, but with nothing
    // listed. A drop at store 1 leaves one object completed and fails both the one under way and
    // the one never sent.
    const FailureCase cases[] = {
        { "AllSucceed", { 0x0000, 0x0000, 0x0000 }, -1, 0x0000, 3, 0, 0, {} },
        { "OneWarningOneFailure", { 0x0000, 0xB007, 0xA700 }, -1, 0xB000, 1, 1, 1, { 2 } },
        { "AllFail", { 0xA700, 0xC000, 0xA900 }, -1, 0xA702, 0, 3, 0, { 0, 1, 2 } },
        { "AllWarn", { 0xB000, 0xB006, 0xB007 }, -1, 0xB000, 0, 0, 3, {} },
        { "DestinationDropsAtTheSecond", {}, 1, 0xB000, 1, 2, 0, { 1, 2 } },
        { "DestinationDropsAtTheFirst", {}, 0, 0xA702, 0, 3, 0, { 0, 1, 2 } },
    };
    // Limiting the study to its first series gives the three objects that the rows of the table
    // are written for.
    const QList<SampleObject> objects = ofSeries(archiveStudy(), kStudyRoot + ".1");
    ASSERT_EQ(objects.size(), 3);
    int number = 0;
    for (const FailureCase &test : cases) {
        SCOPED_TRACE(test.name);
        TestAcceptor destination;
        const QList<Uint16> statuses = test.statuses;
        // The lambda holds its own copy of the list, so it does not depend on the lifetime of the
        // row.
        destination.setStoreStatus([statuses](int n) { return n < statuses.size() ? statuses.at(n) : Uint16(0); });
        destination.setAbortAtStore(test.abortAt);
        ASSERT_TRUE(destination.start());
        // Every row starts a new acceptor with a port of its own, so each gets a new title,
        // STATUS_1 to STATUS_6, and no earlier registration is reused.
        const QString title = QStringLiteral("STATUS_%1").arg(++number);
        addAeTitle(title, destination.port(), AETitle::Store);

        const MoveOutcome outcome = move(title,
                                         { { "QueryRetrieveLevel", "SERIES" },
                                           { "StudyInstanceUID", kStudyRoot },
                                           { "SeriesInstanceUID", kStudyRoot + ".1" } });
        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
        // With all stores failing, this passes only when the final response is the sole one, since
        // a pending response must report a new completed or warning store.
        EXPECT_TRUE(countersAddUp(outcome, 3));
        EXPECT_EQ(outcome.final().status, test.finalStatus);
        EXPECT_EQ(outcome.final().completed, test.completed);
        EXPECT_EQ(outcome.final().failed, test.failed);
        EXPECT_EQ(outcome.final().warning, test.warning);
        QStringList failedUids;
        for (int index : test.failedObjects)
            failedUids.append(objects.at(index).sopInstanceUid);
        // Compared as lists, so the failed UIDs must also come in the order of the objects.
        EXPECT_EQ(outcome.failedSopInstanceUids, failedUids);
    }
}

// Cancels after the first pending response while the destination holds the second store, so the
// outcome does not depend on how fast six small objects are sent.
TEST_P(CMoveTest, CancelEndsTheMoveWithRemainingCounted)
{
    archiveStudy();
    TestAcceptor destination;
    ASSERT_TRUE(destination.start());
    addAeTitle(QStringLiteral("CANCEL_DEST"), destination.port(), AETitle::Store);
    // The second store waits for the cancel, so that the move cannot end first.
    destination.setHoldAtStore(1);

    // Store numbers start at 0, so the held one is the second. The first store leads to the first
    // pending response, which makes the requester cancel and then run the callback; only that
    // callback lets the held store be answered.
    const MoveOutcome outcome
        = move(QStringLiteral("CANCEL_DEST"), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } },
               1, [&destination] {
                   QThread::msleep(200); // the cancel reaches the server before the store is answered
                   destination.releaseHeldStore();
               });
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(outcome.final().status, STATUS_MOVE_Cancel_SubOperationsTerminatedDueToCancelIndication);
    // The exact split is left open, as the store under way may still count as completed; what is
    // certain is that some objects were not tried.
    EXPECT_GT(outcome.final().remaining, 0);
    // The acceptor answers no store with a warning here, so these three counters have to cover all
    // six objects.
    EXPECT_EQ(outcome.final().remaining + outcome.final().completed + outcome.final().failed, 6);
    EXPECT_LT(destination.stores().size(), 6);
}

// The server stops while a sub-operation waits for the destination's answer:
// an answer within the grace counts, one that outlasts it is cut off and the
// object failed. Either way the move ends then with 0xA702, the objects not
// sent counted failed and named in the Failed SOP Instance UID List.
TEST_P(CMoveTest, TheServersStopEndsTheMoveAfterTheSubOperationUnderWay)
{
    struct StopCase
    {
        const char *name;
        bool answersWithinTheGrace;
        // The held store is the third, so two objects are through before it. An answer in time
        // makes it 3, a store that is cut off leaves 2.
        int completed;
    };
    const StopCase cases[] = { { "AnswerWithinTheGrace", true, 3 }, { "AnswerOutlastingTheGrace", false, 2 } };
    const QList<SampleObject> objects = archiveStudy();
    int number = 0;
    for (const StopCase &test : cases) {
        SCOPED_TRACE(test.name);
        if (number > 0) { // the stop of the previous case ended the service
            // The earlier case only began the stop; it has to be completed before a new service
            // can take over the same port, which the requests go on using.
            server->stop();
            server = std::make_unique<StoreService>(false);
            ASSERT_TRUE(server->start(serverPort));
        }
        TestAcceptor destination;
        // Counted from 0, so two stores are answered normally before one is held.
        destination.setHoldAtStore(2);
        ASSERT_TRUE(destination.start());
        const QString title = QStringLiteral("STOP_DEST_%1").arg(++number);
        addAeTitle(title, destination.port(), AETitle::Store);

        // The stop needs a thread of its own, because the move call below does not return before
        // the final response is in.
        std::thread stopper([&] {
            // The third store is under way, held by the destination.
            TestSupport::waitUntil([&] { return destination.holdsStore(); });
            // Only begins the stop and returns, so that the held store can still be answered
            // afterwards.
            server->beginStop(QDeadlineTimer(20000));
            if (test.answersWithinTheGrace) {
                // The delay puts the answer clearly after the beginning of the stop. It has to
                // stay shorter than the server's grace, or this case would turn into the other
                // one.
                QThread::msleep(500);
                destination.releaseHeldStore();
            }
        });
        const MoveOutcome outcome
            = move(title, { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } });
        // Joined before any fatal check: an ASSERT returns from the test, and destroying a thread
        // that can still be joined ends the whole program. The thread also uses locals of this
        // round by reference.
        stopper.join();

        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
        EXPECT_EQ(outcome.final().status, STATUS_MOVE_Refused_OutOfResourcesSubOperations);
        EXPECT_EQ(outcome.final().completed, test.completed);
        // Three failed when the held store was answered in time, four when it was cut off; objects
        // never tried count as failed here, unlike after a cancel.
        EXPECT_EQ(outcome.final().failed, 6 - test.completed);
        EXPECT_EQ(outcome.final().remaining, -1) << "a failure response carries no Remaining count";
        // Starts from all six UIDs and takes away those the destination recorded, which leaves
        // what the response has to name as failed.
        QSet<QString> notMoved;
        for (const SampleObject &object : objects)
            notMoved.insert(object.sopInstanceUid);
        const QList<TestAcceptor::Store> stores = destination.stores();
        for (const TestAcceptor::Store &store : stores)
            notMoved.remove(QString::fromLatin1(store.sopInstanceUid));
        // A store that was cut off is not among the recorded ones, so this number matches the
        // completed counter in both cases.
        EXPECT_EQ(stores.size(), test.completed);
        // Compared as sets, so the order of the list is left open.
        EXPECT_EQ(QSet<QString>(outcome.failedSopInstanceUids.begin(), outcome.failedSopInstanceUids.end()), notMoved);
        // The set comparison hides duplicates; the length of the list shows a UID that is named
        // twice.
        EXPECT_EQ(outcome.failedSopInstanceUids.size(), notMoved.size());
    }
}

// Checks with movescu that the association ends in a proper release in two situations after which
// the requester and the server could disagree about who speaks next.
TEST_P(CMoveTest, MovescuReleasesAfterALateCancelAndAfterAFinalResponseListingFailures)
{
    const QList<SampleObject> objects = archiveStudy();
    PeerProcess storescp;
    const QString received = path(QStringLiteral("received"));
    ASSERT_TRUE(startStorescp(storescp, QStringLiteral("DEST"), received));
    addAeTitle(QStringLiteral("DEST"), storescp.port(), AETitle::Store);

    // movescu sends its C-CANCEL on the first pending response; with one
    // object to move the final response mostly goes out before the cancel
    // comes, which is then ignored. A race: several rounds.
    const QStringList oneObject { "QueryRetrieveLevel=IMAGE", "StudyInstanceUID=" + kStudyRoot,
                                  "SeriesInstanceUID=" + objects.first().seriesUid,
                                  "SOPInstanceUID=" + objects.first().sopInstanceUid };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const ToolResult result = moveScu(QStringLiteral("DEST"), oneObject, { "-v", "--cancel", "1" });
        // Either outcome of the race is accepted, as long as a final response arrives and the
        // association is released.
        EXPECT_TRUE(endedWithRelease(result));
        EXPECT_TRUE(result.output.contains(QStringLiteral("Received Final Move Response")))
            << qPrintable(result.output);
    }
    // Each round sends the same object to the same folder, so one object is expected after five
    // rounds.
    EXPECT_TRUE(sameObjects({ objects.first() }, objectsUnder(received)));

    // A final response with the Failed SOP Instance UID List: movescu reads
    // it and releases.
    QStringList stored = filesUnder(storageFolder());
    stored.sort();
    ASSERT_EQ(stored.size(), 6);
    // Its index row stays, so the server still selects six objects and fails on the one whose file
    // is gone.
    ASSERT_TRUE(QFile::remove(stored.first()));
    const ToolResult result
        = moveScu(QStringLiteral("DEST"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot }, { "-v" });
    // movescu does not exit with its success code when the final status is a warning, so the
    // expected code is handed to the check.
    const int movescuWarningExit = 68;
    EXPECT_TRUE(endedWithRelease(result, movescuWarningExit));
    EXPECT_TRUE(result.output.contains(QStringLiteral("SubOperationsCompleteOneOrMoreFailures")))
        << qPrintable(result.output);
    // Covers the five cancelled rounds as well as the move with a failure.
    EXPECT_FALSE(logText().contains(QStringLiteral("is not allowed"))) << qPrintable(logText());
}

TEST_P(CMoveTest, NothingToMoveOrNoDestinationAnswersUnableToProcess)
{
    archiveStudy();
    TestAcceptor destination;
    ASSERT_TRUE(destination.start());
    addAeTitle(QStringLiteral("EMPTY_DEST"), destination.port(), AETitle::Store);
    // Nothing is started on this port, so the title is known but connecting to it fails.
    addAeTitle(QStringLiteral("GONE_DEST"), TestSupport::freePort(), AETitle::Store);

    // This destination can be reached, so the failure comes from the study UID, which matches no
    // archived object.
    MoveOutcome outcome = move(QStringLiteral("EMPTY_DEST"),
                               { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", "1.2.3.4.5.6.7" } });
    ASSERT_TRUE(outcome.condition.good());
    EXPECT_EQ(outcome.final().status, 0xC000);

    outcome
        = move(QStringLiteral("GONE_DEST"), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } });
    ASSERT_TRUE(outcome.condition.good());
    // The status is the same as for an empty selection; the log line checked next tells the two
    // apart.
    EXPECT_EQ(outcome.final().status, 0xC000);
    EXPECT_TRUE(logText().contains(QStringLiteral(" C-Move: Client with destination AETitle is not available")));
    EXPECT_TRUE(destination.stores().isEmpty());
}

// Moves one lossless JPEG-LS study to destinations that differ in what they accept and prefer, and
// checks both the pixels and the syntax each object arrives in.
TEST_P(CMoveTest, PreferredTransferSyntaxIsUsedAndCompressionIsUndoneForADestinationRefusingIt)
{
    const QList<SampleObject> objects = archiveStudy(EXS_JPEGLSLossless);

    // A destination preferring JPEG 2000 lossless that accepts everything.
    const QString j2kFolder = path(QStringLiteral("j2k"));
    PeerProcess j2k;
    ASSERT_TRUE(startStorescp(j2k, QStringLiteral("J2K_DEST"), j2kFolder, { "+xa" }));
    // The last argument is the preferred syntax. It leads to a conversion here although the
    // destination would also take the objects as stored.
    addAeTitle(QStringLiteral("J2K_DEST"), j2k.port(), AETitle::Store, UID_JPEG2000LosslessOnlyTransferSyntax);
    ToolResult result
        = moveScu(QStringLiteral("J2K_DEST"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    QMap<QString, ObjectContents> received = objectsUnder(j2kFolder);
    EXPECT_TRUE(sameObjects(objects, received));
    for (const ObjectContents &object : received)
        EXPECT_EQ(object.transferSyntaxUid, QLatin1String(UID_JPEG2000LosslessOnlyTransferSyntax));

    // Without a preference the objects go as stored (JPEG-LS) when taken...
    const QString asStoredFolder = path(QStringLiteral("as-stored"));
    PeerProcess asStored;
    ASSERT_TRUE(startStorescp(asStored, QStringLiteral("ANY_DEST"), asStoredFolder, { "+xa" }));
    addAeTitle(QStringLiteral("ANY_DEST"), asStored.port(), AETitle::Store);
    result = moveScu(QStringLiteral("ANY_DEST"), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    received = objectsUnder(asStoredFolder);
    EXPECT_TRUE(sameObjects(objects, received));
    // The destination accepts the same syntaxes as the one before, so the missing preference alone
    // explains the different result.
    for (const ObjectContents &object : received)
        EXPECT_EQ(object.transferSyntaxUid, QLatin1String(UID_JPEGLSLosslessTransferSyntax));

    // ...and uncompressed by a destination that takes no compressed syntax,
    // whether it names one as preferred or not.
    for (const QString &preference : { QString(), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax) }) {
        // The title also names the folder, so each of the two rounds gets its own peer,
        // registration and files.
        const QString title = preference.isEmpty() ? QStringLiteral("PLAIN_DEST") : QStringLiteral("PLAIN_J2K");
        const QString folder = path(title);
        PeerProcess plain;
        ASSERT_TRUE(startStorescp(plain, title, folder));
        addAeTitle(title, plain.port(), AETitle::Store, preference);
        result = moveScu(title, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
        ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
        received = objectsUnder(folder);
        EXPECT_TRUE(sameObjects(objects, received)) << qPrintable(title);
        // The pixel comparison would pass for a lossless compressed object as well, so the syntax
        // is checked separately.
        for (const ObjectContents &object : received)
            EXPECT_FALSE(DcmXfer(object.transferSyntaxUid.toLatin1().constData()).isEncapsulated());
    }
}

// storescp's configuration: Verification uncompressed, and Secondary
// Capture in the one syntax of each profile, named after it.
const char *const kOneSyntaxPerClassConfiguration = R"([[TransferSyntaxes]]
[Uncompressed]
TransferSyntax1 = LocalEndianExplicit
TransferSyntax2 = LittleEndianImplicit
[JPEGBaseline]
TransferSyntax1 = JPEGBaseline
[JPEG2000]
TransferSyntax1 = JPEG2000
[[PresentationContexts]]
[Uncompressed]
PresentationContext1 = VerificationSOPClass\Uncompressed
PresentationContext2 = SecondaryCaptureImageStorage\Uncompressed
[JPEGBaseline]
PresentationContext1 = VerificationSOPClass\Uncompressed
PresentationContext2 = SecondaryCaptureImageStorage\JPEGBaseline
[JPEG2000]
PresentationContext1 = VerificationSOPClass\Uncompressed
PresentationContext2 = SecondaryCaptureImageStorage\JPEG2000
[[Profiles]]
[Uncompressed]
PresentationContexts = Uncompressed
[JPEGBaseline]
PresentationContexts = JPEGBaseline
[JPEG2000]
PresentationContexts = JPEG2000
)";

// Secondary Capture objects stored lossless (RLE) and lossy (JPEG baseline,
// JPEG 2000) moved to destinations that take the class in one syntax only:
// an object goes as stored, or converted without loss, or lossy into the
// syntax the destination names as its preferred one; otherwise it fails and
// is named in the final response, while the others go on.
TEST_P(CMoveTest, AnObjectIsEncodedLossyOnlyForADestinationThatPrefersThatSyntax)
{
    const QString root = kStudyRoot + QStringLiteral("4");
    const QString folder = path(QStringLiteral("originals-sc"));
    QDir().mkpath(folder);
    // Two RLE objects come first, so that for a destination taking neither of them the move has to
    // go on past two failures in a row to reach an object it can send.
    const E_TransferSyntax storedSyntaxes[] = { EXS_RLELossless, EXS_RLELossless, EXS_JPEGProcess1, EXS_JPEG2000 };
    QList<SampleObject> objects;
    for (const E_TransferSyntax syntax : storedSyntaxes) {
        // Taken before the append, so the numbers run from 1 to 4 and the object at position 0 has
        // the UID ending in .1.1.
        const int number = objects.size() + 1;
        SampleObject sample { root, root + QStringLiteral(".1"), QStringLiteral("%1.1.%2").arg(root).arg(number),
                              QString(), QLatin1String(UID_SecondaryCaptureImageStorage) };
        sample.path = QStringLiteral("%1/%2.dcm").arg(folder, sample.sopInstanceUid);
        ASSERT_TRUE(writeObject(sample, syntax, number));
        QString output;
        ASSERT_TRUE(archive({ sample }, &output)) << qPrintable(output); // in this order in the index
        objects.append(sample);
    }
    ASSERT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 4) << qPrintable(logText());

    const QString configuration = path(QStringLiteral("one-syntax.cfg"));
    QFile file(configuration);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kOneSyntaxPerClassConfiguration);
    // Closing writes out what is still buffered, and storescp reads the file only after that.
    file.close();

    // What becomes of each object: it fails, goes as stored, goes converted
    // without loss, or goes encoded lossy into the destination's syntax.
    enum Outcome { Fails, AsStored, Lossless, Lossy };
    const struct
    {
        const char *title;
        // Names a section under Profiles in the configuration above and so decides which single
        // syntax storescp accepts for Secondary Capture.
        const char *profile;
        const char *preferred;
        // The positions follow the order in which the objects were stored.
        Outcome outcomes[4]; // RLE, RLE, JPEG baseline, JPEG 2000
        // One value is enough for a row, because the destination takes the class in a single
        // syntax and whatever arrives must be in it.
        const char *receivedSyntax;
    } cases[] = {
        // Without a preference nothing is encoded lossy: the RLE objects
        // fail, and a lossy object goes only as stored, never lossy twice.
        { "TAKES_JPEG", "JPEGBaseline", "", { Fails, Fails, AsStored, Fails }, UID_JPEGProcess1TransferSyntax },
        { "TAKES_J2K", "JPEG2000", "", { Fails, Fails, Fails, AsStored }, UID_JPEG2000TransferSyntax },
        // A destination that names the lossy syntax gets it.
        { "PREFERS_J2K",
          "JPEG2000",
          UID_JPEG2000TransferSyntax,
          { Lossy, Lossy, Lossy, AsStored },
          UID_JPEG2000TransferSyntax },
        { "PREFERS_JPEG",
          "JPEGBaseline",
          UID_JPEGProcess1TransferSyntax,
          { Lossy, Lossy, AsStored, Lossy },
          UID_JPEGProcess1TransferSyntax },
        // One that names a lossy syntax it then refuses for the class gets
        // what was stored, uncompressed.
        { "REFUSES_ITS_JPEG",
          "Uncompressed",
          UID_JPEGProcess1TransferSyntax,
          { Lossless, Lossless, Lossless, Lossless },
          UID_LittleEndianExplicitTransferSyntax },
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.title);
        const QString received = path(QLatin1String(test.title));
        PeerProcess storescp;
        ASSERT_TRUE(startStorescp(storescp, QLatin1String(test.title), received,
                                  { "-xf", configuration, QLatin1String(test.profile) }));
        addAeTitle(QLatin1String(test.title), storescp.port(), AETitle::Store, QLatin1String(test.preferred));

        const MoveOutcome outcome
            = move(QLatin1String(test.title), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", root } });
        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
        // Also covers rows whose first two objects fail: no pending response may be sent until an
        // object has got through.
        EXPECT_TRUE(countersAddUp(outcome, objects.size()));
        QStringList failed;
        QList<SampleObject> sent;
        QList<SampleObject> sentWithTheirPixels;
        // Sorts the objects into failed, sent, and sent with unchanged pixels. For PREFERS_JPEG
        // all four are sent, but only the one at position 2, already JPEG baseline, keeps its
        // pixels. For TAKES_JPEG that one is sent and the other three are listed as failed, in
        // order.
        for (int i = 0; i < objects.size(); ++i) {
            if (test.outcomes[i] == Fails)
                failed.append(objects.at(i).sopInstanceUid);
            else
                sent.append(objects.at(i));
            if (test.outcomes[i] == AsStored || test.outcomes[i] == Lossless)
                sentWithTheirPixels.append(objects.at(i));
        }
        // Success without failures, 0xA702 when nothing could be sent, 0xB000 for a mixture.
        // TAKES_JPEG, with three failed and one sent, gives 0xB000.
        const Uint16 finalStatus = failed.isEmpty() ? STATUS_Success : sent.isEmpty() ? 0xA702 : 0xB000;
        EXPECT_EQ(outcome.final().status, finalStatus) << qPrintable(logText());
        EXPECT_EQ(outcome.final().completed, sent.size());
        EXPECT_EQ(outcome.final().failed, failed.size());
        EXPECT_EQ(outcome.failedSopInstanceUids, failed);

        // Lossy ones keep their SOP Instance UID; the others arrive pixel
        // for pixel as stored.
        const QMap<QString, ObjectContents> arrived = objectsUnder(received);
        EXPECT_EQ(arrived.size(), sent.size()) << qPrintable(storescp.output());
        // For an object that did not arrive, value() returns an empty entry, so the comparison
        // fails and names the UID instead of ending the test.
        for (const SampleObject &object : sent)
            EXPECT_EQ(arrived.value(object.sopInstanceUid).transferSyntaxUid, QLatin1String(test.receivedSyntax))
                << qPrintable(object.sopInstanceUid);
        // Lossy objects are taken out before the comparison, since their pixels no longer equal
        // the originals.
        QMap<QString, ObjectContents> withTheirPixels;
        for (const SampleObject &object : sentWithTheirPixels)
            withTheirPixels.insert(object.sopInstanceUid, arrived.value(object.sopInstanceUid));
        EXPECT_TRUE(sameObjects(sentWithTheirPixels, withTheirPixels));
    }
}

// A destination that takes Implicit VR Little Endian alone (the one syntax
// every entity must support) gets every object, decompressed when stored
// compressed; one that prefers it gets it even when it takes Explicit VR.
TEST_P(CMoveTest, ImplicitVrOnlyDestinationsReceiveEveryObject)
{
    // Root plus "9" ends in .19, so both studies can be in the index together and be moved
    // separately.
    const QString compressedRoot = kStudyRoot + QStringLiteral("9");
    const QList<SampleObject> uncompressed = archiveStudy();
    const QList<SampleObject> compressed = archiveStudy(EXS_JPEGLSLossless, compressedRoot);
    struct Case
    {
        const char *title;
        // Selects the study to move and, with it, the originals to compare against.
        bool compressedStudy;
        const char *preferred;
        QStringList storescpArguments;
    };
    // The option +xi limits storescp to Implicit VR Little Endian; without it the tool's defaults
    // apply, which also take Explicit VR. The third row therefore tests the preference, the others
    // the restriction.
    const Case cases[] = {
        { "IMPLICIT_ONLY", false, "", { "+xi" } },
        { "IMPLICIT_JPEGLS", true, "", { "+xi" } },
        { "PREFERS_IMPLICIT", false, UID_LittleEndianImplicitTransferSyntax, {} },
        { "PREFERS_IMPL_LS", true, UID_LittleEndianImplicitTransferSyntax, { "+xi" } },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.title);
        const QString folder = path(QLatin1String(test.title));
        PeerProcess storescp;
        ASSERT_TRUE(startStorescp(storescp, QLatin1String(test.title), folder, test.storescpArguments));
        addAeTitle(QLatin1String(test.title), storescp.port(), AETitle::Store, QLatin1String(test.preferred));
        const QString root = test.compressedStudy ? compressedRoot : kStudyRoot;
        const ToolResult result
            = moveScu(QLatin1String(test.title), { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + root });
        ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
        const QMap<QString, ObjectContents> received = objectsUnder(folder);
        EXPECT_TRUE(sameObjects(test.compressedStudy ? compressed : uncompressed, received))
            << qPrintable(storescp.output());
        // Checked for each row, as both the restriction and the preference must lead to the same
        // syntax.
        for (const ObjectContents &object : received)
            EXPECT_EQ(object.transferSyntaxUid, QLatin1String(UID_LittleEndianImplicitTransferSyntax));
    }
}

// Objects of storage classes outside the list earlier versions proposed
// reach a destination that takes them.
TEST_P(CMoveTest, ObjectsOfEveryStoredClassAreMoved)
{
    QStringList classes;
    for (const char *uid : kNewerClasses)
        classes.append(QLatin1String(uid));
    const QString root = kStudyRoot + QStringLiteral("7");
    // Eight classes give eight objects in one series, few enough for a single storescu run.
    const QList<SampleObject> objects = archiveClasses(root, classes, EXS_LittleEndianExplicit);
    const QString folder = path(QStringLiteral("newer"));
    PeerProcess storescp;
    ASSERT_TRUE(startStorescp(storescp, QStringLiteral("NEWER_DEST"), folder));
    addAeTitle(QStringLiteral("NEWER_DEST"), storescp.port(), AETitle::Store);

    const MoveOutcome outcome
        = move(QStringLiteral("NEWER_DEST"), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", root } });
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(outcome.final().status, STATUS_Success) << qPrintable(logText());
    // Success alone could hide a class that was passed over, so the number of completed stores is
    // compared too.
    EXPECT_EQ(outcome.final().completed, classes.size());
    EXPECT_TRUE(countersAddUp(outcome, classes.size()));
    const QMap<QString, ObjectContents> received = objectsUnder(folder);
    EXPECT_TRUE(sameObjects(objects, received)) << qPrintable(storescp.output());
    // The class must survive the move; a missing object gives an empty class here and fails as
    // well.
    for (const SampleObject &object : objects)
        EXPECT_EQ(received.value(object.sopInstanceUid).sopClassUid, object.sopClassUid);
}

// A move whose objects need more presentation contexts than one association
// carries goes over several in turn: more classes than 128, or classes each
// needing a context of their compressed syntax beside the uncompressed one.
TEST_P(CMoveTest, MovesNeedingMoreThan128ContextsUseSeveralAssociations)
{
    QStringList manyClasses;
    // Takes the first 135 classes of DCMTK's own list. The bound on the list's length prevents
    // reading past its end, and the check after the loop stops the test if the list is too short.
    for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs && manyClasses.size() < 135; ++i)
        manyClasses.append(QLatin1String(dcmAllStorageSOPClassUIDs[i]));
    ASSERT_EQ(manyClasses.size(), 135);
    struct Case
    {
        const char *title;
        const char *rootSuffix;
        int classCount;
        E_TransferSyntax syntax;
        QStringList storescpArguments;
    };
    // 135 classes exceed 128 contexts even with one each. 70 classes would fit, but their JPEG-LS
    // objects need a second context beside the uncompressed one: 2 x 70 = 140.
    const Case cases[] = {
        { "MANY_CLASSES", "5", 135, EXS_LittleEndianExplicit, {} },
        { "MANY_JPEGLS", "6", 70, EXS_JPEGLSLossless, { "+xa" } },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.title);
        const QString root = kStudyRoot + QLatin1String(test.rootSuffix);
        const int before = rowCount(QStringLiteral("DICOM_OBJECTS"));
        const QList<SampleObject> objects = archiveClasses(root, manyClasses.mid(0, test.classCount), test.syntax);
        // Fatal, because with objects missing from the archive the move might fit into one
        // association and show nothing about splitting.
        ASSERT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), before + test.classCount);

        const QString folder = path(QLatin1String(test.title));
        PeerProcess storescp;
        ASSERT_TRUE(startStorescp(storescp, QLatin1String(test.title), folder, test.storescpArguments));
        addAeTitle(QLatin1String(test.title), storescp.port(), AETitle::Store);
        const MoveOutcome outcome
            = move(QLatin1String(test.title), { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", root } });
        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
        EXPECT_EQ(outcome.final().status, STATUS_Success) << qPrintable(logText());
        EXPECT_EQ(outcome.final().completed, test.classCount);
        EXPECT_EQ(outcome.final().failed, 0);
        // The counters must run on across the associations; starting again with each one would
        // break the total.
        EXPECT_TRUE(countersAddUp(outcome, test.classCount));
        const QMap<QString, ObjectContents> received = objectsUnder(folder);
        EXPECT_TRUE(sameObjects(objects, received)) << qPrintable(storescp.output());
        for (const ObjectContents &object : received) // compressed ones go as stored
            EXPECT_EQ(object.transferSyntaxUid, QLatin1String(DcmXfer(test.syntax).getXferID()));

        // What the associations proposed: within 128 contexts each, every
        // class with Implicit VR Little Endian offered, compressed syntaxes
        // alone in a context of their own.
        TestAcceptor recorder;
        // storescp shows only what arrived, so the same study is moved again to an acceptor that
        // keeps the proposals.
        ASSERT_TRUE(recorder.start());
        const QString recorderTitle = QLatin1String(test.title) + QStringLiteral("_R");
        addAeTitle(recorderTitle, recorder.port(), AETitle::Store);
        const MoveOutcome recorded
            = move(recorderTitle, { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", root } });
        EXPECT_EQ(recorded.final().status, STATUS_Success);
        EXPECT_EQ(recorder.stores().size(), test.classCount);
        const QList<TestAcceptor::Proposal> proposals = recorder.proposals();
        ASSERT_GE(proposals.size(), 3); // the destination's echo, then two sub-associations at least
        QSet<QByteArray> classesWithImplicit;
        for (const TestAcceptor::Proposal &proposal : proposals) {
            // Presentation context IDs are the odd numbers from 1 to 255, which gives 128 of them
            // for one association.
            EXPECT_LE(proposal.contextIds.size(), 128);
            // The abstract syntaxes and the lists of transfer syntaxes run in parallel, one entry
            // for each context.
            for (int i = 0; i < proposal.abstractSyntaxes.size(); ++i) {
                const QList<QByteArray> &syntaxes = proposal.transferSyntaxes.at(i);
                // A context either offers Implicit VR Little Endian and so serves its class
                // uncompressed, or it carries exactly one syntax. Mixing a compressed syntax with
                // others would let the acceptor choose and leave the server without one of the
                // two.
                if (syntaxes.contains(UID_LittleEndianImplicitTransferSyntax)) {
                    classesWithImplicit.insert(proposal.abstractSyntaxes.at(i));
                } else {
                    EXPECT_EQ(syntaxes.size(), 1);
                }
            }
        }
        // Collected over all proposals, since the classes are spread over several associations;
        // further classes in the set do no harm.
        for (const QString &uid : manyClasses.mid(0, test.classCount))
            EXPECT_TRUE(classesWithImplicit.contains(uid.toLatin1())) << qPrintable(uid);
    }
}

// Repeats the tests for each database driver, with the driver made part of the test name.
INSTANTIATE_TEST_SUITE_P(Servers, CMoveTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
