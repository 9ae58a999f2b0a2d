// The MWL service of the server binary against real peers: DCMTK's findscu
// for worklist queries, compared answer by answer with DCMTK's wlmscpfs
// serving the same steps from files, and odil as the MPPS requester.

#include "database/MWLDAO.h"
#include "tests/support/TestCertificates.h"
#include "tests/worklist/WorklistTestData.h"
#include "tests/worklist/MwlServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

using namespace MwlTest;
using namespace WorklistTestData;

namespace {

// The data rows and the filter in offeredSteps() share this one constant, so the status written to
// the database and the status counted as offered cannot drift apart.
const char *const scheduled = "SCHEDULED";

// Procedures with one and two steps, non-ASCII names, several modalities,
// stations, days and times; the last one holds only steps that are never
// offered (in progress, completed, canceled, missed).
const char *const doctor = "Ärztin^Eva";

// Built once, on the first call, and handed out by reference, so SetUp() and the cancel test read
// the same rows. The numbers in keyCases() are counted by hand from these rows: of 11 steps 7 are
// SCHEDULED, and a changed or added row means counting again.
const std::vector<ProcedureData> &procedureData()
{
    static const std::vector<ProcedureData> data = {
        { "1.2.826.0.1.3680043.9.7037.1", "P-1001", "Müller^Jürgen", "M", "19700101", "ACC-1", "ADM-1",
          { { "CT", "STATION_A", "20250310", "081500", "Thorax", doctor, scheduled },
            { "CT", "STATION_B", "20250311", "140000", "Thorax follow-up", doctor, scheduled } },
          "CT Thorax" },
        { "1.2.826.0.1.3680043.9.7037.2", "P-1002", "Núñez^José", "F", "19851224", "ACC-2", "ADM-2",
          { { "MR", "STATION_B", "20250310", "113000", "Knee", doctor, scheduled } }, "MR Knee" },
        { "1.2.826.0.1.3680043.9.7037.3", "P-1003", "Doe^John", "M", "19600505", "ACC-3", "ADM-3",
          { { "CT", "STATION_A", "20250312", "090000", "Abdomen", doctor, scheduled },
            { "DX", "STATION_C", "20250309", "160000", "Chest", doctor, scheduled } },
          "CT Abdomen" },
        { "1.2.826.0.1.3680043.9.7037.4", "P-1004", "Müller^Anna", "F", "19991111", "ACC-4", "ADM-4",
          { { "US", "STATION_A", "20250310", "100000", "Neck", doctor, scheduled },
            { "CT", "STATION_A", "20250310", "133000", "Neck CT", doctor, scheduled } },
          "US Neck" },
        { "1.2.826.0.1.3680043.9.7037.5", "P-1005", "Müller^Klaus", "M", "19500101", "ACC-5", "ADM-5",
          { { "CT", "STATION_A", "20250310", "090000", "In progress", doctor, "IN_PROGRESS" },
            { "CT", "STATION_A", "20250310", "091000", "Completed", doctor, "COMPLETED" },
            { "CT", "STATION_A", "20250310", "092000", "Canceled", doctor, "CANCELED" },
            { "CT", "STATION_A", "20250310", "093000", "Missed", doctor, "MISSED" } },
          "Not offered" },
    };
    return data;
}

// Study UID and step ID together name one step, since a study here can have several steps. A
// missing member reads as an empty string, so an incomplete answer still gets a key and shows up
// as a difference later instead of stopping the sort.
QString sortKeyOf(const QJsonValue &answer)
{
    const QJsonObject object = answer.toObject();
    return object.value(QStringLiteral("StudyInstanceUID")).toString() + QLatin1Char('/')
        + object.value(QStringLiteral("ScheduledProcedureStepID")).toString();
}

// The answers in a fixed order, without the character set (wlmscpfs gives
// the one of its files, checked apart for the server).
QJsonArray comparable(const QJsonArray &answers)
{
    // Two JSON arrays are equal only if their elements come in the same order, and neither server
    // is asked for an order, so both sides are sorted by the same key before they are compared.
    QList<QJsonValue> list(answers.begin(), answers.end());
    std::sort(list.begin(), list.end(),
              [](const QJsonValue &a, const QJsonValue &b) { return sortKeyOf(a) < sortKeyOf(b); });
    QJsonArray result;
    for (const QJsonValue &value : list) {
        // toObject() gives a copy, so taking the character set out here leaves the caller's
        // answers whole; expectTheAnswersOf() still reads that member from them afterwards.
        QJsonObject object = value.toObject();
        object.remove(QStringLiteral("SpecificCharacterSet"));
        result.append(object);
    }
    return result;
}

// DCMTK's worklist server on a free port serving one file per step; stopped
// by its pid at the end.
class ReferenceWorklist
{
public:
    // Runs also when a failed ASSERT leaves the test early, or when launch() gave up after the
    // process had started, so no wlmscpfs outlives its test and keeps the port.
    ~ReferenceWorklist()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The steps written as worklist files; incomplete ones are served too.
    bool start(const QString &folder, const QJsonArray &steps, QString *error)
    {
        // An empty path is the failure signal of prepare(), which has then filled in the error. A
        // good path has at least the slash and the server title in it.
        const QString titleFolder = prepare(folder, error);
        if (titleFolder.isEmpty())
            return false;
        QString output;
        const QJsonValue written = runHelper(QStringLiteral("worklist_files.py"),
                                             { QStringLiteral("write"), titleFolder },
                                             QJsonDocument(steps).toJson(), &output);
        // The helper reports how many files it wrote. A result that is no number reads as 0, so
        // with steps to write, a helper that failed or wrote too few ends here with its output as
        // the error.
        if (written.toInt() != steps.size()) {
            *error = output;
            return false;
        }
        // With -dfr wlmscpfs does not reject incomplete files, so a step lacking an attribute
        // still counts among the expected answers.
        return launch(folder, QStringLiteral("-dfr"), error);
    }

