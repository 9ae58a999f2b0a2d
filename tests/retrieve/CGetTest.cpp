/*
 * Exercises C-GET against a retrieve server, once for each database driver the test support
 * returns. Objects with known UIDs are written, archived through the server and asked for again,
 * and what arrives is compared with the originals. The getscu tool is the requester where the
 * delivered files matter; requestGet takes its place where a test has to see stored UIDs and
 * counters, time a cancel or propose a single syntax. Archiving has to be finished before the
 * request, since the server can only send what its index holds.
 */
#include "tests/retrieve/RetrieveServerFixture.h"

#include <QFile>

#include <dcmtk/dcmdata/dcuid.h>

using namespace RetrieveTest;

namespace {

// Other UIDs are built by appending to this root: the first study has the series root.1 and
// root.2, the second study is root.9 with series such as root.9.1.
const QString kStudyRoot = QStringLiteral("1.2.826.0.1.3680043.9.7433.2");

class CGetTest : public RetrieveServerTest
{
protected:
    // Two studies of two series with three objects each, archived.
    QList<SampleObject> archiveStudies(E_TransferSyntax syntax)
    {
        QList<SampleObject> objects = writeStudy(path(QStringLiteral("originals")), kStudyRoot, 2, 3, syntax);
        // The second study's UID begins with the whole UID of the first, so a lookup by prefix
        // instead of by equality would deliver twelve objects where six are expected.
        objects += writeStudy(path(QStringLiteral("originals")), kStudyRoot + ".9", 2, 3, syntax);
        // Non-fatal EXPECT checks are used here because the fatal ASSERT macros of GoogleTest
        // return without a value and so do not compile in a function that returns one.
        EXPECT_EQ(objects.size(), 12);
        QString output;
        EXPECT_TRUE(archive(objects, &output)) << qPrintable(output);
        // The count is absolute, 2 studies x 2 series x 3 objects, so this helper suits one call
        // on an index that holds nothing yet.
        EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 12) << qPrintable(logText());
        return objects;
    }

    // Matches series UIDs exactly and keeps the order of the input; a UID that no object carries
    // adds nothing.
    static QList<SampleObject> select(const QList<SampleObject> &objects, const QStringList &seriesUids)
    {
        QList<SampleObject> selected;
        for (const SampleObject &object : objects) {
            if (seriesUids.contains(object.seriesUid))
                selected.append(object);
        }
        return selected;
    }
};

TEST_P(CGetTest, GetscuReceivesAStudyAndTwoSeriesOnItsOwnAssociation)
{
    const QList<SampleObject> objects = archiveStudies(EXS_LittleEndianExplicit);
    const QStringList firstStudy { kStudyRoot + ".1", kStudyRoot + ".2" };

    const QString studyFolder = path(QStringLiteral("study"));
    ToolResult result = getScu(studyFolder, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
    EXPECT_TRUE(sameObjects(select(objects, firstStudy), objectsUnder(studyFolder))) << qPrintable(result.output);

    // Two series, one of each study, named in one request.
    const QStringList twoSeries { kStudyRoot + ".2", kStudyRoot + ".9.1" };
    // A folder of its own keeps the first request's files out of the comparison below.
    const QString seriesFolder = path(QStringLiteral("series"));
    // The study key names the first study only, yet the series from the second one is expected
    // too: three objects from each, six in all. The backslash is the DICOM separator between the
    // values of one attribute.
    result = getScu(seriesFolder,
                    { "QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + kStudyRoot,
                      "SeriesInstanceUID=" + twoSeries.join(QLatin1Char('\\')) });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_TRUE(sameObjects(select(objects, twoSeries), objectsUnder(seriesFolder))) << qPrintable(result.output);
    EXPECT_FALSE(logText().contains(QStringLiteral("C_GET DIMSE_storeUser failed")));
}

TEST_P(CGetTest, CompressedObjectsAreDecodedForTheContextTheRequesterWasGiven)
{
    // The service takes the uncompressed syntaxes first, also for the
    // storage contexts of a C-GET requester; JPEG-LS objects are decoded.
    const QList<SampleObject> objects = archiveStudies(EXS_JPEGLSLossless);
    const QStringList firstStudy { kStudyRoot + ".1", kStudyRoot + ".2" };
    // The empty list runs getscu with its default proposal; the other two options change which
    // transfer syntaxes it proposes.
    const QList<QStringList> proposals { {}, { "+xt" }, { "+xi" } };
    for (const QStringList &options : proposals) {
        SCOPED_TRACE(qPrintable(options.join(QLatin1Char(' '))));
        const QString folder = path(QStringLiteral("get%1").arg(options.join(QString())));
        const ToolResult result
            = getScu(folder, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot }, options);
        ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
        const QMap<QString, ObjectContents> received = objectsUnder(folder);
        EXPECT_TRUE(sameObjects(select(objects, firstStudy), received));
        // The pixel comparison cannot tell a lossless compressed object from a decoded one, so the
        // syntax of the received file is checked as well.
        for (const ObjectContents &object : received)
            EXPECT_FALSE(DcmXfer(object.transferSyntaxUid.toLatin1().constData()).isEncapsulated());
    }
}