    // Data sets (DICOM files) taken as worklist files as they are; those
    // wlmscpfs finds incomplete are left out of its answers.
    bool startOnFiles(const QString &folder, const QStringList &files, QString *error)
    {
        // The title folder is made afresh under the folder given, so each use within a test needs
        // a folder of its own: QFile::copy() does not overwrite, and leftover files would be
        // served as well.
        const QString titleFolder = prepare(folder, error);
        if (titleFolder.isEmpty())
            return false;
        for (int i = 0; i < files.size(); ++i) {
            // wlmscpfs picks up files with the .wl extension, so the data sets are renamed on
            // copying. The number is padded to five digits: the first file becomes answer00001.wl.
            if (!QFile::copy(files.at(i), titleFolder + QStringLiteral("/answer%1.wl").arg(i + 1, 5, 10, QLatin1Char('0')))) {
                *error = QStringLiteral("cannot copy ") + files.at(i);
                return false;
            }
        }
        // With -efr wlmscpfs rejects incomplete files. That turns it into a check of the data
        // sets: one that lacks a required attribute is missing from the answers.
        return launch(folder, QStringLiteral("-efr"), error);
    }

    // Set by launch(); it is of use only after start() or startOnFiles() has returned true.
    int port = 0;

private:
    // wlmscpfs reads the folder named by the called AE title and wants a lock file there.
    QString prepare(const QString &folder, QString *error)
    {
        const QString titleFolder = folder + QLatin1Char('/') + QLatin1String(kServerTitle);
        QDir().mkpath(titleFolder);
        // Opening for writing creates the file, and its being there is enough, so nothing is
        // written. It is closed when the function returns, before wlmscpfs starts and locks it.
        QFile lock(titleFolder + QStringLiteral("/lockfile"));
        if (!lock.open(QIODevice::WriteOnly)) {
            *error = lock.errorString();
            return QString();
        }
        return titleFolder;
    }

    // Returns true only once the server answers a C-ECHO under its title. A started process may
    // not be listening yet, and a query sent too early would fail for a reason that has nothing to
    // do with the test.
    bool launch(const QString &folder, const QString &fileRejection, QString *error)
    {
        port = TestSupport::freePort();
        // Standard error joins standard output, so the readAll() below also picks up messages that
        // wlmscpfs wrote to standard error when the echo gets no answer.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // -csk keeps the character set of the worklist files in the answers, and -dfp names the
        // parent folder, not the title folder: wlmscpfs adds the called AE title itself.
        process.start(QStringLiteral("wlmscpfs"), { QStringLiteral("--single-process"), fileRejection,
                                                    QStringLiteral("-csk"), QStringLiteral("-dfp"), folder,
                                                    QString::number(port) });
        if (!process.waitForStarted()) {
            *error = process.errorString();
            return false;
        }
        if (TestSupport::waitForEcho(
                { QStringLiteral("-aec"), QLatin1String(kServerTitle), QStringLiteral("127.0.0.1"), QString::number(port) }))
            return true;
        *error = QString::fromLocal8Bit(process.readAll());
        return false;
    }

    QProcess process;
};

// Every test starts with the rows of procedureData() in the database, inserted by SetUp() before
// the test itself calls startServer(). A test can thus add procedures of its own first and then
// start the server on the complete data.
class MwlFindTest : public MwlServiceTest
{
protected:
    void SetUp() override
    {
        MwlServiceTest::SetUp();
        // An ASSERT that fails in the base SetUp() returns from that function only, so without
        // this check the inserts would go on against a fixture that is not ready.
        if (HasFatalFailure())
            return;
        for (const ProcedureData &data : procedureData()) {
            ScheduledProceduresWorklist procedure = procedureOf(data);
            ASSERT_TRUE(MWLDAO::insert(procedure));
            // Appended after the insert, so the copy kept has what the insert set in it; the
            // wildcard test reads the id of the first procedure from here.
            procedures.append(procedure);
        }
    }

    // The steps a modality may be offered.
    QJsonArray offeredSteps() const
    {
        QVector<ScheduledProceduresWorklist> offered;
        // The loop variable is a copy on purpose: the erase below must not take steps out of the
        // fixture's own list. P-1005 loses all four of its steps, and 7 of the 11 remain over all
        // procedures.
        for (ScheduledProceduresWorklist procedure : procedures) {
            procedure.steps.erase(std::remove_if(procedure.steps.begin(), procedure.steps.end(),
                                                 [](const ScheduledProcedureStep &step) {
                                                     return step.status != QLatin1String(scheduled);
                                                 }),
                                  procedure.steps.end());
            offered.append(procedure);
        }
        return stepRecords(offered);
    }

    // For every key case: the server answers what the worklist server on
    // the port answers.
    void expectTheAnswersOf(int referencePort);