// A requester that takes Secondary Capture in one syntax only gets an object
// as stored or converted without loss; one it could get only lossy (a
// lossless object, or a lossy one in another lossy syntax) fails.
TEST_P(CGetTest, AnObjectGoesOnlyAsStoredOrConvertedWithoutLoss)
{
    // The positions in this array are the indices used in the table of cases: 0 is RLE, 1 is JPEG
    // baseline, 2 is JPEG 2000.
    const E_TransferSyntax storedSyntaxes[] = { EXS_RLELossless, EXS_JPEGProcess1, EXS_JPEG2000 };
    QList<SampleObject> objects;
    for (const E_TransferSyntax syntax : storedSyntaxes) {
        // Taken before the append, so the objects are numbered 1 to 3 and their UIDs end in .1.1,
        // .1.2 and .1.3.
        const int number = objects.size() + 1;
        SampleObject sample { kStudyRoot, kStudyRoot + QStringLiteral(".1"),
                              QStringLiteral("%1.1.%2").arg(kStudyRoot).arg(number), QString(),
                              QLatin1String(UID_SecondaryCaptureImageStorage) };
        sample.path = path(sample.sopInstanceUid + QStringLiteral(".dcm"));
        ASSERT_TRUE(writeObject(sample, syntax, number));
        QString output;
        ASSERT_TRUE(archive({ sample }, &output)) << qPrintable(output); // in this order in the index
        objects.append(sample);
    }
    // With JPEG baseline only object 1 goes out, as stored: completed 1, failed 2, status 0xB000.
    // With lossless JPEG-LS the three are converted with no further loss, so completed is 3 and
    // the status is success.
    const struct
    {
        const char *takes;
        QList<int> stored; // of the objects, in order
    } cases[] = {
        { UID_JPEGProcess1TransferSyntax, { 1 } },
        { UID_JPEG2000TransferSyntax, { 2 } },
        { UID_JPEGLSLosslessTransferSyntax, { 0, 1, 2 } },
    };
    const QMap<QString, QString> keys { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.takes);
        const GetOutcome outcome = requestGet(serverPort, QLatin1String(kRequesterTitle), QLatin1String(kServerTitle),
                                              keys, {}, { UID_SecondaryCaptureImageStorage, test.takes });
        ASSERT_TRUE(outcome.associated) << outcome.condition.text();
        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
        QStringList stored;
        QStringList failed;
        // Both lists are filled in index order, so comparing the stored UIDs below also checks the
        // order in which the objects were sent.
        for (int i = 0; i < objects.size(); ++i)
            (test.stored.contains(i) ? stored : failed).append(objects.at(i).sopInstanceUid);
        EXPECT_EQ(outcome.stored, stored) << qPrintable(logText());
        // 0xB000 is the warning for a retrieve that ended with some sub-operations failed; it fits
        // here because every row stores at least one object.
        EXPECT_EQ(outcome.final().status, failed.isEmpty() ? STATUS_Success : 0xB000);
        EXPECT_EQ(outcome.final().completed, stored.size());
        EXPECT_EQ(outcome.final().failed, failed.size());
        EXPECT_TRUE(outcome.releaseAnswered);
    }
}