    // The procedures as inserted, in the order of procedureData(), with the steps that are not
    // offered still in them.
    QVector<ScheduledProceduresWorklist> procedures;
};

// The true marks a key that belongs inside the Scheduled Procedure Step Sequence of the query,
// where a worklist query carries modality, station, start date and time. The value is read as
// UTF-8, like the literals of this file.
QueryKey step(const DcmTagKey &tag, const char *value)
{
    return { tag, QString::fromUtf8(value), true };
}

// A key at the top level of the query, such as patient or accession number. The same tag at the
// wrong level would be a different query, so the choice between this and step() matters.
QueryKey top(const DcmTagKey &tag, const char *value)
{
    return { tag, QString::fromUtf8(value), false };
}


// Matching keys of the comparisons with the reference worklist.
struct KeyCase
{
    const char *name;
    QList<QueryKey> keys;
    int expected; // answers, as the data above gives them
};

// Several keys in one case must all match. For "modality, station and day", STATION_A has four
// offered steps, three of them on 20250310 (081500, 100000, 133000); the one at 100000 is US,
// which leaves 2. "Müller*" finds two steps each for Jürgen and Anna, while Klaus has none on
// offer.
const std::vector<KeyCase> &keyCases()
{
    static const std::vector<KeyCase> cases = {
        { "modality", { step(DCM_Modality, "CT") }, 4 },
        { "station", { step(DCM_ScheduledStationAETitle, "STATION_A") }, 4 },
        { "single date", { step(DCM_ScheduledProcedureStepStartDate, "20250310") }, 4 },
        { "date range", { step(DCM_ScheduledProcedureStepStartDate, "20250310-20250311") }, 5 },
        { "open date range", { step(DCM_ScheduledProcedureStepStartDate, "20250311-") }, 2 },
        { "date and time range",
          { step(DCM_ScheduledProcedureStepStartDate, "20250310"),
            step(DCM_ScheduledProcedureStepStartTime, "080000-120000") },
          3 },
        { "modality, station and day",
          { step(DCM_Modality, "CT"), step(DCM_ScheduledStationAETitle, "STATION_A"),
            step(DCM_ScheduledProcedureStepStartDate, "20250310") },
          2 },
        { "patient ID", { top(DCM_PatientID, "P-1002") }, 1 },
        { "non-ASCII name wildcard", { top(DCM_PatientName, "Müller*") }, 4 },
        { "accession number", { top(DCM_AccessionNumber, "ACC-3") }, 2 },
        // Every step offered is SCHEDULED, and says so.
        { "step status", { step(DCM_ScheduledProcedureStepStatus, "SCHEDULED") }, 7 },
        { "no match", { top(DCM_AccessionNumber, "ACC-none") }, 0 },
    };
    return cases;
}

// Sends the same data set to both servers and compares the answers without regard to order. An
// ASSERT in here ends only this function, not the calling test, so callers use it as their last
// step.
void MwlFindTest::expectTheAnswersOf(int referencePort)
{
    for (const KeyCase &testCase : keyCases()) {
        SCOPED_TRACE(testCase.name);
        std::unique_ptr<DcmDataset> query = worklistQuery(testCase.keys);
        const WorklistAnswers expected = findWorklist(referencePort, QLatin1String(kFindPeer), *query);
        const WorklistAnswers answered = findWorklist(mwlPort, QLatin1String(kFindPeer), *query);
        ASSERT_TRUE(answered.finished) << qPrintable(answered.output);
        EXPECT_EQ(answered.finalStatus(), QStringLiteral("Success")) << qPrintable(answered.output);
        // The count is checked on the reference, and the comparison below carries it over to the
        // server. Without it, two empty lists would count as agreement.
        EXPECT_EQ(expected.answers.size(), testCase.expected) << qPrintable(expected.output);
        EXPECT_EQ(comparable(answered.answers), comparable(expected.answers))
            << "server:\n"
            << QJsonDocument(comparable(answered.answers)).toJson().constData() << "\nwlmscpfs:\n"
            << QJsonDocument(comparable(expected.answers)).toJson().constData();
        // comparable() has dropped the character set, so it is checked here on the untouched
        // answers. ISO_IR 192 is UTF-8, which the non-ASCII names need.
        for (const QJsonValue &answer : answered.answers)
            EXPECT_EQ(answer.toObject().value(QStringLiteral("SpecificCharacterSet")).toString(),
                      QStringLiteral("ISO_IR 192"));
    }
}

} // namespace

TEST_P(MwlFindTest, AnswersEqualThoseOfTheReferenceWorklist)
{
    ReferenceWorklist reference;
    QString error;
    // The reference gets the offered steps only: the server is expected to leave out the other
    // four by itself, while wlmscpfs would serve them if they were in its folder.
    ASSERT_TRUE(reference.start(dir.filePath(QStringLiteral("reference")), offeredSteps(), &error))
        << qPrintable(error);
    startServer();

    expectTheAnswersOf(reference.port);
}

// The server's own answers, written as worklist files, are served by
// wlmscpfs, which leaves out every file it finds incomplete: both give the
// same items for the same keys, so no answer of ours lacks what a worklist
// item must carry.
TEST_P(MwlFindTest, TheReferenceWorklistServingOurAnswersGivesTheSameItems)
{
    startServer();
    // A modality's full query: every key an item must carry, the referenced
    // study and patient sequences among them.
    std::unique_ptr<DcmDataset> full = worklistQuery({});
    // An empty sequence in a query matches everything and asks for the attribute to be returned,
    // so the answers saved as files carry it too.
    ASSERT_TRUE(full->insertEmptyElement(DCM_ReferencedStudySequence).good());
    ASSERT_TRUE(full->insertEmptyElement(DCM_ReferencedPatientSequence).good());
    const WorklistAnswers ours = findWorklist(mwlPort, QLatin1String(kFindPeer), *full);
    ASSERT_EQ(ours.finalStatus(), QStringLiteral("Success")) << qPrintable(ours.output);
    // Must hold before the files are reused: if the server had left out a step, both sides of the
    // comparison below would lack it and still agree.
    ASSERT_EQ(ours.files.size(), offeredSteps().size()) << qPrintable(ours.output);

    ReferenceWorklist reference;
    QString error;
    ASSERT_TRUE(reference.startOnFiles(dir.filePath(QStringLiteral("answers-as-worklist")), ours.files, &error))
        << qPrintable(error);

    // Asked with the same full query as ours, so both sides return the same attributes. If
    // wlmscpfs rejected one of the seven files, six answers would stand against seven and the
    // comparison would fail.
    const WorklistAnswers everything = findWorklist(reference.port, QLatin1String(kFindPeer), *full);
    EXPECT_EQ(comparable(everything.answers), comparable(ours.answers)) << qPrintable(everything.output);

    expectTheAnswersOf(reference.port);
}