TEST_P(CGetTest, NothingSelectedAnswersUnableToProcess)
{
    // The index is filled first, so that the empty result comes from a UID that matches nothing
    // and not from an empty archive.
    archiveStudies(EXS_LittleEndianExplicit);
    const QString folder = path(QStringLiteral("none"));
    const ToolResult result = getScu(folder, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=1.2.3.4.5.6.7" });
    EXPECT_TRUE(result.output.contains(QStringLiteral("UnableToProcess"))) << qPrintable(result.output);
    EXPECT_TRUE(filesUnder(folder).isEmpty());
}

TEST_P(CGetTest, ObjectsWhoseFilesCannotBeReadFailAndTheFinalResponseEndsTheOperation)
{
    // 128x128 objects: their pixel data are longer than what is read when a
    // file is parsed, so a file cut short fails only as it is sent.
    const QList<SampleObject> objects
        = writeStudy(path(QStringLiteral("originals")), kStudyRoot, 1, 6, EXS_LittleEndianExplicit, 128, 128);
    ASSERT_TRUE(archive(objects));
    QStringList stored = filesUnder(storageFolder());
    // Sorting fixes which files the positions 1 and 3 mean, as the files are looked up again by
    // position further down.
    stored.sort();
    ASSERT_EQ(stored.size(), 6);
    ASSERT_TRUE(QFile::remove(stored.at(1)));
    QFile cut(stored.at(3));
    // At one byte a pixel, 128x128 already makes 16384 bytes, so cutting off 10000 still leaves
    // the start of the object in place.
    ASSERT_TRUE(cut.resize(cut.size() - 10000));

    const QString folder = path(QStringLiteral("get"));
    const ToolResult result
        = getScu(folder, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyRoot }, { "-v" });
    EXPECT_TRUE(endedWithRelease(result)) << qPrintable(logText());
    const GetscuCounts counts = finalGetscuCounts(result.output);
    // Six objects less the removed and the shortened file; the object after each damaged one must
    // still be sent.
    EXPECT_EQ(counts.completed, 4);
    EXPECT_EQ(counts.failed, 2);
    QList<SampleObject> intact = objects;
    for (const QString &damaged : { stored.at(1), stored.at(3) }) {
        for (int i = 0; i < intact.size(); ++i) {
            // Relies on stored file names ending in the SOP Instance UID. If that naming changes
            // nothing is removed, and the size check after the loop stops the test.
            if (damaged.endsWith(intact.at(i).sopInstanceUid))
                intact.removeAt(i);
        }
    }
    ASSERT_EQ(intact.size(), 4);
    EXPECT_TRUE(sameObjects(intact, objectsUnder(folder)));
}

TEST_P(CGetTest, CancelNamesItsRequestAndALateOneIsIgnored)
{
    const QList<SampleObject> objects
        = writeStudy(path(QStringLiteral("originals")), kStudyRoot, 1, 4, EXS_LittleEndianExplicit);
    ASSERT_TRUE(archive(objects));
    const QMap<QString, QString> keys { { "QueryRetrieveLevel", "STUDY" }, { "StudyInstanceUID", kStudyRoot } };
    // The cancel is given as its moment, the number of the store it goes with, and a last number
    // that is 0 when it names the running request and something else when it names another
    // message. Only the first row may cut the operation short, with 2 of the 4 objects stored.
    const struct
    {
        const char *name;
        GetCancel cancel;
        Uint16 finalStatus;
        int stored;
    } cases[] = {
        { "on the second store",
          { GetCancel::OnStore, 2, 0 },
          STATUS_GET_Cancel_SubOperationsTerminatedDueToCancelIndication,
          2 },
        { "naming another message", { GetCancel::OnStore, 2, 7 }, STATUS_Success, 4 },
        { "after the final response", { GetCancel::AfterFinal, 0, 0 }, STATUS_Success, 4 },
        { "after the final response, naming another message", { GetCancel::AfterFinal, 0, 3 }, STATUS_Success, 4 },
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const GetOutcome outcome
            = requestGet(serverPort, QLatin1String(kRequesterTitle), QLatin1String(kServerTitle), keys, row.cancel);
        ASSERT_TRUE(outcome.associated) << outcome.condition.text();
        ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text() << qPrintable(logText());
        // The checks that follow read the final response, so there has to be one.
        ASSERT_FALSE(outcome.responses.isEmpty());
        EXPECT_EQ(outcome.final().status, row.finalStatus);
        EXPECT_EQ(outcome.stored.size(), row.stored);
        // No sub-operation fails in these rows, so there is no list of failed UIDs to send.
        EXPECT_FALSE(outcome.finalHasDataSet);
        EXPECT_TRUE(outcome.releaseAnswered);
    }
    // Read after the loop, so one check covers the log of the four cancels.
    EXPECT_FALSE(logText().contains(QStringLiteral("is not allowed"))) << qPrintable(logText());
}

// The name generator puts the driver into the test name, which shows which database a failure
// belongs to.
INSTANTIATE_TEST_SUITE_P(Servers, CGetTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