// Only "*" and "?" are wildcards of a worklist query: the characters that
// the database's pattern operators read specially match themselves.
TEST_P(MwlFindTest, OnlyDicomWildcardsAreWildcards)
{
    // Each modality holds a character that is special to LIKE or to regular expressions. Read as a
    // LIKE pattern, "C_" would also find "C%" and the four CT steps; read as a regular expression,
    // "C(T" would be an error for its open parenthesis.
    ScheduledProceduresWorklist special = procedureOf(
        { "1.2.826.0.1.3680043.9.7037.6", "P-1006", "Roe^Max", "M", "19800101", "ACC-6", "ADM-6",
          { { "C_", "STATION_D", "20250310", "080000", "Underscore", doctor, scheduled },
            { "C%", "STATION_D", "20250310", "081000", "Percent", doctor, scheduled },
            { "C(T", "STATION_D", "20250310", "082000", "Parenthesis", doctor, scheduled },
            { "C|T", "STATION_D", "20250310", "083000", "Bar", doctor, scheduled },
            { "C+[", "STATION_D", "20250310", "084000", "Plus and bracket", doctor, scheduled } },
          "Special modalities" });
    ASSERT_TRUE(MWLDAO::insert(special));
    startServer();

    // The requested procedure ID is the decimal form of the database id, known only after the
    // insert. This is why the table below is built at run time.
    const QString specialId = QString::number(special.id);
    // The modalities are listed in the order of their character codes, as sort() leaves them: "CT"
    // comes before "C_" and "C|T". "?T" stands for exactly two characters, so "C(T" and "C|T" are
    // not among its answers. For the ID underscore case, an id of 6 would give the key "_", which
    // as a LIKE pattern would match any one-digit id but as plain text matches none.
    const struct
    {
        const char *name;
        QueryKey key;
        QStringList modalities; // of the answers, sorted
    } cases[] = {
        { "underscore", step(DCM_Modality, "C_"), { "C_" } },
        { "percent", step(DCM_Modality, "C%"), { "C%" } },
        { "star", step(DCM_Modality, "C*"), { "C%", "C(T", "C+[", "CT", "CT", "CT", "CT", "C_", "C|T" } },
        { "question mark", step(DCM_Modality, "?T"), { "CT", "CT", "CT", "CT" } },
        { "parenthesis", step(DCM_Modality, "C(T"), { "C(T" } },
        { "bar", step(DCM_Modality, "C|T"), { "C|T" } },
        { "plus and bracket", step(DCM_Modality, "C+["), { "C+[" } },
        { "two values, either matching", step(DCM_Modality, "C_\\M?"), { "C_", "MR" } },
        { "requested procedure ID", { DCM_RequestedProcedureID, specialId, false },
          { "C%", "C(T", "C+[", "C_", "C|T" } },
        { "requested procedure ID with a wildcard", { DCM_RequestedProcedureID, specialId + "*", false },
          { "C%", "C(T", "C+[", "C_", "C|T" } },
        { "requested procedure ID underscore", { DCM_RequestedProcedureID, specialId.chopped(1) + "_", false }, {} },
        { "another procedure's ID", { DCM_RequestedProcedureID, QString::number(procedures.first().id), false },
          { "CT", "CT" } },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::unique_ptr<DcmDataset> query = worklistQuery({ testCase.key });
        const WorklistAnswers answered = findWorklist(mwlPort, QLatin1String(kFindPeer), *query);
        EXPECT_EQ(answered.finalStatus(), QStringLiteral("Success")) << qPrintable(answered.output);
        QStringList modalities;
        for (const QJsonValue &answer : answered.answers)
            modalities << answer.toObject().value(QStringLiteral("Modality")).toString();
        // The server is not held to an order of answers, so they are sorted like the lists in the
        // table. Repeated values stay, so the number of steps is compared as well.
        modalities.sort();
        EXPECT_EQ(modalities, testCase.modalities) << qPrintable(answered.output.right(2000));
    }
}

TEST_P(MwlFindTest, RefusalsAndFailuresKeepTheAssociationOrEndItAsTheyShould)
{
    startServer();

    // A Query/Retrieve Level, which some modalities send, is ignored.
    std::unique_ptr<DcmDataset> withLevel = worklistQuery({ top(DCM_QueryRetrieveLevel, "STUDY") });
    const WorklistAnswers levelled = findWorklist(mwlPort, QLatin1String(kFindPeer), *withLevel);
    EXPECT_EQ(levelled.finalStatus(), QStringLiteral("Success")) << qPrintable(levelled.output);
    EXPECT_EQ(levelled.answers.size(), offeredSteps().size());

    // A date that is not DICOM's form: 0xA900 for each query of one
    // association (findscu --repeat), which the refusal kept.
    for (const char *date : { "2025-03-10", "20251310", "20250310-2025" }) {
        std::unique_ptr<DcmDataset> badDate = worklistQuery({ step(DCM_ScheduledProcedureStepStartDate, date) });
        const WorklistAnswers repeated = findWorklist(mwlPort, QLatin1String(kFindPeer), *badDate,
                                                      { QStringLiteral("--repeat"), QStringLiteral("2") });
        // findscu names 0xA900 "DataSetDoesNotMatchSOPClass".
        EXPECT_EQ(repeated.output.count(QStringLiteral("Final Find Response (Error: DataSetDoesNotMatchSOPClass)")), 2)
            << date << qPrintable(repeated.output);
        EXPECT_FALSE(repeated.output.contains(QStringLiteral("Association Aborted"))) << qPrintable(repeated.output);
        EXPECT_TRUE(repeated.answers.isEmpty());
    }

    // A caller without the find right gets nothing.
    std::unique_ptr<DcmDataset> all = worklistQuery({});
    const WorklistAnswers refused = findWorklist(mwlPort, QLatin1String(kStorePeer), *all);
    EXPECT_TRUE(refused.answers.isEmpty()) << qPrintable(refused.output);
    EXPECT_NE(refused.finalStatus(), QStringLiteral("Success")) << qPrintable(refused.output);
    // The log line reaches the test apart from findscu's result, so it is waited for instead of
    // being looked up once.
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("is not allowed for ") + QLatin1String(kStorePeer), 10000))
        << qPrintable(server.output());

    // A database failure: 0xC000 for each query of one association, which goes on.
    ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE DICOM_SCHEDULED_PROC_STEP RENAME TO SCHEDULED_STEPS_AWAY")));
    const WorklistAnswers failed
        = findWorklist(mwlPort, QLatin1String(kFindPeer), *all, { QStringLiteral("--repeat"), QStringLiteral("2") });
    ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE SCHEDULED_STEPS_AWAY RENAME TO DICOM_SCHEDULED_PROC_STEP")));
    EXPECT_EQ(failed.output.count(QStringLiteral("Failed: UnableToProcess")), 2) << qPrintable(failed.output);
    EXPECT_FALSE(failed.output.contains(QStringLiteral("Association Aborted"))) << qPrintable(failed.output);
    EXPECT_TRUE(failed.answers.isEmpty());

    // The permitted peer may still query after all that.
    const WorklistAnswers allowed = findWorklist(mwlPort, QLatin1String(kFindPeer), *all);
    EXPECT_EQ(allowed.finalStatus(), QStringLiteral("Success")) << qPrintable(allowed.output);
    EXPECT_EQ(allowed.answers.size(), offeredSteps().size());
}

TEST_P(MwlFindTest, CancelDuringALongAnswerEndsItWithCancelStatus)
{
    ScheduledProceduresWorklist many = procedureOf(procedureData().front());
    // The copied procedure is already in the database from SetUp(), so this one gets a study UID
    // of its own.
    many.studyUid = QStringLiteral("1.2.826.0.1.3680043.9.7037.100");
    many.steps.clear();
    // Enough answers that the cancel arrives while they are still being sent. No other row has
    // modality OT, so the query finds just these steps.
    for (int i = 0; i < 3000; ++i) {
        ScheduledProcedureStep step;
        step.modality = QStringLiteral("OT");
        step.startDate = QStringLiteral("20250401");
        many.steps.append(step);
    }
    ASSERT_TRUE(MWLDAO::insert(many));
    startServer();

    std::unique_ptr<DcmDataset> query = worklistQuery({ step(DCM_Modality, "OT") });
    const WorklistAnswers cancelled
        = findWorklist(mwlPort, QLatin1String(kFindPeer), *query, { QStringLiteral("--cancel"), QStringLiteral("2") });
    EXPECT_EQ(cancelled.finalStatus(), QStringLiteral("Cancel: MatchingTerminatedDueToCancelRequest"))
        << qPrintable(cancelled.output.right(3000));
    // findscu cancels after the second answer, and further ones may already be on their way, so
    // the exact number is open: at least 2, but fewer than all 3000.
    EXPECT_GE(cancelled.answers.size(), 2);
    EXPECT_LT(cancelled.answers.size(), 3000);
}

TEST_P(MwlFindTest, ACancelAfterTheFinalResponseIsIgnoredAndTheReleaseAnswered)
{
    startServer();
    // One step matches: findscu sends its C-CANCEL on that pending
    // response, mostly after the final response went out. A race: several
    // rounds; either way the association is released, never aborted.
    std::unique_ptr<DcmDataset> query = worklistQuery({ step(DCM_Modality, "MR") });
    // DCMTK tools start an error line with "E: " and a fatal one with "F: ". The multiline option
    // lets ^ match at each line of the output, not just at its start.
    static const QRegularExpression errorLine(QStringLiteral("^[EF]: "), QRegularExpression::MultilineOption);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const WorklistAnswers answered = findWorklist(mwlPort, QLatin1String(kFindPeer), *query,
                                                      { QStringLiteral("--cancel"), QStringLiteral("1") });
        ASSERT_TRUE(answered.finished) << qPrintable(answered.output);
        // Either status is right, depending on whether the cancel overtook the final response. The
        // one answer is there in both cases, because findscu cancels only after receiving it.
        EXPECT_TRUE(answered.finalStatus() == QLatin1String("Success")
                    || answered.finalStatus().startsWith(QLatin1String("Cancel")))
            << qPrintable(answered.output);
        EXPECT_EQ(answered.answers.size(), 1);
        EXPECT_TRUE(answered.output.contains(QStringLiteral("Releasing Association"))) << qPrintable(answered.output);
        EXPECT_FALSE(answered.output.contains(errorLine) || answered.output.contains(QStringLiteral("Abort")))
            << qPrintable(answered.output);
    }
    EXPECT_FALSE(server.output().contains(QStringLiteral("is not allowed"))) << qPrintable(server.output().right(3000));
}

TEST_P(MwlFindTest, EchoAndFindOverTls)
{
    const TestSupport::TlsFiles tls = TestSupport::makeCertificates(dir.filePath(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    // The text is added to the server's settings; "\\" is a single backslash in the file, which
    // separates the parts of a key. All three paths go into one arg() call, so a percent sign in a
    // path is not taken for a placeholder.
    startServer(QStringLiteral("\n[dicom]\nmwl_service\\secure\\enabled=true\ntls\\scp_private_key=%1\n"
                               "tls\\scp_public_cert=%2\ntls\\trusted_certs_path=%3\n")
                    .arg(tls.serverKey, tls.serverCertificate, tls.trustedFolder));
    // +tls takes the private key first and then the certificate, and +cf adds the CA certificate
    // against which the server's own is checked. The same options serve the echo and the query.
    const QStringList tlsOptions { QStringLiteral("+tls"), tls.clientKey, tls.clientCertificate, QStringLiteral("+cf"),
                                   tls.caCertificate };

    EXPECT_TRUE(TestSupport::waitForEcho(tlsOptions
                                         + QStringList { QStringLiteral("-aet"), QLatin1String(kFindPeer),
                                                         QStringLiteral("-aec"), QLatin1String(kServerTitle),
                                                         QStringLiteral("127.0.0.1"), QString::number(secureMwlPort) }))
        << qPrintable(server.output());

    std::unique_ptr<DcmDataset> query = worklistQuery({ top(DCM_PatientID, "P-1002") });
    const WorklistAnswers answered = findWorklist(secureMwlPort, QLatin1String(kFindPeer), *query, tlsOptions);
    EXPECT_EQ(answered.finalStatus(), QStringLiteral("Success")) << qPrintable(answered.output);
    // An ASSERT, because the next check reads the first answer. The name there shows that
    // non-ASCII text comes through TLS unchanged.
    ASSERT_EQ(answered.answers.size(), 1) << qPrintable(answered.output);
    EXPECT_EQ(answered.answers.at(0).toObject().value(QStringLiteral("PatientName")).toString(),
              QStringLiteral("Núñez^José"));

    // The plain peer does not get through the TLS port.
    const WorklistAnswers plain = findWorklist(secureMwlPort, QLatin1String(kFindPeer), *query);
    EXPECT_TRUE(plain.answers.isEmpty());
}

// Runs each test above once for every database driver that drivers() returns, with the name from
// testNameOf. The list is asked for when the tests are registered, before any SetUp() has run.
INSTANTIATE_TEST_SUITE_P(Servers, MwlFindTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
